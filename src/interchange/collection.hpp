// Import into and export from the collection: many outside recipes fitted, checked for
// duplicate names and stored together; every named recipe written out in name order.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "data/recipe_file.hpp"
#include "interchange/codec.hpp"

namespace tav::interchange {

enum class Duplicates { kSkip, kRename, kReplace };

struct InputFile {
  std::string name;  // as the user gave it (a file in a directory: DIR/FILE); "-" is standard input
  std::string bytes;      // the whole content, or
  std::string path = {};  // when not empty, where to read it from when its turn comes
};

// What an import or an export did, message by message, and its totals.
struct Report {
  std::vector<std::string> messages;  // one line each, in order, without the program's name
  size_t done = 0;                    // recipes imported (replacements included) or exported
  size_t skipped = 0;                 // recipes (and unreadable files) left out
  size_t shortened = 0;               // recipes imported with something cut or dropped; for an
                                      // export, recipes that will not read back exactly
  int store_error = 0;                // the store's code when storing or reading failed
};

// Imports every recipe of `files` into the open recipe file. A file that does not parse adds
// nothing (a malformed MasterCook XML file adds what could be read of it); the rest are stored
// together in one commit. Recipes without a name are skipped; a
// name already in the collection or earlier in the import is skipped, renamed with " (2)",
// " (3)"... or replaces the old recipe, as `mode` says.
Report import_recipes(data::RecipeFile& recipes, const std::vector<InputFile>& files,
                      Duplicates mode);

// Writes every recipe of the open recipe file that has a name, in name order, to `out`, and
// checks that each reads back as it is stored.
Report export_recipes(data::RecipeFile& recipes, Format format, std::FILE* out);

// One recipe in a format's text.
std::string write_recipe(const StoredRecipe& recipe, Format format);
// Whether `text`, the recipe written in `format`, reads back as exactly `recipe`; when it does
// not, `which` names the fields that differ.
bool reads_back_exactly(const StoredRecipe& recipe, Format format, const std::string& text,
                        std::string* which = nullptr);

}  // namespace tav::interchange
