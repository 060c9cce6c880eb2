// The binary's command line, as Linux users expect it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>

#include "support/tmux_session.hpp"

namespace {

std::string binary() {
  return TAV_BINARY;
}

TEST(CommandLine, HelpVersionAndBadArguments) {
  int st = 0;
  std::string out = tav::testing::run_command({binary(), "--help"}, &st);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  EXPECT_NE(out.find("Usage: tavorin"), std::string::npos);
  EXPECT_NE(out.find("TAVORIN_PRINTER"), std::string::npos);

  out = tav::testing::run_command({binary(), "--version"}, &st);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  EXPECT_EQ(out.rfind("tavorin ", 0), 0u) << out;

  for (const char* bad : {"-x", "file.dat", "--helpme"}) {
    out = tav::testing::run_command({binary(), bad}, &st);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 2) << bad;
    EXPECT_TRUE(out.empty()) << "usage goes to stderr, not stdout";
  }
  tav::testing::run_command({binary(), "--help", "--version"}, &st);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 2);
}

}  // namespace
