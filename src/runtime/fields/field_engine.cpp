#include "runtime/fields/field_engine.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/text/fixed_text.hpp"

namespace tav::fields {
namespace {

std::optional<uint8_t> attr_of(int a) {
  if (a == kCellAttr) return std::nullopt;
  return static_cast<uint8_t>(a);
}

bool is_input(Kind k) {
  return k >= Kind::kPlaceholder;
}

int upper(int c) {
  return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c;
}

// Leading blanks removed, blanks added at the end: how entry fields store their text.
std::string left_justified(std::string_view s) {
  size_t b = 0;
  while (b < s.size() && s[b] == ' ') ++b;
  std::string out(s.substr(b));
  out.resize(s.size(), ' ');
  return out;
}

// Removes the byte at i of s[from, from + len) and shifts the rest of that stretch left; the
// freed last byte becomes a blank.
void remove_at(std::string& s, size_t from, size_t len, size_t i) {
  if (i < from || i >= from + len) return;
  for (size_t k = i; k + 1 < from + len; ++k) s[k] = s[k + 1];
  s[from + len - 1] = ' ';
}

}  // namespace

// One open screen: its definition, bindings and the state of its input fields. The editors of
// the field kinds live here, so each works on exactly one screen's state.
struct FieldEngine::Open {
  struct Field {
    size_t item = 0;    // index into def.items
    std::string shown;  // entry, text area: the text the field shows (may differ from its
                        // variable after a stop key, until store_fields)
    int menu_cur = 0;   // menu: the choice highlighted (0-based)
    bool entered = false;
  };
  // How an edit ended: completed, or left backward (to `back_to`, or by the general rule).
  struct Outcome {
    bool completed = true;
    int back_to = 0;
  };
  static Outcome done() { return {}; }
  static Outcome back(int to = 0) { return {false, to}; }

  // Attributes of an area, saved while an edit attribute or a highlight covers it.
  struct SavedAttrs {
    int row = 0, col = 0, rows = 0, cols = 0;
    std::vector<uint8_t> attrs;
  };

  Open(display::Screen& s, Keyboard& k, const ScreenDef& d, std::vector<Binding> b)
      : screen(s), kb(k), def(d), bindings(std::move(b)) {}

  display::Screen& screen;
  Keyboard& kb;
  ScreenDef def;
  std::vector<Binding> bindings;
  std::vector<Field> fields;
  int window_level = 0;  // the screen's window depth while this screen's window is the top one
  int next = 1;
  int completed = 0;
  int menu_choice = 0;
  bool completing = false;  // complete_rest is running

  int count() const { return static_cast<int>(fields.size()); }
  const Item& item(const Field& f) const { return def.items[f.item]; }
  int abs_row(int r) const { return def.window.row + r - 1; }
  int abs_col(int c) const { return def.window.col + c - 1; }

  std::span<char> text_var(const Item& it) const {
    if (it.var < 0 || it.var >= static_cast<int>(bindings.size())) return {};
    return bindings[static_cast<size_t>(it.var)].text;
  }
  int* number_var(const Item& it) const {
    if (it.var < 0 || it.var >= static_cast<int>(bindings.size())) return nullptr;
    return bindings[static_cast<size_t>(it.var)].number;
  }
  // The variable cut or padded to w bytes; blanks when the item has no text variable.
  std::string read_var(const Item& it, size_t w) const {
    std::span<char> v = text_var(it);
    return text::fit(std::string_view(v.data(), v.size()), w);
  }
  void write_var(const Item& it, std::string_view s) const { text::assign(text_var(it), s); }

  // The width an entry, string or display item shows: its own, or its variable's when 0.
  size_t shown_width(const Item& it) const {
    return it.cols > 0 ? static_cast<size_t>(it.cols) : text_var(it).size();
  }
  size_t area_size(const Item& it) const {
    return static_cast<size_t>(std::max(0, it.rows) * std::max(0, it.cols));
  }

  SavedAttrs cover(int row, int col, int rows, int cols, int attr) {
    SavedAttrs s{row, col, rows, cols, {}};
    for (int r = row; r < row + rows; ++r)
      for (int c = col; c < col + cols; ++c) s.attrs.push_back(screen.cell(r, c).attr);
    if (attr != kCellAttr) screen.paint_attr(row, col, rows, cols, static_cast<uint8_t>(attr));
    return s;
  }
  void uncover(const SavedAttrs& s) {
    size_t i = 0;
    for (int r = s.row; r < s.row + s.rows; ++r)
      for (int c = s.col; c < s.col + s.cols; ++c) {
        platform::Cell cell = screen.cell(r, c);
        cell.attr = s.attrs[i++];
        screen.set_cell(r, c, cell);
      }
  }

  // ---- painting ---------------------------------------------------------------------------

  void paint_item(const Item& it) {
    const int r = abs_row(it.row), c = abs_col(it.col);
    const auto a = attr_of(it.attr);
    const std::string_view t = it.text;
    switch (it.kind) {
      case Kind::kBox:
        for (int i = 0; i < it.rows; ++i)
          for (int j = 0; j < it.cols; ++j) screen.put(r + i, c + j, ' ', a);
        break;
      case Kind::kText: {
        const std::string s =
            it.cols > 0 ? text::fit(t, static_cast<size_t>(it.cols)) : std::string(t);
        for (size_t j = 0; j < s.size(); ++j)
          if (s[j] != '\0') screen.put(r, c + static_cast<int>(j), static_cast<uint8_t>(s[j]), a);
        break;
      }
      case Kind::kFrame: {
        if (t.size() < 6 || it.rows < 1 || it.cols < 1) break;
        auto ch = [&](size_t i) { return static_cast<uint8_t>(t[i]); };
        const int last_r = r + it.rows - 1, last_c = c + it.cols - 1;
        for (int col = c; col <= last_c; ++col) {
          const bool edge_l = col == c, edge_r = col == last_c;
          screen.put(r, col, edge_l ? ch(0) : edge_r ? ch(2) : ch(1), a);
          if (it.rows > 1) screen.put(last_r, col, edge_l ? ch(4) : edge_r ? ch(5) : ch(1), a);
        }
        for (int row = r + 1; row < last_r; ++row) {
          screen.put(row, c, ch(3), a);
          if (it.cols > 1) screen.put(row, last_c, ch(3), a);
        }
        break;
      }
      case Kind::kHLine:
        if (t.size() < 3) break;
        for (int j = 0; j < it.cols; ++j) {
          const char ch = j == 0 ? t[0] : j == it.cols - 1 ? t[2] : t[1];
          screen.put(r, c + j, static_cast<uint8_t>(ch), a);
        }
        break;
      case Kind::kVLine:
        if (t.empty()) break;
        for (int i = 0; i < it.rows; ++i) screen.put(r + i, c, static_cast<uint8_t>(t[0]), a);
        break;
      case Kind::kString:
      case Kind::kDisplay:
        show_value(it);
        break;
      case Kind::kMenu:
        for (const MenuChoice& ch : it.choices)
          screen.show_text(abs_row(ch.row), abs_col(ch.col), ch.text, attr_of(ch.attr));
        break;
      case Kind::kPlaceholder:
      case Kind::kEntry:
      case Kind::kPause:
      case Kind::kTextArea:
      case Kind::kList:
        break;  // fields show themselves (show_field); a list's rows belong to its procedure
    }
  }

  void show_value(const Item& it) {
    screen.show_text(abs_row(it.row), abs_col(it.col), read_var(it, shown_width(it)),
                     attr_of(it.attr));
  }

  // Shows an entry or text area's text; attr nullopt keeps the attributes on its cells.
  void draw_text_field(const Field& f, std::optional<uint8_t> attr) {
    const Item& it = item(f);
    const int r = abs_row(it.row), c = abs_col(it.col);
    if (it.kind == Kind::kEntry) {
      screen.show_text(r, c, f.shown, attr);
    } else if (it.kind == Kind::kTextArea && it.cols > 0) {
      const std::string_view s = f.shown;
      for (int i = 0; i < it.rows; ++i)
        screen.show_text(r + i, c, s.substr(static_cast<size_t>(i * it.cols), it.cols), attr);
    }
  }

  // Variable to field: what show_fields and open_screen do for each input field.
  void load_field(Field& f) {
    const Item& it = item(f);
    if (it.kind == Kind::kEntry) {
      f.shown = read_var(it, shown_width(it));
      draw_text_field(f, attr_of(it.attr));
    } else if (it.kind == Kind::kTextArea) {
      f.shown = read_var(it, area_size(it));
      draw_text_field(f, attr_of(it.attr));
    } else if (it.kind == Kind::kMenu) {
      f.menu_cur = choice_from_var(it);
    }
  }

  // Field to variable: what store_fields does.
  void store_field(Field& f) {
    const Item& it = item(f);
    if (it.kind == Kind::kEntry) {
      f.shown = left_justified(f.shown);
      write_var(it, f.shown);
      draw_text_field(f, attr_of(it.attr));
    } else if (it.kind == Kind::kTextArea) {
      write_var(it, f.shown);
    } else if (it.kind == Kind::kMenu && !it.choices.empty()) {
      write_var(it, it.choices[static_cast<size_t>(f.menu_cur)].text);
    }
  }

  // The choice whose text the menu's variable holds; choice 1 when it holds none of them.
  int choice_from_var(const Item& it) const {
    const std::span<char> v = text_var(it);
    const std::string_view held = text::clip(std::string_view(v.data(), v.size()));
    if (held.empty()) return 0;
    for (size_t i = 0; i < it.choices.size(); ++i)
      if (text::clip(text::fit(it.choices[i].text, v.size())) == held) return static_cast<int>(i);
    return 0;
  }

  // ---- the field loop -----------------------------------------------------------------------

  int back_target(int n) const {
    for (int j = n - 1; j >= 1; --j) {
      const Field& f = fields[static_cast<size_t>(j - 1)];
      if (f.entered && item(f).kind != Kind::kPlaceholder) return j;
    }
    return 1;
  }

  int accept() {
    if (fields.empty()) {
      completed = 0;
      return 0;
    }
    for (;;) {
      const int n = std::clamp(next, 1, count());
      next = n;
      Field& f = fields[static_cast<size_t>(n - 1)];
      f.entered = true;
      Outcome out;
      if (item(f).kind == Kind::kPlaceholder) {
        out = done();
      } else if (completing) {
        if (auto quiet = complete_quietly(f)) {
          out = *quiet;
        } else {
          completing = false;  // a required blank entry: edited as usual from here
          out = edit(f);
        }
      } else {
        out = edit(f);
      }
      if (out.completed) {
        completed = n;
        next = n + 1;
        if (n >= count()) completing = false;
        return n;
      }
      next = out.back_to > 0 ? out.back_to : back_target(n);
    }
  }

  void select(int n) {
    if (completing && n <= completed) completing = false;
    next = n;
  }

  // Completes a field as if by Enter, reading no key; nullopt when it cannot (required blank).
  std::optional<Outcome> complete_quietly(Field& f) {
    const Item& it = item(f);
    switch (it.kind) {
      case Kind::kEntry: {
        std::string lj = left_justified(f.shown);
        if (it.required && text::is_blank(lj)) {
          kb.beep();
          return std::nullopt;
        }
        f.shown = std::move(lj);
        write_var(it, f.shown);
        draw_text_field(f, attr_of(it.attr));
        return done();
      }
      case Kind::kTextArea:
        write_var(it, f.shown);
        return done();
      case Kind::kMenu:
        if (it.choices.empty()) {
          menu_choice = 0;
        } else {
          write_var(it, it.choices[static_cast<size_t>(f.menu_cur)].text);
          menu_choice = f.menu_cur + 1;
        }
        return done();
      case Kind::kList: {
        int* row = number_var(it);
        const int start = list_start(it, row ? *row : 1);
        if (row) *row = start < 0 ? -start : start;
        return done();
      }
      default:
        return done();  // pause, placeholder
    }
  }

  Outcome edit(Field& f) {
    switch (item(f).kind) {
      case Kind::kEntry:
        return edit_entry(f);
      case Kind::kMenu:
        return edit_menu(f);
      case Kind::kPause:
        return edit_pause(f);
      case Kind::kTextArea:
        return edit_text_area(f);
      case Kind::kList:
        return edit_list(f);
      default:
        return done();
    }
  }

  void end_text_edit(Field& f, const SavedAttrs& saved) {
    uncover(saved);
    draw_text_field(f, attr_of(item(f).attr));
    screen.hide_cursor();
  }

  // ---- entry --------------------------------------------------------------------------------

  Outcome edit_entry(Field& f) {
    const Item& it = item(f);
    const int w = static_cast<int>(shown_width(it));
    const int r = abs_row(it.row), c = abs_col(it.col);
    const std::string orig = f.shown;
    const SavedAttrs saved = cover(r, c, 1, w, it.edit_attr);
    // pos runs 0..w; w means "after the last cell" (the cursor then shows on the last cell).
    int pos = 0;
    auto on_cell = [&] { return std::clamp(pos, 0, std::max(0, w - 1)); };
    bool untouched = true;  // no key read yet, or Esc has just restored the old contents
    for (;;) {
      screen.show_text(r, c, f.shown);
      screen.place_cursor(r, c + on_cell());
      const int key = kb.wait_key();
      if (kb.is_stop_key(key)) {
        end_text_edit(f, saved);
        return done();
      }
      if (untouched && it.replace_on_type && keys::is_character(key))
        f.shown.assign(f.shown.size(), ' ');
      untouched = false;
      switch (key) {
        case keys::kEnter:
        case keys::kDown:
        case keys::kTab: {
          std::string lj = left_justified(f.shown);
          if (it.required && text::is_blank(lj)) {
            kb.beep();
            break;
          }
          f.shown = std::move(lj);
          write_var(it, f.shown);
          end_text_edit(f, saved);
          return done();
        }
        case keys::kUp:
        case keys::kShiftTab:
          f.shown = orig;
          end_text_edit(f, saved);
          return back();
        case keys::kEsc:
          if (f.shown != orig) {
            f.shown = orig;
            pos = 0;
            untouched = true;
            break;
          }
          end_text_edit(f, saved);
          return back();
        case keys::kLeft:
          pos = std::max(0, on_cell() - 1);
          break;
        case keys::kRight:
          pos = std::min(on_cell() + 1, std::max(0, w - 1));
          break;
        case keys::kHome:
          pos = 0;
          break;
        case keys::kEnd:
          // After the last character; in a full field on the last cell, as Right leaves it.
          pos = std::min(static_cast<int>(text::clip(f.shown).size()), std::max(0, w - 1));
          break;
        case keys::kBackspace:
          if (pos > 0) {
            remove_at(f.shown, 0, f.shown.size(), static_cast<size_t>(pos - 1));
            --pos;
          }
          break;
        case keys::kDel:
          if (w > 0) remove_at(f.shown, 0, f.shown.size(), static_cast<size_t>(on_cell()));
          break;
        case keys::kIns:
          break;  // typing always overwrites
        default:
          if (keys::is_character(key) && pos < w)
            f.shown[static_cast<size_t>(pos++)] = static_cast<char>(key);
          else
            kb.beep();  // a character past the end, or a key with no meaning here
          break;
      }
    }
  }

  // ---- menu ---------------------------------------------------------------------------------

  Outcome edit_menu(Field& f) {
    const Item& it = item(f);
    const int n = static_cast<int>(it.choices.size());
    if (n == 0) {
      menu_choice = 0;
      return done();
    }
    int cur = choice_from_var(it);
    auto take = [&](int i) {
      f.menu_cur = i;
      write_var(it, it.choices[static_cast<size_t>(i)].text);
      menu_choice = i + 1;
      return done();
    };
    for (;;) {
      f.menu_cur = cur;
      const MenuChoice& ch = it.choices[static_cast<size_t>(cur)];
      const SavedAttrs lit = cover(abs_row(ch.row), abs_col(ch.col), 1,
                                   static_cast<int>(ch.text.size()), ch.highlight_attr);
      const int key = kb.wait_key();
      uncover(lit);
      if (kb.is_stop_key(key)) {
        menu_choice = 0;
        return done();
      }
      switch (key) {
        case keys::kUp:
        case keys::kLeft:
          cur = (cur + n - 1) % n;
          break;
        case keys::kDown:
        case keys::kRight:
          cur = (cur + 1) % n;
          break;
        case keys::kEnter:
          return take(cur);
        case keys::kEsc:
          return back();
        default: {
          if (keys::is_character(key)) {
            for (int i = 0; i < n; ++i) {
              const char letter = it.choices[static_cast<size_t>(i)].letter;
              if (letter != 0 && upper(static_cast<unsigned char>(letter)) == upper(key))
                return take(i);
            }
          }
          kb.beep();
          break;
        }
      }
    }
  }

  // ---- pause --------------------------------------------------------------------------------

  Outcome edit_pause(Field& f) {
    const Item& it = item(f);
    if (!it.text.empty())
      screen.show_text(abs_row(it.row), abs_col(it.col), it.text, attr_of(it.attr));
    const int key = kb.wait_key();
    if (kb.is_stop_key(key)) return done();
    if (key == keys::kEsc || key == keys::kUp) return back();
    return done();
  }

  // ---- text area ----------------------------------------------------------------------------

  // Where the cursor is in a text area being edited.
  struct AreaPos {
    int line = 0, col = 0;
    bool past_end = false;  // the last cell of the last line has just been typed
  };

  // Enter and Down: to the next line (Enter to its column 1); on the last line at column 1 they
  // leave the area forward (true), elsewhere on it they go to column 1 (Down with a beep).
  bool area_next_line(const Item& it, AreaPos& p, int key) {
    const bool at_start = p.col == 0 && !p.past_end;
    p.past_end = false;
    if (p.line < it.rows - 1) {
      ++p.line;
      if (key == keys::kEnter) p.col = 0;  // Down keeps the column
      return false;
    }
    if (at_start) return true;
    if (key == keys::kDown) kb.beep();
    p.col = 0;
    return false;
  }

  // Up, Left, Right, Home, End: moves within the area; false when `key` is none of them.
  bool area_move(const Field& f, AreaPos& p, int key) {
    const int cols = item(f).cols;
    switch (key) {
      case keys::kUp:
        if (p.line == 0)
          kb.beep();
        else
          --p.line;
        break;
      case keys::kLeft:
        p.col = std::max(0, p.col - 1);
        break;
      case keys::kRight:
        if (!p.past_end) p.col = std::min(p.col + 1, cols - 1);
        return true;
      case keys::kHome:
        p.col = 0;
        break;
      case keys::kEnd: {
        const std::string_view line = std::string_view(f.shown).substr(area_at(f, p.line, 0), cols);
        p.col = std::min(static_cast<int>(text::clip(line).size()), cols - 1);
        break;
      }
      default:
        return false;
    }
    p.past_end = false;
    return true;
  }

  // Backspace, Del and characters: change the text of the cursor's line; false when `key` is
  // none of them or a character has no room (past the last cell).
  bool area_change(Field& f, AreaPos& p, int key) {
    const Item& it = item(f);
    const size_t line_start = area_at(f, p.line, 0), cols = static_cast<size_t>(it.cols);
    switch (key) {
      case keys::kBackspace:
        // Past the last cell the character before the cursor is the one it shows on.
        if (p.past_end || p.col > 0) {
          if (!p.past_end) --p.col;
          remove_at(f.shown, line_start, cols, area_at(f, p.line, p.col));
        }
        p.past_end = false;
        return true;
      case keys::kDel:
        remove_at(f.shown, line_start, cols, area_at(f, p.line, p.col));
        p.past_end = false;
        return true;
      default:
        break;
    }
    if (!keys::is_character(key) || p.past_end) return false;
    f.shown[area_at(f, p.line, p.col)] = static_cast<char>(key);
    if (p.col < it.cols - 1) {
      ++p.col;
    } else if (p.line < it.rows - 1) {
      ++p.line;
      p.col = 0;
    } else {
      p.past_end = true;
    }
    return true;
  }

  size_t area_at(const Field& f, int line, int col) const {
    return static_cast<size_t>(line * item(f).cols + col);
  }

  Outcome edit_text_area(Field& f) {
    const Item& it = item(f);
    if (it.rows <= 0 || it.cols <= 0) return done();
    const int r = abs_row(it.row), c = abs_col(it.col);
    const std::string orig = f.shown;
    const SavedAttrs saved = cover(r, c, it.rows, it.cols, it.edit_attr);
    AreaPos p;
    for (;;) {
      draw_text_field(f, std::nullopt);
      screen.place_cursor(r + p.line, c + p.col);
      const int key = kb.wait_key();
      if (kb.is_stop_key(key)) {
        end_text_edit(f, saved);
        return done();
      }
      if (key == keys::kEnter || key == keys::kDown) {
        if (area_next_line(it, p, key)) {
          write_var(it, f.shown);
          end_text_edit(f, saved);
          return done();
        }
      } else if (key == keys::kEsc) {
        if (f.shown == orig) {
          end_text_edit(f, saved);
          return back();
        }
        f.shown = orig;
        p = {};
      } else if (key != keys::kIns && !area_move(f, p, key) && !area_change(f, p, key)) {
        kb.beep();  // Tab, a character past the last cell, or a key with no meaning here
      }
    }
  }

  // ---- list ---------------------------------------------------------------------------------

  bool list_entry_empty(const Item& it, int e) const {
    const int r = abs_row(it.row) + e - 1, c = abs_col(it.col);
    for (int j = 0; j < it.cols; ++j)
      if (screen.cell(r, c + j).ch != ' ') return false;
    return true;
  }

  // The entry the list starts on: `row` if in range and not empty, else the first non-empty
  // entry. Negative (minus the entry to report) when every entry is empty.
  int list_start(const Item& it, int row) const {
    const int start = row >= 1 && row <= it.rows ? row : 1;
    if (!list_entry_empty(it, start)) return start;
    for (int e = 1; e <= it.rows; ++e)
      if (!list_entry_empty(it, e)) return e;
    return -start;
  }

  Outcome edit_list(Field& f) {
    const Item& it = item(f);
    const int n = it.rows;
    int fallback = 1;
    int* row = number_var(it);
    if (!row) row = &fallback;
    if (n <= 0) return done();
    int cur = list_start(it, *row);
    if (cur < 0) {  // nothing to choose from: completes without reading a key
      *row = -cur;
      return done();
    }
    auto complete_on = [&](int e) {
      *row = e;
      return done();
    };
    const int bar_row = abs_row(it.row), bar_col = abs_col(it.col);
    for (;;) {
      const SavedAttrs bar = cover(bar_row + cur - 1, bar_col, 1, it.cols, it.edit_attr);
      const int key = kb.wait_key();
      uncover(bar);
      if (kb.is_stop_key(key)) return complete_on(cur);
      switch (key) {
        case keys::kDown:
        case keys::kTab:
        case keys::kRight: {
          int m = cur + 1;
          while (m <= n && list_entry_empty(it, m)) ++m;
          if (m > n) return complete_on(n);
          cur = m;
          break;
        }
        case keys::kUp: {
          int m = cur - 1;
          while (m >= 1 && list_entry_empty(it, m)) --m;
          if (m < 1) return complete_on(1);
          cur = m;
          break;
        }
        case keys::kShiftTab:
        case keys::kLeft: {
          int m = cur - 1;
          while (m >= 1 && list_entry_empty(it, m)) --m;
          if (m < 1) return back(it.back_field);
          cur = m;
          break;
        }
        case keys::kHome: {
          int m = 1;
          while (m <= n && list_entry_empty(it, m)) ++m;
          if (m <= n) cur = m;
          break;
        }
        case keys::kEnd: {
          int m = n;
          while (m >= 1 && list_entry_empty(it, m)) --m;
          if (m >= 1) cur = m;
          break;
        }
        case keys::kEsc:
          return back(it.back_field);
        case keys::kEnter:
        case keys::kBackspace:
        case keys::kPgUp:
        case keys::kPgDn:
        case keys::kIns:
        case keys::kDel:
        case keys::kCtrlPgUp:
        case keys::kCtrlPgDn:
          return complete_on(cur);
        default:
          if (keys::is_character(key)) return complete_on(cur);
          kb.beep();
          break;
      }
    }
  }
};

// ---- FieldEngine ------------------------------------------------------------------------------

FieldEngine::FieldEngine(display::Screen& screen, Keyboard& keyboard)
    : screen_(screen), keyboard_(keyboard) {}

FieldEngine::~FieldEngine() = default;

void FieldEngine::open_screen(const ScreenDef& def, std::vector<Binding> bindings) {
  auto o = std::make_unique<Open>(screen_, keyboard_, def, std::move(bindings));
  for (size_t i = 0; i < def.items.size(); ++i)
    if (is_input(def.items[i].kind)) o->fields.push_back({i, {}, 0, false});
  screen_.open_window(def.window, def.fill_attr, def.shadow);
  o->window_level = screen_.depth();
  size_t next_field = 0;
  for (const Item& it : def.items) {
    o->paint_item(it);
    if (is_input(it.kind)) o->load_field(o->fields[next_field++]);
  }
  open_.push_back(std::move(o));
  keyboard_.set_last_key(0);
}

void FieldEngine::close_screen() {
  if (open_.empty()) return;
  while (screen_.depth() >= open_.back()->window_level) screen_.close_window();
  open_.pop_back();
}

void FieldEngine::close_to(int window_depth) {
  for (;;) {
    // A screen whose window was closed on the Screen directly has nothing left to restore.
    while (!open_.empty() && open_.back()->window_level > screen_.depth()) open_.pop_back();
    if (screen_.depth() <= window_depth) return;
    if (!open_.empty() && open_.back()->window_level == screen_.depth()) open_.pop_back();
    screen_.close_window();
  }
}

int FieldEngine::depth() const {
  return static_cast<int>(open_.size());
}

int FieldEngine::accept_field() {
  return open_.empty() ? 0 : open_.back()->accept();
}

int FieldEngine::completed_field() const {
  return open_.empty() ? 0 : open_.back()->completed;
}

int FieldEngine::next_field() const {
  if (open_.empty()) return 0;
  const Open& o = *open_.back();
  return o.fields.empty() ? o.next : std::clamp(o.next, 1, o.count());
}

void FieldEngine::select_field(int n) {
  if (!open_.empty()) open_.back()->select(n);
}

void FieldEngine::select_relative(int k) {
  if (open_.empty()) return;
  const Open& o = *open_.back();
  const int current = o.completed > 0 ? o.completed : next_field();
  select_field(current + k);
}

void FieldEngine::complete_rest() {
  if (open_.empty()) return;
  open_.back()->completing = true;
  keyboard_.set_last_key(0);
}

int FieldEngine::menu_choice() const {
  return open_.empty() ? 0 : open_.back()->menu_choice;
}

void FieldEngine::show_fields() {
  if (open_.empty()) return;
  Open& o = *open_.back();
  size_t next_field = 0;
  for (const Item& it : o.def.items) {
    if (it.kind == Kind::kString || it.kind == Kind::kDisplay) o.show_value(it);
    if (is_input(it.kind)) o.load_field(o.fields[next_field++]);
  }
}

void FieldEngine::store_fields() {
  if (open_.empty()) return;
  for (auto& f : open_.back()->fields) open_.back()->store_field(f);
}

void FieldEngine::show_var(int var) {
  if (open_.empty()) return;
  Open& o = *open_.back();
  for (const Item& it : o.def.items)
    if ((it.kind == Kind::kString || it.kind == Kind::kDisplay) && it.var == var) o.show_value(it);
}

const ScreenDef* FieldEngine::top() const {
  return open_.empty() ? nullptr : &open_.back()->def;
}

}  // namespace tav::fields
