// The real binary after an unclean end whose journal was then lost (removed, emptied, zeroed):
// the confirmed saves, deletes and a reused place come back at the first open, and a later add
// takes a new place, never one written since the last checkpoint.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/recipe_seed.hpp"
#include "support/run_in_directory.hpp"
#include "support/temp_dir.hpp"

namespace {

using tav::testing::has;
using tav::testing::TempDir;

const char kOneRecipe[] =
    "MMMMM----- Recipe via Meal-Master (tm) v8.05\n"
    "\n"
    "      Title: Eclairs\n"
    " Categories: Desserts\n"
    "      Yield: 12\n"
    "\n"
    "      1 c  Cream\n"
    "\n"
    "  Fill.\n"
    "MMMMM\n";

std::vector<std::string> titles(const std::string& mealmaster) {
  std::vector<std::string> out;
  for (size_t at = mealmaster.find("Title: "); at != std::string::npos;
       at = mealmaster.find("Title: ", at + 1))
    out.push_back(mealmaster.substr(at + 7, mealmaster.find('\n', at) - at - 7));
  return out;
}

TEST(LostJournal, TheSavesComeBackAndNoPlaceWrittenSinceIsHandedOut) {
  const std::vector<std::pair<const char*, std::function<void(const std::string&)>>> losses = {
      {"removed", [](const std::string& path) { std::filesystem::remove(path); }},
      {"emptied", [](const std::string& path) { std::ofstream(path, std::ios::trunc); }},
      {"zeroed",
       [](const std::string& path) {
         const auto size = std::filesystem::file_size(path);
         std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(size, '\0');
       }},
  };
  for (const auto& [how, lose] : losses) {
    SCOPED_TRACE(how);
    TempDir dir;
    ASSERT_TRUE(tav::testing::seed_names(dir.path(), {"Apple Pie", "Bread"}));
    // Delete "Apple Pie" (place 1), add "Chili" (it takes place 1) and "Dumplings" (place 3).
    ASSERT_TRUE(tav::testing::change_and_die(dir.path(), {"Apple Pie"}, {"Chili", "Dumplings"}));
    lose(dir.file("TAVORIN.JNL"));
    auto run = [&](std::vector<std::string> args) {
      return tav::testing::run_in_directory(TAV_BINARY, dir.path(), std::move(args));
    };
    auto e = run({"export", "--format=mealmaster"});
    EXPECT_EQ(e.status, 0) << e.err;
    EXPECT_EQ(titles(e.out), (std::vector<std::string>{"Bread", "Chili", "Dumplings"})) << e.err;
    std::ofstream(dir.file("one.mmf")) << kOneRecipe;
    auto i = run({"import", "one.mmf"});
    EXPECT_EQ(i.status, 0) << i.err;
    EXPECT_TRUE(has(i.err, "imported 1")) << i.err;
    auto again = run({"export", "--format=mealmaster"});
    EXPECT_EQ(titles(again.out),
              (std::vector<std::string>{"Bread", "Chili", "Dumplings", "Eclairs"}))
        << again.err;
  }
}

}  // namespace
