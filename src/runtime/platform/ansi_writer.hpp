// The ANSI writer: turns the 25x80 cells the program wants shown into the bytes that make a
// terminal show them, given what the terminal shows already. Pure: it only appends to a string,
// so the real terminal writes the result with one write() and the headless terminal counts it.
//
// It keeps two things: the cells the terminal shows (as of the last render) and the terminal's
// state (cursor position when known, current colours, cursor visibility). A render writes only
// the cells that differ, moves the cursor only when the next cell to write is not the one right
// after the last written, and sends colours only when they change. A full repaint (the first
// render, and every render after invalidate()) clears the terminal and writes every cell.
//
// Auto-wrap is assumed off or irrelevant: after a cell in column 80 the cursor position counts
// as unknown, so the next cell always gets an explicit move.
#pragma once

#include <cstddef>
#include <string>

#include "runtime/platform/codeset.hpp"
#include "runtime/platform/colour.hpp"
#include "runtime/platform/terminal.hpp"

namespace tav::platform {

class AnsiWriter {
 public:
  explicit AnsiWriter(ColourDepth depth = ColourDepth::k16);

  // Writes characters through `codeset` (which must outlive the writer) instead of as UTF-8;
  // null goes back to UTF-8. The next render is a full repaint. A render that used the
  // alternate character set leaves it before it ends.
  void set_codeset(const OutputCodeset* codeset);

  ColourDepth depth() const { return depth_; }
  // Changes the colour depth; the next render is a full repaint.
  void set_depth(ColourDepth depth);

  // The next render is a full repaint (start, resize, Ctrl-L, or after something else wrote to
  // the terminal).
  void invalidate() { full_ = true; }

  // Appends to `out` the bytes that bring the terminal from what it shows to `cells` with
  // `cursor`, and returns how many were appended. An unchanged frame appends nothing.
  size_t render(const CellGrid& cells, const Cursor& cursor, std::string& out);

  // What the terminal shows after the last render.
  const CellGrid& shown() const { return shown_; }

 private:
  void move_to(int row, int col, std::string& out);
  void set_attr(uint8_t attr, std::string& out);
  void put_char(uint8_t ch, std::string& out);

  ColourDepth depth_;
  bool full_ = true;
  CellGrid shown_{};
  Cursor shown_cursor_{};
  // Terminal state. row_/col_ are 0-based; pos_known_ false when the position is not known.
  bool pos_known_ = false;
  int row_ = 0, col_ = 0;
  bool attr_known_ = false;
  uint8_t attr_ = 0;
  bool cursor_visible_ = false;
  const OutputCodeset* codeset_ = nullptr;  // null: UTF-8
  bool acs_on_ = false;
};

}  // namespace tav::platform
