// The search subcommand of the real binary: what it prints, its exit statuses, and the lock.
#include <gtest/gtest.h>

#include <cstdio>

#include "data/recipe_file.hpp"
#include "support/recipe_seed.hpp"
#include "support/run_program.hpp"

namespace {

using tav::testing::ProgramOutcome;
using tav::testing::SeedRecipe;
using tav::testing::TempDir;

// The words come by value because the program path and the subcommand are put in front of them, so
// a caller passes just what a user would type after `tavorin search`.
ProgramOutcome search(const TempDir& dir, std::vector<std::string> words) {
  words.insert(words.begin(), {TAV_BINARY, "search"});
  return tav::testing::run_program(words, {}, dir.path());
}

TEST(Search, PrintsTheMatchingNamesInNameOrderWithOneStatusPerOutcome) {
  TempDir dir;
  // The literal is split before the last "e" because a hex escape takes every hex digit that
  // follows: unsplit, \x82e would be read as one escape too large for a char.
  SeedRecipe creme{.name =
                       "Cr\x8Ame Br\x96l\x82"
                       "e"};  // stored in code page 437
  creme.ingredients[0] = "2 cups cream";
  SeedRecipe pie{.name = "apple pie", .bake_time = "45 min"};
  // Puts "cream" in a second recipe, so `cream` lists two names and `cream -cheese` drops this
  // one. It is seeded after the other yet expected first, and a plain byte order would put "C"
  // before "a".
  pie.ingredients[0] = "cream cheese";
  // With "cream" in an ingredient and "golden" here, `golden cream` matches across fields; the
  // other cream recipe lacks "golden" and stays out.
  pie.lines[0] = "Bake until golden.";
  SeedRecipe soup{.name = "Carrot Soup"};
  soup.ingredients[0] = "carrots";
  ASSERT_TRUE(tav::testing::seed_recipes(dir.path(), {creme, pie, soup}));

  const struct {
    std::vector<std::string> words;
    int status;
    std::string out;
  } cases[] = {
      {{"cream"}, 0, "apple pie\nCrème Brûlée\n"},
      {{"BRÛLÉE"}, 0, "Crème Brûlée\n"},  // typed in UTF-8, accents folded
      {{"brulee"}, 0, "Crème Brûlée\n"},
      {{"carr*"}, 0, "Carrot Soup\n"},
      {{"cream", "-cheese"}, 0, "Crème Brûlée\n"},
      {{"--", "-cheese", "cream"}, 0, "Crème Brûlée\n"},  // `--` ends the options
      {{"cream", "--", "-cheese"}, 0, "Crème Brûlée\n"},
      {{"golden", "cream"}, 0, "apple pie\n"},
      {{"45"}, 1, ""},  // the baking time is not searched
      {{"nothing"}, 1, ""},
  };
  for (const auto& c : cases) {
    ProgramOutcome r = search(dir, c.words);
    EXPECT_TRUE(r.exited_with(c.status)) << c.words[0] << ": " << r.status << " " << r.err;
    EXPECT_EQ(r.out, c.out) << c.words[0];
    EXPECT_EQ(r.err, "") << c.words[0];
  }
}

TEST(Search, UsageErrorsTheLockAndAMissingCollection) {
  TempDir dir;
  // Runs before anything is seeded: a missing collection gives 3, apart from the 1 of a search
  // that finds nothing.
  ProgramOutcome r = search(dir, {"cream"});
  EXPECT_TRUE(r.exited_with(3)) << r.status;
  EXPECT_NE(r.err.find("FILE NOT FOUND"), std::string::npos) << r.err;
  // The directory is still empty, so status 2 rather than 3 shows that bad words are refused
  // before the collection is looked for. The first element spells out its type because the loop
  // deduces the list's type from it.
  for (std::vector<std::string> bad : {std::vector<std::string>{}, {"*", "-"}, {"--all"}}) {
    r = search(dir, bad);
    EXPECT_TRUE(r.exited_with(2)) << r.status;
    EXPECT_NE(r.err.find("Try 'tavorin --help'."), std::string::npos) << r.err;
  }
  r = search(dir, {"-h"});
  EXPECT_TRUE(r.exited_ok());
  EXPECT_NE(r.out.find("Usage: tavorin search WORD..."), std::string::npos) << r.out;

  ASSERT_TRUE(tav::testing::seed_recipes(dir.path(), {{.name = "Soup"}}));
  {
    // The inner block bounds the lock's life: `held` is destroyed at its end, and the same search
    // must then succeed.
    tav::data::RecipeFile held(dir.path());  // the lock the running program holds
    ASSERT_EQ(held.file().open_file(), 0);
    r = search(dir, {"soup"});
    EXPECT_TRUE(r.exited_with(3)) << r.status;
    EXPECT_NE(r.err.find("FILE ALREADY OPEN"), std::string::npos) << r.err;
  }
  EXPECT_TRUE(search(dir, {"soup"}).exited_ok());

  // A collection from before the word index gets it at its first open.
  ASSERT_EQ(std::remove(dir.file("TAVORIN.K02").c_str()), 0);
  r = search(dir, {"soup"});
  EXPECT_TRUE(r.exited_ok()) << r.err;
  EXPECT_EQ(r.out, "Soup\n");
  // Both rebuilds below expect this same text, which leaves open whether the word index was kept;
  // the byte comparison at the end settles that.
  const char kRebuilding[] =
      "tavorin: rebuilding the name index TAVORIN.K01, and the word index TAVORIN.K02 unless it "
      "is sound\n";
  EXPECT_EQ(r.err, kRebuilding);
  // One that lost only its name index keeps its word index as it is.
  const std::string words = tav::testing::read_whole_file(dir.file("TAVORIN.K02"));
  ASSERT_EQ(std::remove(dir.file("TAVORIN.K01").c_str()), 0);
  r = search(dir, {"soup"});
  EXPECT_TRUE(r.exited_ok()) << r.err;
  EXPECT_EQ(r.out, "Soup\n");
  EXPECT_EQ(r.err, kRebuilding);
  EXPECT_TRUE(tav::testing::read_whole_file(dir.file("TAVORIN.K02")) == words);
}

}  // namespace
