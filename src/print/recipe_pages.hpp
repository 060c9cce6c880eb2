// The printout of chosen recipes, from their texts rather than the recipe file: the bytes are
// the ones the whole-collection printout makes for a collection holding only these recipes, in
// the order given (one CR, then each recipe on its own page, pages numbered from 1, the last
// sheet ejected). It is how one recipe, a few found ones, or a scaled copy are printed.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "cooking/scaling.hpp"
#include "print/printer_port.hpp"

namespace tav::print {

// How a printout of chosen recipes ended.
struct PagesOutcome {
  bool complete = false;  // every page went out
  int code = 0;           // the last failure of a write, the open or the close (an errno value)
  std::string text;       // and its words
};

// Prints recipes (at least one) as one printout on port. After each block key_check is asked:
// false (the user pressed F5) closes the recipe report, so its footer ejects the sheet, and ends
// the printout. A printout whose write failed (cancelled while the printer was waited for, or
// given up at the error line) ends at its next check with nothing more written. page_counter
// (may be null) counts the pages as the report does.
PagesOutcome print_recipe_pages(PrinterPort& port, std::span<const cooking::RecipeText> recipes,
                                const std::function<bool()>& key_check,
                                int16_t* page_counter = nullptr);

}  // namespace tav::print
