/*
 * Checks a typed number of servings and rewrites a recipe's ingredient lines by the ratio of new
 * to own servings, leaving the arithmetic on each line to scale_line and collecting notes for the
 * cook.
 */
#include "cooking/scaling.hpp"

#include "cooking/amount.hpp"

namespace tav::cooking {
namespace {

std::string_view clipped(std::string_view s) {
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<Servings> read_servings(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  text = clipped(text);
  auto n = read_number(text);
  if (!n || *n <= 0 || text.size() > schema::kServings.width) return std::nullopt;
  return Servings{*n, std::string(text)};
}

Scaling scale_recipe(RecipeText& r, const Servings& servings) {
  Scaling out;
  auto own = read_number(r.servings);
  if (own && *own == servings.value) return out;
  if (!own || *own <= 0) {
    out.notes.push_back("servings \"" + std::string(clipped(r.servings)) +
                        "\" is not a number: not scaled");
    return out;
  }
  // From 4 servings to 6 the factor is 1.5, so "2 cups" becomes "3 cups". Own servings of zero
  // returned above, before this division.
  double factor = servings.value / *own;
  for (size_t k = 0; k < r.ingredients.size(); ++k) {
    // A view into the stored string, so its last use must come before that string is assigned at
    // the end of the loop.
    std::string_view line = clipped(r.ingredients[k]);
    std::string label = "ingredient " + std::to_string(k + 1);
    if (read_ingredient(line).unreadable)
      out.notes.push_back(label + " left as written: \"" + std::string(line) + "\"");
    std::string scaled = scale_line(line, factor);
    if (scaled.size() > schema::kIngredientWidth)
      out.notes.push_back(label + " cut to " + std::to_string(schema::kIngredientWidth) +
                          " characters: \"" + scaled + "\"");
    r.ingredients[k] = scaled;
  }
  r.servings = servings.text;
  out.scaled = true;
  return out;
}

}  // namespace tav::cooking
