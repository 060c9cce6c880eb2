/*
 * Runs a modal window that reads search words and narrows or widens the caller's list to match.
 * Each pass of the loop reads the entry line, parses it into a query and hands that to the
 * ListRows, which does the searching. A cancel, an empty query or a match ends the loop; no match
 * or an error writes to the message line and asks again. A separate helper words the result from
 * the row count and query the ListRows then holds.
 */
#include "screens/word_search.hpp"

#include <string>

#include "runtime/fields/screen_def.hpp"
#include "runtime/keyed/errors.hpp"
#include "runtime/platform/keys.hpp"
#include "runtime/text/fixed_text.hpp"

namespace tav::screens {
namespace {

using fields::Item;
using fields::Kind;

// The window: 8 rows by 60 columns at row 8, column 11, with a shadow, in the list's colours
// (white on blue, the red title bar, the form's entry colours).
constexpr int kWordsWidth = 46;
constexpr int kMessageWidth = 56;
// These values index the list of spans given to open_screen, so both must keep the same order.
enum Var { kWords = 0, kMessage = 1 };

constexpr Item kItems[] = {
    {.kind = Kind::kFrame,
     .row = 1,
     .col = 1,
     .rows = 8,
     .cols = 60,
     .text = "\xC9\xCD\xBB\xBA\xC8\xBC"},
    {.kind = Kind::kBox, .row = 2, .col = 2, .rows = 1, .cols = 58, .attr = 0x4F},
    {.kind = Kind::kText, .row = 2, .col = 19, .text = "FIND TAVORIN BY ANY WORD", .attr = 0x4F},
    {.kind = Kind::kText, .row = 4, .col = 3, .text = "Words", .attr = 0x1F},
    {.kind = Kind::kText, .row = 4, .col = 10, .text = "\x10", .attr = 0x1F},
    {.kind = Kind::kString,
     .row = 6,
     .col = 3,
     .cols = kMessageWidth,
     .attr = 0x1E,
     .var = kMessage},
    {.kind = Kind::kText,
     .row = 7,
     .col = 3,
     .text = "word* begins with  -word leaves out  Enter finds  Esc",
     .attr = 0x1F},
    {.kind = Kind::kEntry,
     .row = 4,
     .col = 12,
     .cols = kWordsWidth,
     .attr = 0x1E,
     .edit_attr = 0x30,
     .var = kWords},
};
constexpr fields::ScreenDef kWindow{{8, 11, 8, 60}, 0x1F, kItems, /*shadow=*/true};

// Only a count of exactly 1 takes the singular: 1 gives "1 RECIPE HOLDS: ", 0 or 3 the plural.
std::string count_text(size_t count) {
  return std::to_string(count) + (count == 1 ? " RECIPE HOLDS: " : " RECIPES HOLD: ");
}

}  // namespace

std::string found_line(const ListRows& rows) {
  return count_text(rows.size()) + rows.query().text();
}

WordSearch ask_for_words(app::Program& program, ListRows& rows) {
  auto& keyboard = program.keyboard;
  auto& engine = program.engine;
  // The open screen works on these two buffers through spans, so they must outlive it.
  text::Text<kWordsWidth> words;
  text::Text<kMessageWidth> message;
  engine.open_screen(kWindow, {{words.span()}, {message.span()}});
  WordSearch outcome = WordSearch::kCancelled;
  for (;;) {
    keyboard.clear_stop_keys();
    keyboard.add_stop_key(keys::kEsc);
    keyboard.add_stop_key(keys::kF5);   // leaves, as Esc
    keyboard.add_stop_key(keys::kF10);  // searches, as Enter
    engine.accept_field();
    // Leaves before anything touches rows, with outcome still kCancelled.
    if (keyboard.last_key() == keys::kEsc || keyboard.last_key() == keys::kF5) break;
    // A stop key leaves the typed words on the screen only: F10 takes them as Enter would.
    if (keyboard.last_key() == keys::kF10) engine.store_fields();
    const data::Query query = data::parse_query(words.clipped());
    if (query.empty()) {
      rows.show_all();
      outcome = WordSearch::kWholeCollection;
      break;
    }
    size_t found = 0;
    const int code = rows.show_only(query, found);
    if (code == 0 && found > 0) {
      outcome = WordSearch::kFound;
      break;
    }
    keyboard.beep();
    // A nonzero code is an error from the keyed files and shows its text; zero here means the
    // search ran but matched nothing.
    message = code ? "TAVORIN: " + std::string(keyed::text_for(code))
                   : "NO RECIPE HOLDS: " + query.text();
    // Assigning message changes only the buffer; this call puts it on the screen.
    engine.show_var(kMessage);
    engine.select_field(1);
  }
  keyboard.clear_stop_keys();
  engine.close_screen();
  return outcome;
}

}  // namespace tav::screens
