// The binary's command line, as Linux users expect it: the help and the version on stdout with
// status 0, anything else named on stderr in one line with a hint, and status 2.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/run_program.hpp"

namespace {

using tav::testing::run_program;

TEST(CommandLine, HelpNamesEveryFileAndTheOptions) {
  for (const char* flag : {"--help", "-h"}) {
    auto r = run_program({TAV_BINARY, flag});
    ASSERT_TRUE(r.started);
    EXPECT_TRUE(r.exited_ok()) << flag;
    EXPECT_EQ(r.err, "") << flag;
    EXPECT_EQ(r.out.rfind("Usage: tavorin [-h | --help | --version]\n", 0), 0u) << r.out;
    for (const char* text : {"TAVORIN.DAT", "TAVORIN.K01", "TAVORIN.K02", "TAVORIN.MEM",
                             "TAVORIN.JNL", "TAVORIN_PRINTER", "-h, --help", "--version"})
      EXPECT_NE(r.out.find(text), std::string::npos) << flag << " lacks " << text;
    // It must read on an 80-column terminal without wrapping.
    size_t start = 0;
    for (size_t end; (end = r.out.find('\n', start)) != std::string::npos; start = end + 1)
      EXPECT_LT(end - start, 80u) << r.out.substr(start, end - start);
  }
}

TEST(CommandLine, VersionPrintsTheVersion) {
  auto r = run_program({TAV_BINARY, "--version"});
  EXPECT_TRUE(r.exited_ok());
  EXPECT_EQ(r.out, "tavorin " TAV_VERSION "\n");
  EXPECT_EQ(r.err, "");
}

TEST(CommandLine, BadArgumentsAreNamedInOneLineWithAHint) {
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  };
  const Case cases[] = {
      {{"-x"}, "tavorin: unknown option '-x'"},
      {{"--helpme"}, "tavorin: unknown option '--helpme'"},
      {{"file.dat"},
       "tavorin: unexpected argument 'file.dat': Tavorin takes no file names, it uses the "
       "directory it starts in"},
      {{"--help", "--version"},
       "tavorin: '--help' cannot be combined with '--version'; give one option alone"},
      {{"-h", "-h"}, "tavorin: '-h' cannot be combined with '-h'; give one option alone"},
      // An unknown argument is named before a combination of known ones.
      {{"--version", "-x"}, "tavorin: unknown option '-x'"},
      {{"--help", "extra"},
       "tavorin: unexpected argument 'extra': Tavorin takes no file names, it uses the "
       "directory it starts in"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{TAV_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = run_program(argv);
    std::string what = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
    EXPECT_TRUE(r.exited_with(2)) << what;
    EXPECT_EQ(r.out, "") << what << ": nothing on stdout";
    EXPECT_EQ(r.err, c.first_line + "\nTry 'tavorin --help'.\n") << what;
  }
}

TEST(CommandLine, WithoutATerminalItExitsOne) {
  // Standard input is /dev/null and the output files, so the program refuses to start.
  auto r = run_program({TAV_BINARY});
  EXPECT_TRUE(r.exited_with(1));
  EXPECT_EQ(r.err, "tavorin: standard input and output must be a terminal\n");
}

}  // namespace
