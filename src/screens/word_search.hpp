// The word search window of the recipe list (F7): one entry line for the words (the query rules
// of data/recipe_words.hpp). Enter or F10 searches: with matches the list shows only them; with
// none it beeps, says "NO RECIPE HOLDS: words" and stays for other words; no words at all show
// the whole collection again. Esc or F5 closes it and the list stays as it was.
#pragma once

#include "app/program.hpp"
#include "screens/list_rows.hpp"

namespace tav::screens {

enum class WordSearch { kCancelled, kWholeCollection, kFound };

// Opens the window over the list, runs it and closes it; `rows` shows what the outcome says.
WordSearch ask_for_words(app::Program& program, ListRows& rows);

// The line saying what the list shows after a search: "3 RECIPES HOLD: cherr* cream".
std::string found_line(const ListRows& rows);

}  // namespace tav::screens
