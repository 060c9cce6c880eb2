/*
 * Draws into a grid in memory that reaches the terminal only when flush presents it with the
 * cursor. Callers count from 1 while cells and cursor are stored from 0, and a bounds test drops
 * writes outside the screen. Each opened window pushes the cells beneath it, so windows close in
 * reverse order. The colour override acts only on writes that go through put.
 */
#include "runtime/screen/screen.hpp"

#include <algorithm>

namespace tav::display {

Screen::Screen(platform::Terminal& terminal) : terminal_(terminal) {}

Rect Screen::top_window() const {
  return stack_.empty() ? Rect{} : stack_.back().rect;
}

void Screen::open_window(const Rect& r, uint8_t fill_attr, bool shadow) {
  Saved s;
  s.rect = r;
  int r1 = std::max(1, r.row), c1 = std::max(1, r.col);
  // The shadow's extra row is added before clipping: a 3-row window at row 24 with a shadow would
  // end at 27 and is cut to 25.
  int r2 = std::min(platform::kRows, r.row + r.rows - 1 + (shadow ? 1 : 0));
  int c2 = std::min(platform::kCols, r.col + r.cols - 1 + (shadow ? 1 : 0));
  // A window wholly off the screen gets a zero count here and saves no cells, so closing it
  // restores nothing.
  s.covered = {r1, c1, std::max(0, r2 - r1 + 1), std::max(0, c2 - c1 + 1)};
  for (int row = r1; row <= r2; ++row)
    for (int col = c1; col <= c2; ++col) s.cells.push_back(at(row, col));
  stack_.push_back(std::move(s));

  for (int row = r.row; row < r.row + r.rows; ++row)
    for (int col = r.col; col < r.col + r.cols; ++col)
      if (inside(row, col)) at(row, col) = Cell{' ', fill_attr};
  if (shadow) {
    for (int col = r.col + 1; col <= r.col + r.cols; ++col)
      if (inside(r.row + r.rows, col)) at(r.row + r.rows, col).attr = kShadowAttr;
    for (int row = r.row + 1; row <= r.row + r.rows; ++row)
      if (inside(row, r.col + r.cols)) at(row, r.col + r.cols).attr = kShadowAttr;
  }
}

void Screen::close_window() {
  if (stack_.empty()) return;
  Saved s = std::move(stack_.back());
  stack_.pop_back();
  // Cells return in the row-by-row order they were saved in; anything drawn over them meanwhile is
  // lost.
  size_t i = 0;
  for (int row = s.covered.row; row < s.covered.row + s.covered.rows; ++row)
    for (int col = s.covered.col; col < s.covered.col + s.covered.cols; ++col)
      at(row, col) = s.cells[i++];
}

void Screen::put(int row, int col, uint8_t ch, std::optional<uint8_t> attr) {
  if (!inside(row, col)) return;
  Cell& c = at(row, col);
  c.ch = ch;
  if (override_)
    c.attr = *override_;
  else if (attr)
    c.attr = *attr;
}

void Screen::show_text(int row, int col, std::string_view text, std::optional<uint8_t> attr) {
  for (size_t i = 0; i < text.size(); ++i)
    put(row, col + static_cast<int>(i), static_cast<uint8_t>(text[i]), attr);
}

void Screen::paint_attr(int row, int col, int rows, int cols, uint8_t attr) {
  for (int r = row; r < row + rows; ++r)
    for (int c = col; c < col + cols; ++c)
      if (inside(r, c)) at(r, c).attr = attr;
}

void Screen::blank_area(int row, int col, int rows, int cols) {
  for (int r = row; r < row + rows; ++r)
    for (int c = col; c < col + cols; ++c) put(r, c, ' ');
}

void Screen::scroll_area(int row, int col, int rows, int cols, int n, bool up) {
  if (n <= 0 || rows <= 0) return;
  n = std::min(n, rows);
  auto ch_at = [&](int r, int c) -> uint8_t { return inside(r, c) ? at(r, c).ch : ' '; };
  // Working from the top reads each source row before it is overwritten: with row 3, rows 5 and n
  // 2, row 3 takes row 5, and rows 6 and 7 turn blank.
  if (up) {
    for (int r = row; r < row + rows; ++r)
      for (int c = col; c < col + cols; ++c)
        if (inside(r, c)) at(r, c).ch = r + n < row + rows ? ch_at(r + n, c) : ' ';
  } else {
    // Moving down needs the opposite order for the same reason.
    for (int r = row + rows - 1; r >= row; --r)
      for (int c = col; c < col + cols; ++c)
        if (inside(r, c)) at(r, c).ch = r - n >= row ? ch_at(r - n, c) : ' ';
  }
}

Cell Screen::cell(int row, int col) const {
  return inside(row, col) ? cells_[(row - 1) * platform::kCols + (col - 1)] : Cell{};
}

void Screen::set_cell(int row, int col, Cell c) {
  if (inside(row, col)) at(row, col) = c;
}

void Screen::place_cursor(int row, int col) {
  // Positions off the screen stick to its edge: (0, 90) is stored as (0, 79).
  cursor_.row = std::clamp(row, 1, platform::kRows) - 1;
  cursor_.col = std::clamp(col, 1, platform::kCols) - 1;
  cursor_.visible = true;
}

void Screen::flush() {
  terminal_.present(cells_, cursor_);
}

}  // namespace tav::display
