// Export a collection and import it into an empty directory: every record and its instructions
// come back byte for byte, in both formats, and the second export is the first one byte for
// byte. Every MealMaster export keeps the format's published layout.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>

#include "interchange/charset.hpp"
#include "interchange/collection.hpp"
#include "interchange/mealmaster_layout.hpp"
#include "interchange/random_recipes.hpp"
#include "runtime/keyed/format.hpp"
#include "runtime/text/fixed_text.hpp"
#include "support/temp_dir.hpp"

namespace tav::interchange {
namespace {

using testing::TempDir;

void add(data::RecipeFile& rf, const StoredRecipe& r) {
  std::memcpy(rf.file().record().data(), r.record.data(), r.record.size());
  std::memcpy(rf.instructions().data(), r.instructions.data(), r.instructions.size());
  ASSERT_EQ(rf.file().add_record(), 0) << keyed::error_text();
}

std::string exported(data::RecipeFile& rf, Format format, Report& rep) {
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* out = open_memstream(&buf, &len);
  rep = export_recipes(rf, format, out);
  std::fclose(out);
  std::string text(buf, len);
  std::free(buf);
  if (format == Format::kMealMaster) {
    std::vector<std::string> problems = test::mealmaster_layout_problems(text);
    EXPECT_TRUE(problems.empty()) << problems.size()
                                  << " layout problems, the first: " << problems.front();
  }
  return text;
}

StoredRecipe blank_recipe(const std::string& name) {
  StoredRecipe r{std::string(569, ' '), std::string(760, ' ')};
  r.record.replace(0, name.size(), name);
  return r;
}

// The text exported from a collection of `recipes`, then imported into an empty one and
// exported again: both exports, and the second collection's contents.
struct Trip {
  std::string first, second;
  Report out, in, again;
  std::map<std::string, std::string> back;
};
Trip round_trip(const std::vector<StoredRecipe>& recipes, Format format) {
  Trip t;
  TempDir src, dst;
  data::RecipeFile from(src.path()), to(dst.path());
  EXPECT_EQ(from.file().create_file(), 0);
  for (const StoredRecipe& r : recipes) add(from, r);
  t.first = exported(from, format, t.out);
  EXPECT_EQ(to.file().create_file(), 0);
  t.in = import_recipes(to, {{"first", t.first}}, Duplicates::kSkip);
  t.second = exported(to, format, t.again);
  t.back = test::contents(to);
  return t;
}

// Instructions of random paragraphs laid out as the import wraps them, or as typing in the form
// leaves them (cut at column 76, a word going on at column 1 of the next line), then with blank
// lines between some of them.
std::string paragraph_instructions(std::mt19937_64& rng, bool typed) {
  std::vector<std::string> lines;
  for (;;) {
    std::string p = test::random_text(rng, 220);
    std::vector<std::string> laid;
    if (typed) {
      for (size_t b = 0; b < p.size(); b += kLineWidth) laid.push_back(p.substr(b, kLineWidth));
    } else {
      laid = wrap_instruction(p);
    }
    if (lines.size() + laid.size() > kInstructionLines) break;
    lines.insert(lines.end(), laid.begin(), laid.end());
    if (typed && rng() % 3 == 0 && lines.size() < kInstructionLines) lines.emplace_back();
  }
  std::string memo(kLineWidth * kInstructionLines, ' ');
  for (size_t k = 0; k < lines.size(); ++k) memo.replace(k * kLineWidth, lines[k].size(), lines[k]);
  return memo;
}

// A record with its instructions as lines of text, to show where two differ.
std::string lines_of(const std::string& stored) {
  std::string out = "|" + cp437_to_utf8(stored.substr(0, 569)) + "|\n";
  for (size_t k = 0; k < kInstructionLines; ++k)
    out += "|" + cp437_to_utf8(stored.substr(569 + k * kLineWidth, kLineWidth)) + "|\n";
  return out;
}

// Every record (with its instructions) of `want` is in `got`; `same` compares the two.
void expect_same(const std::map<std::string, std::string>& want,
                 const std::map<std::string, std::string>& got,
                 bool (*same)(const std::string&, const std::string&)) {
  ASSERT_EQ(got.size(), want.size());
  for (const auto& [name, bytes] : want) {
    auto it = got.find(name);
    ASSERT_NE(it, got.end()) << cp437_to_utf8(name);
    EXPECT_TRUE(same(it->second, bytes)) << cp437_to_utf8(name) << "\ngot:\n"
                                         << lines_of(it->second) << "wanted:\n"
                                         << lines_of(bytes);
  }
}
bool identical(const std::string& a, const std::string& b) {
  return a == b;
}
// The record, and the instructions' paragraphs.
bool same_paragraphs(const std::string& a, const std::string& b) {
  return a.substr(0, 569) == b.substr(0, 569) &&
         instruction_paragraphs(a.substr(569)) == instruction_paragraphs(b.substr(569));
}

TEST(RoundTrip, RandomCollectionComesBackByteForByteInBothFormats) {
  struct Case {
    Format format;
    // 0: random lines; 1: wrapped paragraphs; 2: typed paragraphs with blank lines between
    // some (JSON carries the paragraphs, not the blank lines: they come back as the paragraphs)
    int layout;
    bool (*same)(const std::string&, const std::string&);
  } cases[] = {
      {Format::kMealMaster, 0, identical},
      {Format::kMealMaster, 2, identical},
      {Format::kJson, 1, same_paragraphs},
      {Format::kJson, 2, same_paragraphs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE((c.format == Format::kJson ? "json, layout " : "mealmaster, layout ") +
                 std::to_string(c.layout));
    std::mt19937_64 rng(20261221);
    std::vector<StoredRecipe> recipes;
    for (size_t n = 1; n <= 400; ++n) {
      recipes.push_back(test::random_recipe(rng, n));
      if (c.layout) recipes.back().instructions = paragraph_instructions(rng, c.layout == 2);
    }
    Trip t = round_trip(recipes, c.format);
    EXPECT_EQ(t.out.done, 400u);
    EXPECT_EQ(t.out.shortened, 0u) << (t.out.messages.empty() ? "" : t.out.messages[0]);
    EXPECT_EQ(t.in.done, 400u);
    EXPECT_EQ(t.in.skipped, 0u);
    EXPECT_EQ(t.in.shortened, 0u) << (t.in.messages.empty() ? "" : t.in.messages[0]);
    std::map<std::string, std::string> want;
    for (const StoredRecipe& r : recipes) want[r.record.substr(0, 34)] = r.record + r.instructions;
    expect_same(want, t.back, c.same);
    EXPECT_TRUE(t.second == t.first) << "the second export differs from the first";
  }
}

// One HowToStep per paragraph, each as the form shows it: wrapped lines joined with a blank, a
// word cut at column 76 joined again; no empty step and no empty property; the baking line only
// with a temperature (or a time cookTime cannot give back as written).
TEST(RoundTrip, JsonStepsAreParagraphs) {
  StoredRecipe soup = blank_recipe("Potato Soup");
  soup.record.replace(kBakeTime.offset, 6, "20 min");
  const std::string typed =
      "Peel the potatoes and cut them into cubes of about two centimetres, th"
      "en boil them.";  // cut at 76 in the middle of "boil"
  soup.instructions.replace(0, 76, typed.substr(0, 76));
  soup.instructions.replace(76, typed.size() - 76, typed.substr(76));
  soup.instructions.replace(3 * 76, 6, "Serve.");  // after a blank line
  StoredRecipe bread = blank_recipe("Bread");
  bread.record.replace(kBakeTime.offset, 11, "1 1/2 hours");
  bread.record.replace(kServings.offset, 1, "2");
  StoredRecipe cake = blank_recipe("Cake");
  cake.record.replace(kBakeTime.offset, 6, "45 min");
  cake.record.replace(kBakeTemp.offset, 3, "350");
  std::vector<std::string> wrapped = wrap_instruction(
      "Cream the butter and the sugar until light, then beat in the eggs one at a time and "
      "fold in the flour.");
  ASSERT_EQ(wrapped.size(), 2u);
  cake.instructions.replace(0, wrapped[0].size(), wrapped[0]);
  cake.instructions.replace(76, wrapped[1].size(), wrapped[1]);

  // Two paragraphs typed with a blank line between, the first long enough that the second's
  // first word would not fit after it: two steps, and they stay two on the way back.
  StoredRecipe bowl = blank_recipe("Bowl");
  const std::string long_line =
      "Mix the flour and the sugar and the butter together in a large bowl now";  // 72
  bowl.instructions.replace(0, long_line.size(), long_line);
  bowl.instructions.replace(2 * 76, 11, "Serve warm.");

  Trip t = round_trip({soup, bread, cake, bowl}, Format::kJson);
  auto steps_of = [&](const std::string& name) {
    size_t at = t.first.find("\"name\": \"" + name + "\"");
    size_t end = t.first.find("\n  }", at);
    return t.first.substr(at, end - at);
  };
  const std::string s = steps_of("Potato Soup");
  EXPECT_NE(s.find("\"text\": \"" + typed + "\"\n"), std::string::npos) << s;
  EXPECT_NE(s.find("\"text\": \"Serve.\""), std::string::npos) << s;
  EXPECT_EQ(s.find("Bake"), std::string::npos) << "no baking line without a temperature\n" << s;
  EXPECT_NE(s.find("\"cookTime\": \"PT20M\""), std::string::npos) << s;
  EXPECT_EQ(s.find("recipeYield"), std::string::npos) << "no empty yield\n" << s;
  EXPECT_EQ(s.find("recipeIngredient"), std::string::npos) << "no empty list\n" << s;
  EXPECT_EQ(s.find("\"\""), std::string::npos) << "no empty step\n" << s;
  const std::string b = steps_of("Bread");
  EXPECT_NE(b.find("\"text\": \"Bake 1 1/2 hours.\""), std::string::npos) << b;
  EXPECT_NE(b.find("\"cookTime\": \"PT1H30M\""), std::string::npos) << b;
  const std::string c = steps_of("Cake");
  EXPECT_NE(c.find("\"text\": \"Bake 45 min at 350.\""), std::string::npos) << c;
  EXPECT_NE(c.find("\"text\": \"Cream the butter and the sugar until light, then beat in the "
                   "eggs one at a time and fold in the flour.\""),
            std::string::npos)
      << c;
  const std::string w = steps_of("Bowl");
  EXPECT_NE(w.find("\"text\": \"" + long_line + "\"\n"), std::string::npos) << w;
  EXPECT_NE(w.find("\"text\": \"Serve warm.\""), std::string::npos) << w;
  EXPECT_EQ(t.out.shortened, 0u) << t.out.messages.front();
  EXPECT_EQ(t.second, t.first);
  EXPECT_EQ(t.back.at(bowl.record.substr(0, 34)), bowl.record + bowl.instructions);
  // Wrapped text comes back line for line; the typed word moves whole to the next line.
  EXPECT_EQ(t.back.at(cake.record.substr(0, 34)), cake.record + cake.instructions);
  const std::string back_soup = t.back.at(soup.record.substr(0, 34)).substr(569);
  EXPECT_EQ(std::string(text::clip(std::string_view(back_soup).substr(0, 76))),
            "Peel the potatoes and cut them into cubes of about two centimetres, then");
}

// The layout other readers need, where the record holds something else: an amount that is a
// range or has a comma stands in the text column, a word longer than the text column is cut
// there, a recipe without ingredients still has the blank line that ends them, and one without
// servings is written with 1 (said once, not counted as a loss). Both exports are the same.
TEST(RoundTrip, MealMasterKeepsTheLayoutWhatTheRecordHolds) {
  StoredRecipe ranges = blank_recipe("Ranges");
  ranges.record.replace(kServings.offset, 1, "4");
  const std::string ingredients[] = {"2-3 c flour", "1,5 l milk", "1 1/2 ts salt",
                                     "Supercalifragilisticexpialidocious1"};
  for (int k = 1; k <= 4; ++k)
    ranges.record.replace(ingredient_field(k).offset, ingredients[k - 1].size(),
                          ingredients[k - 1]);
  StoredRecipe bare = blank_recipe("Bare");
  bare.instructions.replace(0, 10, "Just bake.");
  bare.instructions.replace(kLineWidth, 11, ":Serve hot.");  // a forced line break, as typed

  Trip t = round_trip({ranges, bare}, Format::kMealMaster);
  EXPECT_NE(t.first.find("\n           2-3 c flour\n"), std::string::npos) << t.first;
  EXPECT_NE(t.first.find("\n           1,5 l milk\n"), std::string::npos) << t.first;
  EXPECT_NE(t.first.find("\n  1 1/2 ts salt\n"), std::string::npos) << t.first;
  EXPECT_NE(t.first.find("\n           Supercalifragilisticexpialid\n           -ocious1\n"),
            std::string::npos)
      << t.first;
  EXPECT_NE(t.first.find("   Servings: 1\n\n\n  Just bake.\n  :Serve hot.\n"), std::string::npos)
      << t.first;
  EXPECT_EQ(t.back.at(bare.record.substr(0, 34)).substr(569), bare.instructions);
  EXPECT_NE(t.first.find(" Categories: \n"), std::string::npos) << t.first;
  // The cut word comes back with a blank in it: named, and counted as not exact.
  ASSERT_EQ(t.out.shortened, 1u);
  EXPECT_EQ(t.out.messages.front(), "\"Ranges\" will not read back exactly: ingredients");
  EXPECT_EQ(t.out.messages.back(),
            "1 recipe has no servings: written as \"Servings: 1\", as MealMaster needs a number");
  EXPECT_EQ(t.out.without_servings, 1u);
  EXPECT_EQ(t.in.done, 2u);
  EXPECT_EQ(t.second, t.first);
}

// The layouts one format cannot tell apart are named by the export, not written silently.
TEST(RoundTrip, WhatCannotReadBackExactlyIsReported) {
  StoredRecipe r;
  r.record.assign(569, ' ');
  r.instructions.assign(760, ' ');
  r.record.replace(0, 5, "Odd 1");
  r.record.replace(kServings.offset, 1, "2");
  r.record.replace(ingredient_field(1).offset, 9, "-optional");  // reads as a continuation
  std::string which;
  EXPECT_FALSE(
      reads_back_exactly(r, Format::kMealMaster, write_recipe(r, Format::kMealMaster), &which));
  EXPECT_EQ(which, "ingredients");
  EXPECT_TRUE(reads_back_exactly(r, Format::kJson, write_recipe(r, Format::kJson)));
}

}  // namespace
}  // namespace tav::interchange

namespace tav::interchange {
namespace {

// An import larger than the store's journal goes in as one batch, whole, with nothing to say.
TEST(Import, LargerThanTheJournalIsStoredInOneBatch) {
  keyed::KeyedFile::set_journal_entries(8);  // the journal holds 8 entries
  testing::TempDir dir;
  std::map<std::string, std::string> imported;
  {
    data::RecipeFile rf(dir.path());
    EXPECT_EQ(rf.file().create_file(), 0) << keyed::error_text();
    keyed::KeyedFile::set_journal_entries(0);
    std::mt19937_64 rng(5);
    std::string text;
    for (size_t n = 1; n <= 20; ++n) {
      StoredRecipe r = test::random_recipe(rng, n);
      imported[r.record.substr(0, 34)] = r.record + r.instructions;
      text += write_recipe(r, Format::kMealMaster);
    }
    Report rep = import_recipes(rf, {{"many", text}}, Duplicates::kSkip);
    EXPECT_EQ(rep.done, 20u);
    EXPECT_EQ(rep.store_error, 0);
    EXPECT_TRUE(rep.messages.empty()) << rep.messages.front();
    EXPECT_EQ(rf.file().record_count(), 20u);
    EXPECT_EQ(test::contents(rf), imported);
  }
  data::RecipeFile rf(dir.path());
  ASSERT_EQ(rf.file().open_file(), 0) << keyed::error_text();
  EXPECT_EQ(test::contents(rf), imported);
  EXPECT_EQ(rf.file().index_entries(data::kByName).size(), 20u);

  // Replacements ride in the batch as far as the journal has room for them (7 here), the rest
  // follow the commit; every one is made.
  std::mt19937_64 other(6);
  std::string text;
  size_t replaced = 0;
  for (auto& [name, stored] : imported) {
    if (++replaced > 12) break;
    StoredRecipe r = test::random_recipe(other, replaced);
    r.record.replace(0, 34, name);
    stored = r.record + r.instructions;
    text += write_recipe(r, Format::kMealMaster);
  }
  Report rep = import_recipes(rf, {{"again", text}}, Duplicates::kReplace);
  EXPECT_EQ(rep.done, 12u);
  EXPECT_EQ(rep.store_error, 0);
  EXPECT_EQ(test::contents(rf), imported);
  EXPECT_EQ(rf.file().record_count(), 20u);
  EXPECT_EQ(rf.file().index_entries(data::kByName).size(), 20u);
}

// An import large enough to merge its word entries into the word index after the commit (rather
// than insert them) leaves the same index a rebuild from the records makes, entry for entry. The
// sort is made small, so that the merge and the rebuild both go through runs on disk, and the
// random recipes' words (letters of every kind, words longer than the twelve bytes kept) are the
// hard cases.
TEST(Import, ALargeImportsWordIndexIsTheOneARebuildMakes) {
  constexpr int kWordIndex = data::kByName + 1;  // the word index follows the one key
  struct SmallSorts {
    SmallSorts() { keyed::KeyedFile::set_sort_budget(256 << 10); }
    ~SmallSorts() { keyed::KeyedFile::set_sort_budget(0); }
  } small_sorts;
  TempDir dir;
  const size_t count = keyed::format::kCompanionBulkInserts + 500;
  std::mt19937_64 rng(21);
  std::string text;
  for (size_t n = 1; n <= count; ++n)
    text += write_recipe(test::random_recipe(rng, n), Format::kMealMaster);
  std::vector<std::string> imported;
  {
    data::RecipeFile rf(dir.path());
    Report rep = import_recipes(rf, {{"large", text}}, Duplicates::kSkip);
    ASSERT_EQ(rep.store_error, 0);
    ASSERT_EQ(rep.done, count);
    imported = rf.file().index_entries(kWordIndex);
    ASSERT_EQ(rf.file().close_file(), 0);
  }
  ASSERT_GT(imported.size(), 20 * count);
  ASSERT_EQ(std::remove((dir.path() + "/TAVORIN.K02").c_str()), 0);
  data::RecipeFile rf(dir.path());
  ASSERT_EQ(rf.file().build_keys(), 0) << keyed::error_text();
  EXPECT_TRUE(rf.file().index_entries(kWordIndex) == imported);
}

}  // namespace
}  // namespace tav::interchange
