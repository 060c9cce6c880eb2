#include "screens/recipe_list.hpp"

#include <cstdint>
#include <vector>

#include "files/recipes.hpp"
#include "runtime/fields/screen_def.hpp"
#include "runtime/keyed/keyed_file.hpp"
#include "runtime/platform/keys.hpp"
#include "schema/recipe_layout.hpp"
#include "screens/list_rows.hpp"
#include "screens/word_search.hpp"

namespace tav::screens {
namespace {

using fields::Item;
using fields::kCellAttr;
using fields::Kind;

constexpr int kRowsPerPage = 17;
constexpr int kListRow = 5;   // screen row of page row 1
constexpr int kListCol = 23;  // the list area's first column
constexpr int kListCols = 36;
constexpr int kNameCol = 24;  // where a row's name is shown
constexpr int kLocatorRow = 23;
constexpr int kLocatorCol = 35;
constexpr int kNameWidth = int(schema::kName.width);  // a row shows the whole name
constexpr double kKeyCache = 0.25;
constexpr int kWordSearchKey = keys::f(7);  // the word search window (the list beeped at F7)

// Bindings of the list screen (indexes into the vector given to open_screen).
enum Var { kLocatorText = 0, kHighlightRow = 1 };

constexpr Item kListItems[] = {
    // Bottom line: key labels and what they do.
    {.kind = Kind::kText, .row = 25, .col = 2, .text = "[F2]", .attr = 0x4F},
    {.kind = Kind::kText, .row = 25, .col = 22, .text = "[F3]", .attr = 0x4F},
    {.kind = Kind::kText, .row = 25, .col = 44, .text = "[F4]", .attr = 0x4F},
    {.kind = Kind::kText, .row = 25, .col = 65, .text = "[F5]", .attr = 0x4F},
    {.kind = Kind::kText, .row = 25, .col = 7, .text = "NEW Record"},
    {.kind = Kind::kText, .row = 25, .col = 27, .text = "DELETE Record"},
    {.kind = Kind::kText, .row = 25, .col = 49, .text = "EDIT Record"},
    {.kind = Kind::kText, .row = 25, .col = 70, .text = "Abort/Quit"},
    // Locator bar, list area, title bar.
    {.kind = Kind::kBox, .row = 23, .col = 2, .rows = 1, .cols = 78, .attr = 0x30},
    {.kind = Kind::kBox, .row = 5, .col = 23, .rows = 17, .cols = 36, .attr = 0x70},
    {.kind = Kind::kBox, .row = 2, .col = 2, .rows = 1, .cols = 78, .attr = 0x4F},
    // Outer double frame, the two separators with their tees, the two column lines.
    {.kind = Kind::kFrame,
     .row = 1,
     .col = 1,
     .rows = 24,
     .cols = 80,
     .text = "\xC9\xCD\xBB\xBA\xC8\xBC"},
    {.kind = Kind::kHLine, .row = 3, .col = 1, .cols = 80, .text = "\xCC\xCD\xB9"},
    {.kind = Kind::kHLine, .row = 22, .col = 1, .cols = 80, .text = "\xCC\xCD\xB9"},
    {.kind = Kind::kText, .row = 3, .col = 22, .text = "\xD1"},
    {.kind = Kind::kText, .row = 3, .col = 59, .text = "\xD1"},
    {.kind = Kind::kText, .row = 22, .col = 22, .text = "\xCF"},
    {.kind = Kind::kText, .row = 22, .col = 59, .text = "\xCF"},
    {.kind = Kind::kVLine, .row = 4, .col = 22, .rows = 18, .text = "\xB3"},
    {.kind = Kind::kVLine, .row = 4, .col = 59, .rows = 18, .text = "\xB3"},
    // Title and heading.
    {.kind = Kind::kText, .row = 2, .col = 28, .text = "VELMORANTE ", .attr = 0x4F},
    {.kind = Kind::kText, .row = 2, .col = 39, .text = "TAVORIN ON FILE", .attr = 0x4F},
    {.kind = Kind::kText, .row = 4, .col = 30, .text = "VELMORANTE ", .attr = 0x1E},
    {.kind = Kind::kText, .row = 4, .col = 41, .text = "TAVORIN NAME", .attr = 0x1E},
    // Help, left column.
    {.kind = Kind::kText, .row = 5, .col = 3, .text = "This is a listing", .attr = 0x1F},
    {.kind = Kind::kText, .row = 6, .col = 3, .text = "of Velmorante Tavo-", .attr = 0x1F},
    {.kind = Kind::kText, .row = 7, .col = 3, .text = "rin by NAME.", .attr = 0x1F},
    {.kind = Kind::kText, .row = 9, .col = 3, .text = "You can \"navigate\"", .attr = 0x1F},
    {.kind = Kind::kText, .row = 10, .col = 3, .text = "the list by press- ", .attr = 0x1F},
    {.kind = Kind::kText, .row = 11, .col = 3, .text = "your arrow keys:", .attr = 0x1F},
    {.kind = Kind::kText, .row = 15, .col = 3, .text = "or by using these", .attr = 0x1F},
    {.kind = Kind::kText, .row = 16, .col = 3, .text = "keys:", .attr = 0x1F},
    // Help, right column.
    {.kind = Kind::kText, .row = 5, .col = 61, .text = "A quick way to", .attr = 0x1F},
    {.kind = Kind::kText, .row = 6, .col = 61, .text = "locate the Tavo-", .attr = 0x1F},
    {.kind = Kind::kText, .row = 7, .col = 61, .text = "rin recipe that", .attr = 0x1F},
    {.kind = Kind::kText, .row = 8, .col = 61, .text = "you're looking", .attr = 0x1F},
    {.kind = Kind::kText, .row = 9, .col = 61, .text = "for is to type", .attr = 0x1F},
    {.kind = Kind::kText, .row = 10, .col = 61, .text = "the first few", .attr = 0x1F},
    {.kind = Kind::kText, .row = 11, .col = 61, .text = "letters of the", .attr = 0x1F},
    {.kind = Kind::kText, .row = 12, .col = 61, .text = "name in the field", .attr = 0x1F},
    {.kind = Kind::kText, .row = 13, .col = 61, .text = "at the bottom of", .attr = 0x1F},
    {.kind = Kind::kText, .row = 14, .col = 61, .text = "this screen.", .attr = 0x1F},
    {.kind = Kind::kText, .row = 16, .col = 61, .text = "The highlight", .attr = 0x1F},
    {.kind = Kind::kText, .row = 17, .col = 61, .text = "cursor will then", .attr = 0x1F},
    {.kind = Kind::kText, .row = 18, .col = 61, .text = "\"jump\" quickly ", .attr = 0x1F},
    {.kind = Kind::kText, .row = 19, .col = 61, .text = "to the selection ", .attr = 0x1F},
    {.kind = Kind::kText, .row = 20, .col = 61, .text = "of your choice.", .attr = 0x1F},
    // Arrows and key names.
    {.kind = Kind::kText, .row = 13, .col = 11, .text = "\x19\x18", .attr = 0x4F},
    {.kind = Kind::kText, .row = 18, .col = 3, .text = "PageUp", .attr = 0x4F},
    {.kind = Kind::kText, .row = 18, .col = 13, .text = "PageDown", .attr = 0x4F},
    {.kind = Kind::kText, .row = 20, .col = 3, .text = "Home", .attr = 0x4F},
    {.kind = Kind::kText, .row = 20, .col = 13, .text = "End", .attr = 0x4F},
    // Locator.
    {.kind = Kind::kText, .row = 23, .col = 11, .text = "Locate Tavorin by Name", .attr = 0x30},
    {.kind = Kind::kText, .row = 23, .col = 33, .text = "\x10", .attr = 0x30},
    {.kind = Kind::kString,
     .row = 23,
     .col = 35,
     .cols = kNameWidth,
     .attr = 0x0F,
     .var = kLocatorText},
    // Input fields: two placeholders, then the list.
    {.kind = Kind::kPlaceholder, .row = 23, .col = 69},
    {.kind = Kind::kPlaceholder, .row = 23, .col = 69},
    {.kind = Kind::kList,
     .row = 5,
     .col = 23,
     .rows = kRowsPerPage,
     .cols = kListCols,
     .edit_attr = 0x07,
     .var = kHighlightRow,
     .back_field = 2},
};

constexpr fields::ScreenDef kListScreen{{1, 1, 25, 80}, 0x1F, kListItems};

// One row of the page: a copy of the recipe's name and its record number.
struct PageRow {
  text::Text<kNameWidth> name;
  uint32_t record = 0;
};

// SHO_TAV's variables, kept from one call to the next (each opening resets them).
struct ListLocals {
  std::vector<PageRow> page_rows;  // at most 17 (18 for a moment while a row is added)
  int highlight_row = 1;
  text::Text<kNameWidth> locator_text;
  int locator_len = 0;
  uint32_t target_record = 0;
  bool list_usable = true;
};

bool is_typed(int key) {
  return key >= 32 && key <= 254;
}

// The list's work on the recipe file and the screen.
class RecipeList {
 public:
  explicit RecipeList(app::Program& program)
      : program_(program),
        recipes_(files::recipes(program)),
        file_(recipes_.file()),
        l_(program.locals<ListLocals>()),
        rows_(recipes_) {}

  long run();

 private:
  keyed::KeyedFile& file() { return file_; }
  std::span<char> name() { return recipes_.name(); }

  // Page routines. Their moves of the reading position (set_position, seek_key, skip_records,
  // and a read that steps over a row already on the page) leave the code unexamined
  // (keyed::ignore_code): a failed move leaves at_end and at_start false, so the next
  // append_next_row or insert_previous_row reads, and its failed read brings no row.
  bool append_next_row();
  bool insert_previous_row();
  void load_top_page();
  void load_bottom_page();
  void fill_forward();
  void paint_page();
  void page_at_record();
  int fetch_highlighted();  // the code of the read
  void paint_row(int r);
  void blank_list_area();
  // Positions the reading sequence on a page row's recipe: its name and record number.
  void seek_row(const PageRow& row);

  // The list field's completion, step by step.
  void list_field_steps();
  void add_first_recipe();
  void edit_locator(int key);
  bool more_locator_keys_waiting();
  void search_locator();
  void run_command(int key);
  // The commands.
  void add_recipe();
  void change_highlighted();
  void delete_highlighted();
  void scroll_down();
  void scroll_up();
  void page_up();
  void refill_after_delete();
  void print_highlighted();
  void show_locator() { program_.engine.show_var(kLocatorText); }
  // The word search: F7's window, the line over the found recipes, back to the whole list.
  void search_words();
  void show_found_line();
  void show_whole_collection();
  void refresh_found();

  app::Program& program_;
  data::RecipeFile& recipes_;
  keyed::KeyedFile& file_;
  ListLocals& l_;
  ListRows rows_;  // what the page routines read: the whole collection or the found recipes
  bool found_line_open_ = false;
};

bool RecipeList::append_next_row() {
  if (rows_.at_end()) return false;
  // A read that failed left the buffer as it was: it brings no row.
  if (rows_.next() != 0) return false;
  l_.page_rows.push_back({text::Text<kNameWidth>(std::string_view(name().data(), name().size())),
                          file().record_pointer()});
  if (static_cast<int>(l_.page_rows.size()) > kRowsPerPage)
    l_.page_rows.erase(l_.page_rows.begin());
  return true;
}

bool RecipeList::insert_previous_row() {
  if (rows_.at_start()) return false;
  if (rows_.previous() != 0) return false;
  l_.page_rows.insert(l_.page_rows.begin(),
                      {text::Text<kNameWidth>(std::string_view(name().data(), name().size())),
                       file().record_pointer()});
  if (static_cast<int>(l_.page_rows.size()) > kRowsPerPage) l_.page_rows.pop_back();
  return true;
}

void RecipeList::blank_list_area() {
  program_.screen.blank_area(kListRow, kListCol, kRowsPerPage, kListCols);
}

void RecipeList::load_top_page() {
  blank_list_area();
  l_.page_rows.clear();
  keyed::ignore_code(rows_.set_position());  // a move
  for (int i = 0; i < kRowsPerPage; ++i) {
    if (!append_next_row()) break;
  }
  l_.highlight_row = 1;
  paint_page();
}

void RecipeList::load_bottom_page() {
  const int keep = l_.highlight_row;
  blank_list_area();
  l_.page_rows.clear();
  keyed::ignore_code(rows_.set_position());  // a move
  for (int i = 0; i < kRowsPerPage; ++i) {
    if (!insert_previous_row()) break;
  }
  l_.highlight_row = keep;
  paint_page();
}

void RecipeList::fill_forward() {
  const bool was_empty = l_.page_rows.empty();
  for (int i = 0; i < kRowsPerPage; ++i) {
    if (!append_next_row() && was_empty) {
      load_bottom_page();
      return;
    }
  }
  paint_page();
}

void RecipeList::paint_row(int r) {
  program_.screen.show_text(kListRow + r - 1, kNameCol, l_.page_rows[r - 1].name.view());
}

void RecipeList::paint_page() {
  for (int r = 1; r <= static_cast<int>(l_.page_rows.size()); ++r) {
    paint_row(r);
    if (l_.target_record != 0 && l_.page_rows[r - 1].record == l_.target_record)
      l_.highlight_row = r;
  }
  l_.target_record = 0;
  file().clear_record();
}

void RecipeList::seek_row(const PageRow& row) {
  text::assign(name(), row.name.view());
  keyed::ignore_code(rows_.seek(row.record));  // a move
}

void RecipeList::page_at_record() {
  keyed::ignore_code(rows_.seek(l_.target_record));  // a move
  if (l_.target_record == 0) {
    // A failed read leaves no record current: the page then starts where the seek left it.
    keyed::ignore_code(rows_.next());
    l_.target_record = file().record_pointer();
    keyed::ignore_code(rows_.skip(-1));  // a move
  }
  l_.page_rows.clear();
  fill_forward();
}

int RecipeList::fetch_highlighted() {
  const int r = l_.highlight_row;
  const bool on_page = r >= 1 && r <= static_cast<int>(l_.page_rows.size());
  // An entry below the last row holds no recipe: record 0 is never there.
  return file().get_record(on_page ? l_.page_rows[r - 1].record : 0);
}

void RecipeList::refill_after_delete() {
  // Only reached after a fetch of a page row succeeded, so the page has a row 1. When row 1 was
  // the deleted recipe, the seek lands on the one after it.
  const int keep = l_.highlight_row;
  seek_row(l_.page_rows.front());
  l_.page_rows.clear();
  fill_forward();
  l_.highlight_row = keep;
}

// 1. Nothing to list: straight into the form to add the first recipe.
void RecipeList::add_first_recipe() {
  file().clear_record();
  program_.globals.ACTION = 1;
  // Record 0 is never there (35): the read only leaves no record current for the form's add.
  keyed::ignore_code(file().get_record(0));
  app::call(program_, "UPD_TAV");
  l_.target_record = file().record_pointer();
  load_top_page();
  if (l_.page_rows.empty()) {
    // The add was abandoned: the next pass closes the list.
    l_.list_usable = false;
    program_.engine.select_field(1);
  }
}

// 2. The locator takes typed characters and Backspace; any other key blanks it.
// 3. Cursor after the typed text; the name buffer holds the text to look for.
void RecipeList::edit_locator(int key) {
  if (is_typed(key)) {
    if (l_.locator_len < kNameWidth) {
      const std::string kept(l_.locator_text.view().substr(0, l_.locator_len));
      l_.locator_text = kept + static_cast<char>(key);
      ++l_.locator_len;
    }
  } else if (key == keys::kBackspace) {
    if (l_.locator_len > 0) {
      --l_.locator_len;
      l_.locator_text = l_.locator_text.view().substr(0, l_.locator_len);
    }
  } else {
    l_.locator_len = 0;
    l_.locator_text = "";
  }
  show_locator();
  program_.screen.place_cursor(kLocatorRow, kLocatorCol + l_.locator_len);
  text::assign(name(), l_.locator_text.clipped());
}

// 4. More typed keys waiting: search once they have all been taken. Only the search waits: a
// command key (Ins, Enter, Del, a move) typed before more letters is still carried out, and
// for those keys the locator is empty, so there is nothing to search for anyway.
bool RecipeList::more_locator_keys_waiting() {
  const int waiting = program_.keyboard.key_waiting();
  return is_typed(waiting) || waiting == keys::kBackspace;
}

// 5. The search: the first name at or after the text, else the last name.
void RecipeList::search_locator() {
  keyed::ignore_code(rows_.seek());  // a move
  const int found = rows_.next();
  if (rows_.at_end() && found != 0) {
    keyed::ignore_code(rows_.set_position());  // a move
    // A failed read leaves no record current: the page then starts at the top.
    keyed::ignore_code(rows_.previous());
  }
  l_.target_record = file().record_pointer();
  keyed::ignore_code(rows_.skip(-1));  // a move
  l_.page_rows.clear();
  fill_forward();
}

// 6. The command of the key: the form for an add, a change or a delete, or a move of the page.
void RecipeList::run_command(int key) {
  switch (key) {
    case keys::kIns:
    case keys::kF2:
      add_recipe();
      break;
    case keys::kEnter:
    case keys::kF4:
    case keys::kF10:
      change_highlighted();
      break;
    case keys::kDel:
    case keys::kF3:
      delete_highlighted();
      break;
    case keys::kDown:
      scroll_down();
      break;
    case keys::kUp:
      scroll_up();
      break;
    case keys::kPgDn:
      seek_row(l_.page_rows.back());
      keyed::ignore_code(rows_.next());  // a move over the last row
      fill_forward();
      break;
    case keys::kPgUp:
      page_up();
      break;
    case keys::kCtrlPgDn:
      load_bottom_page();
      l_.highlight_row = static_cast<int>(l_.page_rows.size());
      break;
    case keys::kCtrlPgUp:
      load_top_page();
      l_.highlight_row = 1;
      break;
    default:
      break;
  }
}

void RecipeList::add_recipe() {
  file().clear_record();
  program_.globals.ACTION = 1;
  // Record 0 is never there (35): the read only leaves no record current for the form's add.
  keyed::ignore_code(file().get_record(0));
  app::call(program_, "UPD_TAV");
  if (program_.globals.ACTION == 0) {
    l_.target_record = file().record_pointer();
    refresh_found();
    page_at_record();
  }
}

void RecipeList::change_highlighted() {
  if (fetch_highlighted() == 0) {
    program_.globals.ACTION = 2;
    app::call(program_, "UPD_TAV");
    if (program_.globals.ACTION != 0) return;
  }
  l_.target_record = file().record_pointer();
  refresh_found();
  page_at_record();
}

void RecipeList::delete_highlighted() {
  if (fetch_highlighted() == 0) {
    program_.globals.ACTION = 3;
    app::call(program_, "UPD_TAV");
    if (program_.globals.ACTION == 0) {
      refresh_found();
      refill_after_delete();
    }
  }
}

// F8, a key the list leaves unused otherwise: the highlighted recipe printed on its own, scaled
// to the servings asked for (PRN_ONE); among found recipes PRN_ONE is given all of them too, to
// offer printing them all. An empty list has nothing to print.
void RecipeList::print_highlighted() {
  const int r = l_.highlight_row;
  if (r < 1 || r > static_cast<int>(l_.page_rows.size())) {
    program_.keyboard.beep();
    return;
  }
  program_.globals.FOUND = rows_.records();
  app::call(program_, "PRN_ONE", {static_cast<long>(l_.page_rows[r - 1].record)});
  program_.globals.FOUND.clear();
}

// Entry 17 (or past the last row of a short page): one more recipe scrolls in below.
void RecipeList::scroll_down() {
  seek_row(l_.page_rows.back());
  keyed::ignore_code(rows_.next());  // a move over the last row
  if (append_next_row()) {
    program_.screen.scroll_area(kListRow, kListCol, kRowsPerPage, kListCols, 1, true);
    paint_row(static_cast<int>(l_.page_rows.size()));
  }
}

void RecipeList::scroll_up() {
  seek_row(l_.page_rows.front());
  keyed::ignore_code(rows_.previous());  // a move over the first row
  if (insert_previous_row()) {
    program_.screen.scroll_area(kListRow, kListCol, kRowsPerPage, kListCols, 1, false);
    paint_row(1);
  }
}

void RecipeList::page_up() {
  seek_row(l_.page_rows.front());
  keyed::ignore_code(rows_.previous());  // a move over the first row
  for (int i = 0; i < kRowsPerPage; ++i) {
    if (!insert_previous_row()) break;
  }
  paint_page();
}

// F7: the word search window. Found recipes become the list, with the line saying how many and
// for which words over it; no words bring the whole collection back.
void RecipeList::search_words() {
  const WordSearch outcome = ask_for_words(program_, rows_);
  program_.screen.hide_cursor();
  if (outcome == WordSearch::kCancelled) return;
  show_found_line();
  l_.locator_len = 0;
  l_.locator_text = "";
  show_locator();
  load_top_page();
}

// The line over the found recipes, in the title bar's place and colours; closing it gives the
// title back.
void RecipeList::show_found_line() {
  display::Screen& screen = program_.screen;
  if (rows_.filtered() && !found_line_open_) {
    screen.open_window({2, 2, 1, 78}, 0x4F);
    found_line_open_ = true;
  } else if (!rows_.filtered() && found_line_open_) {
    screen.close_window();
    found_line_open_ = false;
  }
  if (found_line_open_) screen.show_text(2, 2, text::centre(found_line(rows_), 78));
}

// Esc in the found recipes: the whole collection again, from the top.
void RecipeList::show_whole_collection() {
  rows_.show_all();
  show_found_line();
  load_top_page();
}

// After an add, change or delete among found recipes: the recipes found now (the record the
// command left current stays current). None left: the whole collection.
void RecipeList::refresh_found() {
  if (!rows_.filtered()) return;
  const uint32_t current = file().record_pointer();
  rows_.refresh();
  show_found_line();
  if (current != 0) keyed::ignore_code(file().get_record(current));  // back in the buffer
}

// What the list field's completion does, in the steps above.
void RecipeList::list_field_steps() {
  if (l_.page_rows.empty()) {
    add_first_recipe();
    return;
  }
  const int key = program_.keyboard.last_key();
  edit_locator(key);
  const bool more_typed = more_locator_keys_waiting();  // reads the terminal: asked every time
  if (l_.locator_len > 0 && !more_typed) search_locator();
  run_command(key);
}

long RecipeList::run() {
  auto& engine = program_.engine;
  auto& keyboard = program_.keyboard;
  auto& screen = program_.screen;

  // Opening. The aliases stay in force for the rest of the run.
  keyboard.set_key_alias(keys::kF2, keys::kIns);
  keyboard.set_key_alias(keys::kF3, keys::kDel);
  keyboard.set_key_alias(keys::kF4, keys::kEnter);
  l_.page_rows.clear();
  l_.locator_text = "";
  l_.locator_len = 0;
  l_.target_record = 0;
  engine.open_screen(kListScreen, {{l_.locator_text.span()}, {{}, &l_.highlight_row}});
  screen.hide_cursor();
  l_.highlight_row = 1;
  file().set_key_cache(data::kByName, kKeyCache);
  load_top_page();
  l_.list_usable = true;

  for (;;) {
    keyboard.poll_break();
    program_.globals.ACTION = 0;
    keyboard.clear_stop_keys();
    keyboard.add_stop_key(keys::kF5);
    keyboard.add_stop_key(keys::kF10);
    keyboard.add_stop_key(kWordSearchKey);
    keyboard.add_stop_key(keys::f(8));
    engine.accept_field();
    if (keyboard.last_key() == keys::kF5) break;
    if (keyboard.last_key() == kWordSearchKey) {
      search_words();
      engine.select_field(3);
      continue;
    }
    if (keyboard.last_key() == keys::f(8)) {
      print_highlighted();
      continue;
    }
    const int field = engine.completed_field();
    if (field == 1) {
      if (keyboard.last_key() == keys::kEsc || !l_.list_usable) break;
    } else if (field == 2) {
      if (keyboard.last_key() == keys::kEsc && rows_.filtered()) {
        show_whole_collection();
        engine.select_field(3);
      } else if (keyboard.last_key() == keys::kEsc) {
        engine.select_field(1);
        l_.locator_text = "";
        show_locator();
        screen.hide_cursor();
      } else {
        engine.select_field(3);
        l_.locator_len = 0;
        screen.place_cursor(kLocatorRow, kLocatorCol);
      }
    } else if (field == 3) {
      list_field_steps();
    }
  }

  // Closing.
  if (found_line_open_) screen.close_window();
  l_.page_rows.clear();
  file().free_key_cache(data::kByName);
  return 0;
}

long SHO_TAV(app::Program& program, const app::Params&) {
  return RecipeList(program).run();
}

}  // namespace

void register_recipe_list(app::Program& program) {
  app::register_procedure(
      program,
      {.name = "SHO_TAV", .kind = app::ProcKind::kProcedure, .params = {}, .body = &SHO_TAV});
}

}  // namespace tav::screens
