// The real binary in a terminal smaller than 80x25 (tmux's default 80x24 window among them):
// only the notice shows, every key typed behind it is dropped with a beep, Ctrl-C still opens
// the stop window, which shows once the terminal is large enough, and the keys that delete a
// recipe in a large terminal delete nothing in a small one. Ctrl-C, then Esc or Ctrl-Q, quits
// at once whatever the size.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "support/recipe_seed.hpp"
#include "support/temp_dir.hpp"
#include "support/tmux_session.hpp"

namespace {

using tav::testing::run_command;
using tav::testing::TempDir;
using tav::testing::TmuxSession;

const std::vector<std::string> kNames = {"Apple Pie", "Banana Bread", "Cherry Cake"};

// The recipe names in the file, in name order, and any error reading them.
std::vector<std::string> names_in(const std::string& dir) {
  std::string error;
  std::vector<std::string> out;
  for (const auto& r : tav::testing::read_recipes(dir, &error)) out.push_back(r.name);
  if (!error.empty()) out.push_back("error: " + error);
  return out;
}

size_t bells_in(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return static_cast<size_t>(std::count(bytes.begin(), bytes.end(), '\a'));
}

bool wait_bells(const std::string& path, size_t want) {
  for (int i = 0; i < 100 && bells_in(path) < want; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return bells_in(path) >= want;
}

void settle() {
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

TEST(SmallTerminal, NothingIsActedOnBehindTheNotice) {
  if (!TmuxSession::available()) GTEST_SKIP() << "tmux is not installed";
  TempDir dir;
  ASSERT_TRUE(tav::testing::seed_names(dir.path(), kNames));
  if (HasFatalFailure()) return;
  const std::string output = dir.file("output");
  // 80x24: a terminal emulator's default, and tmux's window in an 80x25 terminal.
  TmuxSession s({TAV_BINARY}, dir.path(), {}, 80, 24);
  ASSERT_TRUE(s.wait_for("The screen needs 80x25; this terminal is 80x24. Please enlarge it."))
      << s.capture();
  EXPECT_TRUE(s.wait_for("Until then typed keys are ignored, with a beep.")) << s.capture();
  EXPECT_TRUE(s.wait_for("To quit: Ctrl-C, then Esc or Ctrl-Q.")) << s.capture();
  s.record_output(output);
  settle();

  // The list, Del on its first recipe, Enter to confirm; then the keys that would leave the
  // program. Each of the 6 keys beeps and is dropped.
  s.send_text("t");
  s.send_keys({"DC"});
  s.send_keys({"Enter"});
  s.send_text("q");
  s.send_keys({"F10"});
  s.send_keys({"Escape"});
  EXPECT_TRUE(wait_bells(output, 6)) << bells_in(output) << " beeps";
  settle();
  EXPECT_EQ(bells_in(output), 6u);
  int status = 0;
  EXPECT_FALSE(s.wait_exit(&status, 200)) << "the program ended behind the notice";

  s.resize(80, 25);
  ASSERT_TRUE(s.wait_for("M A I N   M E N U")) << "the menu, untouched\n" << s.capture();
  EXPECT_EQ(s.capture().find("TAVORIN ON FILE"), std::string::npos) << s.capture();

  // Ctrl-C while small: the stop window waits, hidden; its Enter is dropped behind the notice.
  s.resize(80, 24);
  ASSERT_TRUE(s.wait_for("this terminal is 80x24")) << s.capture();
  const size_t bells = bells_in(output);
  s.send_keys({"C-c"});
  settle();
  s.send_keys({"Enter"});
  EXPECT_TRUE(wait_bells(output, bells + 1)) << "Enter behind the notice was not refused";
  EXPECT_EQ(s.capture().find("Program Stop"), std::string::npos) << s.capture();
  s.resize(80, 25);
  ASSERT_TRUE(s.wait_for("Program Stop")) << "the stop window, once large\n" << s.capture();
  EXPECT_TRUE(s.wait_for("Ctrl-Break")) << s.capture();
  s.send_keys({"Enter"});
  ASSERT_TRUE(s.wait_for("M A I N   M E N U")) << s.capture();

  // Every recipe is still there; the same keys in a large terminal do delete one, so the keys
  // above were real.
  s.send_text("t");
  ASSERT_TRUE(s.wait_for("TAVORIN ON FILE")) << s.capture();
  for (const std::string& name : kNames)
    EXPECT_TRUE(s.wait_for(name, 2000)) << name << " was deleted behind the notice\n"
                                        << s.capture();
  s.send_keys({"DC"});
  settle();
  s.send_keys({"Enter"});
  settle();
  s.send_keys({"F5"});
  settle();
  s.send_text("q");
  ASSERT_TRUE(s.wait_exit(&status)) << s.capture();
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"Banana Bread", "Cherry Cake"}));
}

std::string pane(const TmuxSession& s, const std::string& format) {
  std::string out =
      run_command({"tmux", "-L", s.socket(), "display-message", "-p", "-t", "main", format});
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// In an 80x24 terminal that is never enlarged: Ctrl-C, then the stop window's quit key, ends the
// program at once with status 0, the main screen back, the cursor shown and no recipe changed.
TEST(SmallTerminal, CtrlCThenEscOrCtrlQQuitsAtOnce) {
  if (!TmuxSession::available()) GTEST_SKIP() << "tmux is not installed";
  for (const char* quit_key : {"Escape", "C-q"}) {
    SCOPED_TRACE(quit_key);
    TempDir dir;
    ASSERT_TRUE(tav::testing::seed_names(dir.path(), kNames));
    if (HasFatalFailure()) return;
    TmuxSession s({TAV_BINARY}, dir.path(), {}, 80, 24);
    ASSERT_TRUE(s.wait_for("this terminal is 80x24")) << s.capture();
    const std::string output = dir.file("output");
    s.record_output(output);
    settle();
    s.send_text("t");  // refused: the list does not open behind the notice
    ASSERT_TRUE(wait_bells(output, 1));
    s.send_keys({"C-c"});
    settle();
    s.send_keys({quit_key});
    int status = -1;
    ASSERT_TRUE(s.wait_exit(&status, 5000)) << "still running\n" << s.capture();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(pane(s, "#{alternate_on}"), "0") << "the main screen is back";
    std::ifstream in(output, std::ios::binary);
    const std::string written((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    EXPECT_TRUE(written.ends_with("\x1b[0m\x1b[?25h\x1b[?7h\x1b[?1049l"))
        << "colours reset, cursor shown, auto-wrap on, main screen: the terminal's last bytes";
    EXPECT_EQ(s.capture().find("The screen needs"), std::string::npos) << s.capture();
    EXPECT_EQ(names_in(dir.path()), kNames);
  }
}

}  // namespace
