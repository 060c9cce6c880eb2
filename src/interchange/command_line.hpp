// What every subcommand of the command line shares: one exit status per outcome, its messages on
// standard error, a usage error as one line and a hint, its help on standard output with a
// failed write said and given its own status.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tav::data {
class RecipeFile;
}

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

// "1 recipe", "2 recipes": a count and its noun for a message.
std::string counted(size_t count, std::string_view one, std::string_view many);

// "tavorin: LINE" on standard error.
void say(std::string_view line);
// "tavorin: WHAT" and the hint "Try 'tavorin --help'." on standard error; gives kExitUsage.
int usage_error(std::string_view what);
bool is_help_option(std::string_view arg);  // -h or --help

// A subcommand's arguments after its name, in order. `--` ends the options: it is passed over,
// and every argument after it is an operand, even one that starts with '-' (-h among them), so
// a word or a file name starting with '-' can be given.
class Arguments {
 public:
  Arguments(int argc, char** argv) : argc_(argc), argv_(argv) {}
  // The next argument, `--` passed over; false after the last.
  bool next(std::string_view& arg);
  // Whether the argument `next` gave is read as an option: it starts with '-' (a lone "-",
  // standard input, is an operand) and no `--` came before it.
  bool option() const;
  bool help() const { return option() && is_help_option(argv_[index_]); }
  // The argument after the current one, taken as the current option's value (`--format json`)
  // whatever it holds; false when there is none.
  bool value(std::string_view& arg);

 private:
  int argc_;
  char** argv_;
  int index_ = 1;  // argv_[1] is the subcommand's name
  bool options_ = true;
};

// Writes `text` to standard output and flushes it: kExitDone, or kExitFailed with the system's
// reason said when standard output does not take it (a full disk, /dev/full).
int print_out(std::string_view text);
// Flushes what was printed on standard output: `status`, or kExitFailed as print_out.
int flush_out(int status);

// Opens the collection in rf's directory, its name index rebuilt when that file is missing;
// false, with the store's message said, when it cannot.
bool open_collection(data::RecipeFile& rf);

}  // namespace tav::interchange
