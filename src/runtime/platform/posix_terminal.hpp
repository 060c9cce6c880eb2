// The real terminal: a POSIX tty in raw mode showing the 80x25 cell screen at its top-left.
//
// Opening it (open_posix_terminal) puts the tty into raw mode (no echo, no line editing, IXON
// off so Ctrl-Q and Ctrl-S arrive, ISIG off so Ctrl-C arrives as a byte), switches to the
// alternate screen with auto-wrap off and the cursor hidden, and installs signal handlers. Only
// one can be open at a time.
//
// The terminal is given back on every way out:
//   - normal end: the destructor, restore(), or restore_terminal_now(); also at exit() (an
//     atexit hook), so a program that calls exit() leaves it restored;
//   - SIGTERM, SIGHUP, SIGQUIT: read_input answers kTerminate; the program then ends and calls
//     reraise_signal(terminate_signal()) so that its exit status tells the signal;
//   - crash signals SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT: the handler restores with
//     async-signal-safe calls only (precomputed bytes, tcsetattr) and re-raises the signal with
//     its default action;
//   - a fatal-error path calls restore_terminal_now() before it reports and exits.
//
// Signals: SIGINT sets the break flag (terminal.hpp) and read_input answers kBreak; SIGWINCH
// makes the next read_input re-measure the terminal and repaint it in full. While the terminal
// is smaller than 80x25 it shows one line asking for at least 80x25 and nothing else; what the
// program presents meanwhile is kept and shown once the size is enough again.
//
// Hang-up: a write that fails (EIO after the line went away) marks the output dead and further
// output is dropped; end of input or a read error makes read_input answer kTerminate with
// terminate_signal() 0.
#pragma once

#include <memory>
#include <string>

#include "runtime/platform/ansi_writer.hpp"
#include "runtime/platform/colour.hpp"
#include "runtime/platform/key_decoder.hpp"
#include "runtime/platform/terminal.hpp"

namespace tav::platform {

// What the terminal type tells: the colour depth, the Esc delay and whether it is the Linux
// console (which takes its own beep pitch and length sequences).
struct TerminalSettings {
  ColourDepth depth = ColourDepth::k16;
  int esc_delay_ms = kDefaultEscDelayMs;
  bool linux_console = false;

  // From TERM, COLORTERM and ESCDELAY.
  static TerminalSettings from_env();
};

// The text shown, cut to the terminal's width, while the terminal is smaller than 80x25.
std::string small_terminal_notice(int rows, int cols);

// The bytes of a beep(hz, hundredths): BEL, preceded on the Linux console by its pitch and
// length sequences "ESC [10;hz]" and "ESC [11;ms]".
std::string beep_bytes(int hz, int hundredths, bool linux_console);

class PosixTerminal : public Terminal {
 public:
  ~PosixTerminal() override;
  PosixTerminal(const PosixTerminal&) = delete;
  PosixTerminal& operator=(const PosixTerminal&) = delete;

  void present(const CellGrid& cells, const Cursor& cursor) override;
  Input read_input(int timeout_ms) override;
  void beep(int hz, int hundredths) override;

  // Gives the terminal back (cooked mode, main screen, cursor shown). Idempotent; after it the
  // object only drops output.
  void restore();
  // Repaints everything at the next present (or now, if nothing new is presented).
  void repaint();

  int rows() const { return rows_; }
  int cols() const { return cols_; }
  const TerminalSettings& settings() const { return settings_; }

 private:
  friend std::unique_ptr<PosixTerminal> open_posix_terminal(int, int, const TerminalSettings&,
                                                            std::string*);
  PosixTerminal(int in_fd, int out_fd, const TerminalSettings& settings);
  void write_all(const std::string& bytes);
  void measure();
  void draw();  // the wanted cells, or the small-terminal notice

  int in_fd_, out_fd_;
  TerminalSettings settings_;
  AnsiWriter writer_;
  KeyDecoder decoder_;
  CellGrid wanted_{};
  Cursor wanted_cursor_{};
  bool have_frame_ = false;
  int rows_ = kRows, cols_ = kCols;
  bool too_small_ = false;
  bool notice_shown_ = false;
  bool output_dead_ = false;
  bool input_closed_ = false;
  bool restored_ = false;
  std::string buf_;
};

// Opens the terminal on standard input and output with the settings of the environment.
// Returns null and sets *error (when error is not null) when fd 0 or 1 is not a terminal, a
// terminal is open already, or the tty cannot be set up.
std::unique_ptr<PosixTerminal> open_posix_terminal(std::string* error);
std::unique_ptr<PosixTerminal> open_posix_terminal(int in_fd, int out_fd,
                                                   const TerminalSettings& settings,
                                                   std::string* error);

// Gives the open terminal back now, if one is open and not yet restored. Async-signal-safe;
// for fatal-error paths.
void restore_terminal_now();

// The signal (SIGTERM, SIGHUP, SIGQUIT) that made read_input answer kTerminate; 0 when none
// came (end of input).
int terminate_signal();

// Restores the terminal, then raises `sig` with its default action so the process ends with
// the status that signal gives. Exits with status 128 + sig if the signal does not end it
// (sig 0: exits with status 1).
[[noreturn]] void reraise_signal(int sig);

}  // namespace tav::platform
