// Start-up of the real program in a real pseudo-terminal: the first run in an empty directory
// makes the collection's three files, and a missing index is rebuilt with every recipe kept.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/recipe_seed.hpp"
#include "support/temp_dir.hpp"
#include "support/tmux_session.hpp"

namespace {

using tav::testing::TempDir;
using tav::testing::TmuxSession;
namespace fs = std::filesystem;

TEST(StartUpEndToEnd, FirstRunMakesTheThreeFilesAndLeavesNoMessage) {
  if (!TmuxSession::available()) GTEST_SKIP() << "tmux is not installed";
  TempDir dir;
  TmuxSession t({TAV_BINARY}, dir.path());
  ASSERT_TRUE(t.wait_for("M A I N   M E N U")) << t.capture();
  for (const char* name : {"TAVORIN.DAT", "TAVORIN.K01", "TAVORIN.MEM"})
    EXPECT_TRUE(fs::exists(dir.file(name))) << name;
  auto lines = t.lines();
  ASSERT_EQ(lines.size(), 25u);
  EXPECT_EQ(lines[24].find("OPENING FILE"), std::string::npos);
  t.send_keys({"q"});
  int status = -1;
  ASSERT_TRUE(t.wait_exit(&status));
  EXPECT_EQ(status, 0);
}

TEST(StartUpEndToEnd, MissingIndexIsRebuiltAndTheRecipesListedInOrder) {
  if (!TmuxSession::available()) GTEST_SKIP() << "tmux is not installed";
  TempDir dir;
  ASSERT_TRUE(tav::testing::seed_names(dir.path(), {"chili", "Apple Pie", "Cherry Cake"}));
  fs::remove(dir.file("TAVORIN.K01"));
  TmuxSession t({TAV_BINARY}, dir.path());
  ASSERT_TRUE(t.wait_for("M A I N   M E N U")) << t.capture();
  EXPECT_TRUE(fs::exists(dir.file("TAVORIN.K01")));
  t.send_keys({"t"});
  ASSERT_TRUE(t.wait_for("TAVORIN ON FILE")) << t.capture();
  auto lines = t.lines();
  ASSERT_GE(lines.size(), 8u);
  // The list area starts at row 5, the names at column 24 (UTF-8 frame glyphs before them).
  EXPECT_NE(lines[4].find("Apple Pie"), std::string::npos) << lines[4];
  EXPECT_NE(lines[5].find("Cherry Cake"), std::string::npos) << lines[5];
  EXPECT_NE(lines[6].find("chili"), std::string::npos) << lines[6];
  t.send_keys({"F5"});
  ASSERT_TRUE(t.wait_for("M A I N   M E N U"));
  t.send_keys({"q"});
  int status = -1;
  ASSERT_TRUE(t.wait_exit(&status));
  EXPECT_EQ(status, 0);
}

}  // namespace
