#include "interchange/command_line.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tav::interchange {

int exit_status(bool failed, bool refused, bool partly) {
  return failed ? kExitFailed : refused ? kExitRefused : partly ? kExitPartly : kExitDone;
}

void say(std::string_view line) {
  std::fprintf(stderr, "tavorin: %.*s\n", static_cast<int>(line.size()), line.data());
}

int usage_error(std::string_view what) {
  say(what);
  std::fputs("Try 'tavorin --help'.\n", stderr);
  return kExitUsage;
}

bool is_help_option(std::string_view arg) {
  return arg == "-h" || arg == "--help";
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
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return status;
  say(std::string("standard output: ") + std::strerror(errno ? errno : EIO));
  return kExitFailed;
}

}  // namespace tav::interchange
