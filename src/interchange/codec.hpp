// The two interchange formats and what their readers give back.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "interchange/recipe.hpp"

namespace tav::interchange {

enum class Format { kMealMaster, kJson };

struct ParseError {
  size_t line = 0;       // from 1
  std::string expected;  // what the reader expected there, in the user's words
};

// Something a reader left out of a file it read, for the user: at `line` (from 1; 0 when the
// note is about the whole file), `text` ("3 photos not imported").
struct ReadNote {
  size_t line = 0;
  std::string text;
  bool loss = false;  // part of the file's recipes could not be read (counted as skipped)
};

// Every recipe of one file, or the first place where the file could not be read (then
// `recipes` is empty: nothing of such a file is imported).
struct ParseResult {
  std::vector<SourceRecipe> recipes;
  bool ok = true;
  ParseError error;
  // Instead of `error`: what the file is when it holds nothing in a format that is read ("a
  // PDF", "a zip archive holding no recipes").
  std::string file_is;
  // The recipes are named by their position ("recipe 3"), not by the line they start at.
  bool numbered = false;
  std::vector<ReadNote> notes;
  // What the recipes held that the record has no place for ("photos", "categories").
  std::set<std::string> not_kept;
};

// MealMaster text: one- and two-column ingredients, group headings, continuation lines, both
// header styles, several recipes per file; UTF-8 when the bytes are UTF-8, else code page 437.
ParseResult read_mealmaster(std::string_view bytes);
// One recipe in MealMaster form (UTF-8), from its stored record and instructions.
std::string write_mealmaster(const StoredRecipe& recipe);
// The servings as the MealMaster Servings line holds them: the stored text when it starts with a
// number from 1 to 9999 ("4", "4-6"), else "1" (the format needs a number there).
std::string mealmaster_servings(std::string_view servings);

// schema.org Recipe JSON-LD: one Recipe object, an array of them, or a @graph.
ParseResult read_json(std::string_view bytes);
// One Recipe object (UTF-8 JSON text, no trailing newline), from its stored record and
// instructions.
std::string write_json(const StoredRecipe& recipe);

// Every recipe of a file in any format that is read, told apart by its content (see
// detect.hpp); `name` is the file's name, which titles a Cooklang recipe.
ParseResult read_any(std::string_view bytes, std::string_view name = {});

// A saved web page: the schema.org Recipes of its JSON-LD script blocks, or of its microdata
// when it has no JSON-LD recipe.
ParseResult read_html(std::string_view bytes);
// MasterCook XML (MX2) and text (MXP) exports.
ParseResult read_mx2(std::string_view bytes);
ParseResult read_mxp(std::string_view bytes);
// RecipeML documents.
ParseResult read_recipeml(std::string_view bytes);
// One Paprika recipe: a gzip-compressed JSON object.
ParseResult read_paprika_recipe(std::string_view bytes);
// A zip archive: every entry read as a file of its own (Paprika exports, Nextcloud Cookbook
// folders of recipe.json, or recipe files of any format read).
ParseResult read_zip(std::string_view bytes);
// A Cooklang recipe, titled `title`.
ParseResult read_cooklang(std::string_view bytes, std::string_view title);

// The baking line that carries the baking time and temperature in both formats' instructions:
// "Bake 45 min at 350.", "Bake 45 min." or "Bake at 350."; empty when both are blank.
std::string bake_line(std::string_view time, std::string_view temp);
// The time and temperature back from such a line; false when the line is not one.
bool parse_bake_line(std::u32string_view line, std::u32string& time, std::u32string& temp);

// A duration in seconds as a baking time: "1 hr 30 min", "45 min", "2 hr" (or "100h 30m" when
// that would not fit in 11 characters).
std::string duration_text(double seconds);
// The minutes of a baking time such as "45 min", "1 hr 30 min", "1 1/2 hours" or "1:30";
// nothing when the text is not a time.
std::optional<long> baking_minutes(std::string_view time);

}  // namespace tav::interchange
