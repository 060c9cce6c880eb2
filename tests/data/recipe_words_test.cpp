// The word rules: what a word is, how it folds, which fields hold words, and what a query asks.
#include "data/recipe_words.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data/recipe_file.hpp"

namespace tav::data {
namespace {

std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> words;
  fold_words(text, words);
  return words;
}

TEST(RecipeWords, FoldsCaseAccentsAndSplitsOnEverythingElse) {
  const struct {
    std::string text;
    std::vector<std::string> words;
  } cases[] = {
      {"Apple Pie", {"apple", "pie"}},
      {"CAF\x90 caf\x82", {"cafe", "cafe"}},  // É, é
      {"cr\x88me br\x8Al\x89"
       "e",
       {"creme", "brelee"}},  // ê, è, ë
      {"Stra\xE1"
       "e",
       {"strasse"}},  // ß
      {"\x91"
       "bleskiver \x92",
       {"aebleskiver", "ae"}},                                       // æ, Æ
      {"Jalape\xA4o \xA5", {"jalapeno", "n"}},                       // ñ, Ñ
      {"\x80\x87\x81\x9A\x94\x99\x84\x8E\x86\x8F", {"ccuuooaaaa"}},  // Ç ç ü Ü ö Ö ä Ä å Å
      {"\xA0\xA1\xA2\xA3\x83\x85\x8B\x8C\x8D\x93\x95\x96\x97\x98", {"aiouaaiiioouuy"}},
      {"1\xAB cups", {"1", "cups"}},  // ½ separates
      {"\xAC\xAB", {}},               // ¼ ½ alone: none
      {"half-and-half, 2.5", {"half", "and", "half", "2", "5"}},
      {"\x9B\x9C\x9D\x9E\x9F\xE0\xE6\xC4\xDB x", {"x"}},  // signs, Greek, boxes
      {"  ", {}},
      {"x" + std::string(8, ' '), {"x"}},  // blanks after the last word, in eights and ones
      {std::string(9, ' ') + "y z" + std::string(17, ' '), {"y", "z"}},
  };
  for (const auto& c : cases) EXPECT_EQ(words_of(c.text), c.words) << c.text;
}

TEST(RecipeWords, NameIngredientsAndInstructionsButNotTimeTemperatureOrServings) {
  std::string record(schema::kRecordLength, ' '), memo(schema::kInstructionsLength, ' ');
  auto put = [](std::string& bytes, size_t at, std::string_view text) {
    bytes.replace(at, text.size(), text);
  };
  put(record, 0, "Cherry Clafoutis");
  put(record, 34, "45 minutes");  // TAV:BAKE_TIME
  put(record, 45, "180");         // TAV:BAKE_TEMP
  put(record, 48, "six");         // TAV:SERVINGS
  put(record, 51, "2 cups cherries");
  put(record, schema::ingredient_field(14).offset, "butter");
  // A word at the end of one instruction line and one at the start of the next stay two.
  put(memo, schema::kLineWidth - 4, "bake");
  put(memo, schema::kLineWidth, "well");
  put(memo, schema::kLineWidth * 9, "serve warm");  // the last line
  EXPECT_EQ(recipe_words(record, memo),
            (std::vector<std::string>{"2", "bake", "butter", "cherries", "cherry", "clafoutis",
                                      "cups", "serve", "warm", "well"}));
}

TEST(RecipeWords, QueriesAreAndWithPrefixAndExclusion) {
  const std::vector<std::string> words = {"apple", "cherries", "cinnamon", "cream", "pie"};
  const struct {
    std::string query;
    bool match;
  } cases[] = {
      {"apple", true},
      {"APPLE PIE", true},
      {"apple pear", false},    // every word must be there
      {"cherr*", true},         // prefix
      {"cherry", false},        // a word is whole
      {"cherries*", true},      // a prefix may be the whole word
      {"apple -cream", false},  // excluded
      {"apple -crea", true},    // an exclusion is a whole word too
      {"apple -crea*", false},  // unless it is a prefix
      {"-pear", true},          // only exclusions
      {"-pie", false},
      {"Cinnamon-Apple", true},  // one term folding to two words asks for both
      {"-cinnamon-pear", true},  // excluded only with all of its words
      {"-cinnamon-apple", false},
      {"  apple   * - \xAB ", true},  // blanks repeated, terms folding to nothing dropped
      {"", true},
      {"apple" + std::string(90, ' ') + "pie  -" + std::string(80, 'q'), true},  // a long query
  };
  // The same answers from a record and its instructions read word by word.
  std::string record(schema::kRecordLength, ' '), memo(schema::kInstructionsLength, ' ');
  record.replace(0, 9, "Apple Pie");
  record.replace(51, 21, "cherries and cinnamon");
  memo.replace(schema::kLineWidth, 5, "Cream");
  for (const auto& c : cases) {
    EXPECT_EQ(matches(parse_query(c.query), words), c.match) << c.query;
    EXPECT_EQ(recipe_matches(parse_query(c.query), record, memo), c.match) << c.query;
  }
}

TEST(RecipeWords, QueryTextShowsTheFoldedTerms) {
  EXPECT_EQ(parse_query("  Caf\x82  -Nuts CHERR* half-and-half").text(),
            "cafe -nuts cherr* half-and-half");
  EXPECT_TRUE(parse_query(" * - ").empty());
}

}  // namespace
}  // namespace tav::data
