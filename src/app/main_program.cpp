#include "app/main_program.hpp"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/keyed/keyed_file.hpp"
#include "runtime/platform/posix_terminal.hpp"

namespace tav::app {
namespace {

const char kUsage[] =
    "Usage: tavorin [--help | --version]\n"
    "A full-screen recipe database for the terminal. Run it with no arguments in the\n"
    "directory that holds (or is to hold) the collection TAVORIN.DAT, TAVORIN.K01 and\n"
    "TAVORIN.MEM.\n"
    "\n"
    "Environment:\n"
    "  TAVORIN_PRINTER  where printouts go: unset for the default print queue, a queue\n"
    "                   name, or a path (starting with / or .) to a device or file\n";

// The keyed store's fatal error report: the terminal first, then one line on stderr.
void fatal_report(std::string_view file, int code, std::string_view text) {
  platform::restore_terminal_now();
  std::fprintf(stderr, "tavorin: %.*s: error %d: %.*s\n", static_cast<int>(file.size()),
               file.data(), code, static_cast<int>(text.size()), text.data());
  std::fflush(stderr);
  std::_Exit(3);
}

}  // namespace

int run(int argc, char** argv, RegisterAll register_all) {
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("tavorin %s\n", TAV_VERSION);
    return 0;
  }
  if (argc > 1) {
    std::fprintf(stderr, "tavorin: unknown argument '%s'\n%s", argv[1], kUsage);
    return 2;
  }

  // The character set of the terminal comes from the locale; numbers, dates and messages stay
  // those of the C locale, so nothing else the program writes depends on it.
  std::setlocale(LC_CTYPE, "");
  std::string error;
  auto terminal = platform::open_posix_terminal(&error);
  if (!terminal) {
    std::fprintf(stderr, "tavorin: %s\n", error.c_str());
    return 1;
  }
  keyed::set_fatal_handler(&fatal_report);

  Program program(*terminal, platform::system_clock(), ".");
  // Every way out releases the files (each save is durable already; this only drops the lock
  // and marks a clean close) and gives the terminal back before the process ends.
  program.quit = [&program, &terminal](int code) {
    program.release_locals();
    terminal->restore();
    std::exit(code);
  };
  program.keyboard.set_terminate_handler([&program] {
    program.release_locals();
    platform::reraise_signal(platform::terminate_signal());
  });
  register_all(program);
  call(program, "TAVORIN");
  program.release_locals();
  terminal->restore();
  return 0;
}

}  // namespace tav::app
