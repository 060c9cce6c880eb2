#include "runtime/platform/posix_terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "runtime/platform/keys.hpp"

namespace tav::platform {
namespace {

// Everything a signal handler may touch lives here, set up before the handlers are installed.
struct SignalState {
  std::atomic<bool> open{false};    // a PosixTerminal exists
  std::atomic<bool> active{false};  // the tty is in raw mode and needs restoring
  int in_fd = -1;
  int out_fd = -1;
  termios saved{};
  char restore_bytes[64] = {};
  size_t restore_len = 0;
  std::atomic<int> wake_read{-1};
  std::atomic<int> wake_write{-1};
  std::atomic<int> terminate_sig{0};
  std::atomic<bool> winch{false};
  std::atomic<bool> sigint{false};
  std::atomic<bool> resumed{false};         // continued after a suspend: repaint in full
  std::atomic<bool> stopping_group{false};  // Ctrl-Z gave the tty back before the group stop
  bool job_control = false;                 // SIGTSTP was not ignored when the terminal was opened
};
SignalState g;
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

constexpr int kTerminateSignals[] = {SIGTERM, SIGHUP, SIGQUIT};
constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int kOtherSignals[] = {SIGINT, SIGWINCH};

struct sigaction g_old_actions[NSIG];

// Enter: alternate screen, auto-wrap off, cursor hidden, colours reset, screen cleared.
constexpr char kEnterBytes[] = "\x1b[?1049h\x1b[?7l\x1b[?25l\x1b[0m\x1b[2J";
// Leave: colours reset, cursor shown, auto-wrap on, main screen.
constexpr char kLeaveBytes[] = "\x1b[0m\x1b[?25h\x1b[?7h\x1b[?1049l";
// The Linux console's beep pitch and length back to their defaults.
constexpr char kLinuxBeepReset[] = "\x1b[10]\x1b[11]";

// Raw mode from the settings the terminal had (no echo, no line editing, no flow control, no
// signals from keys, 8-bit bytes, reads of at least one byte).
termios make_raw(termios t) {
  t.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF);
  t.c_oflag &= ~OPOST;
  t.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cflag &= ~(CSIZE | PARENB);
  t.c_cflag |= CS8;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  return t;
}

// Writes all of `bytes` unless the line has gone. Async-signal-safe.
void write_fully(int fd, const char* bytes, size_t len) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = ::write(fd, bytes + done, len - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // hung up: nothing more to say to it
    }
  }
}

void wake() {
  int fd = g.wake_write.load();
  if (fd >= 0) {
    char c = 1;
    ssize_t r = ::write(fd, &c, 1);
    (void)r;  // a full pipe already wakes the reader
  }
}

void on_interrupt(int) {
  int saved_errno = errno;
  request_break();
  g.sigint.store(true);
  wake();
  errno = saved_errno;
}

void on_winch(int) {
  int saved_errno = errno;
  g.winch.store(true);
  wake();
  errno = saved_errno;
}

void on_terminate(int sig) {
  int saved_errno = errno;
  int none = 0;
  g.terminate_sig.compare_exchange_strong(none, sig);
  wake();
  errno = saved_errno;
}

void on_tstp(int) {
  const int saved_errno = errno;
  const bool was_active = g.active.load() || g.stopping_group.exchange(false);
  restore_terminal_now();
  // Stop with the default action; SIGTSTP is blocked while this handler runs, so it is
  // delivered when unblocked, and the process stops right there until SIGCONT.
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTSTP, &sa, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTSTP);
  raise(SIGTSTP);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  // Continued. The shell may have changed the settings meanwhile: they are the ones to give
  // back next time, and raw mode is made from them.
  sigprocmask(SIG_BLOCK, &set, nullptr);
  sa.sa_handler = on_tstp;
  sigaction(SIGTSTP, &sa, nullptr);
  if (was_active) {
    termios found{};
    if (tcgetattr(g.in_fd, &found) == 0) g.saved = found;
    const termios raw = make_raw(g.saved);
    tcsetattr(g.in_fd, TCSANOW, &raw);
    write_fully(g.out_fd, kEnterBytes, sizeof kEnterBytes - 1);
    g.active.store(true);
  }
  g.resumed.store(true);
  wake();
  errno = saved_errno;
}

void on_crash(int sig) {
  restore_terminal_now();
  // Default action, delivered when the handler returns (the signal is blocked until then); a
  // fault re-executes the faulting instruction and ends the process the same way.
  signal(sig, SIG_DFL);
  raise(sig);
}

void install(int sig, void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: poll() is woken by the pipe anyway
  sigaction(sig, &sa, &g_old_actions[sig]);
}

void uninstall_all() {
  for (int s : kTerminateSignals) sigaction(s, &g_old_actions[s], nullptr);
  for (int s : kCrashSignals) sigaction(s, &g_old_actions[s], nullptr);
  for (int s : kOtherSignals) sigaction(s, &g_old_actions[s], nullptr);
  if (g.job_control) sigaction(SIGTSTP, &g_old_actions[SIGTSTP], nullptr);
}

int64_t monotonic_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t monotonic_us() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void set_error(std::string* error, std::string text) {
  if (error) *error = std::move(text);
}

}  // namespace

TerminalSettings TerminalSettings::from(const TerminalDescription& d, const char* term,
                                        const char* colorterm, const char* escdelay, bool utf8) {
  TerminalSettings s;
  s.depth = colour_depth(d.colours, colorterm);
  s.esc_delay_ms = esc_delay_from_env(escdelay);
  s.linux_console = term && std::strcmp(term, "linux") == 0;
  s.keys = d.keys;
  if (!utf8) {
    s.codeset = std::make_shared<const OutputCodeset>(
        make_output_codeset(encode_in_locale, {d.acsc, d.enacs, d.smacs, d.rmacs}));
    s.high_bytes = locale_high_bytes();
  }
  return s;
}

bool TerminalSettings::from_env(TerminalSettings* out, std::string* error) {
  const char* term = std::getenv("TERM");
  TerminalDescription d;
  std::string why;
  if (!read_terminal_description(term, &d, &why)) {
    set_error(error, why + "; set TERM to the type of a full-screen terminal (such as xterm)");
    return false;
  }
  if (!d.can_address_cursor) {
    set_error(error, "the terminal type '" + std::string(term) +
                         "' cannot move the cursor, which a full-screen program needs; run "
                         "tavorin in a terminal that can, with TERM set to its type");
    return false;
  }
  *out = from(d, term, std::getenv("COLORTERM"), std::getenv("ESCDELAY"), locale_is_utf8());
  return true;
}

std::vector<std::string> small_terminal_notice(int rows, int cols) {
  const std::string paragraphs[] = {
      "The screen needs 80x25; this terminal is " + std::to_string(cols) + "x" +
          std::to_string(rows) + ". Please enlarge it.",
      "Until then typed keys are ignored, with a beep.",
      "To quit: Ctrl-C, then Esc or Ctrl-Q.",
  };
  std::vector<std::string> lines;
  if (rows <= 0 || cols <= 0) return lines;
  const size_t width = static_cast<size_t>(cols);
  for (const std::string& p : paragraphs) {
    std::string line;
    size_t start = 0;
    while (start < p.size()) {
      size_t end = p.find(' ', start);
      if (end == std::string::npos) end = p.size();
      const std::string word = p.substr(start, end - start);
      start = end + 1;
      if (!line.empty() && line.size() + 1 + word.size() <= width) {
        line += " " + word;
        continue;
      }
      if (!line.empty()) lines.push_back(line);
      line = word.substr(0, width);  // a word longer than the line is cut
    }
    if (!line.empty()) lines.push_back(line);
  }
  if (lines.size() > static_cast<size_t>(rows)) lines.resize(static_cast<size_t>(rows));
  return lines;
}

std::string beep_bytes(int hz, int hundredths, bool linux_console) {
  std::string out;
  if (linux_console) {
    hz = std::clamp(hz, 21, 32767);
    int ms = std::clamp(hundredths, 0, 200) * 10;
    out = "\x1b[10;" + std::to_string(hz) + "]\x1b[11;" + std::to_string(ms) + "]";
  }
  out.push_back('\a');
  return out;
}

void restore_terminal_now() {
  if (!g.active.exchange(false)) return;
  // Only async-signal-safe calls from here on.
  write_fully(g.out_fd, g.restore_bytes, g.restore_len);
  tcsetattr(g.in_fd, TCSANOW, &g.saved);
}

int terminate_signal() {
  return g.terminate_sig.load();
}

void reraise_signal(int sig) {
  restore_terminal_now();
  if (sig <= 0 || sig >= NSIG) _exit(1);
  signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
  _exit(128 + sig);
}

std::unique_ptr<PosixTerminal> open_posix_terminal(std::string* error) {
  if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) {
    set_error(error, "standard input and output must be a terminal");
    return nullptr;
  }
  TerminalSettings settings;
  if (!TerminalSettings::from_env(&settings, error)) return nullptr;
  return open_posix_terminal(STDIN_FILENO, STDOUT_FILENO, settings, error);
}

std::unique_ptr<PosixTerminal> open_posix_terminal(int in_fd, int out_fd,
                                                   const TerminalSettings& settings,
                                                   std::string* error) {
  if (!isatty(in_fd) || !isatty(out_fd)) {
    set_error(error, "standard input and output must be a terminal");
    return nullptr;
  }
  if (g.open.exchange(true)) {
    set_error(error, "the terminal is open already");
    return nullptr;
  }
  termios saved{};
  if (tcgetattr(in_fd, &saved) != 0) {
    set_error(error, std::string("cannot read the terminal settings: ") + std::strerror(errno));
    g.open.store(false);
    return nullptr;
  }
  int fds[2];
  if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
    set_error(error, std::string("cannot create a pipe: ") + std::strerror(errno));
    g.open.store(false);
    return nullptr;
  }
  const termios raw = make_raw(saved);

  // Everything the handlers use is in place before the first handler can run.
  g.in_fd = in_fd;
  g.out_fd = out_fd;
  g.saved = saved;
  std::string leave = kLeaveBytes;
  if (settings.codeset) leave = settings.codeset->rmacs + leave;
  if (settings.linux_console) leave = kLinuxBeepReset + leave;
  g.restore_len = std::min(leave.size(), sizeof g.restore_bytes);
  std::memcpy(g.restore_bytes, leave.data(), g.restore_len);
  g.wake_read.store(fds[0]);
  g.wake_write.store(fds[1]);
  g.terminate_sig.store(0);
  g.winch.store(false);
  g.sigint.store(false);
  g.resumed.store(false);

  if (tcsetattr(in_fd, TCSANOW, &raw) != 0) {
    set_error(error, std::string("cannot set the terminal to raw mode: ") + std::strerror(errno));
    g.wake_read.store(-1);
    g.wake_write.store(-1);
    close(fds[0]);
    close(fds[1]);
    g.open.store(false);
    return nullptr;
  }
  g.active.store(true);
  static bool atexit_done = false;
  if (!atexit_done) {
    std::atexit(restore_terminal_now);
    atexit_done = true;
  }
  for (int s : kTerminateSignals) install(s, on_terminate);
  for (int s : kCrashSignals) install(s, on_crash);
  install(SIGINT, on_interrupt);
  install(SIGWINCH, on_winch);
  // Job control: a shell that can resume the program has left SIGTSTP alone; one that cannot
  // (or a parent that wants no stops) has it ignored. A program that leads its own session (run
  // straight by a terminal emulator or tmux) has no shell to resume it, and the system would not
  // stop it anyway. In both cases Ctrl-Z only beeps.
  struct sigaction tstp {};
  sigaction(SIGTSTP, nullptr, &tstp);
  g.job_control = tstp.sa_handler != SIG_IGN && getsid(0) != getpgrp();
  if (g.job_control) install(SIGTSTP, on_tstp);

  std::unique_ptr<PosixTerminal> t(new PosixTerminal(in_fd, out_fd, settings));
  t->write_all(kEnterBytes);
  t->measure();
  return t;
}

PosixTerminal::PosixTerminal(int in_fd, int out_fd, const TerminalSettings& settings)
    : in_fd_(in_fd),
      out_fd_(out_fd),
      settings_(settings),
      writer_(settings.depth),
      decoder_(settings.esc_delay_ms) {
  writer_.set_codeset(settings_.codeset.get());
  for (const auto& [bytes, code] : settings_.keys) decoder_.add_sequence(bytes, code);
  if (settings_.high_bytes) decoder_.set_single_byte_codeset(*settings_.high_bytes);
}

PosixTerminal::~PosixTerminal() {
  restore();
  uninstall_all();
  int r = g.wake_read.exchange(-1);
  int w = g.wake_write.exchange(-1);
  if (r >= 0) close(r);
  if (w >= 0) close(w);
  g.open.store(false);
}

void PosixTerminal::restore() {
  if (restored_) return;
  restored_ = true;
  restore_terminal_now();
}

void PosixTerminal::write_all(const std::string& bytes) {
  if (output_dead_ || !g.active.load() || bytes.empty()) return;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(out_fd_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{out_fd_, POLLOUT, 0};
      if (poll(&p, 1, 1000) > 0) continue;
    }
    // EIO after a hang-up, or anything else: the terminal is gone; stop talking to it.
    output_dead_ = true;
    break;
  }
}

void PosixTerminal::measure() {
  winsize ws{};
  if (ioctl(out_fd_, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0) {
    rows_ = ws.ws_row;
    cols_ = ws.ws_col;
  } else {
    rows_ = kRows;  // a line that does not know its size: assume the screen fits
    cols_ = kCols;
  }
  too_small_ = rows_ < kRows || cols_ < kCols;
  if (!too_small_) quit_keys_open_ = false;  // the stop window shows: every key reaches it
  notice_shown_ = false;
  writer_.invalidate();
  draw();
}

void PosixTerminal::draw() {
  buf_.clear();
  if (too_small_) {
    if (!notice_shown_) {
      buf_ = "\x1b[0m\x1b[?25l\x1b[2J";
      const std::vector<std::string> lines = small_terminal_notice(rows_, cols_);
      for (size_t i = 0; i < lines.size(); ++i)
        buf_ += "\x1b[" + std::to_string(i + 1) + ";1H" + lines[i];
      notice_shown_ = true;
    }
    // The notice stays until the size is enough; the writer repaints in full then.
  } else if (have_frame_) {
    writer_.render(wanted_, wanted_cursor_, buf_);
  }
  write_all(buf_);
}

void PosixTerminal::present(const CellGrid& cells, const Cursor& cursor) {
  wanted_ = cells;
  wanted_cursor_ = cursor;
  have_frame_ = true;
  if (g.resumed.load() || g.winch.load())
    catch_up();  // repaints in full, this frame already
  else
    draw();
}

void PosixTerminal::catch_up() {
  const bool resumed = g.resumed.exchange(false);
  const bool resized = g.winch.exchange(false);
  if (resumed || resized) measure();
}

Input PosixTerminal::took_break() {
  // Behind the notice the stop window that this break opens cannot be seen, but its quit keys
  // work, so that a terminal which cannot be enlarged never traps its user.
  if (too_small_) quit_keys_open_ = true;
  return {InputKind::kBreak, 0};
}

bool PosixTerminal::is_quit_key(int code) {
  return code == keys::kEsc || code == keys::kCtrlQ;
}

void PosixTerminal::refuse() {
  beep(kBeepHz, kBeepHundredths);
}

void PosixTerminal::suspend() {
  if (!g.job_control || restored_) {
    refuse();
    return;
  }
  // The whole process group stops, as the terminal's own suspend key would stop it: a shell
  // script that started the program stops with it, so the interactive shell above learns that
  // its job stopped and can resume it with fg. The terminal is given back first, so that the
  // shell's prompt lands on the main screen; the handler stops this process and takes the
  // terminal again once continued.
  g.stopping_group.store(g.active.load());
  restore_terminal_now();
  if (kill(0, SIGTSTP) != 0) raise(SIGTSTP);
  catch_up();
}

void PosixTerminal::repaint() {
  notice_shown_ = false;
  writer_.invalidate();
  draw();
}

void PosixTerminal::beep(int hz, int hundredths) {
  write_all(beep_bytes(hz, hundredths, settings_.linux_console));
}

// A look that may not wait, soon after one that found nothing, answers "nothing" without asking
// the kernel: a printout looks after every block it writes, thousands of times a second. Typed
// bytes are seen at most kQuietLookUs later; Ctrl-C, the signals that end the program, a resize
// and a resume are flags, tested first.
bool PosixTerminal::quiet() const {
  return quiet_until_us_ != 0 && g.terminate_sig.load() == 0 && !g.sigint.load() &&
         !g.resumed.load() && !g.winch.load() && !input_closed_ && !decoder_.has_event() &&
         !decoder_.pending() && monotonic_us() < quiet_until_us_;
}

Input PosixTerminal::read_input(int timeout_ms) {
  if (timeout_ms == 0 && quiet()) return {InputKind::kTimeout, 0};
  const bool has_deadline = timeout_ms >= 0;
  const int64_t deadline = has_deadline ? monotonic_ms() + timeout_ms : 0;
  bool polled = false;
  for (;;) {
    if (g.terminate_sig.load() != 0 || input_closed_) return {InputKind::kTerminate, 0};
    if (g.sigint.exchange(false)) return took_break();
    catch_up();
    while (decoder_.has_event()) {
      KeyEvent e = decoder_.take();
      switch (e.type) {
        case KeyEvent::Type::kKey:
          if (too_small_ && !(quit_keys_open_ && is_quit_key(e.code))) {
            refuse();  // not acted on behind the notice
            break;
          }
          return {InputKind::kKey, e.code};
        case KeyEvent::Type::kBreak:
          request_break();
          return took_break();
        case KeyEvent::Type::kRepaint:
          repaint();
          break;
        case KeyEvent::Type::kUnmappable:
          refuse();  // no code page 437 form
          break;
        case KeyEvent::Type::kSuspend:
          suspend();
          break;
      }
    }
    int64_t now = monotonic_ms();
    if (decoder_.expire(now)) continue;
    if (has_deadline && polled && now >= deadline) return {InputKind::kTimeout, 0};

    int64_t wait = has_deadline ? std::max<int64_t>(0, deadline - now) : -1;
    int64_t esc = decoder_.ms_until_expiry(now);
    if (esc >= 0) wait = wait < 0 ? esc : std::min(wait, esc);
    if (wait > INT_MAX) wait = INT_MAX;

    pollfd fds[2] = {{in_fd_, POLLIN, 0}, {g.wake_read.load(), POLLIN, 0}};
    int rc = poll(fds, fds[1].fd >= 0 ? 2 : 1, static_cast<int>(wait));
    polled = true;
    quiet_until_us_ = timeout_ms == 0 && rc == 0 ? monotonic_us() + kQuietLookUs : 0;
    if (rc < 0) {
      if (errno == EINTR) continue;
      input_closed_ = true;
      continue;
    }
    if (rc > 0 && fds[1].fd >= 0 && (fds[1].revents & POLLIN)) {
      char drain[64];
      while (::read(fds[1].fd, drain, sizeof drain) > 0) {
      }
    }
    if (rc > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      unsigned char bytes[256];
      ssize_t n = ::read(in_fd_, bytes, sizeof bytes);
      if (n > 0) {
        now = monotonic_ms();
        for (ssize_t i = 0; i < n; ++i) decoder_.feed(bytes[i], now);
        decoder_.expire(now);  // with an Esc delay of 0 a trailing Esc is alone at once
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        input_closed_ = true;  // hung up
      }
    } else if (rc > 0 && (fds[0].revents & POLLNVAL)) {
      input_closed_ = true;
    }
  }
}

}  // namespace tav::platform
