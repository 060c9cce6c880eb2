// The subcommands that look after the collection itself rather than its recipes' content:
//   tavorin check                     (check_command.cpp)
//   tavorin deleted                   (undelete_command.cpp)
//   tavorin undelete [--rename] NAME  (undelete_command.cpp)
//   tavorin backup [--force] DIR      (backup_command.cpp)
// Each works on the collection in the current directory, takes its lock as import and export
// do, and returns its exit status; `argv[1]` is the subcommand's name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tav::interchange {

int run_check(int argc, char** argv);
int run_deleted(int argc, char** argv);
int run_undelete(int argc, char** argv);
int run_backup(int argc, char** argv);

// Their part of the usage text: synopses, then what they do and their exit statuses.
extern const char kStoreSynopses[];
extern const char kStoreDetails[];

// The arguments after the subcommand's name: -h or --help (the usage on stdout), `--` (what
// follows is no option), the one option `flag` (none when empty), and at most `most` others.
// Returns -1 to go on, else the exit status: 0 after the usage, 2 after a usage error.
int parse_arguments(int argc, char** argv, std::string_view flag, size_t most, bool& flag_given,
                    std::vector<std::string>& arguments);

}  // namespace tav::interchange
