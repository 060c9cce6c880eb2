// The recipe form in the real binary, in a real pseudo-terminal under tmux: from the main menu
// through the list into the form and back, keystroke by keystroke, then the recipe file read
// back from disk.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "data/recipe_file.hpp"
#include "runtime/keyed/keyed_file.hpp"
#include "runtime/text/fixed_text.hpp"
#include "support/temp_dir.hpp"
#include "support/tmux_session.hpp"

namespace {

using tav::testing::TmuxSession;

using tav::testing::TempDir;

std::string clipped(std::span<const char> s) {
  return std::string(tav::text::clip(std::string_view(s.data(), s.size())));
}

struct Stored {
  std::string name, time, temp, serves, line1, instructions1;
  bool operator==(const Stored&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Stored& r) {
  return os << "{" << r.name << " | " << r.time << " | " << r.temp << " | " << r.serves << " | "
            << r.line1 << " | " << r.instructions1 << "}";
}

// The recipes in the files of `dir`, in name order.
std::vector<Stored> read_back(const std::string& dir) {
  tav::data::RecipeFile rf(dir);
  rf.file().open_file();
  EXPECT_EQ(tav::keyed::error_code(), 0) << tav::keyed::error_text();
  std::vector<Stored> out;
  rf.file().set_position(tav::data::kByName);
  for (;;) {
    rf.file().next_record();
    if (tav::keyed::error_code() != 0) break;
    out.push_back({clipped(rf.name()), clipped(rf.bake_time()), clipped(rf.bake_temp()),
                   clipped(rf.servings()), clipped(rf.ingredient(1)), clipped(rf.line(1))});
  }
  rf.file().close_file();
  return out;
}

void store(const std::string& dir, const std::vector<Stored>& recipes) {
  tav::data::RecipeFile rf(dir);
  rf.file().create_file();
  ASSERT_EQ(tav::keyed::error_code(), 0) << tav::keyed::error_text();
  for (const Stored& r : recipes) {
    rf.file().clear_record();
    tav::text::assign(rf.name(), r.name);
    tav::text::assign(rf.bake_time(), r.time);
    tav::text::assign(rf.bake_temp(), r.temp);
    tav::text::assign(rf.servings(), r.serves);
    tav::text::assign(rf.ingredient(1), r.line1);
    tav::text::assign(rf.line(1), r.instructions1);
    rf.file().add_record();
    ASSERT_EQ(tav::keyed::error_code(), 0) << tav::keyed::error_text();
  }
  rf.file().close_file();
}

// Leaves the main menu with Q and expects the orderly end.
void quit_from_menu(TmuxSession& s) {
  ASSERT_TRUE(s.wait_for("M A I N   M E N U")) << s.capture();
  s.send_text("Q");
  int status = -1;
  ASSERT_TRUE(s.wait_exit(&status)) << s.capture();
  EXPECT_EQ(status, 0);
}

// The Overview's typical change of a recipe: T, c h, F4, through the name, a new baking time,
// F10, F5.
TEST(FormEndToEnd, TypicalChangeOfARecipe) {
  if (!TmuxSession::available()) GTEST_SKIP() << "tmux is not installed";
  TempDir dir;
  store(dir.path(), {{"Apple Pie", "50 min", "190", "6", "6 apples", "Peel the apples."},
                     {"Cherry Cake", "45 min", "180", "8", "250 g flour", "Mix well."},
                     {"chili", "2 hours", "", "4", "beans", "Simmer."}});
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

  EXPECT_EQ(
      read_back(dir.path()),
      (std::vector<Stored>{{"Apple Pie", "50 min", "190", "6", "6 apples", "Peel the apples."},
                           {"Cherry Cake", "55 min", "180", "8", "250 g flour", "Mix well."},
                           {"chili", "2 hours", "", "4", "beans", "Simmer."}}));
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

  EXPECT_EQ(
      read_back(dir.path()),
      (std::vector<Stored>{{"Apple Pie", "50 min", "190", "6", "6 apples", "Peel the apples."}}));
}

}  // namespace
