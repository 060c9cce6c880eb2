// Screen definitions as data. A screen is one constant table of items whose rows read like the
// screen's description: kind, row, column, size, text, attribute. The field engine paints the
// table and runs its input fields; procedures draw nothing by hand.
//
// Rows and columns are 1-based and relative to the screen's window (for a full screen the same
// as the screen's own). Texts are code page 437 bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "runtime/screen/screen.hpp"

namespace tav::fields {

// An item's attribute when it takes the attribute already on its cells.
inline constexpr int kCellAttr = -1;

enum class Kind : uint8_t {
  // Painted items.
  kBox,    // rows x cols of blanks in `attr`
  kText,   // constant `text` in `attr` (or the cell's); a NUL byte leaves its cell alone
  kFrame,  // a rectangle's outline: `text` holds 6 bytes: top-left, horizontal, top-right,
           // vertical, bottom-left, bottom-right
  kHLine,  // a row of `cols` cells: `text` holds 3 bytes: first, middle (repeated), last
  kVLine,  // a column of `rows` cells of `text[0]`
  // Variables shown on the screen.
  kString,   // screen string bound to a text variable, `cols` wide, shown by show_fields and
             // show_string
  kDisplay,  // display field: a text variable shown `cols` wide (by show_fields only)
  // Input fields, numbered from 1 in table order.
  kPlaceholder,  // completes at once, never shown
  kEntry,        // one-line text entry bound to a text variable of `cols` bytes
  kMenu,         // a menu: `choices`, bound to a text variable that holds the last choice's text
  kPause,        // waits for one key; `text` is its prompt (may be empty)
  kTextArea,     // `rows` lines of `cols` bound to a text variable of rows x cols bytes
  kList,         // `rows` entries of 1 x `cols` one above the other; bound to an int row variable
};

struct MenuChoice {
  int row = 0;
  int col = 0;
  std::string_view text;      // as shown (and stored in the menu's variable)
  char letter = 0;            // selection letter; typed in either case it takes the choice at once
  int attr = kCellAttr;       // normal attribute
  int highlight_attr = 0x0F;  // while the choice is current
};

struct Item {
  Kind kind = Kind::kText;
  int row = 1;
  int col = 1;
  int rows = 1;
  int cols = 0;  // width; for a text 0 means the text's length (a longer width pads with blanks,
                 // a shorter one cuts); for a string, display or entry 0 means its variable's
  std::string_view text{};
  int attr = kCellAttr;          // normal attribute of the item
  int edit_attr = kCellAttr;     // entry, text area: while being edited; list: the bar attribute
  int var = -1;                  // index into the bindings given to open_screen
  bool required = false;         // entry: a blank value cannot be completed
  bool replace_on_type = false;  // entry: a character typed first replaces the whole text
  int back_field = 0;            // list: the field a backward exit goes to (0: the general rule)
  std::span<const MenuChoice> choices{};
};

struct ScreenDef {
  display::Rect window;
  uint8_t fill_attr = 0x07;
  std::span<const Item> items;
  bool shadow = false;  // the window casts a shadow one row below and one column right
};

}  // namespace tav::fields
