// The recipe form in the real binary, in a real pseudo-terminal under tmux: from the main menu
// through the list into the form and back, keystroke by keystroke, then the recipe file read
// back from disk.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/e2e_steps.hpp"
#include "support/recipe_seed.hpp"
#include "support/temp_dir.hpp"
#include "support/tmux_session.hpp"

namespace {

using tav::testing::quit_from_menu;
using tav::testing::read_recipes;
using tav::testing::SeedRecipe;
using tav::testing::TempDir;
using tav::testing::TmuxSession;

// A recipe with its first ingredient line and first instruction line, as these tests fill it.
SeedRecipe recipe(std::string name, std::string time, std::string temp, std::string serves,
                  std::string line1, std::string instructions1) {
  SeedRecipe r{.name = name, .bake_time = time, .bake_temp = temp, .servings = serves};
  r.ingredients[0] = line1;
  r.lines[0] = instructions1;
  return r;
}

// The recipes a fresh open finds in dir; a store error fails the test.
std::vector<SeedRecipe> read_back(const std::string& dir) {
  std::string error;
  std::vector<SeedRecipe> out = read_recipes(dir, &error);
  EXPECT_EQ(error, "");
  return out;
}

// The typical change of a recipe: T, c h, F4, through the name, a new baking time,
// F10, F5.
TEST(FormEndToEnd, TypicalChangeOfARecipe) {
  if (!TmuxSession::available()) GTEST_SKIP() << "tmux is not installed";
  TempDir dir;
  ASSERT_TRUE(tav::testing::seed_recipes(
      dir.path(), {recipe("Apple Pie", "50 min", "190", "6", "6 apples", "Peel the apples."),
                   recipe("Cherry Cake", "45 min", "180", "8", "250 g flour", "Mix well."),
                   recipe("chili", "2 hours", "", "4", "beans", "Simmer.")}));
  TmuxSession s({TAV_BINARY}, dir.path());
  ASSERT_TRUE(s.wait_for("M A I N   M E N U")) << s.capture();
  s.send_text("T");
  ASSERT_TRUE(s.wait_for("TAVORIN ON FILE")) << s.capture();
  ASSERT_TRUE(s.wait_for("Apple Pie")) << s.capture();
  s.send_text("c");
  s.send_text("h");
  s.send_keys({"F4"});
  ASSERT_TRUE(s.wait_for("EDITING THIS RECORD")) << s.capture();
  ASSERT_TRUE(s.wait_for("Cherry Cake")) << s.capture();
  ASSERT_TRUE(s.wait_for("45 min")) << s.capture();
  s.send_keys({"Enter"});  // through the name field: it passes the duplicate test
  s.send_text("55 min");
  s.send_keys({"F10"});
  ASSERT_TRUE(s.wait_for("TAVORIN ON FILE")) << s.capture();
  EXPECT_TRUE(s.wait_for("Cherry Cake")) << s.capture();
  s.send_keys({"F5"});
  quit_from_menu(s);

  EXPECT_EQ(read_back(dir.path()),
            (std::vector<SeedRecipe>{
                recipe("Apple Pie", "50 min", "190", "6", "6 apples", "Peel the apples."),
                recipe("Cherry Cake", "55 min", "180", "8", "250 g flour", "Mix well."),
                recipe("chili", "2 hours", "", "4", "beans", "Simmer.")}));
}

// A first run in an empty directory: the list finds no recipe and opens the form at once; the
// saved recipe is listed, and it is in the file after the program has ended.
TEST(FormEndToEnd, FirstRecipeIntoAnEmptyFile) {
  if (!TmuxSession::available()) GTEST_SKIP() << "tmux is not installed";
  TempDir dir;
  TmuxSession s({TAV_BINARY}, dir.path());
  ASSERT_TRUE(s.wait_for("M A I N   M E N U")) << s.capture();
  s.send_text("T");
  ASSERT_TRUE(s.wait_for("ADDING NEW RECORD")) << s.capture();
  s.send_text("Apple Pie");
  s.send_keys({"Enter"});
  s.send_text("50 min");
  s.send_keys({"Enter"});
  s.send_text("190");
  s.send_keys({"Enter"});
  s.send_text("6");
  s.send_keys({"Enter"});
  s.send_text("6 apples");
  s.send_keys({"Enter", "Enter"});  // a blank second line jumps to the instructions
  s.send_text("Peel the apples.");
  s.send_keys({"F10"});
  ASSERT_TRUE(s.wait_for("TAVORIN ON FILE")) << s.capture();
  ASSERT_TRUE(s.wait_for("Apple Pie")) << s.capture();
  s.send_keys({"F5"});
  quit_from_menu(s);

  EXPECT_EQ(read_back(dir.path()),
            (std::vector<SeedRecipe>{
                recipe("Apple Pie", "50 min", "190", "6", "6 apples", "Peel the apples.")}));
}

}  // namespace
