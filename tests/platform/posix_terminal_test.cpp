#include "runtime/platform/posix_terminal.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "runtime/platform/keys.hpp"

namespace tav::platform {
namespace {

TEST(PosixTerminal, RefusesWhatIsNotATerminal) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string error;
  EXPECT_EQ(open_posix_terminal(fds[0], fds[1], TerminalSettings{}, &error), nullptr);
  EXPECT_EQ(error, "standard input and output must be a terminal");
  close(fds[0]);
  close(fds[1]);
}

TEST(PosixTerminal, SmallTerminalNoticeTellsSizesAndHowToQuitWrappedToTheWidth) {
  using Lines = std::vector<std::string>;
  EXPECT_EQ(small_terminal_notice(24, 80),
            (Lines{"The screen needs 80x25; this terminal is 80x24. Please enlarge it.",
                   "Until then typed keys are ignored, with a beep.",
                   "To quit: Ctrl-C, then Esc or Ctrl-Q."}));
  EXPECT_EQ(small_terminal_notice(20, 30),
            (Lines{"The screen needs 80x25; this", "terminal is 30x20. Please", "enlarge it.",
                   "Until then typed keys are", "ignored, with a beep.",
                   "To quit: Ctrl-C, then Esc or", "Ctrl-Q."}));
  for (int cols : {1, 5, 12, 40, 79}) {
    for (const std::string& line : small_terminal_notice(25, cols))
      EXPECT_LE(line.size(), static_cast<size_t>(cols)) << line;
  }
  EXPECT_EQ(small_terminal_notice(2, 80).size(), 2u);  // cut to the rows there are
  EXPECT_EQ(small_terminal_notice(3, 1).front(), "T");
  EXPECT_TRUE(small_terminal_notice(0, 80).empty());
}

TEST(PosixTerminal, BeepSetsPitchAndLengthOnlyOnTheLinuxConsole) {
  EXPECT_EQ(beep_bytes(150, 16, false), "\a");
  EXPECT_EQ(beep_bytes(150, 16, true), "\x1b[10;150]\x1b[11;160]\a");
  EXPECT_EQ(beep_bytes(880, 5, true), "\x1b[10;880]\x1b[11;50]\a");
  EXPECT_EQ(beep_bytes(-3, -1, true), "\x1b[10;21]\x1b[11;0]\a");
}

// A pty of our own: the terminal on its slave side, the test on the master side.
class PtyTest : public testing::Test {
 protected:
  void SetUp() override {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(grantpt(master_), 0);
    ASSERT_EQ(unlockpt(master_), 0);
    slave_ = open(ptsname(master_), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave_, 0);
    winsize ws{};
    ws.ws_row = 25;
    ws.ws_col = 80;
    ioctl(master_, TIOCSWINSZ, &ws);
  }
  void TearDown() override {
    if (master_ >= 0) close(master_);
    if (slave_ >= 0) close(slave_);
  }
  void type(const std::string& bytes) {
    ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Everything the terminal wrote so far.
  std::string output() {
    std::string out;
    char buf[8192];
    pollfd p{master_, POLLIN, 0};
    while (poll(&p, 1, 50) > 0 && (p.revents & POLLIN)) {
      ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, n);
    }
    return out;
  }
  int master_ = -1;
  int slave_ = -1;
};

TEST_F(PtyTest, RawModeKeysRepaintBeepAndRestore) {
  termios before{};
  ASSERT_EQ(tcgetattr(slave_, &before), 0);
  std::string error;
  TerminalSettings settings;
  settings.esc_delay_ms = 30;
  auto term = open_posix_terminal(slave_, slave_, settings, &error);
  ASSERT_NE(term, nullptr) << error;
  termios raw{};
  ASSERT_EQ(tcgetattr(slave_, &raw), 0);
  EXPECT_EQ(raw.c_lflag & (ICANON | ECHO | ISIG), 0u);
  EXPECT_EQ(raw.c_iflag & (IXON | ICRNL), 0u);
  EXPECT_EQ(output().rfind("\x1b[?1049h", 0), 0u);  // the alternate screen first

  CellGrid g{};
  g[0] = {'A', 0x1F};
  term->present(g, {0, 1, true});
  std::string first = output();
  EXPECT_NE(first.find("\x1b[0;97;44mA"), std::string::npos);
  EXPECT_NE(first.find("\x1b[1;2H\x1b[?25h"), std::string::npos);
  term->present(g, {0, 1, true});
  EXPECT_EQ(output(), "");

  type("\x11\x1b[B\x1b[1");  // Ctrl-Q, Down, and the start of a sequence
  EXPECT_EQ(term->read_input(1000).key, keys::kCtrlQ);
  EXPECT_EQ(term->read_input(1000).key, keys::kDown);
  EXPECT_EQ(term->read_input(0).kind, InputKind::kTimeout);  // a poll does not wait it out
  type("5~");
  EXPECT_EQ(term->read_input(1000).key, keys::kF5);
  // A lone Esc comes out once its delay has passed, long before the time asked for.
  type("\x1b");
  auto start = std::chrono::steady_clock::now();
  Input esc = term->read_input(5000);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  EXPECT_EQ(esc.kind, InputKind::kKey);
  EXPECT_EQ(esc.key, keys::kEsc);
  EXPECT_EQ(term->read_input(20).kind, InputKind::kTimeout);

  // Ctrl-L repaints in full and is no key; € beeps and is dropped.
  type("\x0c\xe2\x82\xac\xc3\xa9");
  EXPECT_EQ(term->read_input(1000).key, 0x82);
  std::string out = output();
  EXPECT_NE(out.find("\x1b[2J"), std::string::npos);
  EXPECT_NE(out.find("\a"), std::string::npos);

  type("\x03");
  EXPECT_EQ(term->read_input(1000).kind, InputKind::kBreak);
  EXPECT_TRUE(take_break());

  term->beep(440, 10);
  EXPECT_EQ(output(), "\a");

  term->restore();
  EXPECT_EQ(output(), "\x1b[0m\x1b[?25h\x1b[?7h\x1b[?1049l");
  termios after{};
  ASSERT_EQ(tcgetattr(slave_, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  term->present(g, {});  // after restore, output is dropped
  EXPECT_EQ(output(), "");
}

// Looks that may not wait come thousands of times a second while printing; right after one
// that found nothing the next answers from the flags alone. A key typed then is still read by a
// later look, and a Ctrl-C signal is seen by the very next one.
TEST_F(PtyTest, QuickLooksWithoutWaitingLoseNoKeyAndSeeABreakAtOnce) {
  std::string error;
  auto term = open_posix_terminal(slave_, slave_, {}, &error);
  ASSERT_NE(term, nullptr) << error;
  EXPECT_EQ(term->read_input(0).kind, InputKind::kTimeout);
  type("q");
  Input in;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  do {
    in = term->read_input(0);
  } while (in.kind == InputKind::kTimeout && std::chrono::steady_clock::now() < until);
  EXPECT_EQ(in.kind, InputKind::kKey);
  EXPECT_EQ(in.key, 'q');

  EXPECT_EQ(term->read_input(0).kind, InputKind::kTimeout);
  ASSERT_EQ(raise(SIGINT), 0);
  EXPECT_EQ(term->read_input(0).kind, InputKind::kBreak);
  take_break();
  term->restore();
}

TEST_F(PtyTest, RefusedCharacterGetsTheStandardBeepOnTheLinuxConsole) {
  std::string error;
  TerminalSettings settings;
  settings.linux_console = true;
  auto term = open_posix_terminal(slave_, slave_, settings, &error);
  ASSERT_NE(term, nullptr) << error;
  output();
  type("\xe2\x82\xac");  // € has no code page 437 form
  EXPECT_EQ(term->read_input(200).kind, InputKind::kTimeout);
  EXPECT_EQ(output(), "\x1b[10;150]\x1b[11;160]\a");
}

TEST_F(PtyTest, HangUpEndsInputAndOutputIsDroppedWithoutLooping) {
  std::string error;
  auto term = open_posix_terminal(slave_, slave_, TerminalSettings{}, &error);
  ASSERT_NE(term, nullptr) << error;
  output();
  close(master_);  // the line goes away: writes fail with EIO, reads see the end
  master_ = -1;
  CellGrid g{};
  for (int i = 0; i < 3; ++i) {
    g[i].ch = 'x';
    term->present(g, {});
  }
  EXPECT_EQ(term->read_input(-1).kind, InputKind::kTerminate);
  EXPECT_EQ(terminate_signal(), 0);
  EXPECT_EQ(term->read_input(-1).kind, InputKind::kTerminate);
}

// ---- The real terminal on a pty, through tmux. ----

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  pclose(p);
  return out;
}

bool have_tmux() {
  return std::system("command -v tmux >/dev/null 2>&1") == 0;
}

// One private tmux server (its own socket) running the probe in an 80x25 window, under a shell
// that afterwards reports the probe's exit status and whether the tty settings came back.
class TmuxProbe {
 public:
  explicit TmuxProbe(const std::string& env) {
    static int counter = 0;
    socket_ = "tavplat" + std::to_string(getpid()) + "_" + std::to_string(++counter);
    std::string shell = "ulimit -c 0; s=$(stty -g); env LC_ALL=C.UTF-8 " + env +
                        " " TERM_PROBE
                        "; e=$?; if [ \"$(stty -g)\" = \"$s\" ]; then r=SAME; else r=DIFF; fi; "
                        "echo EXIT=$e STTY=$r; exec sleep 120";
    tmux("new-session -d -s p -x 80 -y 25 " + quote(shell));
  }
  ~TmuxProbe() { tmux("kill-server"); }

  std::string tmux(const std::string& args) {
    return run("tmux -L " + socket_ + " -f /dev/null -u " + args + " 2>&1");
  }
  std::string screen() { return tmux("capture-pane -p -t p"); }
  std::string screen_sgr() { return tmux("capture-pane -p -e -t p"); }
  std::string line(int n) {  // 1-based row of the plain capture
    std::string s = screen();
    size_t pos = 0;
    for (int i = 1; i < n && pos != std::string::npos; ++i) {
      pos = s.find('\n', pos);
      if (pos != std::string::npos) ++pos;
    }
    if (pos == std::string::npos) return "";
    return s.substr(pos, s.find('\n', pos) - pos);
  }
  // The key codes the probe echoed: rows 5 to 20, each padded back to its 80 columns.
  std::string echoed() {
    std::string out;
    for (int r = 5; r <= 20; ++r) {
      std::string l = line(r);
      l.resize(80, ' ');
      out += l;
    }
    return out;
  }
  // Waits up to 10 s for the echoed key codes to start with `want`.
  bool wait_for_keys(const std::string& want) {
    for (int i = 0; i < 200; ++i) {
      if (echoed().rfind(want, 0) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  void keys(const std::string& names) { tmux("send-keys -t p " + names); }
  void text(const std::string& literal) { tmux("send-keys -t p -l " + quote(literal)); }
  std::string query(const std::string& format) {
    std::string s = tmux("display -p -t p " + quote(format));
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  // Waits up to 10 s for `want` to show on the screen.
  bool wait_for(const std::string& want, bool sgr = false) {
    for (int i = 0; i < 200; ++i) {
      if ((sgr ? screen_sgr() : screen()).find(want) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  pid_t probe_pid() {
    std::string l = line(24);
    return l.rfind("PID ", 0) == 0 ? static_cast<pid_t>(std::atoi(l.c_str() + 4)) : 0;
  }

 private:
  static std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
      if (c == '\'') {
        out += "'\\''";
      } else {
        out.push_back(c);
      }
    }
    return out + "'";
  }
  std::string socket_;
};

#define SKIP_WITHOUT_TMUX() \
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed"

TEST(PosixTerminalTmux, DrawsGlyphsAndColoursDecodesKeysAndRestores) {
  SKIP_WITHOUT_TMUX();
  TmuxProbe t("TERM=xterm COLORTERM=");
  ASSERT_TRUE(t.wait_for("PROBE")) << t.screen();
  EXPECT_EQ(t.query("#{alternate_on}"), "1");
  EXPECT_EQ(t.line(2), "►↑↓╔═╗▌▄▀é°☺");
  EXPECT_EQ(t.line(25), std::string(79, ' ') + "#");  // the bottom-right cell too
  std::string sgr = t.screen_sgr();
  EXPECT_NE(sgr.find("\x1b[97m\x1b[44mPROBE"), std::string::npos) << sgr;  // 0x1F
  EXPECT_NE(sgr.find("\x1b[93m\x1b[41m►"), std::string::npos) << sgr;      // 0x4E
  EXPECT_NE(sgr.find("\x1b[33m\x1b[46mbrown"), std::string::npos) << sgr;  // 0x36: BGR swapped
  EXPECT_NE(sgr.find("\x1b[5m\x1b[92mblink"), std::string::npos) << sgr;   // 0x8A: blink
  EXPECT_NE(sgr.find("\x1b[97m\x1b[42m#"), std::string::npos) << sgr;      // 0x2F
  EXPECT_EQ(t.query("#{cursor_x},#{cursor_y},#{cursor_flag}"), "5,22,1");

  t.keys(
      "Up Down Left Right F1 F5 F10 C-q IC DC Home End PPage NPage C-PPage C-NPage BTab Tab "
      "BSpace Enter C-Right");
  t.text("é°ñ€x");  // € has no code page 437 form: dropped
  const std::string typed =
      "106 10D 109 10A 801 805 80A 251 10F 110 105 10C 107 10E 11C 120 114 103 102 101 11A 82 F8 "
      "A4 78 ";
  ASSERT_TRUE(t.wait_for_keys(typed)) << t.screen();
  t.keys("Escape");
  ASSERT_TRUE(t.wait_for_keys(typed + "100 ")) << t.screen();
  t.tmux("send-keys -t p -H 1b 5b 31 33 3b 35 75 1b 5b 5b 41 1b 31 1b 30");  // CSI u, console, Alt
  ASSERT_TRUE(t.wait_for_keys(typed + "100 118 801 801 80A ")) << t.screen();
  // F11, F12 and Alt+x are keys; an X10 mouse report in between is swallowed whole.
  t.keys("F11 F12 M-x");
  t.tmux("send-keys -t p -H 1b 5b 4d 20 30 35");
  t.text("z");
  ASSERT_TRUE(t.wait_for_keys(typed + "100 118 801 801 80A 80B 80C 2D8 7A ")) << t.screen();

  EXPECT_EQ(t.line(22), "BREAKS: 0");
  t.keys("C-c");
  ASSERT_TRUE(t.wait_for("BREAKS: 1")) << t.screen();
  kill(t.probe_pid(), SIGINT);
  ASSERT_TRUE(t.wait_for("BREAKS: 2")) << t.screen();

  t.keys("q");
  ASSERT_TRUE(t.wait_for("EXIT=0 STTY=SAME")) << t.screen();
  EXPECT_EQ(t.query("#{alternate_on}"), "0");
  EXPECT_EQ(t.screen().find("PROBE"), std::string::npos);
}

TEST(PosixTerminalTmux, ColourDepthFollowsTheEnvironment) {
  SKIP_WITHOUT_TMUX();
  struct {
    const char* env;
    const char* want;
  } table[] = {
      {"TERM=xterm-256color COLORTERM=", "\x1b[38;5;231m\x1b[48;5;19mPROBE"},
      {"TERM=xterm COLORTERM=truecolor", "\x1b[38;2;255;255;255m\x1b[48;2;0;0;170mPROBE"},
      {"TERM=tmux-256color COLORTERM=24bit", "\x1b[38;2;170;85;0m\x1b[48;2;0;170;170mbrown"},
  };
  for (const auto& c : table) {
    TmuxProbe t(c.env);
    EXPECT_TRUE(t.wait_for(c.want, true)) << c.env << "\n" << t.screen_sgr();
  }
}

TEST(PosixTerminalTmux, SignalsEndItWithTheTerminalRestored) {
  SKIP_WITHOUT_TMUX();
  struct {
    int sig;  // 0: crash by abort() from the '!' key
    const char* want;
  } table[] = {
      {SIGTERM, "EXIT=143 STTY=SAME"},
      {SIGHUP, "EXIT=129 STTY=SAME"},
      {SIGQUIT, "EXIT=131 STTY=SAME"},
      {0, "EXIT=134 STTY=SAME"},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.want);
    TmuxProbe t("TERM=xterm");
    ASSERT_TRUE(t.wait_for("PROBE")) << t.screen();
    if (c.sig) {
      pid_t pid = t.probe_pid();
      ASSERT_GT(pid, 0) << t.screen();
      kill(pid, c.sig);
    } else {
      t.text("!");
    }
    EXPECT_TRUE(t.wait_for(c.want)) << t.screen();
    EXPECT_EQ(t.query("#{alternate_on}"), "0");
  }
}

TEST(PosixTerminalTmux, SmallTerminalShowsANoticeDropsKeysAndKeepsTheScreen) {
  SKIP_WITHOUT_TMUX();
  TmuxProbe t("TERM=xterm");
  ASSERT_TRUE(t.wait_for("PROBE")) << t.screen();
  t.tmux("resize-window -t p -x 70 -y 20");
  ASSERT_TRUE(t.wait_for("The screen needs 80x25; this terminal is 70x20.")) << t.screen();
  EXPECT_EQ(t.screen().find("PROBE"), std::string::npos);
  t.text("k");       // behind the notice: dropped, not echoed
  t.keys("Escape");  // the stop window's quit key, with no break before it: dropped too
  t.keys("C-l");
  t.keys("C-c");  // a break still comes through
  t.text("k");    // after it only the quit keys pass the notice
  t.keys("C-q");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(t.screen().find("KEYS"), std::string::npos) << t.screen();
  EXPECT_NE(t.screen().find("Until then typed keys are ignored"), std::string::npos) << t.screen();
  t.tmux("resize-window -t p -x 100 -y 30");
  ASSERT_TRUE(t.wait_for("PROBE")) << t.screen();
  EXPECT_TRUE(t.wait_for_keys("251 ")) << "only the quit key after the break passes\n"
                                       << t.screen();
  EXPECT_EQ(t.line(22), "BREAKS: 1");
  EXPECT_EQ(t.line(2), "►↑↓╔═╗▌▄▀é°☺");
  t.text("k");  // large enough again: keys are taken
  EXPECT_TRUE(t.wait_for_keys("251 6B ")) << t.screen();
}

}  // namespace
}  // namespace tav::platform
