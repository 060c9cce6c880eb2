// The schema.org Recipe reading that other readers share: a saved page's microdata, a Paprika
// recipe and a Nextcloud Cookbook recipe.json are given the same treatment as a JSON-LD file.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "interchange/recipe.hpp"

namespace tav::interchange {

// One Recipe object: name, recipeYield, recipeIngredient (or ingredients, an array or one text
// of lines), recipeInstructions (text, steps, sections), cookTime, totalTime or prepTime (ISO
// 8601 or text); a first instruction that is a baking line gives the baking time and
// temperature.
SourceRecipe recipe_from_jsonld(const nlohmann::json& recipe);

}  // namespace tav::interchange
