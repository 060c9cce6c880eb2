// What the readers keep of files as other programs and people write them: transliterations that
// keep numbers and words apart, every encoding told apart, two-column order, header variants,
// the JSON-LD shapes of recipe sites, escaped messages, nesting limits and --keep-going.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "interchange/charset.hpp"
#include "interchange/codec.hpp"
#include "interchange/collection.hpp"
#include "interchange/encoding.hpp"
#include "interchange/nesting.hpp"
#include "support/temp_dir.hpp"

namespace tav::interchange {
namespace {

std::vector<std::string> u8(const std::vector<std::u32string>& v) {
  std::vector<std::string> out;
  for (const auto& s : v) out.push_back(to_utf8(s));
  return out;
}

ReadOptions going_on() {
  ReadOptions o;
  o.keep_going = true;
  return o;
}
ReadOptions read_as(Encoding e) {
  ReadOptions o;
  o.encoding = e;
  return o;
}

ParseResult read_one(const std::string& text, const ReadOptions& options = {}) {
  ParseResult p = read_any(text, {}, options);
  EXPECT_TRUE(p.ok) << p.error.line << ": " << p.error.what();
  EXPECT_EQ(p.recipes.size(), 1u);
  if (p.recipes.empty()) p.recipes.emplace_back();
  return p;
}

TEST(Transliteration, NoReplacementJoinsOrSplitsANumberOrAWord) {
  struct Case {
    std::u32string text;
    std::string cp437;
  } cases[] = {
      {U"1\u00BE cups", "1 3/4 cups"},
      {U"2\u2153", "2 1/3"},
      {U"\u215B4 tsp", "1/8 4 tsp"},    // a fraction before a number is kept apart too
      {U"\u00BE cup", "3/4 cup"},       // no blank where there was none to keep apart
      {U"1\u00BD cups", "1\xAB cups"},  // code page 437 has ½ and ¼: kept as they are
      {U"2\u00BC", "2\xAC"},
      {U"10\u00B3 cm\u00B3", "10^3 cm^3"},  // a superscript does not join the number
      {U"1\u00B9\u2044\u2082 cups, \u00B3\u2044\u2084", "1 1/2 cups, 3/4"},
      {U"stir\u2014gently", "stir--gently"},
      {U"3\u20134 min", "3-4 min"},
      {U"soft\u00ADened", "softened"},
      {U"zero\u200Bwidth", "zerowidth"},
      {U"Ko\u0161ice, \u01CE, \u0151", "Kosice, a, o"},  // bare letters from the decomposition
      {U"cafe\u0301", "caf\x82"},                        // a combining accent is composed first
      {U"\u0141\u00F8d\u0153",
       "Lod"
       "oe"},
  };
  for (const Case& c : cases) {
    std::u32string dropped;
    EXPECT_EQ(to_cp437(c.text, &dropped), c.cp437) << to_utf8(c.text);
    EXPECT_TRUE(dropped.empty()) << to_utf8(c.text);
  }
}

TEST(Encodings, EachFileIsReadInTheEncodingItsBytesShow) {
  const std::string frenchLatin1 =
      "Chili \xE0 la Fran\xE7"
      "aise, \xE9minc\xE9, 180\xB0"
      "C";
  const std::string frenchUtf8 =
      "Chili \xC3\xA0 la Fran\xC3\xA7"
      "aise, \xC3\xA9minc\xC3\xA9, 180\xC2\xB0"
      "C";
  struct Case {
    std::string title;
    Encoding encoding;
    std::string name;  // UTF-8
    std::vector<size_t> stray_lines;
  } cases[] = {
      {frenchUtf8, Encoding::kUtf8, frenchUtf8, {}},
      {frenchLatin1, Encoding::kCp1252, frenchUtf8, {}},
      {"Don\x92t \x93stir\x94 \x96 caf\xE9",
       Encoding::kCp1252,
       "Don\xE2\x80\x99t \xE2\x80\x9Cstir\xE2\x80\x9D \xE2\x80\x93 caf\xC3\xA9",
       {}},
      {"Cr\x8Ame br\x96l\x82"
       "e, 180\xF8",
       Encoding::kCp437,
       "Cr\xC3\xA8me br\xC3\xBBl\xC3\xA9"
       "e, 180\xC2\xB0",
       {}},
      // UTF-8 with one stray Latin-1 byte: UTF-8, the stray byte as its Windows-1252 letter.
      {"Cr\xC3\xA8me br\xC3\xBBl\xC3\xA9"
       "e caf\xE9",
       Encoding::kUtf8,
       "Cr\xC3\xA8me br\xC3\xBBl\xC3\xA9"
       "e caf\xC3\xA9",
       {2}},
  };
  for (const Case& c : cases) {
    ParseResult p = read_one("MMMMM----- Recipe\n      Title: " + c.title + "\n\n  Mix.\nMMMMM\n");
    EXPECT_EQ(p.encoding, c.encoding) << c.title;
    EXPECT_EQ(to_utf8(p.recipes[0].name), c.name) << c.title;
    EXPECT_EQ(p.stray_lines, c.stray_lines) << c.title;
  }
  // A given encoding is taken as it is: the Latin-1 file read as code page 437 on purpose.
  ParseResult forced = read_one("MMMMM----- Recipe\n Title: " + frenchLatin1 + "\nMMMMM\n",
                                read_as(Encoding::kCp437));
  EXPECT_EQ(forced.encoding, Encoding::kCp437);
  EXPECT_EQ(to_utf8(forced.recipes[0].name),
            "Chili \xCE\xB1 la Fran\xCF\x84"
            "aise, \xCE\x98minc\xCE\x98, 180\xE2\x96\x91"
            "C");
  EXPECT_EQ(encoding_named("CP1252"), Encoding::kCp1252);
  EXPECT_EQ(encoding_named("latin1"), Encoding::kLatin1);
  EXPECT_EQ(encoding_named("ebcdic"), std::nullopt);
  // A JSON file in Windows-1252 is read too, rather than refused as ill-formed UTF-8.
  ParseResult json = read_one("{\"@type\": \"Recipe\", \"name\": \"" + frenchLatin1 + "\"}");
  EXPECT_EQ(json.encoding, Encoding::kCp1252);
  EXPECT_EQ(to_utf8(json.recipes[0].name), frenchUtf8);
}

TEST(MealMasterColumns, DownTheLeftColumnThenTheRightEachContinuationInItsOwn) {
  const std::string text =
      "MMMMM----- Recipe via Meal-Master (tm) v8.05\n"
      "      Title: Columns\n"
      "\n"
      "      1 c  Flour                              2 ts Salt\n"
      "           -sifted                                 -fine\n"
      "      3 tb Butter                             4    Eggs\n"
      "      5 c  Milk\n"
      "           -warm\n"
      "\n"
      "  Mix.\n"
      "MMMMM\n";
  ParseResult p = read_one(text);
  EXPECT_EQ(u8(p.recipes[0].ingredients),
            (std::vector<std::string>{"1 c Flour sifted", "3 tb Butter", "5 c Milk warm",
                                      "2 ts Salt fine", "4 Eggs"}));
  // A row with only a right item belongs to the right column of its run.
  p = read_one(
      "MMMMM----- Recipe via Meal-Master (tm) v8.05\n      Title: Right\n\n"
      "      1 c  Flour                              2 ts Salt\n"
      "                                              3    Eggs\n\n  Mix.\nMMMMM\n");
  EXPECT_EQ(u8(p.recipes[0].ingredients),
            (std::vector<std::string>{"1 c Flour", "2 ts Salt", "3 Eggs"}));
}

TEST(MealMasterHeader, VariantsKeepTheIngredientsAndOwnLinesKeepTheirPlace) {
  const std::string text =
      "MMMMM----- Recipe via Meal-Master (tm) v8.05\n"
      "\n"
      "Title: Variant Stew\n"
      "\n"
      " Categories: Soups, Beef\n"
      "\n"
      "      Yield: 4 servings\n"
      "Contributor: A. Cook\n"
      "\n"
      "MMMMM-----------------------MEAT--------------------------\n"
      "MMMMM-----------------------BROWNED-----------------------\n"
      "      1 lb Beef\n"
      "MMMMM-----------------------VEG---------------------------\n"
      "      2    Carrots\n"
      "\n"
      "  Brown the beef in a heavy pot and add the carrots, then cover and let it\n"
      "  simmer.\n"
      "  :Serve hot.\n"
      "MMMMM\n";
  const SourceRecipe r = read_one(text).recipes[0];
  EXPECT_EQ(to_utf8(r.name), "Variant Stew");
  EXPECT_EQ(to_utf8(r.servings), "4 servings");
  EXPECT_EQ(u8(r.ingredients),
            (std::vector<std::string>{"MEAT:", "BROWNED:", "1 lb Beef", "VEG:", "2 Carrots"}));
  EXPECT_EQ(u8(r.instructions),
            (std::vector<std::string>{
                "Brown the beef in a heavy pot and add the carrots, then cover and let it",
                "simmer.", ":Serve hot."}));
  EXPECT_EQ(r.line_breaks, (std::vector<size_t>{2}));
  EXPECT_EQ(r.dropped_fields, (std::vector<std::string>{"categories", "contributor"}));
  EXPECT_TRUE(r.notes.empty());

  // Fitting joins wrapped lines into paragraphs only when it must, and never an own line.
  SourceRecipe crowded = r;
  crowded.instructions.insert(crowded.instructions.begin(), 12, U"Step.");
  crowded.line_breaks = {14};
  FittedRecipe f = fit_recipe(crowded);
  EXPECT_FALSE(f.shortened());
  std::vector<std::string> lines;
  for (size_t k = 0; k < kInstructionLines; ++k) {
    std::string l = f.stored.instructions.substr(k * kLineWidth, kLineWidth);
    lines.push_back(l.substr(0, l.find_last_not_of(' ') + 1));
  }
  EXPECT_NE(std::find(lines.begin(), lines.end(), ":Serve hot."), lines.end());
  EXPECT_EQ(lines[0].substr(0, 12), "Step. Step. ");  // the rest was joined to fit
}

TEST(MealMasterHeader, IngredientsLeftInTheDirectionsAreNamed) {
  const std::string text =
      "MMMMM----- Recipe via Meal-Master (tm) v8.05\n"
      "      Title: Lost\n"
      "\n"
      "  Beat well:\n"
      "      1 c  Flour\n"
      "      2    Eggs\n"
      "MMMMM\n";
  const SourceRecipe r = read_one(text).recipes[0];
  EXPECT_TRUE(r.ingredients.empty());
  ASSERT_EQ(r.notes.size(), 1u);
  EXPECT_EQ(r.notes[0],
            "no ingredients read, but 2 lines of the directions (from line 5) are laid out like "
            "ingredients");
}

// A first instruction read as the baking line: a time with a digit or a temperature is one
// without a word; a line that may have been an instruction ("Bake it.") is named, in both readers.
TEST(BakeLine, AFirstStepReadAsTheBakingTimeIsNamedWhenItMayBeAnInstruction) {
  struct Case {
    const char* step;
    const char* time;
    const char* temp;
    bool named;
  } cases[] = {
      {"Bake 45 min.", "45 min", "", false},      {"Bake 45 min at 350.", "45 min", "350", false},
      {"Bake at 350.", "", "350", false},         {"Bake it.", "it", "", true},
      {"Bake overnight.", "overnight", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    const std::string json = std::string(R"({"@type": "Recipe", "name": "P", )") +
                             R"("recipeInstructions": [")" + c.step + R"(", "Serve."]})";
    const std::string mmf = std::string(
                                "MMMMM----- Recipe via Meal-Master (tm) v8.05\n"
                                "      Title: P\n"
                                "\n"
                                "      1 c  Flour\n"
                                "\n"
                                "  ") +
                            c.step + "\n  Serve.\nMMMMM\n";
    for (const std::string& text : {json, mmf}) {
      const ParseResult p = read_any(text);
      ASSERT_TRUE(p.ok);
      ASSERT_EQ(p.recipes.size(), 1u);
      const SourceRecipe& r = p.recipes[0];
      EXPECT_EQ(to_utf8(r.bake_time), c.time);
      EXPECT_EQ(to_utf8(r.bake_temp), c.temp);
      ASSERT_FALSE(r.instructions.empty());
      EXPECT_EQ(to_utf8(r.instructions[0]), "Serve.");
      if (c.named) {
        ASSERT_EQ(r.notes.size(), 1u);
        EXPECT_EQ(r.notes[0], std::string("the instruction \"") + c.step +
                                  "\" was read as the baking time \"" + c.time + "\"");
      } else {
        EXPECT_TRUE(r.notes.empty()) << r.notes[0];
      }
    }
  }
}

TEST(JsonLdShapes, ItemListsMultiLineEntriesYieldObjectsAndDroppedFields) {
  const std::string text = R"({"@type": "Recipe", "name": "Site Soup",
    "recipeYield": {"@type": "QuantitativeValue", "value": 6, "unitText": "bowls"},
    "recipeIngredient": ["1 onion\n2 carrots", "salt"],
    "recipeInstructions": {"@type": "ItemList", "itemListElement": [
      {"@type": "ListItem", "position": 1, "item": {"@type": "HowToStep", "text": "Chop."}},
      {"@type": "ListItem", "position": 2, "item": {"description": "Simmer."}},
      {"@type": "ListItem", "item": {"name": "Serve."}}]},
    "recipeCategory": "Soup", "keywords": "easy, winter", "image": ["a.jpg"],
    "nutrition": {"calories": "120"}, "url": "https://example.org/soup", "description": ""})";
  const SourceRecipe r = read_one(text).recipes[0];
  EXPECT_EQ(to_utf8(r.servings), "6 bowls");
  EXPECT_EQ(u8(r.ingredients), (std::vector<std::string>{"1 onion", "2 carrots", "salt"}));
  EXPECT_EQ(u8(r.instructions), (std::vector<std::string>{"Chop.", "Simmer.", "Serve."}));
  EXPECT_EQ(r.dropped_fields, (std::vector<std::string>{"categories", "keywords", "nutrition",
                                                        "source URL", "images"}));
  struct Yield {
    const char* json;
    const char* servings;
  } yields[] = {{R"({"value": "4"})", "4"},
                {R"({"name": "one loaf"})", "one loaf"},
                {R"([[], {"value": 2, "unitCode": "EA"}])", "2 EA"}};
  for (const Yield& y : yields) {
    ParseResult p =
        read_one(std::string(R"({"@type": "Recipe", "name": "Y", "recipeYield": )") + y.json + "}");
    EXPECT_EQ(to_utf8(p.recipes[0].servings), y.servings) << y.json;
  }
}

TEST(Messages, ControlCharactersAreShownEscaped) {
  struct Case {
    std::string text, shown;
  } cases[] = {{std::string("a\0b", 3), "a\\x00b"},
               {"\x1b[2Jname", "\\x1b[2Jname"},
               {"tab\there\x7f", "tab\\x09here\\x7f"},
               {"C1 \xC2\x9B"
                "31m",
                "C1 \\xc2\\x9b31m"},
               {"caf\xC3\xA9 \\ ok", "caf\xC3\xA9 \\\\ ok"},
               {"bad \xE9 byte", "bad \\xe9 byte"}};
  for (const Case& c : cases) EXPECT_EQ(printable(c.text), c.shown);
}

TEST(Nesting, DeepDocumentsAreRefusedAtTheLimitAndNeverCrash) {
  auto nested = [](size_t depth, const std::string& inner) {
    return std::string(depth, '[') + inner + std::string(depth, ']');
  };
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {nested(100000, ""), false},
      {"\n\n" + nested(100000, R"({"@type": "Recipe", "name": "Deep"})"), false},
      {R"({"@type": "Recipe", "name": "Steps", "recipeInstructions": )" +
           nested(100000, R"("Stir.")") + "}",
       false},
      {"[" + std::string(100000, '{') + "\n", false},  // unbalanced, deep before it ends
      {nested(kNestingLimit - 1, R"({"@type": "Recipe", "name": "Deep"})"), true},
      {R"({"@type": "Recipe", "name": "Steps", "recipeInstructions": )" +
           nested(kNestingLimit - 1, R"("Stir.")") + "}",
       true},
      // A @graph's elements are read one by one, each two levels down.
      {R"({"@graph": [)" + nested(kNestingLimit - 2, R"({"@type": "Recipe", "name": "D"})") + "]}",
       false},
      {R"({"@graph": [)" + nested(kNestingLimit - 3, R"({"@type": "Recipe", "name": "D"})") + "]}",
       true},
  };
  for (const Case& c : cases) {
    ParseResult p = read_any(c.text);
    EXPECT_EQ(p.ok, c.ok) << c.text.substr(0, 80);
    if (!c.ok) {
      EXPECT_EQ(p.error.what(), "nesting deeper than 512");
      EXPECT_EQ(p.error.line, c.text.rfind('\n', 600) == std::string::npos ? 1u : 3u);
    }
  }
  EXPECT_EQ(json_too_deep(R"(["[[[[", {"a": "]]]"}])", 2), std::string_view::npos);
  EXPECT_EQ(json_too_deep(R"([{"a": [1]}])", 2), 7u);
}

// The recipes of a document's "@graph" are read element by element, a stretch at a time, as a
// top-level array's are: the same recipes, numbers and failures as the document parsed whole
// gives (which it does when the key is spelt with an escape the element scan does not follow);
// with keep_going an element that does not parse is passed over, as in an array.
TEST(JsonGraph, ReadElementByElementAsTheWholeDocumentReads) {
  auto graph = [](const std::string& key, const std::string& bad, const std::string& after) {
    std::string text = "{\"@context\": \"https://schema.org\",\n " + key + ": [\n";
    for (int i = 0; i < 5000; ++i)
      text += std::string(i ? ",\n" : "") + (i == 4500 ? bad : "") +
              R"({"@type": "Recipe", "name": "Soup )" + std::to_string(i) + R"("})";
    return text + "\n]" + after + "}";
  };
  auto outcome = [](const ParseResult& p) {
    std::string out = p.ok ? "ok" : "failed " + std::to_string(p.error.line) + " " + p.error.what();
    for (const SkippedRecipe& s : p.skipped) out += " skipped " + std::to_string(s.line);
    out += " " + std::to_string(p.recipes.size());
    for (const SourceRecipe& r : p.recipes) out += " " + std::to_string(r.line) + to_utf8(r.name);
    return out;
  };
  struct Case {
    std::string bad, after;
    bool keep_going;
    std::string starts;
  } cases[] = {
      {"", R"(, "name": "Box")", false, "ok 5000 1Soup 0"},
      {R"({"name": "x",}, )", "", false, "failed 4503 expected string literal"},
      {R"({"name": "x",}, )", "", true, "ok skipped 4503 5000 1Soup 0"},
      // The object itself a Recipe: its graph is not its recipes.
      {"", R"(, "@type": "Recipe", "name": "Box")", false, "ok 1 1Box"},
  };
  for (const Case& c : cases) {
    ReadOptions options;
    options.keep_going = c.keep_going;
    const std::string streamed =
        outcome(read_any(graph("\"@graph\"", c.bad, c.after), {}, options));
    if (!c.keep_going) {
      EXPECT_TRUE(streamed ==
                  outcome(read_any(graph("\"\\u0040graph\"", c.bad, c.after), {}, options)))
          << streamed.substr(0, 100);
    }
    EXPECT_EQ(streamed.substr(0, c.starts.size()), c.starts);
  }
}

TEST(KeepGoing, ARecipeWithoutItsEndLineIsSkippedOrFailsTheFile) {
  const std::string text =
      "MMMMM----- Recipe via Meal-Master (tm) v8.05\n"
      "      Title: Good One\n\n  Mix.\nMMMMM\n"
      "MMMMM----- Recipe via Meal-Master (tm) v8.05\n"  // line 6: no end line
      "      Title: Broken\n\n  Mix.\n"
      "MMMMM----- Recipe via Meal-Master (tm) v8.05\n"  // line 10
      "      Title: Good Two\n\n  Mix.\nMMMMM\n"
      "MMMMM----- Recipe via Meal-Master (tm) v8.05\n"  // line 15: runs to the end
      "      Title: Cut Off\n";
  ParseResult all_or_nothing = read_any(text);
  EXPECT_FALSE(all_or_nothing.ok);
  EXPECT_EQ(all_or_nothing.error.line, 10u);
  EXPECT_TRUE(all_or_nothing.recipes.empty());

  ParseResult p = read_any(text, {}, going_on());
  ASSERT_TRUE(p.ok);
  ASSERT_EQ(p.recipes.size(), 2u);
  EXPECT_EQ(to_utf8(p.recipes[0].name), "Good One");
  EXPECT_EQ(to_utf8(p.recipes[1].name), "Good Two");
  EXPECT_EQ(p.recipes[1].line, 10u);
  ASSERT_EQ(p.skipped.size(), 2u);
  EXPECT_EQ(p.skipped[0].line, 6u);
  EXPECT_EQ(p.skipped[0].error.line, 10u);
  EXPECT_EQ(p.skipped[1].line, 15u);
  EXPECT_EQ(p.skipped[1].error.line, 17u);

  // In a JSON array, an element that does not parse is passed over the same way.
  const std::string array =
      "[{\"@type\": \"Recipe\", \"name\": \"A\"},\n"
      " {\"@type\": \"Recipe\",\n  \"name\": \"B\",},\n"
      " {\"@type\": \"Recipe\", \"name\": \"C\"}]";
  EXPECT_FALSE(read_any(array).ok);
  p = read_any(array, {}, going_on());
  ASSERT_TRUE(p.ok);
  ASSERT_EQ(p.recipes.size(), 2u);
  EXPECT_EQ(to_utf8(p.recipes[1].name), "C");
  ASSERT_EQ(p.skipped.size(), 1u);
  EXPECT_EQ(p.skipped[0].line, 2u);
  EXPECT_EQ(p.skipped[0].error.line, 3u);
  EXPECT_NE(p.skipped[0].error.what().find("string literal"), std::string::npos)
      << p.skipped[0].error.what();
}

}  // namespace
}  // namespace tav::interchange

namespace tav::interchange {
namespace {

// The readers hand the recipes out a stretch at a time; a file that fails after some stretches
// were taken is taken back whole, an earlier file's recipe that it replaced included.
TEST(ImportStretches, AFileThatFailsAfterItsFirstStretchesIsTakenBackWhole) {
  testing::TempDir dir;
  data::RecipeFile rf(dir.path());
  ASSERT_EQ(rf.file().create_file(), 0);
  std::string big = "[{\"@type\": \"Recipe\", \"name\": \"SOUP\", \"recipeYield\": \"9\"}";
  for (int i = 0; i < 9000; ++i)
    big += ",\n{\"@type\": \"Recipe\", \"name\": \"R" + std::to_string(i) + "\"}";
  const std::string bad = big + ",\n{\"@type\": \"Recipe\", \"name\": }]";
  big += "]";
  const std::vector<InputFile> files = {
      {"a.json", R"({"@type": "Recipe", "name": "Soup", "recipeYield": "2"})"}, {"bad.json", bad}};
  Report rep = import_recipes(rf, files, Duplicates::kReplace);
  EXPECT_EQ(rep.done, 1u);
  EXPECT_EQ(rep.skipped, 0u);
  EXPECT_EQ(rep.refused, 1u);  // the file, counted apart from recipes
  ASSERT_EQ(rep.messages.size(), 1u);
  EXPECT_EQ(rep.messages[0].rfind("bad.json:9002: expected", 0), 0u) << rep.messages[0];
  EXPECT_EQ(rf.file().record_count(), 1u);
  ASSERT_EQ(rf.file().get_record(1), 0);
  EXPECT_EQ(
      field_text(std::string(rf.file().record().data(), rf.file().record().size()), kServings),
      "2");
  // The same file without its fault: all of it but SOUP, which the collection has.
  rep = import_recipes(rf, {{"big.json", big}}, Duplicates::kSkip);
  EXPECT_EQ(rep.done, 9000u);
  EXPECT_EQ(rep.skipped, 1u);
  EXPECT_EQ(rf.file().record_count(), 9001u);
  EXPECT_EQ(rf.file().close_file(), 0);
}

}  // namespace
}  // namespace tav::interchange

namespace tav::interchange {
namespace {

// The servings of each recipe of the collection, by name.
std::map<std::string, std::string> servings_by_name(keyed::KeyedFile& f) {
  std::map<std::string, std::string> out;
  EXPECT_EQ(f.set_position(data::kByName), 0);
  while (f.next_record() == 0) {
    const std::string record(f.record().data(), f.record().size());
    out[std::string(field_text(record, kName))] = std::string(field_text(record, kServings));
  }
  return out;
}

// A name met again later in the same import, after the batch has gone past the journal: the
// later recipe takes the earlier one's place (--replace) or a new name (--rename), in the one
// commit, and a recipe of the collection is replaced in it too.
TEST(ImportStretches, ANameMetAgainInALargeImportIsHandledInTheBatch) {
  std::string array = "[{\"@type\": \"Recipe\", \"name\": \"OLD\", \"recipeYield\": \"2\"}";
  for (int i = 0; i < 9000; ++i)
    array += ",\n{\"@type\": \"Recipe\", \"name\": \"R" + std::to_string(i) + "\"}";
  array += ",\n{\"@type\": \"Recipe\", \"name\": \"r5\", \"recipeYield\": \"7\"}]";
  struct Case {
    Duplicates mode;
    size_t done, count;
    std::map<std::string, std::string> servings;  // of some of the names
  };
  const Case cases[] = {
      {Duplicates::kReplace, 9001, 9001, {{"OLD", "2"}, {"r5", "7"}, {"R4", ""}}},
      {Duplicates::kRename,
       9002,
       9003,
       {{"Old", ""}, {"OLD (2)", "2"}, {"R5", ""}, {"r5 (2)", "7"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.mode));
    testing::TempDir dir;
    data::RecipeFile rf(dir.path());
    ASSERT_EQ(rf.file().create_file(), 0);
    Report rep = import_recipes(rf, {{"old.json", R"({"@type": "Recipe", "name": "Old"})"}},
                                Duplicates::kSkip);
    ASSERT_EQ(rep.done, 1u);
    rep = import_recipes(rf, {{"big.json", array}}, c.mode);
    EXPECT_EQ(rep.done, c.done);
    EXPECT_EQ(rep.store_error, 0);
    EXPECT_EQ(rf.file().record_count(), c.count);
    ASSERT_EQ(rf.file().close_file(), 0);
    ASSERT_EQ(rf.file().open_file(), 0);
    std::map<std::string, std::string> got = servings_by_name(rf.file());
    EXPECT_EQ(got.size(), c.count);
    for (const auto& [name, servings] : c.servings) {
      ASSERT_TRUE(got.count(name)) << name;
      EXPECT_EQ(got[name], servings) << name;
    }
    EXPECT_EQ(rf.file().close_file(), 0);
  }
}

}  // namespace
}  // namespace tav::interchange

namespace tav::interchange {
namespace {

// A replace of more names than the journal has entries: every rewrite ends as the import says,
// the second file's over the first's, all made by the one commit.
TEST(ImportReplace, MoreNamesThanOneBatchHoldsAreAllReplaced) {
  keyed::KeyedFile::set_journal_entries(16);  // fewer entries than the rewrites
  testing::TempDir dir;
  data::RecipeFile rf(dir.path());
  ASSERT_EQ(rf.file().create_file(), 0);
  const int count = 100;
  auto array = [&](const char* yield) {
    std::string text = "[";
    for (int i = 0; i < count; ++i)
      text += std::string(i ? ",\n" : "") + "{\"@type\": \"Recipe\", \"name\": \"R" +
              std::to_string(i) + "\", \"recipeYield\": \"" + yield + "\"}";
    return text + "]";
  };
  Report rep = import_recipes(rf, {{"first.json", array("2")}}, Duplicates::kSkip);
  ASSERT_EQ(rep.done, size_t(count));
  rep = import_recipes(rf, {{"again.json", array("5")}, {"new.json", array("7")}},
                       Duplicates::kReplace);
  EXPECT_EQ(rep.store_error, 0);
  EXPECT_EQ(rep.done, size_t(count));  // the second file replaces the first one's
  ASSERT_EQ(rf.file().close_file(), 0);
  ASSERT_EQ(rf.file().open_file(), 0);
  EXPECT_EQ(rf.file().record_count(), uint32_t(count));
  std::map<std::string, std::string> servings;  // name to servings, of every live record
  for (uint32_t r = 1; r <= rf.file().slot_count(); ++r)
    if (rf.file().get_record(r) == 0) {
      const std::string record(rf.file().record().data(), rf.file().record().size());
      servings[std::string(field_text(record, kName))] = field_text(record, kServings);
    }
  ASSERT_EQ(servings.size(), size_t(count));
  for (const auto& [name, yield] : servings) EXPECT_EQ(yield, "7") << name;
  EXPECT_EQ(rf.file().close_file(), 0);
  keyed::KeyedFile::set_journal_entries(0);
}

}  // namespace
}  // namespace tav::interchange

namespace tav::interchange {
namespace {

// A JSON string far longer than any field is kept only to its first 64 KiB, cut after the last
// whole character that fits (an escape, a surrogate pair, a multi-byte character), and each
// recipe read from it is told what was not read; in an array, a @graph and a lone object alike.
// What is stored, and what fitting says it cut, is what the string's kept part gives alone.
TEST(JsonLongStrings, AStringPastTheLimitIsCutAfterAWholeCharacterAndTold) {
  const size_t limit = 65536;
  const std::string step = "Stir the pot well. ";
  auto recipe = [](const std::string& instructions) {
    return R"({"@type": "Recipe", "name": "Long Soup", "recipeIngredient": ["1 c water"], )"
           R"("recipeInstructions": ")" +
           instructions + "\"}";
  };
  const std::vector<std::string> shapes[] = {
      {"[", "]"}, {R"({"@context": "https://schema.org", "@graph": [)", "]}"}, {"", ""}};
  struct Case {
    std::string at_cut;  // starts `back` bytes before the limit
    size_t back, kept;   // the bytes of the string kept
  } cases[] = {
      {"\\u00e9", 3, limit - 3},
      {"\\u00e9", 6, limit},
      {"\\ud83c\\udf72", 6, limit - 6},  // the first half fits, the pair does not
      {"\xC3\xA9", 1, limit - 1},
      {"\xE2\x82\xAC", 2, limit - 2},
      {"\\\\", 1, limit - 1},
      {"\\\"", 1, limit - 1},
      {"x", 1, limit},
  };
  for (const auto& shape : shapes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(shape[0] + " " + c.at_cut + " " + std::to_string(c.back));
      std::string text;
      while (text.size() + step.size() < limit - c.back) text += step;
      text.append(limit - c.back - text.size(), 'x');
      text += c.at_cut;
      while (text.size() < 3 * limit) text += step;
      const ParseResult cut = read_one(shape[0] + recipe(text) + shape[1]);
      EXPECT_EQ(cut.recipes[0].notes,
                std::vector<std::string>{"a text of " + std::to_string(text.size()) +
                                         " bytes read only to its first 65536"});
      const ParseResult alone = read_one(shape[0] + recipe(text.substr(0, c.kept)) + shape[1]);
      EXPECT_TRUE(alone.recipes[0].notes.empty());
      const FittedRecipe fitted = fit_recipe(cut.recipes[0]), kept = fit_recipe(alone.recipes[0]);
      EXPECT_EQ(fitted.stored.instructions, kept.stored.instructions);
      EXPECT_EQ(fitted.stored.record, kept.stored.record);
      EXPECT_EQ(fitted.losses(), kept.losses());
      EXPECT_EQ(fitted.losses().find("instructions: "), 0u) << fitted.losses();
    }
  }
}

}  // namespace
}  // namespace tav::interchange
