// A terminal with no device behind it, for tests: input comes from a scripted queue, output is
// kept as the cells the program last presented. When the script runs out, a waiting read answers
// kTerminate, so a run under test always ends.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/platform/ansi_writer.hpp"
#include "runtime/platform/terminal.hpp"

namespace tav::platform {

class HeadlessTerminal : public Terminal {
 public:
  HeadlessTerminal();

  // Script. Entries are taken in order by read_input.
  void push_key(int key);
  void push_keys(std::initializer_list<int> keys);
  void push_text(std::string_view cp437);  // each byte as its character key
  void push_break();
  void push_terminate();
  // Runs `action` when a wait for a key reaches this point, before the next entry is read; the
  // action may look at the cells or push further entries. A poll (read_input(0)) stops at an
  // action: the keys behind it are not typed yet.
  void push_action(std::function<void()> action);
  // Runs after every present(), for tests that must see frames shown between two key waits
  // (a message shown while a file is opened).
  void set_present_hook(std::function<void()> hook) { present_hook_ = std::move(hook); }
  size_t pending() const { return script_.size(); }

  // What the terminal shows. row and col are 1-based, as the program counts them.
  const CellGrid& cells() const { return cells_; }
  Cell cell(int row, int col) const { return cells_[(row - 1) * kCols + (col - 1)]; }
  std::string row_text(int row) const;  // the 80 characters of a row, as code page 437 bytes
  std::string text(int row, int col, int len) const;
  Cursor cursor() const { return cursor_; }
  int presents() const { return presents_; }

  // Bytes the same output would have sent to a real terminal: every present() runs through
  // the real terminal's ANSI writer (same diffing, same colour depth rules) into a byte sink.
  // The first present is a full repaint, as on a real terminal at start.
  size_t bytes_sent() const { return bytes_sent_; }
  void reset_bytes_sent() { bytes_sent_ = 0; }
  // The bytes of the last present().
  const std::string& last_output() const { return last_output_; }
  // The next present repaints in full, as after a resize or Ctrl-L on a real terminal.
  void force_repaint() { writer_.invalidate(); }
  // Colour depth the byte count assumes (default: the 16 ANSI colours).
  void set_colour_depth(ColourDepth depth) { writer_.set_depth(depth); }

  // Tones asked for, as (hz, hundredths).
  const std::vector<std::pair<int, int>>& beeps() const { return beeps_; }
  void clear_beeps() { beeps_.clear(); }

  // Terminal overrides.
  void present(const CellGrid& cells, const Cursor& cursor) override;
  Input read_input(int timeout_ms) override;
  void beep(int hz, int hundredths) override;

 private:
  struct Entry {
    Input input;
    std::function<void()> action;
  };
  std::function<void()> present_hook_;
  std::deque<Entry> script_;
  CellGrid cells_{};
  Cursor cursor_{};
  int presents_ = 0;
  size_t bytes_sent_ = 0;
  AnsiWriter writer_;
  std::string last_output_;
  std::vector<std::pair<int, int>> beeps_;
};

}  // namespace tav::platform
