// Painting a screen definition: every item kind, exact cells and attributes, inside a window.
#include <gtest/gtest.h>

#include <string>

#include "fields/rig.hpp"
#include "runtime/text/fixed_text.hpp"

namespace tav::fields {
namespace {

using testing::Rig;
using testing::Terminated;
using Cell = platform::Cell;

constexpr MenuChoice kChoices[] = {
    {.row = 9, .col = 30, .text = "ONE", .letter = 'O', .attr = 0x70},
    {.row = 10, .col = 30, .text = "TWO", .letter = 'T'},
};

// A 10 x 40 window at row 5, column 10: item positions are relative to it.
constexpr Item kItems[] = {
    {.kind = Kind::kText, .row = 1, .col = 1, .text = "Hi", .attr = 0x4F},
    {.kind = Kind::kBox, .row = 2, .col = 2, .rows = 2, .cols = 5, .attr = 0x70},
    {.kind = Kind::kText, .row = 2, .col = 3, .text = "ab"},  // the cell's attribute
    {.kind = Kind::kText, .row = 5, .col = 2, .text = "QRS", .attr = 0x1E},
    {.kind = Kind::kText, .row = 5, .col = 2, .text = std::string_view("x\0y", 3), .attr = 0x4F},
    {.kind = Kind::kText, .row = 1, .col = 10, .cols = 4, .text = "pad", .attr = 0x30},
    {.kind = Kind::kFrame,
     .row = 6,
     .col = 1,
     .rows = 3,
     .cols = 6,
     .text = "\xC9\xCD\xBB\xBA\xC8\xBC",
     .attr = 0x1B},
    {.kind = Kind::kHLine, .row = 7, .col = 10, .cols = 5, .text = "\xCC\xCD\xB9"},
    {.kind = Kind::kVLine, .row = 1, .col = 40, .rows = 3, .text = "\xB3", .attr = 0x1E},
    {.kind = Kind::kString, .row = 10, .col = 1, .cols = 6, .attr = 0x0F, .var = 0},
    {.kind = Kind::kDisplay, .row = 10, .col = 10, .cols = 4, .var = 1},
    {.kind = Kind::kPlaceholder, .row = 3, .col = 30},
    {.kind = Kind::kEntry, .row = 4, .col = 20, .cols = 3, .attr = 0x1E, .var = 2},
    {.kind = Kind::kTextArea, .row = 6, .col = 20, .rows = 2, .cols = 3, .attr = 0x1E, .var = 3},
    {.kind = Kind::kMenu, .var = 4, .choices = kChoices},
    {.kind = Kind::kPause, .row = 8, .col = 20, .text = "wait", .attr = 0x1E},
};
const ScreenDef kDef{{5, 10, 10, 40}, 0x1F, kItems};

struct Vars {
  text::Text<6> str{"loc"};
  text::Text<4> disp{"dsp"};
  text::Text<3> entry{"ent"};
  text::Text<6> area{"abcdef"};
  text::Text<8> pick{};
  std::vector<Binding> bind() {
    return {{str.span()}, {disp.span()}, {entry.span()}, {area.span()}, {pick.span()}};
  }
};

// The screen under the window: a pattern, so a missed or shifted cell shows.
void pattern(Rig& r) {
  for (int row = 1; row <= 25; ++row)
    for (int col = 1; col <= 80; ++col)
      r.screen.set_cell(row, col,
                        {static_cast<uint8_t>('a' + (row + col) % 26),
                         static_cast<uint8_t>((row * 3 + col) & 0x7F)});
}

TEST(ScreenPaint, EveryItemKindAtItsWindowRelativePlace) {
  Rig r;
  pattern(r);
  const auto before = r.screen.cells();
  Vars v;
  r.fe.open_screen(kDef, v.bind());
  auto at = [&](int row, int col) { return r.screen.cell(4 + row, 9 + col); };  // window coords
  auto str = [&](int row, int col, int len) { return r.cells(4 + row, 9 + col, len); };

  EXPECT_EQ(r.screen.cell(4, 10), before[3 * 80 + 9]);  // just outside: untouched
  EXPECT_EQ(r.screen.cell(5, 9), before[4 * 80 + 8]);
  EXPECT_EQ(r.screen.cell(15, 50), before[14 * 80 + 49]);
  EXPECT_EQ(at(10, 40), (Cell{' ', 0x1F}));  // the fill reaches the window's last cell

  EXPECT_EQ(at(1, 1), (Cell{'H', 0x4F}));
  EXPECT_EQ(at(1, 2), (Cell{'i', 0x4F}));
  EXPECT_EQ(at(2, 2), (Cell{' ', 0x70}));
  EXPECT_EQ(at(3, 6), (Cell{' ', 0x70}));
  EXPECT_EQ(at(3, 7), (Cell{' ', 0x1F}));
  EXPECT_EQ(at(2, 3), (Cell{'a', 0x70}));  // text in the cell's attribute: the box's
  EXPECT_EQ(at(2, 4), (Cell{'b', 0x70}));
  // The NUL left "R" and its attribute alone; the others took the new text's.
  EXPECT_EQ(at(5, 2), (Cell{'x', 0x4F}));
  EXPECT_EQ(at(5, 3), (Cell{'R', 0x1E}));
  EXPECT_EQ(at(5, 4), (Cell{'y', 0x4F}));
  EXPECT_EQ(str(1, 10, 4), "pad ");
  EXPECT_EQ(at(1, 13).attr, 0x30);

  EXPECT_EQ(str(6, 1, 6), "\xC9\xCD\xCD\xCD\xCD\xBB");
  EXPECT_EQ(str(7, 1, 6), "\xBA    \xBA");
  EXPECT_EQ(str(8, 1, 6), "\xC8\xCD\xCD\xCD\xCD\xBC");
  EXPECT_EQ(at(7, 1).attr, 0x1B);
  EXPECT_EQ(at(7, 2).attr, 0x1F);  // the inside is not painted
  EXPECT_EQ(str(7, 10, 5), "\xCC\xCD\xCD\xCD\xB9");
  EXPECT_EQ(at(7, 12).attr, 0x1F);
  for (int row = 1; row <= 3; ++row) EXPECT_EQ(at(row, 40), (Cell{0xB3, 0x1E}));
  EXPECT_EQ(at(4, 40), (Cell{' ', 0x1F}));

  EXPECT_EQ(str(10, 1, 6), "loc   ");
  EXPECT_EQ(at(10, 1).attr, 0x0F);
  EXPECT_EQ(str(10, 10, 4), "dsp ");
  EXPECT_EQ(at(10, 10).attr, 0x1F);
  EXPECT_EQ(str(4, 20, 3), "ent");
  EXPECT_EQ(at(4, 20).attr, 0x1E);
  EXPECT_EQ(str(6, 20, 3), "abc");
  EXPECT_EQ(str(7, 20, 3), "def");
  EXPECT_EQ(at(7, 22).attr, 0x1E);
  EXPECT_EQ(at(9, 30), (Cell{'O', 0x70}));
  EXPECT_EQ(at(10, 30), (Cell{'T', 0x1F}));
  EXPECT_EQ(str(8, 20, 4), "    ");  // a pause prompt shows only when the pause is reached
  EXPECT_EQ(str(3, 30, 1), " ");     // a placeholder is never shown

  EXPECT_EQ(r.fe.depth(), 1);
  ASSERT_NE(r.fe.top(), nullptr);
  EXPECT_EQ(r.fe.top()->items.data(), kItems);
  r.fe.close_screen();
  EXPECT_EQ(r.fe.depth(), 0);
  EXPECT_EQ(r.screen.cells(), before);
  r.fe.close_screen();  // nothing open
  EXPECT_EQ(r.screen.cells(), before);
}

TEST(ScreenPaint, ShowVarShowFieldsAndStoreFields) {
  Rig r;
  Vars v;
  r.fe.open_screen(kDef, v.bind());
  v.str = "new";
  v.disp = "dd";
  v.entry = "xyz";
  r.fe.show_var(0);  // the string only
  EXPECT_EQ(r.cells(14, 10, 6), "new   ");
  EXPECT_EQ(r.cells(14, 19, 4), "dsp ");
  EXPECT_EQ(r.cells(8, 29, 3), "ent");
  r.fe.show_fields();
  EXPECT_EQ(r.cells(14, 19, 4), "dd  ");
  EXPECT_EQ(r.cells(8, 29, 3), "xyz");
  v.entry = "   ";
  v.area = "";
  r.fe.store_fields();  // the screen back into the variables; the menu stores its choice
  EXPECT_EQ(v.entry.view(), "xyz");
  EXPECT_EQ(v.area.view(), "abcdef");
  EXPECT_EQ(v.pick.view(), "ONE     ");
}

TEST(ScreenPaint, OneLineMessageWindowOverTheBottomRow) {
  // A screen of one display field on row 25, over a screen that has its own row 25.
  static constexpr Item items[] = {
      {.kind = Kind::kDisplay, .row = 1, .col = 1, .cols = 80, .attr = 0x9F, .var = 0}};
  const ScreenDef line{{25, 1, 1, 80}, 0x1F, items};
  Rig r;
  for (int c = 1; c <= 80; ++c) r.screen.put(25, c, static_cast<uint8_t>('0' + c % 10), 0x4E);
  const auto before = r.screen.cells();
  text::Text<80> msg(text::centre("Please check printer status... Any key to continue", 80));
  r.fe.open_screen(line, {{msg.span()}});
  r.fe.show_fields();
  std::string shown;
  uint8_t attr = 0;
  r.term.push_action([&] {
    shown = r.term.row_text(25);
    attr = r.term.cell(25, 16).attr;
  });
  r.term.push_key(keys::kF5);
  EXPECT_EQ(r.kb.wait_key(), keys::kF5);
  r.fe.close_screen();
  EXPECT_EQ(shown, std::string(15, ' ') + "Please check printer status... Any key to continue" +
                       std::string(15, ' '));
  EXPECT_EQ(attr, 0x9F);
  EXPECT_EQ(r.screen.cells(), before);
  EXPECT_EQ(r.kb.last_key(), keys::kF5);
}

TEST(ScreenPaint, NestedScreensKeepTheirOwnFieldState) {
  Rig r;
  Vars outer, inner;
  r.fe.open_screen(kDef, outer.bind());
  r.term.push_keys({keys::kEnter, keys::kDown, keys::kDown, 'T'});
  EXPECT_EQ(r.fe.accept_field(), 1);  // the placeholder
  EXPECT_EQ(r.fe.accept_field(), 2);  // the entry
  EXPECT_EQ(r.fe.accept_field(), 3);  // the text area, left forward from its last line
  EXPECT_EQ(r.fe.accept_field(), 4);  // the menu, by its letter
  EXPECT_EQ(r.fe.menu_choice(), 2);
  r.fe.open_screen(kDef, inner.bind());
  EXPECT_EQ(r.kb.last_key(), 0);
  EXPECT_EQ(r.fe.menu_choice(), 0);
  EXPECT_EQ(r.fe.completed_field(), 0);
  EXPECT_EQ(r.fe.next_field(), 1);
  EXPECT_EQ(r.fe.accept_field(), 1);
  r.fe.close_screen();
  EXPECT_EQ(r.fe.completed_field(), 4);
  EXPECT_EQ(r.fe.next_field(), 5);
  EXPECT_EQ(r.fe.menu_choice(), 2);
  EXPECT_EQ(outer.pick.view(), "TWO     ");
  EXPECT_EQ(inner.pick.view(), "        ");
}

}  // namespace
}  // namespace tav::fields
