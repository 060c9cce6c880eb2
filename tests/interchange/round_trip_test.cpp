// Export a collection and import it into an empty directory: every record and its instructions
// come back byte for byte, in both formats.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "interchange/charset.hpp"
#include "interchange/collection.hpp"
#include "interchange/random_recipes.hpp"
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
  return text;
}

TEST(RoundTrip, RandomCollectionComesBackByteForByteInBothFormats) {
  std::mt19937_64 rng(20261221);
  TempDir src;
  data::RecipeFile from(src.path());
  ASSERT_EQ(from.file().create_file(), 0);
  for (size_t n = 1; n <= 400; ++n) add(from, test::random_recipe(rng, n));
  std::map<std::string, std::string> want = test::contents(from);
  ASSERT_EQ(want.size(), 400u);

  for (Format format : {Format::kMealMaster, Format::kJson}) {
    SCOPED_TRACE(format == Format::kJson ? "json" : "mealmaster");
    Report out;
    std::string text = exported(from, format, out);
    EXPECT_EQ(out.done, 400u);
    EXPECT_EQ(out.shortened, 0u) << (out.messages.empty() ? "" : out.messages[0]);
    TempDir dst;
    data::RecipeFile to(dst.path());
    ASSERT_EQ(to.file().create_file(), 0);
    Report in = import_recipes(to, {{"all", text}}, Duplicates::kSkip);
    EXPECT_EQ(in.done, 400u);
    EXPECT_EQ(in.skipped, 0u);
    EXPECT_EQ(in.shortened, 0u) << (in.messages.empty() ? "" : in.messages[0]);
    std::map<std::string, std::string> got = test::contents(to);
    ASSERT_EQ(got.size(), want.size());
    for (const auto& [name, bytes] : want) {
      auto it = got.find(name);
      ASSERT_NE(it, got.end()) << cp437_to_utf8(name);
      EXPECT_EQ(it->second, bytes) << cp437_to_utf8(name);
    }
  }
}

// The layouts one format cannot tell apart are named by the export, not written silently.
TEST(RoundTrip, WhatCannotReadBackExactlyIsReported) {
  StoredRecipe r;
  r.record.assign(569, ' ');
  r.instructions.assign(760, ' ');
  r.record.replace(0, 5, "Odd 1");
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

}  // namespace
}  // namespace tav::interchange
