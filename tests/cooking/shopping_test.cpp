// The shopping list: what is summed, what is kept as written, and the order.
#include "cooking/shopping.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using List = std::vector<std::string>;

TEST(ShoppingList, MergesTheSameIngredientInTheSameUnit) {
  struct Case {
    const char* what;
    List lines;
    // Compared as a whole vector, so the order of the lines, their spelling and their number all
    // count.
    List expected;
  };
  // Units are not converted: 0,5 l and 0,25 l give 0,75 l while 250 ml stays apart. Output follows
  // the ingredient, not the input, so flour entered last precedes sugar, but the unreadable "1,000
  // g flour" lands where its whole text sorts, ahead of the apples. Salt lines differing only in
  // case leave one, in the first spelling, and the blank line leaves none.
  const Case cases[] = {
      {"same unit summed, unit made plural",
       {"1 cup sugar", "1/2 cup sugar"},
       {"1 1/2 cups sugar"}},
      {"case and plurals folded",
       {"1 Cup Sugar", "2 cups sugar", "1 egg", "2 Eggs"},
       {"3 Eggs", "3 Cups sugar"}},  // the ingredient as written with more than one
      {"metric sums in decimals with the first mark",
       {"0,5 l milk", "250 ml milk", "0,25 l Milk"},
       {"0,75 l milk", "250 ml milk"}},
      {"another unit is kept apart, next to it",
       {"100 g sugar", "1 cup sugar", "1 cup flour"},
       {"1 cup flour", "1 cup sugar", "100 g sugar"}},
      {"tablespoon T and teaspoon t are not folded together",
       {"1 T oil", "1 t oil", "2 T oil"},
       {"3 T oil", "1 t oil"}},
      {"ranges, plain lines and unreadable amounts kept as written",
       {"2-3 apples", "1 apple", "Salt to taste", "salt to taste", "1,000 g flour", "   "},
       {"1,000 g flour", "2-3 apples", "1 apple", "Salt to taste"}},
      {"sizes belong to the unit",
       {"2 (8 oz) cans tomatoes", "1 (8 oz) can tomatoes", "1 (15 oz) can tomatoes"},
       {"1 (15 oz) can tomatoes", "3 (8 oz) cans tomatoes"}},
      {"a line alone is kept as written", {"  1.5 cups rice  "}, {"1.5 cups rice"}},
      {"cooks' fractions for counts", {"1/2 onion", "1/4 onion"}, {"3/4 onion"}},
  };
  // EXPECT_EQ does not end the loop, so later cases still run after a mismatch, and the label
  // tells which one failed.
  for (const Case& c : cases) EXPECT_EQ(tav::cooking::shopping_list(c.lines), c.expected) << c.what;
}

}  // namespace
