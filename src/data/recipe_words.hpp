// The words of a recipe, and queries over them. Pure functions of the text: nothing here reads
// a file.
//
// A word is a run of letters and digits in code page 437, folded: A-Z to a-z, each accented
// letter to its plain one (Ç ç to c; é è ê ë É to e; ä à â á å Ä Å to a; ï î ì í to i; ö ô ò ó
// Ö to o; ü û ù ú Ü to u; ÿ to y; ñ Ñ to n), æ Æ to ae and ß to ss. Every other byte (blanks,
// punctuation, the fractions ½ and ¼, the currency and line-drawing signs, Greek letters other
// than ß) separates words and is never part of one. So "Café" and "CAFE" are the word "cafe",
// "half-and-half" is three words and "1½" is the word "1".
//
// A recipe's words are those of its name, its fourteen ingredient lines and its ten instruction
// lines, each line on its own (a word never runs from one line into the next). The baking time,
// temperature and servings are not searched.
//
// A query is terms separated by blanks, all of which the recipe must satisfy:
//   word     the recipe holds the word;
//   word*    the recipe holds a word beginning with it (cherr* finds cherry and cherries);
//   -word    the recipe does not hold the word (-word* : no word beginning with it).
// A term's text is folded as above; one that folds to several words ("half-and-half") asks for
// all of them, and excluded it excludes the recipes holding all of them; one that folds to none
// ("*", "-", "½") is dropped.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tav::data {

// The words of `text` in order of appearance, folded, repeats kept.
void fold_words(std::string_view text, std::vector<std::string>& words);

// The words of a recipe record (TAV:RECORD bytes) and its instructions (the memo bytes): sorted,
// without repeats.
std::vector<std::string> recipe_words(std::span<const char> record,
                                      std::span<const char> instructions);
// The same words in order of appearance, repeats kept, appended to `words` (for a caller that
// sorts them itself, or reuses one list for many recipes).
void append_recipe_words(std::span<const char> record, std::span<const char> instructions,
                         std::vector<std::string>& words);

struct QueryTerm {
  std::vector<std::string> words;  // folded, at least one
  bool prefix = false;             // the last word matches as a prefix
  bool excluded = false;
};

struct Query {
  std::vector<QueryTerm> terms;
  bool empty() const { return terms.empty(); }
  // The terms as the user would type them again, folded, one blank between.
  std::string text() const;
};

Query parse_query(std::string_view text);

// Whether a recipe holding `words` (sorted, as recipe_words gives them) satisfies the query. An
// empty query matches every recipe.
bool matches(const Query& query, const std::vector<std::string>& words);

// The same for a recipe record and its instructions, read word by word without gathering them:
// matches(query, recipe_words(record, instructions)), at a fraction of the cost.
bool recipe_matches(const Query& query, std::span<const char> record,
                    std::span<const char> instructions);

}  // namespace tav::data
