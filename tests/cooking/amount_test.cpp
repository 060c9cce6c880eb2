// The amount reader and writer: every written form, rounding to cooks' fractions and metric
// decimals, ranges, and lines that only look as if they began with an amount.
#include "cooking/amount.hpp"

#include <gtest/gtest.h>

#include <string>

#include "cooking/scaling.hpp"

namespace {

using tav::cooking::read_ingredient;
using tav::cooking::read_number;
using tav::cooking::scale_line;

struct ScaleCase {
  const char* line;
  double factor;
  const char* expected;
};

TEST(ScaleLine, EveryWrittenFormScalesInItsOwnStyle) {
  const ScaleCase cases[] = {
      // Whole numbers, fractions, mixed numbers; cups, spoons and counts take cooks' fractions.
      {"2 cups flour", 1.5, "3 cups flour"},
      {"1 cup sugar", 1.5, "1 1/2 cups sugar"},
      {"3 cups milk", 0.5, "1 1/2 cups milk"},
      {"2 cups milk", 0.5, "1 cup milk"},
      {"1/2 tsp salt", 2, "1 tsp salt"},
      {"1 1/2 Tablespoons butter", 2, "3 Tablespoons butter"},
      {"1 1/2 CUPS OATS", 1.0 / 3, "1/2 CUP OATS"},
      {"3 eggs", 0.5, "1 1/2 eggs"},
      {"1 egg", 1.0 / 3, "1/3 egg"},
      {"2 eggs", 1.0 / 3, "2/3 eggs"},
      {"1 cup cream", 0.75, "3/4 cup cream"},
      {"1 cup cream", 0.125, "1/8 cup cream"},
      {"1 pinch salt", 0.05, "1/8 pinch salt"},  // never rounded away to nothing
      {"1 cup water", 0.9, "1 cup water"},       // 0.9 is nearest to 1
      {"1 cup water", 0.875, "1 cup water"},     // a tie between 3/4 and 1 goes up
      {"1.5 cups rice", 2, "3 cups rice"},       // a decimal in cups comes back as a fraction
      {"0.5 cup rice", 3, "1 1/2 cups rice"},
      // Code page 437's one-half and one-quarter, alone, attached and spaced.
      {"\xAB cup honey", 3, "1\xAB cups honey"},
      {"1\xAB cups honey", 0.5, "3/4 cup honey"},
      {"1\xAB cups honey", 1.0 / 6, "\xAC cup honey"},
      {"1 \xAB cups honey", 3, "4 \xAB cups honey"},
      {"\xAC tsp pepper", 2, "\xAB tsp pepper"},
      {"\xAB cup oil", 4.0 / 3, "2/3 cup oil"},  // no glyph for two thirds
      // Metric weights and volumes take decimals, their mark kept.
      {"250 g butter", 1.5, "375 g butter"},
      {"250g butter", 0.5, "125g butter"},
      {"0,5 l milk", 3, "1,5 l milk"},
      {"0,5l milk", 0.5, "0,25l milk"},
      {"1.5 kg potatoes", 1.0 / 3, "0.5 kg potatoes"},
      {"100 ml cream", 1.0 / 3, "33.3 ml cream"},
      {"1 l stock", 0.3, "0.3 l stock"},
      {"500 g flour", 1.0 / 3, "167 g flour"},
      {"1/2 l water", 3, "1.5 l water"},  // a fraction of a metric unit comes back as a decimal
      {"75 ML oil", 2, "150 ML oil"},
      // Ranges: each end scaled, the separator kept; ends that meet print once.
      {"2-3 eggs", 2, "4-6 eggs"},
      {"1 - 1 1/2 cups stock", 2, "2 - 3 cups stock"},
      {"1/2-1 tsp chili", 0.5, "1/4-1/2 tsp chili"},
      {"100-150 g cheese", 1.5, "150-225 g cheese"},
      {"1-1 cup sugar", 2, "2 cups sugar"},
      // The unit word follows the amount: singular for 1 or less, plural above.
      {"2 cups flour", 0.5, "1 cup flour"},
      {"1 Cup flour", 2, "2 Cups flour"},
      {"1 lb. beef", 2, "2 lbs. beef"},
      {"1 tbsp oil", 2, "2 tbsp oil"},
      // A size in parentheses belongs to the unit and is not scaled.
      {"2 (8 oz) cans tomatoes", 1.5, "3 (8 oz) cans tomatoes"},
      {"1 (15 oz) can beans", 2, "2 (15 oz) cans beans"},
      // Blanks before the amount are kept.
      {"  2 cups flour", 2, "  4 cups flour"},
  };
  for (const ScaleCase& c : cases)
    EXPECT_EQ(scale_line(c.line, c.factor), c.expected) << c.line << " x " << c.factor;
}

TEST(ScaleLine, LinesWithoutALeadingAmountStayAsTheyAre) {
  const char* lines[] = {
      "Salt and pepper to taste",
      "a pinch of nutmeg",
      "7-Up for the glaze",
      "3-inch piece of ginger",
      "1/2-inch slices of bread",
      "2nd batch of dough",
      "1,000 g flour",  // decimal comma or thousands? not guessed
      "1/0 cup nothing",
      "1.5.2 nonsense",
      "",
      "   ",
  };
  for (const char* line : lines) EXPECT_EQ(scale_line(line, 2), line) << line;
}

TEST(ReadIngredient, CutsTheLineIntoAmountSizeUnitAndRest) {
  struct Case {
    const char* line;
    double low, high;
    const char* amount;
    const char* size;
    const char* unit;
    const char* rest;
    tav::cooking::Measure measure;
  };
  using M = tav::cooking::Measure;
  const Case cases[] = {
      {"1 1/2 cups flour", 1.5, 1.5, "1 1/2", "", "cups", " flour", M::kCooks},
      {"2 (8 oz) cans tomatoes", 2, 2, "2", "(8 oz) ", "cans", " tomatoes", M::kCooks},
      {"2 (8 oz) tomatoes", 2, 2, "2", "(8 oz) ", "", "tomatoes", M::kCount},
      {"2 12-oz cans beer", 2, 2, "2", "", "", "12-oz cans beer", M::kCount},
      {"2 3/4-inch cubes", 2, 2, "2", "", "", "3/4-inch cubes", M::kCount},
      {"250g butter", 250, 250, "250", "", "g", " butter", M::kMetric},
      {"2 - 3 eggs", 2, 3, "2 - 3", "", "", "eggs", M::kCount},
      {"0,5 L milk", 0.5, 0.5, "0,5", "", "L", " milk", M::kMetric},
      {"3 cloves, minced garlic", 3, 3, "3", "", "cloves", ", minced garlic", M::kCooks},
      {"4 tomatoes", 4, 4, "4", "", "", "tomatoes", M::kCount},
  };
  for (const Case& c : cases) {
    auto in = read_ingredient(c.line);
    ASSERT_TRUE(in.amount.has_value()) << c.line;
    EXPECT_DOUBLE_EQ(in.amount->low, c.low) << c.line;
    EXPECT_DOUBLE_EQ(in.amount->high, c.high) << c.line;
    EXPECT_EQ(in.amount_text, c.amount) << c.line;
    EXPECT_EQ(in.size, c.size) << c.line;
    EXPECT_EQ(in.unit, c.unit) << c.line;
    EXPECT_EQ(in.rest, c.rest) << c.line;
    EXPECT_EQ(in.measure, c.measure) << c.line;
    EXPECT_EQ(std::string(in.lead) + std::string(in.amount_text) + std::string(in.gap) +
                  std::string(in.size) + std::string(in.unit) + std::string(in.rest),
              c.line);
  }
  // Lines that begin like an amount but are none are told apart from lines without one.
  EXPECT_TRUE(read_ingredient("1,000 g flour").unreadable);
  EXPECT_TRUE(read_ingredient("7-Up").unreadable);
  EXPECT_FALSE(read_ingredient("salt").unreadable);
}

TEST(ReadNumber, TakesOneAmountAndNothingElse) {
  EXPECT_EQ(read_number("4"), 4);
  EXPECT_EQ(read_number(" 12 "), 12);
  EXPECT_EQ(read_number("1.5"), 1.5);
  EXPECT_EQ(read_number("0,5"), 0.5);
  EXPECT_EQ(read_number("1/2"), 0.5);
  EXPECT_EQ(read_number("\xAB"), 0.5);
  EXPECT_EQ(read_number("1 1/2"), 1.5);
  for (const char* no : {"", "  ", "4-6", "two", "4 people", "1,000", "2/0", "-3"})
    EXPECT_FALSE(read_number(no).has_value()) << no;
}

TEST(ScaleRecipe, ScalesIngredientsAndServingsAndSaysWhatItCouldNot) {
  using tav::cooking::read_servings;
  tav::cooking::RecipeText r;
  r.servings = "4  ";
  r.ingredients[0] = "2 cups flour";
  r.ingredients[1] = "Salt to taste";
  r.ingredients[2] = "1,000 g sugar";
  r.ingredients[13] = "1/3 cup finely chopped fresh parsley";  // 36: one more after scaling
  r.lines[0] = "Mix 2 cups of flour with the rest.";
  auto scaling = tav::cooking::scale_recipe(r, *read_servings("6"));
  EXPECT_TRUE(scaling.scaled);
  EXPECT_EQ(r.servings, "6");
  EXPECT_EQ(r.ingredients[0], "3 cups flour");
  EXPECT_EQ(r.ingredients[1], "Salt to taste");
  EXPECT_EQ(r.ingredients[2], "1,000 g sugar");
  EXPECT_EQ(r.ingredients[13], "1/2 cup finely chopped fresh parsley");
  EXPECT_EQ(r.lines[0], "Mix 2 cups of flour with the rest.");  // instructions untouched
  ASSERT_EQ(scaling.notes.size(), 1u);
  EXPECT_EQ(scaling.notes[0], "ingredient 3 left as written: \"1,000 g sugar\"");

  // A line that no longer fits its 37 characters is named.
  r.servings = "1";
  r.ingredients[4] = "1/2 cup finely chopped fresh parsley";
  scaling = tav::cooking::scale_recipe(r, *read_servings("3"));
  ASSERT_EQ(scaling.notes.size(), 3u);  // 3 left as written, 5 and 14 cut
  EXPECT_EQ(scaling.notes[1],
            "ingredient 5 cut to 37 characters: \"1 1/2 cups finely chopped fresh parsley\"");

  // The same number changes nothing; servings that are no number cannot be scaled.
  tav::cooking::RecipeText same = r;
  EXPECT_FALSE(tav::cooking::scale_recipe(same, *read_servings(same.servings)).scaled);
  r.servings = "4-6";
  scaling = tav::cooking::scale_recipe(r, *read_servings("8"));
  EXPECT_FALSE(scaling.scaled);
  EXPECT_EQ(r.servings, "4-6");
  ASSERT_EQ(scaling.notes.size(), 1u);
  EXPECT_EQ(scaling.notes[0], "servings \"4-6\" is not a number: not scaled");
}

TEST(ReadServings, FitsTheServingsField) {
  using tav::cooking::read_servings;
  EXPECT_EQ(read_servings(" 8 ")->text, "8");
  EXPECT_EQ(read_servings("1.5")->value, 1.5);
  EXPECT_EQ(read_servings("1/2")->value, 0.5);
  for (const char* no : {"0", "", "12.5", "1000", "4-6", "x"})
    EXPECT_FALSE(read_servings(no).has_value()) << no;
}

}  // namespace
