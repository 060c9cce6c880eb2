// The 25x80 cell screen the program draws on, and the stack of open windows. Opening a window
// saves exactly the cells it covers (with its shadow) and fills it; closing it puts those cells
// back, character and attribute. Drawing changes only this buffer; flush() hands it to the
// terminal, which sends only what changed.
//
// Rows and columns are 1-based, as the program counts them. Drawing outside the screen is cut.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "runtime/platform/terminal.hpp"

namespace tav::display {

using platform::Cell;
using platform::Cursor;

struct Rect {
  int row = 1;
  int col = 1;
  int rows = platform::kRows;
  int cols = platform::kCols;
};

inline constexpr uint8_t kShadowAttr = 0x08;  // dark grey on black

inline constexpr uint8_t make_attr(int fg, int bg) {
  return static_cast<uint8_t>(((bg & 0x0F) << 4) | (fg & 0x0F));
}

class Screen {
 public:
  explicit Screen(platform::Terminal& terminal);

  // Saves the cells of `r` (and of its shadow, one row below and one column right, when asked),
  // fills `r` with blanks in `fill_attr` and darkens the shadow's attributes.
  void open_window(const Rect& r, uint8_t fill_attr, bool shadow = false);
  // Restores what the top window covered. Does nothing when no window is open.
  void close_window();
  int depth() const { return static_cast<int>(stack_.size()); }
  // The top window's rectangle; the whole screen when none is open.
  Rect top_window() const;

  // While set, every text written and every area blanked takes this attribute.
  void set_colour_override(int fg, int bg) { override_ = make_attr(fg, bg); }
  void clear_colour_override() { override_.reset(); }
  std::optional<uint8_t> colour_override() const { return override_; }

  // Writes one cell; attr nullopt keeps the attribute already there. The override wins.
  void put(int row, int col, uint8_t ch, std::optional<uint8_t> attr = std::nullopt);
  // Writes a text of code page 437 bytes from (row, col) along the row.
  void show_text(int row, int col, std::string_view text,
                 std::optional<uint8_t> attr = std::nullopt);
  // Sets only the attributes of an area (no override: this is how boxes and bars are painted).
  void paint_attr(int row, int col, int rows, int cols, uint8_t attr);
  // Blanks the characters; attributes stay unless the override is set.
  void blank_area(int row, int col, int rows, int cols);
  // Moves the characters of the area n lines up or down; freed lines become blanks and the
  // attributes stay where they are.
  void scroll_area(int row, int col, int rows, int cols, int n, bool up);

  Cell cell(int row, int col) const;
  void set_cell(int row, int col, Cell c);

  void place_cursor(int row, int col);
  void hide_cursor() { cursor_.visible = false; }
  Cursor cursor() const { return cursor_; }  // 0-based, as the terminal takes it

  // Hands the cells and the cursor to the terminal.
  void flush();
  platform::Terminal& terminal() { return terminal_; }
  const platform::CellGrid& cells() const { return cells_; }

 private:
  struct Saved {
    Rect rect;     // the window
    Rect covered;  // window plus shadow, clipped to the screen
    std::vector<Cell> cells;
  };
  static bool inside(int row, int col) {
    return row >= 1 && row <= platform::kRows && col >= 1 && col <= platform::kCols;
  }
  Cell& at(int row, int col) { return cells_[(row - 1) * platform::kCols + (col - 1)]; }

  platform::Terminal& terminal_;
  platform::CellGrid cells_{};
  Cursor cursor_{};
  std::optional<uint8_t> override_;
  std::vector<Saved> stack_;
};

}  // namespace tav::display
