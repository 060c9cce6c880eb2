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
// makes the next read_input re-measure the terminal and repaint it in full.
//
// Suspend: Ctrl-Z, and SIGTSTP from outside, give the terminal back as on a normal end and stop
// the process (Ctrl-Z stops its whole process group, so that a wrapper script stops with it); on
// SIGCONT raw mode and the alternate screen come back and the next present or read_input repaints
// in full. Where SIGTSTP was ignored when the terminal was opened, or the program leads its own
// session (no shell to resume it), Ctrl-Z only beeps.
//
// Too small: while the terminal is smaller than 80x25 it shows only a notice (small_terminal_
// notice) and typed keys are dropped with a beep; Ctrl-C still answers kBreak, so the stop
// window opens and shows once the size is enough again. After that break the stop window's quit
// keys, Esc and Ctrl-Q, pass the notice (every other key is still dropped), so the program can be
// quit in a terminal that cannot be enlarged. What the program presents meanwhile is kept and
// shown then.
//
// Every key refused here (a character with no code page 437 form, a key behind the notice,
// Ctrl-Z without job control) gets the same beep as the program's own: beep(kBeepHz,
// kBeepHundredths).
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/platform/ansi_writer.hpp"
#include "runtime/platform/codeset.hpp"
#include "runtime/platform/colour.hpp"
#include "runtime/platform/key_decoder.hpp"
#include "runtime/platform/terminal.hpp"
#include "runtime/platform/terminfo.hpp"

namespace tav::platform {

// What the terminal and the locale tell: the colour depth, the Esc delay, whether it is the
// Linux console (which takes its own beep pitch and length sequences), the sequences its keys
// send, and how characters are written and read when the locale is not UTF-8.
struct TerminalSettings {
  ColourDepth depth = ColourDepth::k16;
  int esc_delay_ms = kDefaultEscDelayMs;
  bool linux_console = false;
  std::vector<std::pair<std::string, int>> keys;        // more key sequences for the decoder
  std::shared_ptr<const OutputCodeset> codeset;         // null: UTF-8
  std::optional<std::array<char32_t, 128>> high_bytes;  // typed bytes 0x80..0xFF, non-UTF-8

  // From the terminfo description of TERM, COLORTERM, ESCDELAY and the locale's codeset
  // (LC_CTYPE as setlocale has set it). False with *error when the terminal cannot be used:
  // TERM unset, unknown to terminfo, or unable to address the cursor.
  static bool from_env(TerminalSettings* out, std::string* error);
  // The same from a description already read, with COLORTERM, ESCDELAY and the codeset given.
  static TerminalSettings from(const TerminalDescription& d, const char* term,
                               const char* colorterm, const char* escdelay, bool utf8);
};

// The notice shown while the terminal is smaller than 80x25, as lines word-wrapped to `cols`
// and cut to `rows` lines: the size needed, the size now, that keys are ignored, how to quit.
std::vector<std::string> small_terminal_notice(int rows, int cols);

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
  void draw();         // the wanted cells, or the small-terminal notice
  void catch_up();     // a resize or a resume since the last call: measure and repaint
  void refuse();       // the beep for a key that is not taken
  Input took_break();  // the answer to a break, noting one made behind the notice
  static bool is_quit_key(int code);
  void suspend();      // Ctrl-Z: stop (job control) or beep
  bool quiet() const;  // a look without waiting may answer "nothing" without a poll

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
  bool quit_keys_open_ = false;  // a break came behind the notice: Esc and Ctrl-Q pass it
  bool output_dead_ = false;
  bool input_closed_ = false;
  bool restored_ = false;
  std::string buf_;
  // Until then (monotonic microseconds) a look without waiting finds nothing without a poll: the
  // last one found nothing less than kQuietLookUs ago (quiet()); 0 after anything else.
  static constexpr int64_t kQuietLookUs = 1000;
  int64_t quiet_until_us_ = 0;
};

// Opens the terminal on standard input and output with the settings of the environment.
// Returns null and sets *error (when error is not null) when fd 0 or 1 is not a terminal, the
// terminal cannot be used (TerminalSettings::from_env), a terminal is open already, or the tty
// cannot be set up.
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
