// A small program for the terminal tests: opens the real terminal, draws known cells in known
// attributes and echoes every decoded key code (in hex) on the screen, so a test driving it
// through tmux can check output, input and the way back.
//
// Keys: q ends it normally (exit 0); ! crashes it with abort(). Ctrl-C (or SIGINT) counts a
// break on row 22. Row 24 shows the process id, for tests that send it signals.
// SIGTERM/SIGHUP/SIGQUIT end it by the signal.
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "runtime/platform/posix_terminal.hpp"

using namespace tav::platform;

namespace {

void put(CellGrid& g, int row, int col, const std::string& text, uint8_t attr) {
  for (size_t i = 0; i < text.size() && col + static_cast<int>(i) < kCols; ++i) {
    g[row * kCols + col + static_cast<int>(i)] = {static_cast<uint8_t>(text[i]), attr};
  }
}

}  // namespace

int main() {
  std::setlocale(LC_CTYPE, "");
  std::string error;
  std::unique_ptr<PosixTerminal> term = open_posix_terminal(&error);
  if (!term) {
    std::fprintf(stderr, "term_probe: %s\n", error.c_str());
    return 2;
  }
  CellGrid g{};
  put(g, 0, 0, "PROBE", 0x1F);
  put(g, 1, 0, "\x10\x18\x19\xC9\xCD\xBB\xDD\xDC\xDF\x82\xF8\x01", 0x4E);
  put(g, 2, 0, "brown", 0x36);
  put(g, 2, 6, "blink", 0x8A);
  put(g, 3, 0, "KEYS:", 0x07);
  g[24 * kCols + 79] = {'#', 0x2F};
  put(g, 23, 0, "PID " + std::to_string(getpid()) + " ", 0x07);
  int breaks = 0;
  std::string keys;
  Cursor cursor{22, 5, true};
  for (;;) {
    put(g, 21, 0, "BREAKS: " + std::to_string(breaks), 0x07);
    for (size_t i = 0; i < keys.size() && i < 16 * 80; ++i) {
      g[(4 + i / 80) * kCols + i % 80] = {static_cast<uint8_t>(keys[i]), 0x07};
    }
    term->present(g, cursor);
    Input in = term->read_input(-1);
    if (in.kind == InputKind::kKey) {
      if (in.key == 'q') break;
      if (in.key == '!') std::abort();
      char hex[16];
      std::snprintf(hex, sizeof hex, "%X ", static_cast<unsigned>(in.key));
      keys += hex;
    } else if (in.kind == InputKind::kBreak) {
      if (take_break()) ++breaks;
    } else if (in.kind == InputKind::kTerminate) {
      int sig = terminate_signal();
      term->restore();
      if (sig) reraise_signal(sig);
      return 4;  // end of input
    }
  }
  term->restore();
  return 0;
}
