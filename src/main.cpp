#include <cstdio>
#include <cstring>

#include "app/main_program.hpp"
#include "cli/recipe_commands.hpp"
#include "interchange/command.hpp"
#include "procedure_table.hpp"

int main(int argc, char** argv) {
  // The import and export subcommands run without the screen; everything else is the program.
  if (int rc = tav::interchange::run_subcommand(argc, argv);
      rc != tav::interchange::kNotASubcommand)
    return rc;
  if (int rc = tav::cli::run_recipe_command(argc, argv); rc != tav::cli::kNotARecipeCommand)
    return rc;
  int rc = tav::app::run(argc, argv, &tav::register_all_procedures);
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0))
    std::fputs((tav::interchange::subcommand_usage() + tav::cli::recipe_command_usage()).c_str(),
               stdout);
  return rc;
}
