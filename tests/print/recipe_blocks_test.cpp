// The recipe report's blocks against the independent golden writer, and the two reports driven
// through the printout's order of blocks (without keyboard and file) against whole goldens.
#include "print/recipe_blocks.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "print/golden_printout.hpp"
#include "print/memory_port.hpp"
#include "runtime/text/fixed_text.hpp"

namespace tav::print {
namespace {

using testing::GoldenRecipe;
using testing::MemoryPort;

// Fills every ingredient and all ten steps, so such a recipe prints the longest instruction list.
// The name is part of each step, which keeps the pages of two samples apart.
GoldenRecipe sample(const std::string& name) {
  GoldenRecipe r;
  r.name = name;
  r.bake_time = "45 minutes and more";  // longer than its 11 columns
  r.bake_temp = "180";
  r.servings = "4";
  for (int k = 0; k < 14; ++k) r.ingredient[k] = "ingredient " + std::to_string(k + 1);
  for (int j = 0; j < 10; ++j) r.line[j] = "step " + std::to_string(j + 1) + " of " + name;
  return r;
}

// Sources that read the recipe and page number the test points them at.
struct Bound {
  const GoldenRecipe* recipe = nullptr;
  int16_t page_no = 0;
  // The lambdas capture this and read recipe and page_no at the time they are called. The Bound
  // must therefore outlive the blocks and stay where it is, and recipe must be set before a block
  // reads it.
  RecipeSources sources() {
    RecipeSources s;
    s.bake_time = [this] { return std::string_view(recipe->bake_time); };
    s.bake_temp = [this] { return std::string_view(recipe->bake_temp); };
    s.servings = [this] { return std::string_view(recipe->servings); };
    for (int k = 0; k < 14; ++k)
      s.ingredient[k] = [this, k] { return std::string_view(recipe->ingredient[k]); };
    // Only the first instruction line has a source; tests assign the later ones to the
    // instruction_line block one at a time.
    s.instruction_line_1 = [this] { return std::string_view(recipe->line[0]); };
    s.page_no = [this] { return long{page_no}; };
    return s;
  }
};

TEST(RecipeBlocksTest, ImagesMatchTheBlockTable) {
  GoldenRecipe r = sample("Apple Pie");
  Bound bound{&r};
  RecipeBlocks b(bound.sources());
  EXPECT_EQ(b.printer_reset.image(), testing::golden_printer_reset());
  EXPECT_EQ(b.page_header.image(), testing::golden_page_header());
  EXPECT_EQ(b.recipe_end.image(), "\r");
  EXPECT_EQ(b.recipe_gap.image(), "\r\n\r");
  EXPECT_EQ(b.report_end.image(), "\r");

  // The detail block takes its fields from the sources, so its image is current only after a
  // refresh.
  b.recipe_detail.refresh();
  EXPECT_EQ(b.recipe_detail.image(), testing::golden_recipe_detail(r));
  b.name_box.assign(kName, text::centre(r.name, 34));
  EXPECT_EQ(b.name_box.image(), testing::golden_name_box(r.name));
  b.instruction_line.assign(kLine, r.line[6]);
  EXPECT_EQ(b.instruction_line.image(), testing::golden_instruction_line(r.line[6]));
  // 999 is the last page number with three digits and 1000 the first with four.
  for (int page : {1, 2, 999, 1000}) {
    bound.page_no = static_cast<int16_t>(page);
    b.page_footer.refresh();
    EXPECT_EQ(b.page_footer.image(), testing::golden_page_footer(page)) << page;
  }
}

TEST(RecipeBlocksTest, NineCharacterNameHasThirteenBlanksLeftAndTwelveRight) {
  RecipeBlocks b(RecipeSources{});
  // 34 - 9 leaves 25 blanks, an odd number, and the extra one goes to the left.
  b.name_box.assign(kName, text::centre("Apple Pie", 34));
  EXPECT_EQ(b.name_box.field_text(kName),
            std::string(13, ' ') + "Apple Pie" + std::string(12, ' '));
  // Line 7 of the block: "*", 22 blanks, the name in columns 24-57, 21 blanks, "*".
  std::string_view image = b.name_box.image();
  // The inner find stops at the first row of the box and the outer one, starting a byte later, at
  // the second. Adding 2 skips the LF and CR, so row is the index of the opening star.
  size_t row = image.find("\n\r*", image.find("\n\r*") + 1) + 2;  // after the first stars
  EXPECT_EQ(image.substr(row, 79),
            "*" + std::string(22 + 13, ' ') + "Apple Pie" + std::string(12 + 21, ' ') + "*");
}

TEST(RecipeBlocksTest, RightColumnHoldsIngredientsEightToFourteenTopToBottom) {
  GoldenRecipe r = sample("X");
  Bound bound{&r};
  RecipeBlocks b(bound.sources());
  b.recipe_detail.refresh();
  std::string_view image = b.recipe_detail.image();
  size_t at = 0;
  for (int k = 1; k <= 7; ++k) {
    // Each search starts at the previous match, so the rows must come in order: 1 beside 8, 2
    // beside 9, down to 7 beside 14.
    at = image.find("  " + text::fit("ingredient " + std::to_string(k), 37) + "  " +
                        text::fit("ingredient " + std::to_string(k + 7), 37),
                    at);
    ASSERT_NE(at, std::string_view::npos) << "row " << k;
  }
}

// The printout's order of blocks, as the printout procedure will run it, without keys or the
// recipe file: recipes are given in name order.
std::string print_all(const std::vector<GoldenRecipe>& recipes) {
  MemoryPort printer;
  PrintoutPort printout(printer);
  Bound bound;
  // With no recipes the name box and the sources still read through bound.recipe, so it needs a
  // record to point at.
  GoldenRecipe blank_record;
  bound.recipe = &blank_record;
  RecipeBlocks b(bound.sources());
  Report reset(printout, kResetReportPageLength);
  // The report counts pages in bound.page_no, the same variable the footer's source reads.
  Report report(printout, kRecipeReportPageLength, &b.page_header, &b.page_footer, &bound.page_no);
  reset.print(b.printer_reset);
  reset.close();
  size_t next = 0;
  bool end = recipes.empty();
  if (!end) bound.recipe = &recipes[next++];
  report.open();
  auto name_box = [&] {
    b.name_box.assign(kName, text::centre(bound.recipe->name, 34));
    report.print(b.name_box);
  };
  // Printed before the loop and so also for an empty list, which gives one page with an empty
  // name.
  name_box();
  while (!end) {
    report.print(b.recipe_detail);
    int n = 1;
    for (int i = 10; i >= 2; --i)
      if (!text::is_blank(bound.recipe->line[i - 1])) {
        n = i;
        break;
      }
    for (int j = 2; j <= n; ++j) {
      b.instruction_line.assign(kLine, bound.recipe->line[j - 1]);
      report.print(b.instruction_line);
    }
    report.print(b.recipe_end);
    end = next == recipes.size();
    if (!end) {
      report.print(b.recipe_gap);
      // The footer goes first because printing the header moves the page counter on; the other way
      // round it would carry the next page's number.
      report.print(b.page_footer);
      report.print(b.page_header);
      bound.recipe = &recipes[next++];
      name_box();
    }
  }
  report.print(b.recipe_gap);
  report.print(b.report_end);
  // Closing prints the last page's footer, so the loop prints footers only between recipes.
  report.close();
  EXPECT_TRUE(printout.finish().ok());
  EXPECT_EQ(printer.printouts.size(), 1u) << "one printout";
  EXPECT_EQ(report.failures(), 0);
  // A failed EXPECT doesn't stop the function, and front() on an empty vector is undefined.
  return printer.printouts.empty() ? std::string() : printer.printouts.front();
}

size_t count(const std::string& s, char c) {
  return static_cast<size_t>(std::count(s.begin(), s.end(), c));
}

TEST(RecipePrintoutTest, EmptyFilePrintsOnePage) {
  std::string golden = testing::golden_printout({});
  EXPECT_EQ(print_all({}), golden);
  EXPECT_EQ(count(golden, '\n'), 60u);
  EXPECT_EQ(count(golden, '\f'), 1u);
  EXPECT_EQ(golden.substr(0, 3), "\r\n\r") << "one CR before the first header";
  EXPECT_NE(golden.find("Page   1\r\n\r\f\r"), std::string::npos);
}

TEST(RecipePrintoutTest, TwoRecipesPrintTwoNumberedPages) {
  std::vector<GoldenRecipe> recipes = {sample("Apple Pie"), sample("Bread")};
  std::string golden = testing::golden_printout(recipes);
  EXPECT_EQ(print_all(recipes), golden);
  EXPECT_EQ(count(golden, '\n'), 120u);
  EXPECT_EQ(count(golden, '\f'), 2u);
  size_t first = golden.find("Page   1\r");
  size_t second = golden.find("Page   2\r");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  // The second recipe may not begin before the first page's footer.
  EXPECT_LT(first, golden.find("Bread"));
  EXPECT_EQ(golden.substr(golden.size() - 2), "\f\r") << "the last page is ejected";
}

TEST(RecipePrintoutTest, InstructionLinesUpToTheLastNonBlankOne) {
  GoldenRecipe only_first = sample("Only First");
  for (int j = 1; j < 10; ++j) only_first.line[j] = "";
  GoldenRecipe seventh = sample("Seventh");
  for (int j = 0; j < 10; ++j) seventh.line[j] = j == 6 ? "the seventh line" : "";
  for (const GoldenRecipe& r : {only_first, seventh}) {
    std::string golden = testing::golden_printout({r});
    EXPECT_EQ(print_all({r}), golden) << r.name;
    // The two recipes print different numbers of lines, but the footer's padding makes up the
    // difference.
    EXPECT_EQ(count(golden, '\n'), 60u) << r.name;
  }
  std::string g7 = testing::golden_printout({seventh});
  std::string blank_line = "  " + std::string(76, ' ') + "\r\n\r";
  // Line 1 (blank) from the detail block, then lines 2-6 blank, then line 7.
  EXPECT_NE(g7.find(blank_line + blank_line + blank_line + blank_line + blank_line + blank_line +
                    "  the seventh line"),
            std::string::npos);
  std::string g1 = testing::golden_printout({only_first});
  // This searches the golden text, but the loop above has already shown that the printout equals
  // it.
  EXPECT_EQ(g1.find("step 2"), std::string::npos);
}

}  // namespace
}  // namespace tav::print
