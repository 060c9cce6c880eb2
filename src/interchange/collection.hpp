// Import into and export from the collection: many outside recipes fitted, checked for
// duplicate names and stored together; every named recipe written out in name order.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "data/recipe_file.hpp"
#include "interchange/codec.hpp"
#include "interchange/input_text.hpp"
#include "interchange/tally.hpp"

namespace tav::interchange {

enum class Duplicates { kSkip, kRename, kReplace };

struct InputFile {
  std::string name;  // as the user gave it (a file in a directory: DIR/FILE); "-" is standard input
  std::string bytes;      // the whole content, or
  std::string path = {};  // when not empty, where to read it from when its turn comes, or
  std::shared_ptr<const InputText> text = {};  // when set, the file opened already
};

// The kinds of what an import or an export leaves out or changes, for the tally.
inline constexpr Kind kDuplicateSkipped{"duplicate skipped", "duplicates skipped"};
inline constexpr Kind kNamelessSkipped{"recipe without a name skipped",
                                       "recipes without a name skipped"};
inline constexpr Kind kCutToFit{"recipe cut to fit", "recipes cut to fit"};
inline constexpr Kind kCharactersDropped{"recipe with characters dropped",
                                         "recipes with characters dropped"};
inline constexpr Kind kNotExact{"recipe not reading back exactly",
                                "recipes not reading back exactly"};
inline constexpr Kind kUnreadableFile{"file unreadable", "files unreadable"};
inline constexpr Kind kUnparsedFile{"file not parsed", "files not parsed"};
inline constexpr Kind kPartlyRead{"file read in part", "files read in part"};
inline constexpr Kind kUnreadRecipe{"recipe that could not be read skipped",
                                    "recipes that could not be read skipped"};
inline constexpr Kind kDamagedSkipped{"damaged record left out", "damaged records left out"};
inline constexpr Kind kDamagedSalvaged{"damaged record written as salvaged",
                                       "damaged records written as salvaged"};

// What an import or an export did, message by message, and its totals, also counted by kind.
struct Report {
  std::vector<std::string> messages;  // one line each, in order, without the program's name
  size_t done = 0;                    // recipes imported (replacements included) or exported
  size_t skipped = 0;                 // recipes left out
  size_t shortened = 0;               // recipes imported with something cut or dropped; for an
                                      // export, recipes that will not read back exactly
  size_t refused = 0;                 // import: files that could not be read or parsed
  Tally kinds;                        // the three above by kind
  size_t without_servings = 0;        // MealMaster export: written with "Servings: 1"
  int store_error = 0;                // the store's code when storing or reading failed
  int output_error = 0;               // export: the system's errno when writing failed

  void skip(const Kind& kind, size_t n = 1) { skipped += n, kinds.add(kind, n); }
  void shorten(const Kind& kind) { ++shortened, kinds.add(kind); }
  void refuse(const Kind& kind) { ++refused, kinds.add(kind); }
  // For an import, each file not read as UTF-8: "a.mmf read as Windows-1252".
  std::vector<std::string> encodings;
};

// Imports every recipe of `files` into the recipe file: the open one, or, when it is not open,
// a new one made (create_file) only once there is a recipe to store. A file that does not parse
// adds nothing (a malformed MasterCook XML file adds what could be read of it); the rest are
// stored together in one commit. Recipes without a name are skipped; a
// name already in the collection or earlier in the import is skipped, renamed with " (2)",
// " (3)"... or replaces the old recipe, as `mode` says.
// `read` gives the files' encoding (told from each file's bytes when not given) and whether a
// reader goes on past a recipe it cannot read.
Report import_recipes(data::RecipeFile& recipes, const std::vector<InputFile>& files,
                      Duplicates mode, const ReadOptions& read = {});

// The end of an import: closes the recipe file when it is open (the checkpoint), a failed close
// noted in `rep` as a store error with what it means, and gives the import's exit status for
// `rep` (a store error first, then a refused file, then a recipe skipped or shortened).
int close_after_import(data::RecipeFile& recipes, Report& rep);

// Writes every recipe of the open recipe file that has a name, in name order, to `out`, and
// checks that each reads back as it is stored. Every damaged record is named (record number,
// and its name as it still reads) and counted as skipped; with `salvage` it is also written
// after the others, as its bytes still read, its name marked "salvaged from record N".
Report export_recipes(data::RecipeFile& recipes, Format format, std::FILE* out,
                      bool salvage = false);

// One recipe in a format's text.
std::string write_recipe(const StoredRecipe& recipe, Format format);
// Whether `text`, the recipe written in `format`, reads back as exactly `recipe`; when it does
// not, `which` names the fields that differ.
bool reads_back_exactly(const StoredRecipe& recipe, Format format, const std::string& text,
                        std::string* which = nullptr);

}  // namespace tav::interchange
