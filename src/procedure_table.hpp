// Every procedure of the program, gathered into one procedure table.
#pragma once

#include "app/program.hpp"

namespace tav {

void register_all_procedures(app::Program& program);

}  // namespace tav
