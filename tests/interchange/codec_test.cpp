// The two readers and writers, and the fitting of outside recipes into the fixed fields.
#include "interchange/codec.hpp"

#include <gtest/gtest.h>

#include "interchange/charset.hpp"
#include "interchange/recipe.hpp"

namespace tav::interchange {
namespace {

// The readers give their text as code points, while the expected values are written as UTF-8
// literals. Converting here keeps the comparisons, and the messages of a failed one, readable.
std::string u8(const std::u32string& s) {
  return to_utf8(s);
}
std::vector<std::string> u8(const std::vector<std::u32string>& v) {
  std::vector<std::string> out;
  for (const auto& s : v) out.push_back(to_utf8(s));
  return out;
}
// The bytes of one fixed field of the fitted record, as stored. A character outside ASCII is a
// code page 437 byte here and not UTF-8, so it must not be compared with what u8() gives.
std::string field(const FittedRecipe& f, const RecordField& fl) {
  return std::string(field_text(f.stored.record, fl));
}
std::string line(const FittedRecipe& f, size_t k) {  // instruction line k from 1
  std::string_view l = std::string_view(f.stored.instructions).substr((k - 1) * 76, 76);
  return std::string(l.substr(0, l.find_last_not_of(' ') + 1));
}
// k counts from 1. The record holds 14 ingredient lines, as the cut of a list of 16 in the Fitting
// tests shows.
std::string ingredient(const FittedRecipe& f, int k) {
  return field(f, ingredient_field(k));
}

// Two recipes of both header styles, with text before, between and after them.
const char kTwoRecipes[] =
    "From: someone\r\n"
    "MMMMM----- Recipe via Meal-Master (tm) v8.05\r\n"
    " \r\n"
    "      Title: Apple Crumble\r\n"
    " Categories: Desserts, Fruit\r\n"
    "      Yield: 6 servings\r\n"
    " \r\n"
    "      4 md Apples; peeled                     1 c  Flour\r\n"
    "    1/2 c  Sugar                              1 ts Cinnamon\r\n"
    "           -and sliced                      1/2 c  Butter\r\n"
    "MMMMM-----------------------TOPPING-----------------------\r\n"
    "  1 1/2 tb Oats, rolled, old fashioned\r\n"
    "        -  or quick\r\n"
    " \r\n"
    "  Bake 45 min at 350.\r\n"
    "  Slice the apples into the dish.\r\n"
    "MMMMM-----------------------TO SERVE----------------------\r\n"
    "  Serve warm.\r\n"
    " \r\n"
    "MMMMM\r\n"
    "Some words between recipes.\r\n"
    "---------- Recipe via Meal-Master (tm) v8.02\r\n"
    "      Title: Plain Bread\r\n"
    "   Servings: 2\r\n"
    "\r\n"
    "      3 c  Flour\r\n"
    "\r\n"
    "Knead, rise, bake.\r\n"
    "-----\r\n"
    "trailer\r\n";

TEST(MealMasterRead, HeadersColumnsHeadingsContinuationsAndEnds) {
  ParseResult p = read_mealmaster(kTwoRecipes);
  ASSERT_TRUE(p.ok) << p.error.line << " " << p.error.expected;
  ASSERT_EQ(p.recipes.size(), 2u);
  const SourceRecipe& a = p.recipes[0];
  EXPECT_EQ(a.line, 2u);
  EXPECT_EQ(u8(a.name), "Apple Crumble");
  EXPECT_EQ(u8(a.servings), "6 servings");
  // Time and temperature have no header of their own in this format. They come out of the line
  // "Bake 45 min at 350.", which is therefore missing from the instructions expected below.
  EXPECT_EQ(u8(a.bake_time), "45 min");
  EXPECT_EQ(u8(a.bake_temp), "350");
  // Two columns read down the left column, then down the right; the continuation under the
  // left column belongs to its sugar, the one with "-" in the unit column to the oats.
  EXPECT_EQ(u8(a.ingredients),
            (std::vector<std::string>{
                "4 md Apples; peeled", "1/2 c Sugar and sliced", "1 c Flour", "1 ts Cinnamon",
                "1/2 c Butter", "TOPPING:", "1 1/2 tb Oats, rolled, old fashioned or quick"}));
  // A heading line after the ingredients belongs to the instructions and is kept there as "TO
  // SERVE:", just as TOPPING was kept among the ingredients.
  EXPECT_EQ(u8(a.instructions), (std::vector<std::string>{"Slice the apples into the dish.",
                                                          "TO SERVE:", "Serve warm."}));
  const SourceRecipe& b = p.recipes[1];
  EXPECT_EQ(b.line, 22u);
  EXPECT_EQ(u8(b.name), "Plain Bread");
  // This recipe says "Servings:" where the first says "Yield:", and both fill the same field.
  EXPECT_EQ(u8(b.servings), "2");
  EXPECT_EQ(u8(b.ingredients), (std::vector<std::string>{"3 c Flour"}));
  EXPECT_EQ(u8(b.instructions), (std::vector<std::string>{"Knead, rise, bake."}));
}

// A text of several megabytes is checked in pieces that start after line ends: a fault is found
// in any piece, the first and the last included, and in a text with no line end at all.
TEST(Charset, LargeTextsAreUtf8OnlyWhenEveryPieceIs) {
  // Holds sequences of two and three bytes, so that pieces cut at the wrong place would split one.
  // The literal is broken before "che" because a hex escape takes in every hex digit that follows,
  // and the c would become part of \xAE.
  std::string line =
      "1 c cr\xC3\xA8me fra\xC3\xAE"
      "che \xE2\x80\x94 stirred\n";
  std::string big;
  while (big.size() < (size_t(5) << 20)) big += line;
  EXPECT_TRUE(is_utf8(big));
  // The second bad byte goes to at + 1, so the last position must stay below size - 1. Whatever
  // byte of the line the middle falls on, \xC3 followed by 'x' is invalid, since a lead byte needs
  // a continuation byte after it.
  for (size_t at : {size_t(3), big.size() / 2, big.size() - 3}) {
    std::string bad = big;
    bad[at] = '\xC3';  // a lead byte followed by an ASCII byte
    bad[at + 1] = 'x';
    EXPECT_FALSE(is_utf8(bad)) << at;
  }
  std::string one_line(size_t(5) << 20, 'a');
  EXPECT_TRUE(is_utf8(one_line));
  // A continuation byte with no lead byte before it, as the very last byte of the text.
  one_line[one_line.size() - 1] = '\x80';
  EXPECT_FALSE(is_utf8(one_line));
}

TEST(Readers, ParseErrorsNameTheLineAndWhatWasExpected) {
  struct Case {
    const char* text;
    size_t line;
    const char* expected;
  } cases[] = {
      {"MMMMM----- Recipe via Meal-Master\n      Title: A\n\n  Mix.\n", 5, "end line"},
      {"MMMMM----- Recipe via Meal-Master\n      Title: A\n  Mix.\n"
       "MMMMM----- Recipe via Meal-Master\n      Title: B\nMMMMM\n",
       4, "before the next recipe"},
      {"[\n  {\"@type\": \"Recipe\",\n   \"name\": \"A\"\n   \"recipeYield\": 2}\n]", 4,
       "'}' (unexpected string literal)"},
      {"{\"@type\": \"Thing\", \"name\": \"A\"}", 1, "Recipe"},
      // A top-level array whose elements each parse but which is not one JSON value.
      {"[{\"@type\": \"Recipe\", \"name\": \"A\"},\n]", 2, "unexpected ']'"},
      {"[{\"@type\": \"Recipe\", \"name\": \"A\"}]\n\nx", 3, "end of input"},
      {"[{\"@type\": \"Recipe\", \"name\": \"A\"}\n", 2, "']'"},
      {"[{\"@type\": \"Recipe\", \"name\": \"A]\n", 1, "string"},
      {"[[\"x\"], \"y\"]", 1, "Recipe"},
  };
  for (const Case& c : cases) {
    ParseResult p = read_any(c.text);
    EXPECT_FALSE(p.ok) << c.text;
    // Holds also where a recipe before the fault was complete, as in the array with a comma before
    // its closing bracket: a text is read whole or gives nothing.
    EXPECT_TRUE(p.recipes.empty());
    EXPECT_EQ(p.error.line, c.line) << c.text;
    EXPECT_NE(p.error.expected.find(c.expected), std::string::npos) << p.error.expected;
  }
}

TEST(JsonRead, ObjectArrayAndGraphWithEveryInstructionShape) {
  // The recipe is one node among others in @graph, and its @type is an array. Entities and tags
  // stand in the name, the ingredients and the steps, and the instructions mix a section with a
  // step outside it.
  const char* graph = R"({"@context": "https://schema.org", "@graph": [
    {"@type": "WebPage", "name": "not a recipe"},
    {"@type": ["Recipe"], "name": "Fish &amp; <b>Chips</b>", "recipeYield": 4,
     "cookTime": "PT1H30M",
     "recipeIngredient": ["1 lb cod", "2 &frac12; cups&nbsp;flour"],
     "recipeInstructions": [
       {"@type": "HowToSection", "name": "Batter", "itemListElement": [
         {"@type": "HowToStep", "text": "Whisk flour &amp; water."}]},
       {"@type": "HowToStep", "text": "<p>Fry.</p><p>Drain.</p>"}]}]})";
  ParseResult p = read_json(graph);
  ASSERT_TRUE(p.ok) << p.error.expected;
  ASSERT_EQ(p.recipes.size(), 1u);
  const SourceRecipe& r = p.recipes[0];
  EXPECT_EQ(u8(r.name), "Fish & Chips");
  EXPECT_EQ(u8(r.servings), "4");
  EXPECT_EQ(u8(r.bake_time), "1 hr 30 min");
  EXPECT_EQ(u8(r.ingredients), (std::vector<std::string>{"1 lb cod", "2 \xC2\xBD cups flour"}));
  // The section's name becomes a heading with a colon before its steps, and each paragraph of the
  // last step becomes a line of its own.
  EXPECT_EQ(u8(r.instructions),
            (std::vector<std::string>{"Batter:", "Whisk flour & water.", "Fry.", "Drain."}));

  // Neither recipe has a cookTime, so the baking time comes from totalTime for A and from prepTime
  // for B. P1DT2H is a day and two hours, shown as 26 hr.
  const char* array = R"([{"@type": "Recipe", "name": "A", "recipeYield": ["6", "6 bowls"],
      "totalTime": "PT45M", "recipeInstructions": "Stir.\nServe."},
    {"@type": "Recipe", "name": "B", "recipeYield": "2 loaves", "prepTime": "P1DT2H",
      "recipeInstructions": ["Knead.", "Bake."]}])";
  p = read_json(array);
  ASSERT_TRUE(p.ok);
  ASSERT_EQ(p.recipes.size(), 2u);
  EXPECT_EQ(u8(p.recipes[0].servings), "6");
  EXPECT_EQ(u8(p.recipes[0].bake_time), "45 min");
  EXPECT_EQ(u8(p.recipes[0].instructions), (std::vector<std::string>{"Stir.", "Serve."}));
  EXPECT_EQ(u8(p.recipes[1].servings), "2 loaves");
  EXPECT_EQ(u8(p.recipes[1].bake_time), "26 hr");
  EXPECT_EQ(u8(p.recipes[1].instructions), (std::vector<std::string>{"Knead.", "Bake."}));

  // Brackets and quotes inside strings, nested arrays and other values among the elements.
  p = read_json(R"([ "x]", 3, [{"@type": "Recipe", "name": "A ]\"}"}], null,
    {"@type": "Recipe", "name": "B [{"}, {"@type": "Recipe", "name": "C \\"}])");
  ASSERT_TRUE(p.ok) << p.error.expected;
  // The string, the number and the null are passed over without an error, and the recipe in the
  // nested array counts like the others. A bracket or quote inside a name must not end an element
  // early.
  ASSERT_EQ(p.recipes.size(), 3u);
  EXPECT_EQ(p.recipes[0].name, U"A ]\"}");
  EXPECT_EQ(p.recipes[2].name, U"C \\");
  EXPECT_EQ(p.recipes[1].name, U"B [{");
  EXPECT_EQ(p.recipes[1].line, 2u);
  p = read_json(R"({"@type": "Recipe", "name": "Single"})");
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(u8(p.recipes.at(0).name), "Single");
}

TEST(Durations, IsoDurationsAndBakingTimes) {
  // The argument is in seconds. This result is exactly 11 characters, the width of the baking time
  // field; 100 hours 30 minutes in the same style would take 13, hence the shorter form expected
  // below.
  EXPECT_EQ(duration_text(90 * 60), "1 hr 30 min");
  EXPECT_EQ(duration_text(45 * 60), "45 min");
  EXPECT_EQ(duration_text(2 * 3600), "2 hr");
  EXPECT_EQ(duration_text(30), "30 sec");
  EXPECT_EQ(duration_text(100 * 3600 + 30 * 60), "100h 30m");  // within 11
  struct Case {
    const char* text;
    long minutes;  // -1: not a time
  } cases[] = {{"45 min", 45},
               {"1 hr 30 min", 90},
               {"1 1/2 hours", 90},
               {"1:30", 90},
               {"90m", 90},
               {"2 Hours", 120},
               {"about 1 hr", -1},
               {"", -1},
               {"1 hr and 5 min", 65},
               {"350", -1}};
  for (const Case& c : cases) {
    // An empty result stands for text that is not a time and is compared as -1. A bare "350" has
    // no unit and gives none, and neither does a time with "about" before it.
    auto m = baking_minutes(c.text);
    EXPECT_EQ(m ? *m : -1, c.minutes) << c.text;
  }
}

TEST(BakeLine, EveryShapeReadsBack) {
  struct Case {
    const char *time, *temp, *line;
  } cases[] = {{"45 min", "350", "Bake 45 min at 350."},
               {"45 min", "", "Bake 45 min."},
               {"", "350", "Bake at 350."},
               {"1 at 2", "3.", "Bake 1 at 2 at 3.."},
               {"at", "350", "Bake at at 350."},  // a time that is the word "at"
               {"at 5", "X", "Bake at 5 at X."}};
  for (const Case& c : cases) {
    // Checked in both directions, as the line is the only place the two values are kept in the
    // text. With "1 at 2" and "3." the line has two "at"s and two full stops, and the parts must
    // still come back unchanged.
    EXPECT_EQ(bake_line(c.time, c.temp), c.line);
    std::u32string t, p;
    ASSERT_TRUE(parse_bake_line(decode_utf8(c.line), t, p)) << c.line;
    EXPECT_EQ(u8(t), c.time);
    EXPECT_EQ(u8(p), c.temp);
  }
  std::u32string t, p;
  // Sentences that only begin like a bake line: the first has more after "at" than the three
  // characters of a temperature, the second does not end in a full stop.
  EXPECT_FALSE(parse_bake_line(U"Bake at 350 degrees for an hour.", t, p));
  EXPECT_FALSE(parse_bake_line(U"Bake well.x", t, p));
}

SourceRecipe source(std::u32string name) {
  SourceRecipe s;
  s.name = std::move(name);
  return s;
}

TEST(Fitting, LongFieldsAreCutAndReportedWithHowMuch) {
  SourceRecipe s = source(U"   A name that is much longer than thirty-four characters");
  s.bake_time = U"about one hour and a bit";
  s.bake_temp = U"350 F";
  s.servings = U"Serves 4 people";
  FittedRecipe f = fit_recipe(s);
  EXPECT_EQ(field(f, kName), "A name that is much longer than th");  // leading blanks removed
  EXPECT_EQ(field(f, kBakeTime), "about one h");
  EXPECT_EQ(field(f, kBakeTemp), "350");
  EXPECT_EQ(field(f, kServings), "4");  // the number; the words around it say nothing more
  // The blanks taken off the front of the name are not counted: 54 characters remain, 34 fit and
  // 20 are cut. The time loses 13 of 24. "Serves 4 people" is not listed, though only its number
  // was kept.
  EXPECT_EQ(f.losses(),
            "name: 20 characters cut; baking time: 13 characters cut; baking temperature: 2 "
            "characters cut");
  // Here the word beside the number does carry meaning, so keeping just "2" is reported.
  s.servings = U"2 loaves";
  EXPECT_EQ(
      fit_recipe(s).losses().find("servings: \"2 loaves\" kept as \"2\"") != std::string::npos,
      true);
}

TEST(Fitting, LongIngredientContinuesOnTheNextLineAndTheRestIsCut) {
  SourceRecipe s = source(U"Soup");
  s.ingredients = {U"  2 large onions, peeled and very finely chopped by hand", U"", U"salt"};
  FittedRecipe f = fit_recipe(s);
  // The break falls at a blank, and the continuation moves later ingredients down: three entries
  // fill four lines.
  EXPECT_EQ(ingredient(f, 1), "2 large onions, peeled and very");
  EXPECT_EQ(ingredient(f, 2), "finely chopped by hand");
  EXPECT_EQ(ingredient(f, 3), "");  // a blank line stays where it was
  EXPECT_EQ(ingredient(f, 4), "salt");
  EXPECT_FALSE(f.shortened());

  s.ingredients.assign(16, U"1 egg");
  f = fit_recipe(s);
  EXPECT_EQ(ingredient(f, 14), "1 egg");
  // Two lines of five characters do not fit the 14.
  EXPECT_EQ(f.losses(), "ingredients: 2 lines (10 characters) cut");
}

TEST(Fitting, InstructionsWrapAt76OverTenLines) {
  SourceRecipe s = source(U"Stew");
  std::u32string para;
  for (int i = 0; i < 30; ++i) para += U"stir well ";  // 300 characters
  s.instructions = {U"  Indented first line stays as it is.", U"", para};
  FittedRecipe f = fit_recipe(s);
  EXPECT_EQ(line(f, 1), "  Indented first line stays as it is.");
  EXPECT_EQ(line(f, 2), "");
  EXPECT_EQ(line(f, 3),
            "stir well stir well stir well stir well stir well stir well stir well stir");
  EXPECT_EQ(line(f, 4),
            "well stir well stir well stir well stir well stir well stir well stir well");
  EXPECT_FALSE(f.shortened());

  // Eleven short lines with blank lines between: the blank lines go before anything is cut.
  s.instructions.clear();
  for (int i = 0; i < 6; ++i) s.instructions.insert(s.instructions.end(), {U"Step.", U""});
  f = fit_recipe(s);
  EXPECT_EQ(line(f, 6), "Step.");
  EXPECT_FALSE(f.shortened());
  // Too much even when flowed together: cut, with the count.
  s.instructions = {para + para + para};
  f = fit_recipe(s);
  EXPECT_EQ(line(f, 10).size(), 74u);
  // 180 words at 15 a line make 12 lines; ten are kept, and the other two hold 74 characters each.
  EXPECT_EQ(f.losses(), "instructions: 2 lines (148 characters) cut");
}

TEST(Fitting, CharactersOutsideCodePage437AreTransliteratedOrDroppedAndReported) {
  SourceRecipe s = source(U"Mom\u2019s \u201CBest\u201D Pie \u2013 \u00BE\u2026");
  s.ingredients = {U"1 \u2603 snowman", U"\u00BD cup cr\u00E8me fra\u00EEche"};
  FittedRecipe f = fit_recipe(s);
  EXPECT_EQ(field(f, kName), "Mom's \"Best\" Pie - 3/4...");
  EXPECT_EQ(ingredient(f, 1), "1  snowman");
  EXPECT_EQ(ingredient(f, 2),
            "\xAB cup cr\x8Ame fra\x8C"
            "che");  // code page 437 bytes
  // Only the snowman counts as a loss. Quotes, dash, three quarters and ellipsis were replaced by
  // ASCII spellings, which is not reported, and the half has a code page 437 byte of its own.
  EXPECT_EQ(f.losses(), "1 character not in code page 437 dropped (\u2603)");
}

TEST(Wrap, BreaksAtBlanksAndSplitsLongWords) {
  // A line may fill the width exactly: "abc def" is 7 characters. The blanks at a break are
  // dropped, however many, while those at the start of the text stay as indentation.
  EXPECT_EQ(wrap("abc def ghi", 7), (std::vector<std::string>{"abc def", "ghi"}));
  EXPECT_EQ(wrap("abcdefghij", 4), (std::vector<std::string>{"abcd", "efgh", "ij"}));
  EXPECT_EQ(wrap("ab   cd", 3), (std::vector<std::string>{"ab", "cd"}));
  EXPECT_EQ(wrap("  ab", 4), (std::vector<std::string>{"  ab"}));
}

}  // namespace
}  // namespace tav::interchange
