/*
 * Keeps the wording, argument order and exit codes of the subcommands alike. A handler steps
 * through its arguments with Arguments::next, asks option() or help() about the current one, and
 * returns what usage_error, print_out or exit_status gives it.
 */
#include "interchange/command_line.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "data/recipe_file.hpp"
#include "interchange/charset.hpp"

namespace tav::interchange {

// The order of the tests is the priority, not the numbers: failed and refused together give 3, not
// 4.
int exit_status(bool failed, bool refused, bool partly) {
  return failed ? kExitFailed : refused ? kExitRefused : partly ? kExitPartly : kExitDone;
}

std::string counted(size_t count, std::string_view one, std::string_view many) {
  return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

void say(std::string_view line) {
  // Control characters are shown escaped: a name holding a NUL or an escape sequence neither
  // cuts the line short nor reaches the terminal raw.
  const std::string text = "tavorin: " + printable(line) + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}

int usage_error(std::string_view what) {
  say(what);
  std::fputs("Try 'tavorin --help'.\n", stderr);
  return kExitUsage;
}

bool is_help_option(std::string_view arg) {
  return arg == "-h" || arg == "--help";
}

// Only the first "--" is passed over; a second one is an operand. After false, option(), which
// reads the current argument, must not be called.
bool Arguments::next(std::string_view& arg) {
  while (++index_ < argc_) {
    arg = argv_[index_];
    if (!options_ || arg != "--") return true;
    options_ = false;
  }
  return false;
}

bool Arguments::option() const {
  const std::string_view arg = argv_[index_];
  return options_ && arg.size() > 1 && arg[0] == '-';
}

bool Arguments::value(std::string_view& arg) {
  if (index_ + 1 >= argc_) return false;
  arg = argv_[++index_];
  return true;
}

int print_out(std::string_view text) {
  errno = 0;
  const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  const int reason = errno;
  if (!written) {
    say(std::string("standard output: ") + std::strerror(reason ? reason : EIO));
    return kExitFailed;
  }
  return flush_out(kExitDone);
}

int flush_out(int status) {
  errno = 0;
  // ferror catches an earlier write that failed although this flush succeeds; errno may then be 0,
  // hence EIO.
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return status;
  say(std::string("standard output: ") + std::strerror(errno ? errno : EIO));
  return kExitFailed;
}

bool open_collection(data::RecipeFile& rf) {
  return data::open_for_command(rf, false, say);
}

}  // namespace tav::interchange
