// A shopping list from the ingredient lines of several recipes.
#pragma once

#include <string>
#include <vector>

namespace tav::cooking {

// One list of the lines, sorted by ingredient. Lines naming the same ingredient in the same
// unit with a single amount are summed into one ("1 cup sugar" and "1/2 cup sugar" make
// "1 1/2 cups sugar"); ingredients and units match whatever their case and plural ("Eggs",
// "egg"), except the one-letter spoons "T" and "t", which differ by case alone. Every other line
// (a range, no amount, another unit) is kept as written; a line repeated word for word appears
// once (case and plural aside). Blank lines are left out.
std::vector<std::string> shopping_list(const std::vector<std::string>& lines);

}  // namespace tav::cooking
