// The real program in a real pseudo-terminal under tmux: from the main menu into the recipe list
// of a seeded file and back, the locator moving the bar, the colours as the terminal shows them,
// and the exit code.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/recipe_seed.hpp"
#include "support/styled_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/tmux_session.hpp"

namespace {

using tav::testing::ansi_of_pc;
using tav::testing::parse_styled_screen;
using tav::testing::StyledCell;
using tav::testing::TmuxSession;

// The colours of (row, col), 1-based, as a PC attribute would give them on a 16-colour
// terminal: {foreground, background} as ANSI indexes; {-2, -2} when the capture has no such cell.
using Colours = std::pair<int, int>;
Colours colours_at(const std::vector<std::vector<StyledCell>>& rows, int row, int col) {
  if (row < 1 || row > static_cast<int>(rows.size())) return {-2, -2};
  const auto& r = rows[static_cast<size_t>(row - 1)];
  if (col < 1 || col > static_cast<int>(r.size())) return {-2, -2};
  const StyledCell& c = r[static_cast<size_t>(col - 1)];
  return {c.fg, c.bg};
}
Colours of_attr(int attr) {
  return {ansi_of_pc(attr & 0x0F), ansi_of_pc((attr >> 4) & 0x07)};
}

// The page row (1-17) whose name column shows the bar (light grey on black), 0 if none.
int bar_row(const TmuxSession& s) {
  auto rows = parse_styled_screen(s.lines(true));
  for (int r = 1; r <= 17; ++r)
    if (colours_at(rows, 4 + r, 30) == of_attr(0x07)) return r;
  return 0;
}

bool wait_bar(const TmuxSession& s, int row, int timeout_ms = 10000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  do {
    if (bar_row(s) == row) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

// Polls until row 23 shows nothing typed after the locator's pointer.
bool wait_locator_blank(const TmuxSession& s, int timeout_ms = 10000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  do {
    auto lines = s.lines();
    if (lines.size() >= 23) {
      const std::string& row = lines[22];
      const size_t at = row.find("Name\u25ba");
      if (at != std::string::npos &&
          row.find_first_not_of(' ', at + std::string("Name\u25ba").size()) ==
              row.find("\u2551", at))
        return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

TEST(MenuAndList, FromTheMenuIntoTheListAndOut) {
  if (!TmuxSession::available()) GTEST_SKIP() << "tmux is not installed";
  tav::testing::TempDir tmp;
  const std::string& dir = tmp.path();
  ASSERT_FALSE(dir.empty());
  ASSERT_TRUE(
      tav::testing::seed_names(dir, {"Apple Pie", "Cherry Cake", "chili", "Dumplings", "Eggnog"}));

  // 16 colours, so the terminal's SGR codes are the plain ANSI ones.
  TmuxSession s({"env", "TERM=xterm", "COLORTERM=", TAV_BINARY}, dir);
  ASSERT_TRUE(s.wait_for("M A I N   M E N U")) << s.capture();
  {
    auto rows = parse_styled_screen(s.lines(true));
    EXPECT_EQ(colours_at(rows, 7, 30), of_attr(0x70)) << "panel: black on light grey";
    EXPECT_EQ(colours_at(rows, 7, 33), of_attr(0x1F)) << "initial: bright white on blue";
    EXPECT_EQ(colours_at(rows, 7, 34), of_attr(0x0F)) << "highlight: bright white on black";
    EXPECT_EQ(colours_at(rows, 7, 20), of_attr(0x4F)) << "screen: bright white on red";
  }

  s.send_keys({"T"});
  ASSERT_TRUE(s.wait_for("TAVORIN ON FILE")) << s.capture();
  ASSERT_TRUE(wait_bar(s, 1)) << s.capture();
  {
    auto rows = parse_styled_screen(s.lines(true));
    EXPECT_EQ(colours_at(rows, 23, 1), of_attr(0x1F)) << "frame";
    EXPECT_EQ(colours_at(rows, 23, 11), of_attr(0x30)) << "caption: black on cyan";
    EXPECT_EQ(colours_at(rows, 23, 35), of_attr(0x0F)) << "locator: bright white on black";
    EXPECT_EQ(colours_at(rows, 23, 69), of_attr(0x30));
    EXPECT_EQ(colours_at(rows, 6, 30), of_attr(0x70)) << "a row off the bar: black on light grey";
  }

  s.send_text("ch");
  EXPECT_TRUE(wait_bar(s, 2)) << s.capture();
  EXPECT_TRUE(s.wait_for("ch")) << s.capture();
  s.send_text("i");
  EXPECT_TRUE(wait_bar(s, 3)) << s.capture();
  s.send_keys({"PPage"});  // completes the list: the locator is blanked, the top page stays
  EXPECT_TRUE(wait_locator_blank(s)) << s.capture();
  s.send_text("z");
  EXPECT_TRUE(wait_bar(s, 5)) << "a text after the last name: the last recipe";

  s.send_keys({"F5"});
  ASSERT_TRUE(s.wait_for("M A I N   M E N U")) << s.capture();
  EXPECT_EQ(s.capture().find("TAVORIN ON FILE"), std::string::npos);
  s.send_keys({"Q"});
  int status = -1;
  ASSERT_TRUE(s.wait_exit(&status)) << s.capture();
  EXPECT_EQ(status, 0);
}

}  // namespace
