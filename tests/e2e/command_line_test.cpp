// The binary's command line, as Linux users expect it: the help and the version on stdout with
// status 0, anything else named on stderr in one line with a hint, and status 2.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/recipe_seed.hpp"
#include "support/run_program.hpp"

namespace {

using tav::testing::run_program;
using tav::testing::TempDir;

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
  }
}

// The lines of `text` wider than 79 columns (one column per UTF-8 code point), for an
// 80-column terminal, where a line that fills the last column may wrap.
std::vector<std::string> wide_lines(const std::string& text) {
  std::vector<std::string> wide;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    size_t columns = 0;
    for (unsigned char c : line) columns += (c & 0xC0) != 0x80;
    if (columns > 79) wide.push_back(line);
  }
  return wide;
}

// The program's help and each subcommand's read on an 80-column terminal without wrapping. The
// subcommands are those the program's help lists, so a new one is covered as soon as it is.
TEST(CommandLine, EveryHelpFitsEightyColumns) {
  TempDir dir;
  auto top = run_program({TAV_BINARY, "--help"}, {}, dir.path());
  ASSERT_TRUE(top.exited_ok()) << top.err;
  EXPECT_EQ(wide_lines(top.out), std::vector<std::string>{});
  std::set<std::string> subcommands;
  std::istringstream in(top.out);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("  tavorin ")) {
      std::string rest = line.substr(10);
      subcommands.insert(rest.substr(0, rest.find(' ')));
    }
  for (const char* known : {"import", "export", "search", "backup", "show", "shopping"})
    ASSERT_TRUE(subcommands.count(known)) << known << " is not in the help:\n" << top.out;
  for (const std::string& sub : subcommands)
    for (const char* flag : {"-h", "--help"}) {
      auto r = run_program({TAV_BINARY, sub, flag}, {}, dir.path());
      EXPECT_TRUE(r.exited_ok()) << sub << " " << flag << ": " << r.err;
      // Its own usage, or one shared with the subcommands beside it.
      EXPECT_TRUE(r.out.starts_with("Usage: tavorin ") &&
                  r.out.find("tavorin " + sub) != std::string::npos)
          << sub << " " << flag << ":\n"
          << r.out;
      EXPECT_EQ(wide_lines(r.out), std::vector<std::string>{}) << sub << " " << flag;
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

// In every subcommand `--` ends the options: a file name after it that starts with '-' is a
// name, and an option after it is an argument like any other.
TEST(CommandLine, DoubleDashEndsTheOptionsOfEverySubcommand) {
  TempDir dir;
  ASSERT_TRUE(tav::testing::seed_names(dir.path(), {"Apple Pie"}));
  auto tavorin = [&dir](std::vector<std::string> args) {
    args.insert(args.begin(), TAV_BINARY);
    return run_program(args, {}, dir.path());
  };
  auto r = tavorin({"export", "--format=json", "--", "-recipes.json"});
  EXPECT_TRUE(r.exited_ok()) << r.err;
  r = tavorin({"import", "--replace", "--", "-recipes.json"});
  EXPECT_TRUE(r.exited_ok()) << r.err;
  r = tavorin({"backup", "--", "-copy"});
  EXPECT_TRUE(r.exited_ok()) << r.err;
  EXPECT_TRUE(run_program({TAV_BINARY, "check"}, {}, dir.file("-copy")).exited_ok());
  const struct {
    std::vector<std::string> args;
    std::string err;
  } refused[] = {
      {{"recover", "--", "--discard", "1"}, "tavorin: recover: unexpected argument '--discard'"},
      {{"backup", "--", "--force", "copy"}, "tavorin: backup: unexpected argument 'copy'"},
      {{"export", "--", "--format=json"}, "tavorin: export: --format=mealmaster or --format=json"},
      {{"check", "--", "--help"}, "tavorin: check: unexpected argument '--help'"},
  };
  for (const auto& c : refused) {
    r = tavorin(c.args);
    EXPECT_TRUE(r.exited_with(2)) << c.args[0] << ": " << r.err;
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << c.args[0];
  }
}

TEST(CommandLine, WithoutATerminalItExitsOne) {
  // Standard input is /dev/null and the output files, so the program refuses to start.
  auto r = run_program({TAV_BINARY});
  EXPECT_TRUE(r.exited_with(1));
  EXPECT_EQ(r.err, "tavorin: standard input and output must be a terminal\n");
}

}  // namespace
