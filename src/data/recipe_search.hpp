// Finding recipes by their words (recipe_words.hpp) through the word index TAVORIN.K02, the
// recipe file's companion index: each recipe's words, cut to kIndexedWordLength bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "data/recipe_file.hpp"
#include "data/recipe_words.hpp"

namespace tav::data {

// A recipe found: its record number and its name (the 34 bytes of TAV:NAME).
struct FoundRecipe {
  uint32_t record = 0;
  std::string name;
};

// The recipes of the open recipe file that satisfy `query`, in name order (the order of the name
// index: the name with a-z raised, then the record number), into `found`. The index gives the
// candidates (the term with the fewest entries; every recipe when all terms are exclusions); each
// one is read and checked against the whole query, so a word cut in the index, a prefix, an
// exclusion or a value the index keeps from before an unclean end never gives a wrong answer.
// Uses the file's record and instructions buffers (they hold the last recipe read afterwards)
// and its reading sequence. 0, or the store's code when the index or a read fails; a recipe that
// cannot be read (damaged) is left out, as the list leaves it out.
int find_recipes(RecipeFile& recipes, const Query& query, std::vector<FoundRecipe>& found);

}  // namespace tav::data
