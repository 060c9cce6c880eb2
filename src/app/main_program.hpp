// The program's entry: the command line, the real terminal, the handlers that give the terminal
// back on every way out, then the main program TAVORIN.
#pragma once

#include "app/program.hpp"

namespace tav::app {

// Fills the procedure table of a program with every procedure the program has.
using RegisterAll = void (*)(Program&);

// Runs the program as the command line asks; the result is the process exit code.
int run(int argc, char** argv, RegisterAll register_all);

}  // namespace tav::app
