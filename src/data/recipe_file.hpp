// The recipe file TAVORIN: the record RECORD and the memo INSTRUCTIONS laid out as
// schema/recipe_layout.hpp says, the name key TAV:BY_NAME (unique, case-insensitive, blank names
// left out), and the word index (every word of the name, ingredients and instructions). It is
// declared once; the program-wide instance (files/recipes.hpp) owns the one open file and its
// record and instructions buffers, shared by every procedure.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "runtime/keyed/keyed_file.hpp"
#include "schema/recipe_layout.hpp"

namespace tav::data {

inline constexpr int kByName = 1;  // key number of TAV:BY_NAME, the name in capitals
// The word index TAVORIN.K02 (the file's companion index) holds each word of a recipe
// (recipe_words.hpp) cut to this many bytes and blank padded.
inline constexpr uint32_t kIndexedWordLength = 12;

// The declaration of TAVORIN.DAT, its index TAVORIN.K01, its word index TAVORIN.K02 and its memo
// TAVORIN.MEM.
keyed::FileDescription recipe_description();

class RecipeFile {
 public:
  // A recipe file in `directory` (the program-wide one uses the current directory).
  explicit RecipeFile(std::string directory = ".",
                      keyed::FileServices& fs = keyed::posix_file_services());

  keyed::KeyedFile& file() { return file_; }
  // The file services the file reads and writes through.
  keyed::FileServices& services() { return services_; }

  // Views into the record buffer, each exactly its field's width.
  std::span<char> name();       // TAV:NAME
  std::span<char> bake_time();  // TAV:BAKE_TIME
  std::span<char> bake_temp();  // TAV:BAKE_TEMP
  std::span<char> servings();   // TAV:SERVINGS
  // TAV:I_k, k from 1 to 14; another k is the fatal report with code 21.
  std::span<char> ingredient(int k);
  // TAV:LINE(k) of the instructions buffer, k from 1 to 10; another k stops the program with the
  // fatal report, code 21 "SUBSCRIPT OUT OF RANGE".
  std::span<char> line(int k);
  std::span<char> instructions();  // the whole block of ten lines

 private:
  keyed::FileServices& services_;
  keyed::KeyedFile file_;
};

// Opens the collection in rf's directory for a subcommand that runs without the screen: created
// when missing if `create`, its name index rebuilt when that file is missing (say() is told so
// first). False when it cannot be opened, after say() was given the store_failure() line.
bool open_for_command(RecipeFile& rf, bool create,
                      const std::function<void(const std::string&)>& say);

// The line a subcommand says when the store failed with `code`: "FILE: TEXT", the store's text
// for the code and the collection's file the failure was met in, as the status of the last store
// operation names it (the file a read, write or sync failed on, TAVORIN.JNL for a journal that
// cannot be replayed, TAVORIN.MEM for the memo file, TAVORIN.Knn for an index). TAVORIN.DAT when
// that status is not this failure's: a code kept from earlier, or one from a part of the store
// that keeps no status (the check).
std::string store_failure(int code);
// The same line for a status kept from the failure (TAVORIN.DAT when it names no file).
std::string store_failure(const keyed::Status& status);

}  // namespace tav::data
