#include "runtime/screen/screen.hpp"

#include <gtest/gtest.h>

#include "runtime/platform/headless_terminal.hpp"

namespace tav::display {
namespace {

// Fills the screen with a pattern in which every cell differs, so a restore that misses or
// shifts a cell shows.
void pattern(Screen& s) {
  for (int r = 1; r <= 25; ++r)
    for (int c = 1; c <= 80; ++c)
      s.set_cell(r, c,
                 {static_cast<uint8_t>('!' + (r * 80 + c) % 90), static_cast<uint8_t>(r + c)});
}

TEST(ScreenStack, NestedWindowsRestoreExactlyWhatTheyCovered) {
  platform::HeadlessTerminal t;
  Screen s(t);
  pattern(s);
  const auto before = s.cells();
  s.open_window({10, 16, 7, 50}, 0x4F, /*shadow=*/true);
  EXPECT_EQ(s.cell(10, 16), (Cell{' ', 0x4F}));
  EXPECT_EQ(s.cell(16, 65), (Cell{' ', 0x4F}));
  // Shadow: one row below from the second column, one column right from the second row; the
  // characters stay, the attribute darkens.
  EXPECT_EQ(s.cell(17, 17).attr, kShadowAttr);
  EXPECT_EQ(s.cell(17, 17).ch, before[16 * 80 + 16].ch);
  EXPECT_EQ(s.cell(11, 66).attr, kShadowAttr);
  EXPECT_EQ(s.cell(17, 16), before[16 * 80 + 15]);  // corner below-left untouched
  EXPECT_EQ(s.cell(10, 66), before[9 * 80 + 65]);   // corner above-right untouched
  const auto middle = s.cells();
  s.open_window({25, 1, 1, 80}, 0x1F);
  s.show_text(25, 1, "xyz");
  s.close_window();
  EXPECT_EQ(s.cells(), middle);
  s.close_window();
  EXPECT_EQ(s.cells(), before);
  s.close_window();  // nothing open: no effect
  EXPECT_EQ(s.cells(), before);
}

TEST(ScreenDrawing, OverrideBlankAndScroll) {
  platform::HeadlessTerminal t;
  Screen s(t);
  s.open_window({1, 1, 25, 80}, 0x1F);
  s.show_text(3, 79, "abc", 0x70);  // cut at the right edge
  EXPECT_EQ(s.cell(3, 79), (Cell{'a', 0x70}));
  EXPECT_EQ(s.cell(3, 80), (Cell{'b', 0x70}));
  s.set_colour_override(15, 1);
  s.show_text(4, 1, "q", 0x70);
  EXPECT_EQ(s.cell(4, 1), (Cell{'q', 0x1F}));
  s.clear_colour_override();
  s.blank_area(3, 79, 1, 2);
  EXPECT_EQ(s.cell(3, 79), (Cell{' ', 0x70}));  // colours stay

  for (int r = 5; r <= 7; ++r)
    s.show_text(r, 10, std::string(1, static_cast<char>('0' + r)), 0x30 + r);
  s.scroll_area(5, 10, 3, 1, 1, /*up=*/true);
  EXPECT_EQ(s.cell(5, 10), (Cell{'6', 0x35}));
  EXPECT_EQ(s.cell(6, 10), (Cell{'7', 0x36}));
  EXPECT_EQ(s.cell(7, 10), (Cell{' ', 0x37}));
  s.scroll_area(5, 10, 3, 1, 1, /*up=*/false);
  EXPECT_EQ(s.cell(5, 10).ch, ' ');
  EXPECT_EQ(s.cell(6, 10).ch, '6');
  EXPECT_EQ(s.cell(7, 10).ch, '7');

  s.place_cursor(23, 35);
  s.flush();
  EXPECT_EQ(t.cursor(), (Cursor{22, 34, true}));
  EXPECT_EQ(t.cell(6, 10).ch, '6');
}

}  // namespace
}  // namespace tav::display
