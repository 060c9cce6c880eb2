// The real binary on the terminals it meets: TERM xterm-256color, screen, linux, a 16-colour
// xterm, and direct colour (COLORTERM=truecolor), each under tmux. On the main menu the colours
// of the title bar (0x1F), the panel (0x70) and the red background (0x4F) must come out at the
// colour depth that terminal announces, and the panel's frame in its box characters. A window
// made smaller than 80x25 shows only the notice asking for more room, and made large again shows
// the screen as it was (keys typed meanwhile: small_terminal_test.cpp).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "runtime/platform/colour.hpp"
#include "runtime/platform/terminfo.hpp"
#include "support/recipe_seed.hpp"
#include "support/styled_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/tmux_session.hpp"

namespace {

namespace platform = tav::platform;
using tav::testing::kRgb;
using tav::testing::parse_styled_screen;
using tav::testing::StyledCell;
using tav::testing::TempDir;
using tav::testing::TmuxSession;

// PC colour `pc` as the capture shows it at `depth`.
int expected_colour(int pc, platform::ColourDepth depth) {
  switch (depth) {
    case platform::ColourDepth::kMono:
      return -1;  // no colour at all
    case platform::ColourDepth::k16:
      return platform::ansi16_index(pc);
    case platform::ColourDepth::k256:
      return platform::xterm256_index(pc);
    case platform::ColourDepth::kTrueColour: {
      const platform::Rgb c = platform::vga_rgb(pc);
      return kRgb | (c.r << 16) | (c.g << 8) | c.b;
    }
  }
  return -2;
}

// The program under `env -u COLORTERM`, so only what the case sets reaches it.
std::vector<std::string> command(const std::string& term, const std::string& colorterm) {
  std::vector<std::string> c = {"env", "-u", "COLORTERM", "TERM=" + term};
  if (!colorterm.empty()) c.push_back("COLORTERM=" + colorterm);
  c.push_back(TAV_BINARY);
  return c;
}

struct TermCase {
  const char* name;
  const char* term;
  const char* colorterm;
  platform::ColourDepth depth;
};

class Terminals : public ::testing::TestWithParam<TermCase> {};

TEST_P(Terminals, MainMenuColoursAndBoxCharacters) {
  if (!TmuxSession::available()) GTEST_SKIP() << "tmux is not installed";
  const TermCase tc = GetParam();
  platform::TerminalDescription described;
  std::string error;
  ASSERT_TRUE(platform::read_terminal_description(tc.term, &described, &error)) << error;
  ASSERT_EQ(platform::colour_depth(described.colours, *tc.colorterm ? tc.colorterm : nullptr),
            tc.depth)
      << "the case's depth is the one the program detects";
  TempDir dir;
  TmuxSession s(command(tc.term, tc.colorterm), dir.path());
  ASSERT_TRUE(s.wait_for("M A I N   M E N U")) << s.capture();
  const std::vector<std::string> lines = s.lines(true);
  ASSERT_GE(lines.size(), 21u);
  const std::vector<std::vector<StyledCell>> screen = parse_styled_screen(lines);
  auto cell = [&](int row, int col) -> StyledCell {
    const auto& cells = screen[static_cast<size_t>(row - 1)];
    return static_cast<size_t>(col) <= cells.size() ? cells[static_cast<size_t>(col - 1)]
                                                    : StyledCell{};
  };

  struct Where {
    const char* what;
    int row, col, attr;
  };
  for (const Where& w :
       {Where{"title bar", 1, 3, 0x1F}, Where{"title bar, a letter", 1, 15, 0x1F},
        Where{"panel", 8, 30, 0x70}, Where{"panel, a choice", 9, 36, 0x70},
        Where{"red background", 10, 5, 0x4F}, Where{"red background, right", 19, 62, 0x4F}}) {
    const StyledCell c = cell(w.row, w.col);
    EXPECT_EQ(c.fg, expected_colour(w.attr & 0x0F, tc.depth))
        << tc.name << ": " << w.what << " foreground at " << w.row << "," << w.col;
    EXPECT_EQ(c.bg, expected_colour((w.attr >> 4) & 0x07, tc.depth))
        << tc.name << ": " << w.what << " background at " << w.row << "," << w.col;
    EXPECT_FALSE(c.blink) << tc.name << ": " << w.what;
  }

  struct Glyph {
    int row, col;
    const char* ch;
  };
  for (const Glyph& g : {Glyph{3, 24, "╔"}, Glyph{3, 25, "═"}, Glyph{3, 58, "╗"}, Glyph{4, 24, "║"},
                         Glyph{4, 58, "║"}, Glyph{5, 24, "╠"}, Glyph{5, 40, "═"}, Glyph{5, 58, "╣"},
                         Glyph{19, 24, "╟"}, Glyph{19, 40, "─"}, Glyph{19, 58, "╢"},
                         Glyph{21, 24, "╚"}, Glyph{21, 40, "═"}, Glyph{21, 58, "╝"}}) {
    EXPECT_EQ(cell(g.row, g.col).ch, g.ch) << tc.name << " at " << g.row << "," << g.col;
  }
}

INSTANTIATE_TEST_SUITE_P(
    EndToEnd, Terminals,
    ::testing::Values(TermCase{"Xterm256", "xterm-256color", "", platform::ColourDepth::k256},
                      TermCase{"Screen", "screen", "", platform::ColourDepth::k16},
                      TermCase{"LinuxConsole", "linux", "", platform::ColourDepth::k16},
                      TermCase{"Xterm16", "xterm", "", platform::ColourDepth::k16},
                      TermCase{"TrueColour", "xterm-256color", "truecolor",
                               platform::ColourDepth::kTrueColour}),
    [](const ::testing::TestParamInfo<TermCase>& info) { return std::string(info.param.name); });

bool wait_until(const TmuxSession& s, bool (*done)(const std::string&), int timeout_ms = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  do {
    if (done(s.capture(true))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

TEST(TerminalResize, BelowTheMinimumAndBack) {
  if (!TmuxSession::available()) GTEST_SKIP() << "tmux is not installed";
  TempDir dir;
  // One recipe, so the list opens on a page rather than straight into the form.
  ASSERT_TRUE(tav::testing::seed_names(dir.path(), {"Apple Pie"}));
  if (HasFatalFailure()) return;
  TmuxSession s(command("xterm-256color", ""), dir.path());
  ASSERT_TRUE(s.wait_for("M A I N   M E N U")) << s.capture();
  const std::string menu = s.capture(true);
  const char* kNotice = "The screen needs 80x25; this terminal is";

  for (auto [cols, rows] : {std::pair{79, 25}, std::pair{80, 24}, std::pair{60, 20}}) {
    s.resize(cols, rows);
    ASSERT_TRUE(s.wait_for(kNotice)) << cols << "x" << rows << "\n" << s.capture();
    EXPECT_EQ(s.capture().find("M A I N"), std::string::npos)
        << "only the notice shows at " << cols << "x" << rows << "\n"
        << s.capture();
    s.resize(80, 25);
    ASSERT_TRUE(wait_until(s, [](const std::string& now) {
      return now.find("M A I N   M E N U") != std::string::npos;
    })) << s.capture();
    // Give the repaint time to finish before comparing every cell and colour.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(s.capture(true), menu) << "the screen after " << cols << "x" << rows;
  }
}

// A terminal without colours (terminfo gives vt100 none): reverse video stands in for a coloured
// background and bold for a bright foreground; no colour is sent.
TEST(TerminalType, WithoutColoursReverseAndBoldStandIn) {
  if (!TmuxSession::available()) GTEST_SKIP() << "tmux is not installed";
  TempDir dir;
  TmuxSession s(command("vt100", ""), dir.path());
  ASSERT_TRUE(s.wait_for("M A I N   M E N U")) << s.capture();
  const std::vector<std::string> lines = s.lines(true);
  ASSERT_GE(lines.size(), 7u);
  EXPECT_EQ(lines[0].rfind("\x1b[1;7m", 0), 0u) << "title bar 0x4F: reverse and bold";
  EXPECT_NE(lines[6].find("\x1b[1mT"), std::string::npos) << "highlight 0x0F: bold only";
  // Every SGR parameter is a reset, bold, blink, reverse or tmux's default colours 39 and 49.
  const std::string screen = s.capture(true);
  for (size_t at = screen.find("\x1b["); at != std::string::npos;
       at = screen.find("\x1b[", at + 1)) {
    const size_t end = screen.find('m', at);
    ASSERT_NE(end, std::string::npos);
    std::string param;
    for (size_t k = at + 2; k <= end; ++k) {
      if (screen[k] == ';' || k == end) {
        EXPECT_TRUE(param.empty() || param == "0" || param == "1" || param == "5" || param == "7" ||
                    param == "39" || param == "49")
            << "colour parameter " << param << " in " << screen.substr(at, end - at + 1);
        param.clear();
      } else {
        param.push_back(screen[k]);
      }
    }
  }
}

// Terminals that cannot address the cursor, or that terminfo does not know: a message on
// stderr, exit status 1, and not a byte written to the terminal.
TEST(TerminalType, RefusedWithAMessageAndExitStatusOne) {
  if (!TmuxSession::available()) GTEST_SKIP() << "tmux is not installed";
  struct Case {
    std::vector<std::string> env;
    const char* message;
  };
  for (const Case& c : {
           Case{{"TERM=dumb"},
                "tavorin: the terminal type 'dumb' cannot move the cursor, which a full-screen "
                "program needs"},
           Case{{"-u", "TERM"}, "tavorin: TERM is not set"},
           Case{{"TERM="}, "tavorin: TERM is not set"},
           Case{{"TERM=no-such-terminal"},
                "tavorin: the terminal type 'no-such-terminal' is not known to terminfo"},
       }) {
    SCOPED_TRACE(c.message);
    TempDir dir;
    std::vector<std::string> cmd = {"env"};
    cmd.insert(cmd.end(), c.env.begin(), c.env.end());
    // The shell stays a moment: tmux may drop what a pane wrote just before it died.
    cmd.insert(cmd.end(), {"/bin/sh", "-c", "\"$0\" 2>err; echo status $?; sleep 10", TAV_BINARY});
    TmuxSession s(cmd, dir.path());
    ASSERT_TRUE(s.wait_for("status")) << s.capture();
    // The shell's line is the first on the screen: the program wrote nothing before it.
    EXPECT_EQ(s.lines().at(0), "status 1") << s.capture();
    std::ifstream in(dir.file("err"));
    const std::string err{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(err.rfind(c.message, 0), 0u) << err;
    EXPECT_FALSE(std::filesystem::exists(dir.file("TAVORIN.DAT"))) << "no file is created";
  }
}

}  // namespace
