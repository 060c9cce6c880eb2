// What every subcommand of the command line shares: one exit status per outcome, its messages on
// standard error, a usage error as one line and a hint, its help on standard output with a
// failed write said and given its own status.
#pragma once

#include <string>
#include <string_view>

namespace tav::interchange {

// The exit statuses of the subcommands (listed in --help, the man page and the README). When
// several outcomes meet, the status is the first of kExitFailed, kExitRefused, kExitPartly that
// applies.
enum ExitStatus : int {
  kExitDone = 0,     // everything done as asked
  kExitPartly = 1,   // done, but some recipes left out, shortened or not written exactly
  kExitUsage = 2,    // a bad command line: nothing done
  kExitFailed = 3,   // the store or the output failed (the collection in use among them)
  kExitRefused = 4,  // a file named could not be read or parsed: nothing taken from it
};
int exit_status(bool failed, bool refused, bool partly);

// "tavorin: LINE" on standard error.
void say(std::string_view line);
// "tavorin: WHAT" and the hint "Try 'tavorin --help'." on standard error; gives kExitUsage.
int usage_error(std::string_view what);
bool is_help_option(std::string_view arg);  // -h or --help

// Writes `text` to standard output and flushes it: kExitDone, or kExitFailed with the system's
// reason said when standard output does not take it (a full disk, /dev/full).
int print_out(std::string_view text);
// Flushes what was printed on standard output: `status`, or kExitFailed as print_out.
int flush_out(int status);

}  // namespace tav::interchange
