// The import and export subcommands of the command line:
//   tavorin import [--rename|--replace] FILE...
//   tavorin export --format=mealmaster|json [FILE|-]
#pragma once

#include <string>

namespace tav::interchange {

// Returned by run_subcommand when argv[1] names no subcommand of its own.
inline constexpr int kNotASubcommand = -1;

// Runs `tavorin import ...` or `tavorin export ...` on the collection in the current directory
// and returns the exit status (command_line.hpp): 0 done, 1 some recipes skipped or shortened, 2
// usage error, 3 the store (or the export's output) failed, the collection in use by another
// program among them, 4 an import FILE refused. Anything else: kNotASubcommand, and nothing is
// done.
int run_subcommand(int argc, char** argv);

// The subcommands' part of the usage text.
const std::string& subcommand_usage();
// The exit statuses of the program and its subcommands, for the end of the usage text.
const std::string& exit_status_usage();

}  // namespace tav::interchange
