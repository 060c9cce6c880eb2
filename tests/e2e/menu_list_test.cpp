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

#include "data/recipe_file.hpp"
#include "runtime/keyed/keyed_file.hpp"
#include "runtime/text/fixed_text.hpp"
#include "support/tmux_session.hpp"

namespace {

using tav::testing::TmuxSession;

std::string make_dir() {
  std::string tmpl = ::testing::TempDir() + "/tav_e2e_list_XXXXXX";
  const char* d = mkdtemp(tmpl.data());
  return d ? std::string(d) : std::string();
}

// Writes the recipes through the store, as the program would have saved them.
void seed(const std::string& dir, const std::vector<std::string>& names) {
  tav::data::RecipeFile rf(dir);
  rf.file().create_file();
  ASSERT_EQ(tav::keyed::error_code(), 0) << tav::keyed::error_text();
  for (const auto& n : names) {
    rf.file().clear_record();
    tav::text::assign(rf.name(), n);
    rf.file().add_record();
    ASSERT_EQ(tav::keyed::error_code(), 0) << tav::keyed::error_text();
  }
  rf.file().close_file();
}

// One screen cell as tmux shows it: the glyph (UTF-8) and the SGR colour codes in force.
struct Shown {
  std::string glyph;
  std::string fg = "39";
  std::string bg = "49";
};

// The cells of every row of a `capture-pane -e`, following its SGR sequences through the whole
// capture (tmux carries the colours over from one line to the next).
std::vector<std::vector<Shown>> parse_capture(const std::vector<std::string>& lines) {
  std::vector<std::vector<Shown>> rows;
  std::string fg = "39", bg = "49";
  for (const std::string& line : lines) {
    std::vector<Shown> row;
    for (size_t i = 0; i < line.size();) {
      if (line[i] == '\x1b' && i + 1 < line.size() && line[i + 1] == '[') {
        size_t end = line.find('m', i);
        if (end == std::string::npos) break;
        std::string params = line.substr(i + 2, end - i - 2);
        std::vector<std::string> p;
        for (size_t s = 0;;) {
          size_t semi = params.find(';', s);
          p.push_back(params.substr(s, semi == std::string::npos ? semi : semi - s));
          if (semi == std::string::npos) break;
          s = semi + 1;
        }
        for (size_t j = 0; j < p.size(); ++j) {
          const std::string& c = p[j];
          if (c.empty() || c == "0") {
            fg = "39";
            bg = "49";
          } else if ((c == "38" || c == "48") && j + 2 < p.size() && p[j + 1] == "5") {
            (c == "38" ? fg : bg) = c + ";5;" + p[j + 2];
            j += 2;
          } else if (c.size() == 2 && (c[0] == '3' || c[0] == '9')) {
            fg = c;
          } else if ((c.size() == 2 && c[0] == '4') || (c.size() == 3 && c.rfind("10", 0) == 0)) {
            bg = c;
          }
        }
        i = end + 1;
        continue;
      }
      auto b = static_cast<unsigned char>(line[i]);
      size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
      row.push_back({line.substr(i, n), fg, bg});
      i += n;
    }
    rows.push_back(row);
  }
  return rows;
}

// The colours of (row, col), 1-based, as "fg/bg"; "?" when the capture has no such cell.
std::string colours_at(const std::vector<std::vector<Shown>>& rows, int row, int col) {
  if (row < 1 || row > static_cast<int>(rows.size())) return "?";
  const auto& r = rows[static_cast<size_t>(row - 1)];
  if (col < 1 || col > static_cast<int>(r.size())) return "?";
  const Shown& s = r[static_cast<size_t>(col - 1)];
  return s.fg + "/" + s.bg;
}

// The page row (1-17) whose name column shows the bar (light grey on black), 0 if none.
int bar_row(const TmuxSession& s) {
  auto rows = parse_capture(s.lines(true));
  for (int r = 1; r <= 17; ++r)
    if (colours_at(rows, 4 + r, 30) == "37/40") return r;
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
  const std::string dir = make_dir();
  ASSERT_FALSE(dir.empty());
  seed(dir, {"Apple Pie", "Cherry Cake", "chili", "Dumplings", "Eggnog"});
  if (::testing::Test::HasFatalFailure()) return;

  // 16 colours, so the terminal's SGR codes are the ANSI ones: PC blue is 44, bright white 97.
  TmuxSession s({"env", "TERM=xterm", "COLORTERM=", TAV_BINARY}, dir);
  ASSERT_TRUE(s.wait_for("M A I N   M E N U")) << s.capture();
  {
    auto rows = parse_capture(s.lines(true));
    EXPECT_EQ(colours_at(rows, 7, 30), "30/47") << "panel: black on light grey";
    EXPECT_EQ(colours_at(rows, 7, 33), "97/44") << "initial: bright white on blue";
    EXPECT_EQ(colours_at(rows, 7, 34), "97/40") << "highlight: bright white on black";
    EXPECT_EQ(colours_at(rows, 7, 20), "97/41") << "screen: bright white on red";
  }

  s.send_keys({"T"});
  ASSERT_TRUE(s.wait_for("TAVORIN ON FILE")) << s.capture();
  ASSERT_TRUE(wait_bar(s, 1)) << s.capture();
  {
    auto rows = parse_capture(s.lines(true));
    EXPECT_EQ(colours_at(rows, 23, 1), "97/44") << "frame";
    EXPECT_EQ(colours_at(rows, 23, 11), "30/46") << "caption: black on cyan";
    EXPECT_EQ(colours_at(rows, 23, 35), "97/40") << "locator: bright white on black";
    EXPECT_EQ(colours_at(rows, 23, 69), "30/46");
    EXPECT_EQ(colours_at(rows, 6, 30), "30/47") << "a row off the bar: black on light grey";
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

  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
