/*
 * Lays out the recipe printout as compile-time tables of text, spacing and control characters, and
 * wraps each table in a Block that a report can print. Static assertions check each table's byte
 * and line counts, so a layout slip stops the build. The constructor then binds the record-fed
 * fields to the caller's callables. The name box's name and the instruction line's text stay
 * unbound, so the caller must assign them before printing those blocks.
 */
#include "print/recipe_blocks.hpp"

#include "schema/recipe_layout.hpp"

namespace tav::print {

namespace {

constexpr std::string_view kTitleText = "V E L M O R A N T E    T A V O R I N";
constexpr std::string_view kStarsText =
    "*******************************************************************************";
constexpr std::string_view kRule1Text =
    "--------------------------------- INGREDIENTS --------------------------------";
constexpr std::string_view kRule2Text =
    "-------------------------------- INSTRUCTIONS --------------------------------";
constexpr std::string_view kFooterTextText = "Velmorante Tavorin - Page";

// The tables' spacing relies on these lengths: a 78-character rule after one space ends in column
// 79, level with the 79 stars.
static_assert(kTitleText.size() == 36 && kStarsText.size() == 79 && kRule1Text.size() == 78 &&
              kRule2Text.size() == 78 && kFooterTextText.size() == 25);

// clang-format off
// Each table reads like its row of the block table: SP x n is sp(n), [f:w] is a field.
constexpr Piece kPrinterReset[] = {cr()};

constexpr Piece kPageHeader[] = {lf(), cr(), sp(22), stored(kTitleText, kTitle), cr(), lf(), cr()};

// The middle row matches the star rows: 1 + 22 + 34 + 21 + 1 = 79 columns.
constexpr Piece kNameBox[] = {
    lf(5), cr(), stored(kStarsText, kStars), lf(), cr(),
    stored("*", kStar), sp(22), field(schema::kName.width, kName), sp(21), stored("*", kStar), lf(), cr(),
    stored(kStarsText, kStars), cr(), lf(6), cr(),
};

// One ingredient row: I_k on the left, I_(k+7) on the right.
#define TAV_INGREDIENT_ROW(k) \
  sp(2), field(schema::kIngredientWidth, kIngredient1 + (k) - 1), sp(2), \
      field(schema::kIngredientWidth, kIngredient1 + (k) + 6)

// An ingredient row is 2 + 37 + 2 + 37 = 78 columns; row 1 pairs I_1 with I_8, row 7 pairs I_7
// with I_14. The closing CR, LF, CR ends at the left edge of a fresh line, where INSTRUCTION_LINE
// starts.
constexpr Piece kRecipeDetail[] = {
    lf(), cr(), sp(2), stored("BAKING TIME:", kLabel1), sp(), field(schema::kBakeTime.width, kBakeTime), sp(9),
        stored("BAKING TEMPERATURE:", kLabel2), sp(), field(schema::kBakeTemp.width, kBakeTemp), sp(9),
        stored("SERVES:", kLabel3), sp(), field(schema::kServings.width, kServings), lf(4), cr(),
    sp(), stored(kRule1Text, kRule1), lf(2), cr(),
    TAV_INGREDIENT_ROW(1), lf(), cr(),
    TAV_INGREDIENT_ROW(2), lf(), cr(),
    TAV_INGREDIENT_ROW(3), lf(), cr(),
    TAV_INGREDIENT_ROW(4), lf(), cr(),
    TAV_INGREDIENT_ROW(5), lf(), cr(),
    TAV_INGREDIENT_ROW(6), lf(), cr(),
    TAV_INGREDIENT_ROW(7), lf(4), cr(),
    sp(), stored(kRule2Text, kRule2), lf(2), cr(),
    sp(2), field(schema::kLineWidth, kInstruction1), cr(), lf(), cr(),
};

#undef TAV_INGREDIENT_ROW

constexpr Piece kInstructionLine[] = {sp(2), field(schema::kLineWidth, kLine), cr(), lf(), cr()};
constexpr Piece kRecipeEnd[] = {cr()};
constexpr Piece kRecipeGap[] = {cr(), lf(), cr()};
constexpr Piece kReportEnd[] = {cr()};

constexpr Piece kPageFooter[] = {
    lf(), cr(), sp(26), stored(kFooterTextText, kFooterText), sp(), number(3, kPage),
    cr(), lf(), cr(), ff(), cr(),
};
// clang-format on

// The sizes and line counts of the block table.
static_assert(image_size(kPrinterReset) == 1 && line_count(kPrinterReset) == 0);
static_assert(image_size(kPageHeader) == 63 && line_count(kPageHeader) == 2);
static_assert(image_size(kNameBox) == 255 && line_count(kNameBox) == 13);
static_assert(image_size(kRecipeDetail) == 893 && line_count(kRecipeDetail) == 20);
static_assert(image_size(kInstructionLine) == 81 && line_count(kInstructionLine) == 1);
static_assert(image_size(kRecipeEnd) == 1 && line_count(kRecipeEnd) == 0);
static_assert(image_size(kRecipeGap) == 3 && line_count(kRecipeGap) == 1);
static_assert(image_size(kReportEnd) == 1 && line_count(kReportEnd) == 0);
// The form feed adds a byte but no line. A recipe with ten instruction lines takes 13 + 20 + 9 + 1
// = 43 lines, within the recipe report's 56.
static_assert(image_size(kPageFooter) == 62 && line_count(kPageFooter) == 2);

}  // namespace

RecipeBlocks::RecipeBlocks(const RecipeSources& s)
    : printer_reset("PRINTER_RESET", kPrinterReset),
      page_header("PAGE_HEADER", kPageHeader),
      name_box("NAME_BOX", kNameBox),
      recipe_detail("RECIPE_DETAIL", kRecipeDetail),
      instruction_line("INSTRUCTION_LINE", kInstructionLine),
      recipe_end("RECIPE_END", kRecipeEnd),
      recipe_gap("RECIPE_GAP", kRecipeGap),
      report_end("REPORT_END", kReportEnd),
      page_footer("PAGE_FOOTER", kPageFooter) {
  // Binding must not call a source yet: PagesPrintout builds its blocks while current_ is still
  // null.
  recipe_detail.bind_text(kBakeTime, s.bake_time);
  recipe_detail.bind_text(kBakeTemp, s.bake_temp);
  recipe_detail.bind_text(kServings, s.servings);
  // Relies on the ingredient ids being consecutive: k = 0 is I_1 and k = 13 is kIngredient14.
  for (int k = 0; k < 14; ++k) recipe_detail.bind_text(kIngredient1 + k, s.ingredient[k]);
  recipe_detail.bind_text(kInstruction1, s.instruction_line_1);
  page_footer.bind_number(kPage, s.page_no);
}

}  // namespace tav::print
