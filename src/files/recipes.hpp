// The program-wide recipe file: opened at start-up by G_OPENFILES and kept open for the whole
// run, shared by every procedure with its one record buffer and one instructions buffer.
#pragma once

#include "app/program.hpp"
#include "data/recipe_file.hpp"

namespace tav::files {

// The program's recipe file, in program.directory through program.file_services. Made (closed,
// buffers blank) at the first use.
data::RecipeFile& recipes(app::Program& program);

// Adds G_OPENFILES to the procedure table. Called as call(p, "G_OPENFILES", {"INIT", ""}).
void register_open_files(app::Program& program);

}  // namespace tav::files
