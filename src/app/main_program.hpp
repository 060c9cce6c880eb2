// The program's entry: command-line handling, then the main program TAVORIN.
#pragma once

namespace tav::app {

// Runs the program as the command line asks; the result is the process exit code.
int run(int argc, char** argv);

}  // namespace tav::app
