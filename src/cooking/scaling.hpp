// A recipe's page content as plain texts, and its scaling to another number of servings. The
// stored recipe is never touched: scaling works on a copy.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "schema/recipe_layout.hpp"

namespace tav::cooking {

// A recipe as the page shows it, each text as stored (blank padding allowed), in the widths of
// the record's fields.
struct RecipeText {
  std::string name;
  std::string bake_time;
  std::string bake_temp;
  std::string servings;
  std::array<std::string, schema::kIngredients> ingredients;  // [k-1] is ingredient line k
  std::array<std::string, schema::kInstructionLines> lines;   // the ten instruction lines
};

// A number of servings as typed: its value and its text without the blanks around it.
struct Servings {
  double value = 0;
  std::string text;
};

// A whole number, decimal or fraction greater than 0 that fits the 3-character servings field
// ("8", "1.5", "1/2"). None for anything else.
std::optional<Servings> read_servings(std::string_view text);

// What scaling did, and what the cook should be told.
struct Scaling {
  bool scaled = false;             // the amounts were multiplied
  std::vector<std::string> notes;  // each a short sentence: a servings text that is no number,
                                   // a line left as written, a line cut to its width
};

// Scales r from its own servings to `servings`: every ingredient's leading amount is multiplied
// by servings / own servings (lines without one stay as they are) and the servings text becomes
// the new one. Nothing changes when the numbers are equal. A recipe whose own servings is no
// number is left as it is, with a note. The instructions are never changed.
Scaling scale_recipe(RecipeText& r, const Servings& servings);

}  // namespace tav::cooking
