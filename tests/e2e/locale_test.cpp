// The real binary under locales that are not UTF-8, in tmux: under LANG=C the main menu's frame
// is drawn with the terminal's alternate character set, or in ASCII where the terminal has none,
// and nothing but ASCII is written; under an ISO-8859-1 locale a typed Latin-1 é (0xE9) is
// shown as 0xE9 and saved as code page 437's 0x82.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "support/e2e_steps.hpp"
#include "support/recipe_seed.hpp"
#include "support/temp_dir.hpp"
#include "support/tmux_session.hpp"

namespace {

using tav::testing::quit_from_menu;
using tav::testing::run_command;
using tav::testing::TempDir;
using tav::testing::TmuxSession;

// The program with only the locale variables a case sets.
std::vector<std::string> command(const std::vector<std::string>& env) {
  std::vector<std::string> c = {"env", "-u", "LC_ALL", "-u", "LC_CTYPE", "-u", "LANG"};
  c.insert(c.end(), env.begin(), env.end());
  c.push_back(TAV_BINARY);
  return c;
}

// Everything the program writes to its pane from now on goes to `path`; Ctrl-L makes it write
// the whole screen again.
std::string repaint_recorded(TmuxSession& s, const std::string& path) {
  s.record_output(path);
  s.send_keys({"C-l"});
  std::string bytes;
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (bytes.find("M A I N") != std::string::npos) break;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool all_ascii(const std::string& bytes) {
  return std::none_of(bytes.begin(), bytes.end(),
                      [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

TEST(Locale, CLocaleDrawsTheFrameWithTheAlternateCharacterSet) {
  if (!TmuxSession::available()) GTEST_SKIP() << "tmux is not installed";
  TempDir dir;
  TmuxSession s(command({"LANG=C"}), dir.path(), {{"TERM", "tmux-256color"}});
  ASSERT_TRUE(s.wait_for("M A I N   M E N U")) << s.capture();
  const std::string written = repaint_recorded(s, dir.file("output"));
  EXPECT_TRUE(all_ascii(written)) << "a byte that is no ASCII was written";
  // tmux keeps cells of the alternate set as their ACS letters, inside SO ... SI.
  const std::vector<std::string> lines = s.lines(true);
  ASSERT_GE(lines.size(), 5u);
  EXPECT_NE(lines[2].find("\x0el" + std::string(33, 'q') + "k"), std::string::npos) << lines[2];
  EXPECT_NE(lines[4].find("\x0et" + std::string(33, 'q') + "u"), std::string::npos) << lines[4];
  quit_from_menu(s);
}

TEST(Locale, CLocaleOnATerminalWithoutLineDrawingUsesAscii) {
  if (!TmuxSession::available()) GTEST_SKIP() << "tmux is not installed";
  TempDir dir;
  // xterm-r5 can address the cursor but describes no alternate character set.
  TmuxSession s(command({"LANG=C"}), dir.path(), {{"TERM", "xterm-r5"}});
  ASSERT_TRUE(s.wait_for("M A I N   M E N U")) << s.capture();
  const std::vector<std::string> lines = s.lines();
  ASSERT_GE(lines.size(), 21u);
  EXPECT_EQ(lines[2].substr(23, 35), "+" + std::string(33, '-') + "+");
  EXPECT_EQ(lines[3].substr(23, 35), "|        M A I N   M E N U        |");
  EXPECT_EQ(lines[20].substr(23, 35), "+" + std::string(33, '-') + "+");
  quit_from_menu(s);
}

TEST(Locale, Latin1TextIsTypedShownAndSavedAsCodePage437) {
  if (!TmuxSession::available()) GTEST_SKIP() << "tmux is not installed";
  TempDir dir;
  // A locale of our own, so the test needs no system-wide one.
  const std::string locales = dir.file("locales");
  int st = -1;
  run_command({"mkdir", "-p", locales}, &st);
  run_command({"localedef", "-i", "en_US", "-f", "ISO-8859-1", locales + "/en_US.ISO-8859-1"}, &st);
  if (!WIFEXITED(st) || WEXITSTATUS(st) > 1)  // 1: warnings only
    GTEST_SKIP() << "cannot generate an ISO-8859-1 locale (the locales package is missing)";

  // The C library keeps (and leak checkers report) a copy of LOCPATH that setlocale makes; that
  // one report is not the program's.
  const std::string suppressions = dir.file("lsan.supp");
  std::ofstream(suppressions) << "leak:__argz_add_sep\n";
  TmuxSession s(command({"LOCPATH=" + locales, "LC_ALL=en_US.ISO-8859-1",
                         "LSAN_OPTIONS=suppressions=" + suppressions}),
                dir.path(), {{"TERM", "tmux-256color"}});
  ASSERT_TRUE(s.wait_for("M A I N   M E N U")) << s.capture();
  s.send_text("T");
  ASSERT_TRUE(s.wait_for("ADDING NEW RECORD")) << s.capture();
  const std::string output = dir.file("output");
  s.record_output(output);
  s.send_text("Caf");
  s.send_keys({"-H", "e9"});  // é as an ISO-8859-1 terminal types it
  s.send_text(" au lait");
  s.send_keys({"F10"});
  ASSERT_TRUE(s.wait_for("TAVORIN ON FILE")) << s.capture();
  s.send_keys({"F5"});
  quit_from_menu(s);

  std::ifstream in(output, std::ios::binary);
  const std::string written{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_NE(written.find("Caf\xe9"), std::string::npos) << "é is echoed in ISO-8859-1";
  EXPECT_EQ(written.find("\xc3\xa9"), std::string::npos) << "é is echoed in UTF-8";

  std::string error;
  const std::vector<tav::testing::SeedRecipe> saved =
      tav::testing::read_recipes(dir.path(), &error);
  EXPECT_EQ(error, "");
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].name, "Caf\x82 au lait");
}

}  // namespace
