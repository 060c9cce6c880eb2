// The recipe printout's two reports and nine blocks, declared as piece tables (recipe_blocks.cpp)
// whose images are the exact bytes the printer receives. The blocks know nothing of the record
// buffer: the fields that show record data get their text from the callables in RecipeSources,
// which the printout binds to the recipe file's buffers; the name box's name and the instruction
// line's text are assigned by the printout itself.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "print/report_writer.hpp"

namespace tav::print {

// Page lengths (body lines) of the two reports.
inline constexpr int kResetReportPageLength = 60;   // RESET_REPORT: no header, footer, counter
inline constexpr int kRecipeReportPageLength = 56;  // RECIPE_REPORT: PAGE_HEADER, PAGE_FOOTER

// Field ids within the recipe blocks.
enum RecipeField : int {
  kTitle = 1,    // PAGE_HEADER, stored "V E L M O R A N T E    T A V O R I N"
  kStars,        // NAME_BOX, twice, 79 asterisks
  kStar,         // NAME_BOX, twice, "*"
  kName,         // NAME_BOX, 34, assigned: TAV:NAME centred in 34 columns
  kLabel1,       // RECIPE_DETAIL, "BAKING TIME:"
  kBakeTime,     // RECIPE_DETAIL, 11, source TAV:BAKE_TIME
  kLabel2,       // RECIPE_DETAIL, "BAKING TEMPERATURE:"
  kBakeTemp,     // RECIPE_DETAIL, 3, source TAV:BAKE_TEMP
  kLabel3,       // RECIPE_DETAIL, "SERVES:"
  kServings,     // RECIPE_DETAIL, 3, source TAV:SERVINGS
  kRule1,        // RECIPE_DETAIL, the INGREDIENTS rule
  kIngredient1,  // RECIPE_DETAIL, 37 each: kIngredient1 + k - 1 is TAV:I_k, k = 1..14;
  kIngredient14 = kIngredient1 + 13,  // I_1..I_7 left column, I_8..I_14 right column
  kRule2,                             // RECIPE_DETAIL, the INSTRUCTIONS rule
  kInstruction1,                      // RECIPE_DETAIL, 76, source: line 1 of TAV:LINE
  kLine,                              // INSTRUCTION_LINE, 76, assigned: line J of TAV:LINE
  kFooterText,                        // PAGE_FOOTER, stored "Velmorante Tavorin - Page"
  kPage,                              // PAGE_FOOTER, 3 digit positions, source PAGE_NO
};

// Where the record-fed fields get their text. An empty function leaves its field blank.
struct RecipeSources {
  TextSource bake_time;                   // TAV:BAKE_TIME
  TextSource bake_temp;                   // TAV:BAKE_TEMP
  TextSource servings;                    // TAV:SERVINGS
  std::array<TextSource, 14> ingredient;  // [k-1] is TAV:I_k
  TextSource instruction_line_1;          // the first 76 bytes of INSTRUCTIONS
  std::function<long()> page_no;          // PAGE_NO
};

// The nine blocks, built from their tables with the sources bound. Byte counts and line counts:
//   PRINTER_RESET 1/0, PAGE_HEADER 63/2, NAME_BOX 255/13, RECIPE_DETAIL 893/20,
//   INSTRUCTION_LINE 81/1, RECIPE_END 1/0, RECIPE_GAP 3/1, REPORT_END 1/0, PAGE_FOOTER 62/2.
struct RecipeBlocks {
  explicit RecipeBlocks(const RecipeSources& sources);
  RecipeBlocks(const RecipeBlocks&) = delete;
  RecipeBlocks& operator=(const RecipeBlocks&) = delete;

  Block printer_reset;  // RESET_REPORT
  Block page_header;    // RECIPE_REPORT's header
  Block name_box;
  Block recipe_detail;
  Block instruction_line;
  Block recipe_end;
  Block recipe_gap;
  Block report_end;
  Block page_footer;  // RECIPE_REPORT's footer
};

}  // namespace tav::print
