/*
 * Draws a CellGrid on an ANSI terminal by appending to `out` what takes the screen from the last
 * frame to the new one. For each cell to draw, render() calls move_to, set_attr and put_char in
 * that order; moves, colours and character set switches are left out when the remembered terminal
 * state already matches. That memory holds only while the terminal receives the output whole and
 * in order. A new depth or codeset forces a full repaint at the next render.
 */
#include "runtime/platform/ansi_writer.hpp"

#include <algorithm>
#include <cstring>

#include "runtime/platform/cp437.hpp"

namespace tav::platform {

AnsiWriter::AnsiWriter(ColourDepth depth) : depth_(depth) {}

void AnsiWriter::set_depth(ColourDepth depth) {
  depth_ = depth;
  // Unchanged cells were drawn in the old depth's colours, so comparing cells alone would leave
  // them on screen.
  full_ = true;
}

void AnsiWriter::set_codeset(const OutputCodeset* codeset) {
  codeset_ = codeset;
  full_ = true;
}

void AnsiWriter::put_char(uint8_t ch, std::string& out) {
  if (!codeset_) {
    out += cp437_utf8(ch);
    return;
  }
  const Glyph& g = codeset_->glyphs[ch];
  if (g.acs != acs_on_) {
    out += g.acs ? codeset_->smacs : codeset_->rmacs;
    acs_on_ = g.acs;
  }
  out += g.bytes;
}

void AnsiWriter::move_to(int row, int col, std::string& out) {
  if (pos_known_ && row_ == row && col_ == col) return;
  if (pos_known_ && row_ == row && col > col_) {
    // Forward on the same row: CSI n C is shorter than an absolute move.
    out += "\x1b[";
    // From column 5 to 9 this gives CSI 4 C; a single step leaves the number out, as it defaults
    // to 1.
    if (col - col_ > 1) out += std::to_string(col - col_);
    out.push_back('C');
  } else if (row == 0 && col == 0) {
    out += "\x1b[H";
  } else {
    out += "\x1b[";
    out += std::to_string(row + 1);
    out.push_back(';');
    out += std::to_string(col + 1);
    out.push_back('H');
  }
  pos_known_ = true;
  row_ = row;
  col_ = col;
}

void AnsiWriter::set_attr(uint8_t attr, std::string& out) {
  if (attr_known_ && attr == attr_) return;
  if (depth_ == ColourDepth::kMono) {
    // Few attributes show: change them only when what shows changes, always from a reset.
    const std::string params = mono_sgr_params(attr);
    // Attributes that look the same in mono write nothing, yet attr_ still moves on below.
    if (!attr_known_ || params != mono_sgr_params(attr_)) out += "\x1b[0" + params + "m";
    attr_known_ = true;
    attr_ = attr;
    return;
  }
  out += "\x1b[";
  size_t start = out.size();
  // At least one group below differs, since the three masks cover all eight bits and equal
  // attributes returned above. The list is thus never empty, which a terminal would take as a
  // reset.
  auto sep = [&] {
    if (out.size() > start) out.push_back(';');
  };
  if (!attr_known_) {
    out += "0;";
    append_fg_sgr(out, attr & 15, depth_);
    out.push_back(';');
    append_bg_sgr(out, (attr >> 4) & 7, depth_);
    if (attr & 0x80) out += ";5";
  } else {
    if ((attr & 15) != (attr_ & 15)) {
      sep();
      append_fg_sgr(out, attr & 15, depth_);
    }
    if ((attr & 0x70) != (attr_ & 0x70)) {
      sep();
      append_bg_sgr(out, (attr >> 4) & 7, depth_);
    }
    if ((attr & 0x80) != (attr_ & 0x80)) {
      sep();
      // From 0x1F to 0x9F only the blink bit differs, so the sequence is CSI 5 m.
      out += (attr & 0x80) ? "5" : "25";
    }
  }
  out.push_back('m');
  attr_known_ = true;
  attr_ = attr;
}

size_t AnsiWriter::render(const CellGrid& cells, const Cursor& cursor, std::string& out) {
  const size_t before = out.size();
  const bool full = full_;
  if (!full && cells == shown_ && cursor == shown_cursor_) return 0;

  if (full) {
    // Reset colours, hide the cursor while drawing, clear everything (also what lies beyond
    // 80x25 on a larger terminal).
    out += "\x1b[0m\x1b[?25l\x1b[2J";
    if (codeset_) out += codeset_->enacs;
    attr_known_ = false;
    pos_known_ = false;
    cursor_visible_ = false;
  }
  for (int r = 0; r < kRows; ++r) {
    const Cell* want = &cells[r * kCols];
    const Cell* have = &shown_[r * kCols];
    if (!full && std::memcmp(want, have, sizeof(Cell) * kCols) == 0) continue;
    for (int c = 0; c < kCols; ++c) {
      if (!full && want[c] == have[c]) continue;
      if (cursor_visible_) {
        out += "\x1b[?25l";  // no cursor flicker across the cells being drawn
        cursor_visible_ = false;
      }
      move_to(r, c, out);
      set_attr(want[c].attr, out);
      put_char(want[c].ch, out);
      if (c + 1 < kCols) {
        // The terminal has advanced by itself, so an adjacent changed cell needs no move.
        col_ = c + 1;
      } else {
        // Terminals differ in where the cursor stands after the last column, so the next move must
        // be absolute.
        pos_known_ = false;
      }
    }
  }
  shown_ = cells;
  if (acs_on_) {
    out += codeset_->rmacs;  // whatever is written next (a notice, a beep) is plain text
    acs_on_ = false;
  }

  if (cursor.visible) {
    move_to(std::clamp(cursor.row, 0, kRows - 1), std::clamp(cursor.col, 0, kCols - 1), out);
    if (!cursor_visible_) out += "\x1b[?25h";
    cursor_visible_ = true;
  } else if (cursor_visible_) {
    out += "\x1b[?25l";
    cursor_visible_ = false;
  }
  shown_cursor_ = cursor;
  full_ = false;
  return out.size() - before;
}

}  // namespace tav::platform
