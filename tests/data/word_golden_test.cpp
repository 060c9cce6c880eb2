// The golden sets of a recipe file with its word index (tests/data/golden, written once by
// data_make_word_golden): every build must open them without a rebuild and answer the recorded
// queries; the clean set's index stays byte for byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "data/recipe_search.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace tav::data {
namespace {

const std::string kGolden = std::string(TAV_SOURCE_DIR) + "/tests/data/golden/";
const char* const kExtensions[] = {"DAT", "K01", "K02", "MEM", "JNL"};

using testing::read_whole_file;

// query, then the names it finds, as recorded.
std::vector<std::vector<std::string>> expected_answers(const std::string& set) {
  std::vector<std::vector<std::string>> out;
  std::istringstream lines(read_whole_file(kGolden + set + "/expected.txt"));
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> fields;
    size_t at = 0;
    for (size_t bar; (bar = line.find('|', at)) != std::string::npos; at = bar + 1)
      fields.push_back(line.substr(at, bar - at));
    fields.push_back(line.substr(at));
    out.push_back(fields);
  }
  return out;
}

std::vector<std::string> answer(RecipeFile& rf, const std::string& query) {
  std::vector<FoundRecipe> found;
  EXPECT_EQ(find_recipes(rf, parse_query(query), found), 0);
  std::vector<std::string> out = {query};
  for (const FoundRecipe& recipe : found)
    out.push_back(recipe.name.substr(0, recipe.name.find_last_not_of(' ') + 1));
  return out;
}

TEST(WordIndexGolden, EverySetOpensWithoutARebuildAndAnswersTheRecordedQueries) {
  for (const char* set : {"clean", "unclean"}) {
    SCOPED_TRACE(set);
    testing::TempDir dir;
    for (const char* extension : kExtensions)
      std::filesystem::copy_file(kGolden + set + "/TAVORIN." + extension,
                                 dir.file(std::string("TAVORIN.") + extension));
    const auto want = expected_answers(set);
    ASSERT_GE(want.size(), 5u);
    for (int round = 0; round < 2; ++round) {  // the second open finds the recovered files
      RecipeFile rf(dir.path());
      int rebuilds = 0;
      rf.file().set_rebuild_progress([&](uint64_t, uint64_t) { ++rebuilds; });
      ASSERT_EQ(rf.file().open_file(), 0) << keyed::error_text();
      for (const auto& line : want) EXPECT_EQ(answer(rf, line[0]), line);
      EXPECT_EQ(rebuilds, 0);
      ASSERT_EQ(rf.file().close_file(), 0);
    }
    if (std::string(set) == "clean") {
      EXPECT_EQ(read_whole_file(dir.file("TAVORIN.K02")),
                read_whole_file(kGolden + "clean/TAVORIN.K02"));
    }
  }
}

}  // namespace
}  // namespace tav::data
