// Suspend and resume of the real binary started from an interactive shell under tmux: Ctrl-Z
// and a SIGTSTP sent from outside give the terminal back (main screen, cursor shown) and stop
// the program; `fg` brings it back with the screen redrawn exactly and keys taken at once (raw
// mode), also when a #!/bin/sh wrapper script started it. Where SIGTSTP is ignored (no job
// control), Ctrl-Z only beeps.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"
#include "support/tmux_session.hpp"

namespace {

using tav::testing::run_command;
using tav::testing::TempDir;
using tav::testing::TmuxSession;

std::string pane_format(const TmuxSession& s, const std::string& format) {
  std::string out =
      run_command({"tmux", "-L", s.socket(), "display-message", "-p", "-t", "main", format});
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

bool wait_format(const TmuxSession& s, const std::string& format, const std::string& want) {
  for (int i = 0; i < 200; ++i) {
    if (pane_format(s, format) == want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The program's pid: the child of the pane's shell.
pid_t program_pid(const TmuxSession& s) {
  const std::string shell = pane_format(s, "#{pane_pid}");
  std::ifstream children("/proc/" + shell + "/task/" + shell + "/children");
  long pid = 0;
  children >> pid;
  return static_cast<pid_t>(pid);
}

// Waits for the screen to stop changing, then returns it with its colours.
std::string settled(const TmuxSession& s) {
  std::string last = s.capture(true);
  for (int i = 0; i < 40; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::string now = s.capture(true);
    if (now == last) return now;
    last = now;
  }
  return last;
}

struct Case {
  const char* name;
  bool outside_signal;  // SIGTSTP with kill(2) instead of Ctrl-Z
  bool wrapper;         // started by a #!/bin/sh script that waits for it
};

class Suspend : public ::testing::TestWithParam<Case> {};

TEST_P(Suspend, FromAnInteractiveShellAndBackWithFg) {
  if (!TmuxSession::available()) GTEST_SKIP() << "tmux is not installed";
  TempDir dir;
  TmuxSession s({"bash", "--norc", "--noprofile", "-i"}, dir.path(), {{"PS1", "shell$ "}});
  ASSERT_TRUE(s.wait_for("shell$")) << s.capture();
  std::string start = TAV_BINARY;
  if (GetParam().wrapper) {
    start = dir.file("wrapper.sh");
    std::ofstream(start) << "#!/bin/sh\n'" << TAV_BINARY << "'\n";
    ASSERT_EQ(chmod(start.c_str(), 0755), 0);
  }
  s.send_text(start + "\n");
  ASSERT_TRUE(s.wait_for("M A I N   M E N U")) << s.capture();
  ASSERT_TRUE(wait_format(s, "#{alternate_on}", "1"));
  const std::string menu = settled(s);

  if (GetParam().outside_signal) {
    const pid_t pid = program_pid(s);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, SIGTSTP), 0);
  } else {
    s.send_keys({"C-z"});
  }
  ASSERT_TRUE(s.wait_for("Stopped")) << "the shell did not see the program stop\n" << s.capture();
  EXPECT_TRUE(wait_format(s, "#{alternate_on}", "0")) << "the main screen is back";
  EXPECT_EQ(pane_format(s, "#{cursor_flag}"), "1") << "the cursor is shown";
  EXPECT_EQ(s.capture().find("M A I N"), std::string::npos) << s.capture();
  // The shell works in the terminal given back: a command's echo and output.
  s.send_text("echo back in the shell\n");
  ASSERT_TRUE(s.wait_for("\nback in the shell")) << s.capture();

  s.send_text("fg\n");
  ASSERT_TRUE(wait_format(s, "#{alternate_on}", "1")) << s.capture();
  ASSERT_TRUE(s.wait_for("M A I N   M E N U")) << s.capture();
  EXPECT_EQ(settled(s), menu) << "the screen is redrawn exactly as it was";
  // Raw mode again: one key, no Enter, is taken at once.
  s.send_text("T");
  ASSERT_TRUE(s.wait_for("ADDING NEW RECORD")) << s.capture();
  s.send_keys({"F5"});
  ASSERT_TRUE(s.wait_for("M A I N   M E N U")) << s.capture();
  s.send_text("q");
  ASSERT_TRUE(s.wait_for("shell$")) << s.capture();
  EXPECT_TRUE(wait_format(s, "#{alternate_on}", "0"));
  s.send_text("echo status $?\n");
  EXPECT_TRUE(s.wait_for("status 0")) << s.capture();
}

INSTANTIATE_TEST_SUITE_P(EndToEnd, Suspend,
                         ::testing::Values(Case{"CtrlZ", false, false},
                                           Case{"OutsideSigtstp", true, false},
                                           Case{"CtrlZUnderAWrapperScript", false, true}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.name);
                         });

TEST(Suspend, WithoutJobControlCtrlZBeeps) {
  if (!TmuxSession::available()) GTEST_SKIP() << "tmux is not installed";
  // Started with SIGTSTP ignored by an interactive shell, and run by tmux itself as its own
  // session's leader: no shell would resume it, so it must not stop.
  const std::vector<std::string> starts = {"trap '' TSTP; " + std::string(TAV_BINARY), ""};
  for (const std::string& start : starts) {
    SCOPED_TRACE(start.empty() ? "session leader" : start);
    TempDir dir;
    std::vector<std::string> command = {TAV_BINARY};
    if (!start.empty()) command = {"bash", "--norc", "--noprofile", "-i"};
    TmuxSession s(command, dir.path(), {{"PS1", "shell$ "}});
    if (!start.empty()) {
      ASSERT_TRUE(s.wait_for("shell$")) << s.capture();
      s.send_text(start + "\n");
    }
    ASSERT_TRUE(s.wait_for("M A I N   M E N U")) << s.capture();
    const std::string output = dir.file("output");
    s.record_output(output);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    s.send_keys({"C-z"});
    std::string written;
    for (int i = 0; i < 100 && written.find('\a') == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::ifstream in(output, std::ios::binary);
      written.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    EXPECT_EQ(std::count(written.begin(), written.end(), '\a'), 1) << "one beep";
    EXPECT_EQ(written.find("\x1b[?1049l"), std::string::npos) << "the screen was given back";
    EXPECT_EQ(pane_format(s, "#{alternate_on}"), "1") << "still running on its screen";
    s.send_text("T");
    EXPECT_TRUE(s.wait_for("ADDING NEW RECORD")) << s.capture();
  }
}

}  // namespace
