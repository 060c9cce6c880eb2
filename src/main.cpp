#include <cstdio>
#include <cstring>

#include "app/main_program.hpp"
#include "cli/recipe_commands.hpp"
#include "interchange/command.hpp"
#include "interchange/command_line.hpp"
#include "procedure_table.hpp"

int main(int argc, char** argv) {
  // The subcommands run without the screen; everything else is the program.
  if (int rc = tav::interchange::run_subcommand(argc, argv);
      rc != tav::interchange::kNotASubcommand)
    return rc;
  if (int rc = tav::cli::run_recipe_command(argc, argv); rc != tav::cli::kNotARecipeCommand)
    return rc;
  int rc = tav::app::run(argc, argv, &tav::register_all_procedures);
  const bool help = argc == 2 && tav::interchange::is_help_option(argv[1]);
  if (help && rc == 0)
    std::fputs((tav::interchange::subcommand_usage() + tav::cli::recipe_command_usage() +
                tav::interchange::exit_status_usage())
                   .c_str(),
               stdout);
  // What --help and --version printed must have reached standard output.
  if (help || (argc == 2 && std::strcmp(argv[1], "--version") == 0))
    return tav::interchange::flush_out(rc);
  return rc;
}
