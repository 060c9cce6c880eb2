// An independent writer of the recipe printout's bytes, for golden tests. It is written straight
// from the printed page's layout and the block table (each block spelled out byte by byte here),
// and shares no code with the report writer or the block tables under test.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "support/recipe_seed.hpp"

namespace tav::testing {

// One recipe as the file holds it (texts are cut or padded to their widths when printed).
struct GoldenRecipe {
  std::string name;                        // TAV:NAME, 34
  std::string bake_time;                   // 11
  std::string bake_temp;                   // 3
  std::string servings;                    // 3
  std::array<std::string, 14> ingredient;  // TAV:I_1 .. TAV:I_14, 37 each
  std::array<std::string, 10> line;        // TAV:LINE 1..10, 76 each
};

// The same recipe as the seed helper takes it, for tests that seed a collection and print it.
inline SeedRecipe as_seed(const GoldenRecipe& g) {
  return {.name = g.name,
          .bake_time = g.bake_time,
          .bake_temp = g.bake_temp,
          .servings = g.servings,
          .ingredients = g.ingredient,
          .lines = g.line};
}

// The blocks, as images.
std::string golden_printer_reset();
std::string golden_page_header();
std::string golden_name_box(const std::string& name);  // name is centred here, as printed
std::string golden_recipe_detail(const GoldenRecipe& r);
std::string golden_instruction_line(const std::string& line);
std::string golden_page_footer(int page);  // the footer image (without the padding before it)

// Everything the printer receives when the whole file is printed: recipes in name order,
// without the ones whose name is blank (they are not in the name key). An empty list prints the
// one page of an empty file.
std::string golden_printout(const std::vector<GoldenRecipe>& recipes);

}  // namespace tav::testing
