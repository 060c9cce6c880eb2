// TAVORIN, the main program: blank the screen in bright white on black, open the recipe file
// (G_OPENFILES "INIT"), clear the colour override and run the main menu. Its return ends the
// program with exit code 0.
#pragma once

#include "app/program.hpp"

namespace tav::app {

// Adds TAVORIN and ERRORLINE to the procedure table.
void register_shell(Program& program);

}  // namespace tav::app
