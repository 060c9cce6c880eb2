// The printout of chosen recipes from their texts: the very bytes the whole-collection printout
// makes for a collection of those recipes (the independent golden writer says which), and how F5
// and a failed write end it.
#include "print/recipe_pages.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "print/golden_printout.hpp"
#include "print/memory_port.hpp"

namespace tav::print {
namespace {

using testing::GoldenRecipe;

GoldenRecipe golden(const std::string& name, int lines) {
  GoldenRecipe r;
  r.name = name;
  r.bake_time = "25 min";
  r.bake_temp = "175";
  r.servings = "4";
  for (int k = 0; k < 14; k += 3) r.ingredient[k] = std::to_string(k + 1) + " cups " + name;
  for (int j = 0; j < lines; ++j) r.line[j] = name + " step " + std::to_string(j + 1);
  if (lines > 3) r.line[2] = "";  // a blank line before the last is printed as one
  return r;
}

cooking::RecipeText text_of(const GoldenRecipe& g) {
  cooking::RecipeText t;
  t.name = g.name;
  t.bake_time = g.bake_time;
  t.bake_temp = g.bake_temp;
  t.servings = g.servings;
  for (size_t k = 0; k < 14; ++k) t.ingredients[k] = g.ingredient[k];
  for (size_t j = 0; j < 10; ++j) t.lines[j] = g.line[j];
  return t;
}

TEST(RecipePages, AreTheWholePrintoutOfACollectionOfThoseRecipes) {
  const std::vector<std::vector<GoldenRecipe>> sets = {
      {golden("Scones", 1)},
      {golden("Scones", 10), golden("Apple Crumble", 5)},  // in the order given, not by name
      {golden("A", 0), golden("B", 2), golden("C", 7)},
  };
  for (const auto& set : sets) {
    std::vector<cooking::RecipeText> texts;
    for (const GoldenRecipe& g : set) texts.push_back(text_of(g));
    testing::MemoryPort port;
    int16_t pages = 0;
    PagesOutcome out = print_recipe_pages(
        port, texts, [] { return true; }, &pages);
    EXPECT_TRUE(out.complete);
    ASSERT_EQ(port.printouts.size(), 1u);  // one printout, one job
    EXPECT_EQ(port.printouts[0], testing::golden_printout(set)) << set[0].name;
    EXPECT_EQ(pages, static_cast<int16_t>(set.size()));
  }
}

TEST(RecipePages, F5EjectsTheSheetAndAFailedWriteStopsWithAPrefix) {
  std::vector<cooking::RecipeText> texts = {text_of(golden("Scones", 3)),
                                            text_of(golden("Tart", 3))};
  // F5 at the first check: the reset CR, the header, the name box, then the footer of page 1.
  testing::MemoryPort port;
  PagesOutcome out = print_recipe_pages(port, texts, [] { return false; });
  EXPECT_FALSE(out.complete);
  const std::string footer_start = "\r" + std::string(56 - 13, '\n');
  EXPECT_EQ(port.printouts.at(0), testing::golden_printer_reset() + testing::golden_page_header() +
                                      testing::golden_name_box("Scones") + footer_start +
                                      testing::golden_page_footer(1));

  // A write that fails ends the printout: what went before, and nothing after it.
  testing::MemoryPort failing;
  failing.failing_writes = {4};
  out = print_recipe_pages(failing, texts, [] { return true; });
  EXPECT_FALSE(out.complete);
  EXPECT_EQ(out.code, EIO);
  EXPECT_EQ(failing.printouts.at(0), testing::golden_printer_reset() +
                                         testing::golden_page_header() +
                                         testing::golden_name_box("Scones"));
}

}  // namespace
}  // namespace tav::print
