// The cook's subcommands of the command line:
//   tavorin show NAME [--serves N]
//   tavorin print NAME... [--serves N]
//   tavorin shopping NAME... [--serves N] [--print]
// They read the collection in the current directory (holding its lock, as import and export
// do) and find each NAME as the list's locator does, whatever its case.
#pragma once

#include <string>

namespace tav::cli {

// Returned by run_recipe_command when argv[1] names none of these subcommands.
inline constexpr int kNotARecipeCommand = -1;

// Exit statuses: 0 done, 1 a NAME is not in the collection (nothing is shown or printed),
// 2 usage error, 3 the collection cannot be read or standard output failed, 4 the printer is
// not ready or failed.
int run_recipe_command(int argc, char** argv);

// The subcommands' part of the usage text.
const std::string& recipe_command_usage();

}  // namespace tav::cli
