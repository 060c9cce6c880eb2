// The seam between the program and the terminal it runs in (the real one: posix_terminal.hpp;
// the one for tests: headless_terminal.hpp). The screen layer hands over the
// 25x80 cells it wants shown; the terminal decides what bytes that takes. Input arrives as the
// program's key codes (keys.hpp), already decoded from whatever the terminal sends.
#pragma once

#include <array>
#include <cstdint>

namespace tav::platform {

inline constexpr int kRows = 25;
inline constexpr int kCols = 80;

// The standard beep: what a refused key sounds, wherever it is refused.
inline constexpr int kBeepHz = 150;
inline constexpr int kBeepHundredths = 16;

// One character cell: a code page 437 byte and a PC attribute (low nibble foreground, bits 4-6
// background, bit 7 blink).
struct Cell {
  uint8_t ch = ' ';
  uint8_t attr = 0x07;
  bool operator==(const Cell&) const = default;
};

using CellGrid = std::array<Cell, kRows * kCols>;

// Cursor position, 0-based row and column of the 25x80 screen.
struct Cursor {
  int row = 0;
  int col = 0;
  bool visible = false;
  bool operator==(const Cursor&) const = default;
};

enum class InputKind {
  kTimeout,    // nothing arrived within the time asked for
  kKey,        // `key` holds a key code
  kBreak,      // Ctrl-Break: the Ctrl-C byte or SIGINT; break_requested() is set too
  kTerminate,  // SIGTERM, SIGHUP, SIGQUIT or the end of input: the program must end now
};

struct Input {
  InputKind kind = InputKind::kTimeout;
  int key = 0;
};

class Terminal {
 public:
  virtual ~Terminal() = default;

  // Makes the terminal show `cells` and the cursor. Writes only what differs from what the
  // terminal already shows, unless a full repaint is due (start, resize, Ctrl-L).
  virtual void present(const CellGrid& cells, const Cursor& cursor) = 0;

  // The next input. timeout_ms < 0 waits for as long as it takes, 0 only polls.
  // Some input never reaches the program as a key: Ctrl-L repaints the terminal in full, Ctrl-Z
  // suspends the program, and a typed character with no code page 437 form is dropped by the
  // terminal itself with the standard beep.
  // After kTerminate the program ends; the real terminal answers it again on every later call.
  virtual Input read_input(int timeout_ms) = 0;

  // A tone of `hz` for `hundredths` of a second; as close as the terminal can sound it.
  virtual void beep(int hz, int hundredths) = 0;
};

// The process-wide Ctrl-Break flag. Set by SIGINT and by the Ctrl-C byte; read and cleared by
// the program at its decisions.
bool break_requested();
void request_break();
bool take_break();  // true once per break: reads and clears the flag

}  // namespace tav::platform
