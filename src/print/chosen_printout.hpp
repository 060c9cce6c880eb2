// Printing chosen recipes from the program: PRN_ONE, which the recipe list's F8 calls for the
// highlighted recipe, and the recipe texts the printouts of chosen recipes are made from.
//
// PRN_ONE (one number parameter: the record number) reads that recipe, asks in a small window
// for the number of SERVINGS (the recipe's own filled in: Enter or F10 keeps it, a number typed
// replaces it, Esc or F5 prints nothing), and prints its page as the whole-collection printout
// would, scaled to that number: the same printer check ("Please check printer status", F5 there
// gives up), status window, key checks (F5 ejects the sheet and stops) and waiting for the
// printer as PRN_TAV. A recipe whose own servings is no number is printed unscaled after the
// error line says so. The stored recipe is never changed.
//
// When the list shows the recipes a word search found (more than one in the global FOUND), a
// window first asks whether to print this recipe or all of them (Enter or F10 takes the
// highlighted choice, its letter takes it at once, Esc or F5 prints nothing). For all of them
// the SERVINGS window holds the number they share, or is blank when theirs differ: kept, each
// prints as it is; a number scales each of them to it. They print in list order as one
// printout.
#pragma once

#include <cstdint>
#include <vector>

#include "app/program.hpp"
#include "cooking/scaling.hpp"
#include "data/recipe_file.hpp"

namespace tav::print {

// The recipe in the record and instructions buffers, as texts.
cooking::RecipeText recipe_text(data::RecipeFile& recipes);

// Prints the recipes of these record numbers (in this order) scaled to servings (empty: each
// as it is), after the printer check, as one printout. The seam for printing several found
// recipes at once.
void print_chosen(app::Program& program, const std::vector<uint32_t>& records,
                  const std::optional<cooking::Servings>& servings);

// Adds PRN_ONE to the program's procedure table.
void register_chosen_printout(app::Program& program);

}  // namespace tav::print
