#include "app/main_program.hpp"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "runtime/keyed/keyed_file.hpp"
#include "runtime/platform/posix_terminal.hpp"

namespace tav::app {
namespace {

const char kUsage[] =
    "Usage: tavorin [-h | --help | --version]\n"
    "A full-screen recipe database for the terminal. Start it with no arguments in\n"
    "the directory that holds (or is to hold) a collection; a first run there makes:\n"
    "  TAVORIN.DAT  the recipes\n"
    "  TAVORIN.K01  the name index, rebuilt from TAVORIN.DAT when it is missing\n"
    "  TAVORIN.K02  the word index (F7 in the list, tavorin search), rebuilt so too\n"
    "  TAVORIN.MEM  the instructions of each recipe\n"
    "  TAVORIN.JNL  the journal through which every save reaches the other files\n"
    "To back up or move a collection, even while Tavorin runs in it, use\n"
    "'tavorin backup DIR' (below); it copies and checks the five files.\n"
    "\n"
    "Options:\n"
    "  -h, --help  print this text and exit\n"
    "  --version   print the version and exit\n"
    "\n"
    "Environment:\n"
    "  TAVORIN_PRINTER  where printouts go: unset for the default print queue, a\n"
    "                   queue name, or a path (starting with / or .) to a device or\n"
    "                   file\n"
    "\n"
    "The manual page tells the keys, the exit statuses and the messages: man tavorin\n"
    "once installed, man -l docs/tavorin.1 in a source checkout.\n";

// Answers a command line that has arguments. -h, --help or --version alone prints on stdout and
// gives 0; anything else names what is wrong on stderr, with a hint where the usage is, and
// gives 2. Gives -1 when there are no arguments and the program is to start.
int answer_arguments(int argc, char** argv) {
  if (argc <= 1) return -1;
  auto is_help = [](std::string_view a) { return a == "-h" || a == "--help"; };
  auto is_option = [&](std::string_view a) { return is_help(a) || a == "--version"; };
  std::string problem;
  for (int i = 1; i < argc && problem.empty(); ++i) {
    std::string_view arg = argv[i];
    if (is_option(arg)) continue;
    if (arg.size() > 1 && arg[0] == '-')
      problem = "unknown option '" + std::string(arg) + "'";
    else
      problem = "unexpected argument '" + std::string(arg) +
                "': Tavorin takes no file names, it uses the directory it starts in";
  }
  if (problem.empty() && argc > 2)
    problem = "'" + std::string(argv[1]) + "' cannot be combined with '" + argv[2] +
              "'; give one option alone";
  if (!problem.empty()) {
    std::fprintf(stderr, "tavorin: %s\nTry 'tavorin --help'.\n", problem.c_str());
    return 2;
  }
  if (is_help(argv[1]))
    std::fputs(kUsage, stdout);
  else
    std::printf("tavorin %s\n", TAV_VERSION);
  return 0;
}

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
  if (int status = answer_arguments(argc, argv); status >= 0) return status;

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
    if (!program.exit_advice.empty()) std::fprintf(stderr, "%s\n", program.exit_advice.c_str());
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
