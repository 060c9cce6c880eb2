// The search subcommand: tavorin search WORD...
#pragma once

#include <string>

namespace tav::interchange {

// Prints the names of the recipes of the collection in the current directory that hold every
// WORD (the query rules of data/recipe_words.hpp: word*, -word), in name order, one a line,
// on standard output. Exit status: 0 some recipes match, 1 none, 2 usage error, 3 the store
// failed (the collection missing or in use among them). Takes the collection's lock as import
// and export do.
int run_search(int argc, char** argv);

// Its line of the program's --help.
const char* search_synopsis();

}  // namespace tav::interchange
