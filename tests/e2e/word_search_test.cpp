// The word search of the recipe list in the real program under tmux: F7's window in the list's
// colours, the found recipes paged, one of them changed so that it leaves, and Esc back to the
// whole collection.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/e2e_steps.hpp"
#include "support/recipe_seed.hpp"
#include "support/styled_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/tmux_session.hpp"

namespace {

using tav::testing::ansi_of_pc;
using tav::testing::parse_styled_screen;
using tav::testing::SeedRecipe;
using tav::testing::TmuxSession;

std::string soup(int i) {
  char name[16];
  std::snprintf(name, sizeof name, "Soup %02d", i);
  return name;
}

// Whether (row, col), 1-based, shows the colours of a PC attribute on a 16-colour terminal.
bool shows_attr(const TmuxSession& s, int row, int col, int attr) {
  auto rows = parse_styled_screen(s.lines(true));
  if (row > int(rows.size()) || col > int(rows[size_t(row - 1)].size())) return false;
  const auto& cell = rows[size_t(row - 1)][size_t(col - 1)];
  return cell.fg == ansi_of_pc(attr & 0x0F) && cell.bg == ansi_of_pc((attr >> 4) & 0x07);
}

TEST(WordSearchEndToEnd, SearchPageChangeAFoundRecipeAndBack) {
  if (!TmuxSession::available()) GTEST_SKIP() << "tmux is not installed";
  tav::testing::TempDir tmp;
  std::vector<SeedRecipe> recipes;
  for (int i = 1; i <= 40; ++i) {  // the odd ones hold leeks: 20 of them, more than a page
    SeedRecipe r{.name = soup(i)};
    r.ingredients[0] = i % 2 ? "leeks" : "carrots";
    recipes.push_back(r);
  }
  ASSERT_TRUE(tav::testing::seed_recipes(tmp.path(), recipes));

  TmuxSession s({"env", "TERM=xterm", "COLORTERM=", TAV_BINARY}, tmp.path());
  ASSERT_TRUE(s.wait_for("M A I N   M E N U")) << s.capture();
  s.send_keys({"T"});
  ASSERT_TRUE(s.wait_for("TAVORIN ON FILE")) << s.capture();

  s.send_keys({"F7"});
  ASSERT_TRUE(s.wait_for("FIND TAVORIN BY ANY WORD")) << s.capture();
  EXPECT_TRUE(shows_attr(s, 9, 20, 0x4F)) << "the title bar: bright white on red";
  EXPECT_TRUE(shows_attr(s, 10, 20, 0x1F)) << "inside: bright white on blue";
  s.send_text("LEEK*");
  s.send_keys({"Enter"});
  ASSERT_TRUE(s.wait_for("20 RECIPES HOLD: leek*")) << s.capture();
  EXPECT_EQ(s.capture().find("FIND TAVORIN BY ANY WORD"), std::string::npos) << s.capture();
  EXPECT_EQ(s.capture().find(soup(2)), std::string::npos) << "only the found recipes";

  s.send_keys({"NPage"});  // the next page: the last 17 found, Soup 07 .. Soup 39
  ASSERT_TRUE(s.wait_for(soup(39))) << s.capture();
  EXPECT_EQ(s.capture().find(soup(5)), std::string::npos) << s.capture();
  s.send_keys({"C-PPage"});  // Ctrl-PgUp: back to the top, the bar on Soup 01
  ASSERT_TRUE(s.wait_for(soup(1))) << s.capture();
  s.send_keys({"F4"});  // change Soup 01: its leeks become kale
  ASSERT_TRUE(s.wait_for("EDITING THIS RECORD")) << s.capture();
  s.send_keys({"Enter", "Enter", "Enter", "Enter"});  // name, time, temperature, servings
  s.send_text("kale ");
  s.send_keys({"F10"});
  ASSERT_TRUE(s.wait_for("19 RECIPES HOLD: leek*")) << s.capture();
  EXPECT_EQ(s.capture().find(soup(1)), std::string::npos) << "it left: " << s.capture();
  EXPECT_NE(s.capture().find(soup(3)), std::string::npos) << s.capture();

  s.send_keys({"Escape"});  // the whole collection again
  ASSERT_TRUE(s.wait_for("TAVORIN ON FILE")) << s.capture();
  ASSERT_TRUE(s.wait_for(soup(2))) << s.capture();
  EXPECT_NE(s.capture().find(soup(1)), std::string::npos) << s.capture();
  s.send_keys({"F5"});
  tav::testing::quit_from_menu(s);
}

}  // namespace
