#include "app/main_program.hpp"

#include <cstdio>
#include <cstring>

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

}  // namespace

int run(int argc, char** argv) {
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
  std::fputs("tavorin: the interactive program is not built yet\n", stderr);
  return 1;
}

}  // namespace tav::app
