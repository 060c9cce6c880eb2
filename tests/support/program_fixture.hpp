// A whole Program on a headless terminal, in a fresh temporary directory, for tests of the
// procedures. The quit key of the stop window and the end of the scripted keys end the run by
// throwing (only here, in tests), so a script that runs out can never hang a test.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "app/program.hpp"
#include "files/recipes.hpp"
#include "runtime/platform/clock.hpp"
#include "runtime/platform/headless_terminal.hpp"
#include "support/temp_dir.hpp"

namespace tav::testing {

// Thrown by the test quit handler: the program asked to end with `code`.
struct ProgramQuit {
  int code;
};
// Thrown when the scripted keys ran out while the program waited for one.
struct ScriptEnded {};

class ProgramFixture {
 public:
  // 20 December 2026, 9:05 PM unless a test sets another time.
  ProgramFixture();
  ~ProgramFixture();

  platform::HeadlessTerminal term;
  platform::FixedClock clock;
  TempDir dir;
  std::unique_ptr<app::Program> program;

  data::RecipeFile& recipes() { return files::recipes(*program); }
  // Creates the recipe file empty (the file is open afterwards).
  void create_file();
  // Adds a recipe with this name (and optionally a baking time); fails the test on an error.
  void add_recipe(std::string_view name, std::string_view bake_time = "");

  enum class End { kReturned, kQuit, kScriptEnded };
  // Calls a procedure of the table; tells how it ended. quit_code holds the exit code of a quit.
  End run(std::string_view procedure);
  int quit_code = -1;

  // The 80 characters of a row (code page 437) and one cell's attribute, 1-based.
  std::string row(int r) const { return term.row_text(r); }
  int attr(int r, int c) const { return term.cell(r, c).attr; }
};

}  // namespace tav::testing
