// SHO_TAV: the recipe list. A full-screen list of the recipe names in name order, 17 at a time,
// with a highlight bar, a type-ahead name locator on row 23, and the keys that add (Ins, F2),
// edit (Enter, F4, F10) and delete (Del, F3) recipes through the recipe form UPD_TAV. F5 or Esc
// closes it.
//
// Every key does a bounded amount of work against the name index (a seek and at most 18 reads),
// never a walk over the file, so the list stays instant on any file size. While the list is open
// the name index has a cache of 0.25; closing releases it.
//
// The list needs UPD_TAV in the procedure table. It relies on UPD_TAV leaving the global ACTION
// at 0 exactly when the record was added, changed or deleted, and, after an add or a change,
// leaving that record current and in the record buffer.
#pragma once

#include "app/program.hpp"

namespace tav::screens {

// Adds SHO_TAV to the procedure table (no parameters). Called as app::call(p, "SHO_TAV").
void register_recipe_list(app::Program& program);

}  // namespace tav::screens
