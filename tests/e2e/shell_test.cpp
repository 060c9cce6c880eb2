// The real binary in a real pseudo-terminal: start-up, Ctrl-C's stop window in its colours,
// Enter back to the menu, Esc out with exit code 0 and the terminal given back.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/program_fixture.hpp"
#include "support/styled_capture.hpp"
#include "support/tmux_session.hpp"

namespace {

using tav::testing::ansi_of_pc;
using tav::testing::parse_styled_screen;
using tav::testing::TempDir;
using tav::testing::TmuxSession;

TEST(ShellEndToEnd, CtrlCShowsTheStopWindowEnterGoesOnEscEndsWithZero) {
  if (!TmuxSession::available()) GTEST_SKIP() << "tmux is not installed";
  TempDir dir;
  // A 16-colour terminal, so the colours come back as plain ANSI indexes.
  TmuxSession t({TAV_BINARY}, dir.path(), {{"TERM", "xterm"}, {"COLORTERM", ""}});
  ASSERT_TRUE(t.wait_for("M A I N   M E N U")) << t.capture();
  EXPECT_TRUE(std::filesystem::exists(dir.file("TAVORIN.DAT")));

  t.send_keys({"C-c"});
  ASSERT_TRUE(t.wait_for("Ctrl-Break")) << t.capture();
  auto screen = parse_styled_screen(t.lines(/*escapes=*/true));
  ASSERT_GE(screen.size(), 17u);
  const auto& title = screen[10];  // row 11
  ASSERT_GE(title.size(), 66u);
  EXPECT_EQ(title[15].ch, "║");
  EXPECT_EQ(title[15].fg, ansi_of_pc(15));
  EXPECT_EQ(title[15].bg, ansi_of_pc(4));
  const auto& top = screen[9];  // row 10
  EXPECT_EQ(top[15].ch, "╔");
  EXPECT_EQ(top[64].ch, "╗");
  std::string plain = t.capture();
  EXPECT_NE(plain.find("Program Stop"), std::string::npos);
  EXPECT_NE(plain.find("Press Esc to quit program, Enter to continue"), std::string::npos);

  t.send_keys({"Enter"});
  ASSERT_TRUE(t.wait_for("M A I N   M E N U"));
  for (int i = 0; i < 40 && t.capture().find("Ctrl-Break") != std::string::npos; ++i) usleep(50000);
  EXPECT_EQ(t.capture().find("Ctrl-Break"), std::string::npos) << "the window closed";

  t.send_keys({"C-c"});
  ASSERT_TRUE(t.wait_for("Ctrl-Break"));
  t.send_keys({"Escape"});
  int status = -1;
  ASSERT_TRUE(t.wait_exit(&status));
  EXPECT_EQ(status, 0);
  // The alternate screen was left: the menu is no longer on the pane.
  EXPECT_EQ(t.capture().find("M A I N"), std::string::npos) << t.capture();
}

}  // namespace
