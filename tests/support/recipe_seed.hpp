// Seeding a recipe collection on disk and reading it back, for tests of the real binary and of
// anything else that needs recipe files: seed_recipes() writes recipes through the store, as the
// program would have saved them; read_recipes() tells what a fresh open of the files finds.
//
//   TempDir dir;
//   ASSERT_TRUE(seed_recipes(dir.path(), {{.name = "Apple Pie", .bake_time = "50 min"},
//                                          {.name = "chili"}}));
//   ... run the program in dir.path() ...
//   std::string error;
//   std::vector<SeedRecipe> after = read_recipes(dir.path(), &error);
//   EXPECT_EQ(error, "");
//   EXPECT_EQ(after, expected);  // in name order, each field without its padding
//
// seed_names() is the short form for recipes that are only a name.
#pragma once

#include <array>
#include <ostream>
#include <string>
#include <vector>

namespace tav::testing {

// One recipe, each field as typed (no padding); a field left empty is stored blank. Compared
// field by field, so a test sees which recipe and which field differ.
struct SeedRecipe {
  std::string name{};                         // 34 characters at most
  std::string bake_time{};                    // 11
  std::string bake_temp{};                    // 3
  std::string servings{};                     // 3
  std::array<std::string, 14> ingredients{};  // the 14 ingredient lines, 37 each
  std::array<std::string, 10> lines{};        // the 10 instruction lines, 76 each
  bool operator==(const SeedRecipe&) const = default;
};
std::ostream& operator<<(std::ostream& os, const SeedRecipe& r);

// Creates the recipe file (data, index and memo) in `dir` and adds `recipes` in this order, then
// closes it. On a store error: a test failure naming it, and false (the caller stops with
// ASSERT_TRUE).
bool seed_recipes(const std::string& dir, const std::vector<SeedRecipe>& recipes);
bool seed_names(const std::string& dir, const std::vector<std::string>& names);

// In a child process: opens the recipe file in `dir`, deletes the recipes named `deletes`, adds
// recipes of the names `adds` (in this order: an add may take a deleted one's place), and ends
// without closing the file, as a kill -9 would leave it: every change confirmed, none
// checkpointed. False, with a test failure, when the child did not get through.
bool change_and_die(const std::string& dir, const std::vector<std::string>& deletes,
                    const std::vector<std::string>& adds);

// Opens the recipe file in `dir` afresh and reads every recipe by name. Any store error, or a
// record count that differs from the recipes read (a record the index lost), is put in *error
// (empty when all is well) and ends the reading; the recipes read so far are returned.
std::vector<SeedRecipe> read_recipes(const std::string& dir, std::string* error);

}  // namespace tav::testing
