// The two interchange formats and what their readers give back.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "interchange/encoding.hpp"
#include "interchange/recipe.hpp"

namespace tav::interchange {

enum class Format { kMealMaster, kJson };

struct ParseError {
  ParseError() = default;
  ParseError(size_t at, std::string what_expected, std::string why = {})
      : line(at), expected(std::move(what_expected)), fault(std::move(why)) {}
  size_t line = 0;       // from 1
  std::string expected;  // what the reader expected there, in the user's words
  std::string fault;     // or, when not empty, why the file is not read ("nesting deeper than 512")
  // "expected WHAT" or the fault.
  std::string what() const { return fault.empty() ? "expected " + expected : fault; }
};

// A recipe a reader could not read while it went on with the rest of the file (--keep-going).
struct SkippedRecipe {
  size_t line = 0;  // where the recipe starts, from 1
  ParseError error;
};

struct ReadOptions {
  std::optional<Encoding> encoding;  // the file's encoding; told from its bytes when not given
  // Go on past a recipe that cannot be read (a MealMaster recipe without its end line, an element
  // of a JSON array that does not parse): the reader resynchronises at the next recipe header
  // (the next element) and lists the recipe in `skipped`.
  bool keep_going = false;
  // When given, the reader hands the recipes out through it a stretch at a time, in file order,
  // and leaves ParseResult::recipes empty; the stretches handed out before a failure belong to
  // a file that is not read (ok false).
  std::function<void(std::vector<SourceRecipe>&)> recipes;
  // When given, the reader calls it with each piece of its input it is done with, in any order
  // and from any thread, for the memory of a mapped file to be let go behind it. (A reader may
  // still touch such a piece again: the bytes are read again from the file.)
  LetGo let_go;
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
  std::vector<SkippedRecipe> skipped;   // with keep_going only
  Encoding encoding = Encoding::kUtf8;  // how the file was read
  std::vector<size_t> stray_lines;      // lines of a UTF-8 file with bytes that are not UTF-8
  // Instead of `error`: what the file is when it holds nothing in a format that is read ("a
  // PDF", "a zip archive holding no recipes").
  std::string file_is;
  // The recipes are named by their position ("recipe 3"), not by the line they start at.
  bool numbered = false;
  std::vector<ReadNote> notes;
  // What the recipes held that the record has no place for ("photos", "categories").
  std::set<std::string> not_kept;
};

// MealMaster text in UTF-8: one- and two-column ingredients, group headings, continuation lines,
// both header styles, several recipes per file.
ParseResult read_mealmaster(std::string_view utf8, const ReadOptions& options = {});
// One recipe in MealMaster form (UTF-8), from its stored record and instructions.
std::string write_mealmaster(const StoredRecipe& recipe);
// The servings as the MealMaster Servings line holds them: the stored text when it starts with a
// number from 1 to 9999 ("4", "4-6"), else "1" (the format needs a number there).
std::string mealmaster_servings(std::string_view servings);

// schema.org Recipe JSON-LD: one Recipe object, an array of them, or a @graph.
// With keep_going, an element of a top-level array that does not parse is passed over and listed
// in `skipped`.
ParseResult read_json(std::string_view bytes, const ReadOptions& options = {});
// One Recipe object (UTF-8 JSON text, no trailing newline), from its stored record and
// instructions.
std::string write_json(const StoredRecipe& recipe);

// Every recipe of a file in any format that is read, told apart by its content (see
// detect.hpp); `name` is the file's name, which titles a Cooklang recipe. MealMaster and JSON
// files are read in any of the encodings (see decode_text), as `options` says.
ParseResult read_any(std::string_view bytes, std::string_view name = {},
                     const ReadOptions& options = {});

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
// Reads a first instruction line that is a baking line into the recipe's time and temperature,
// and tells the user when the line may have been an instruction of its own: a line with no
// temperature whose time holds no digit ("Bake it.") is read as the time all the same (the
// exports write such a line for a time such as "overnight"), and a note says so. True when the
// line was taken.
bool take_bake_line(std::u32string_view line, SourceRecipe& recipe);

// A duration in seconds as a baking time: "1 hr 30 min", "45 min", "2 hr" (or "100h 30m" when
// that would not fit in 11 characters).
std::string duration_text(double seconds);
// The minutes of a baking time such as "45 min", "1 hr 30 min", "1 1/2 hours" or "1:30";
// nothing when the text is not a time.
std::optional<long> baking_minutes(std::string_view time);

}  // namespace tav::interchange
