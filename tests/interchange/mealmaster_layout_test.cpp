// The layout checker itself: a recipe laid out as the format describes passes, and each way of
// breaking the layout is caught on its line.
#include "interchange/mealmaster_layout.hpp"

#include <gtest/gtest.h>

namespace tav::interchange::test {
namespace {

const std::string kGood =
    "MMMMM----- Recipe via Meal-Master (tm) v8.05\n"
    "\n"
    "      Title: Apple Pie\n"
    " Categories: Desserts, Fruit\n"
    "   Servings: 8\n"
    "\n"
    "      6 md Apples                           1/2 c  Sugar\n"
    "  1 1/2 ts Cinnamon\n"
    "           Shortcrust pastry for\n"
    "           -a double crust pie\n"
    "MMMMM-----TOPPING------\n"
    "           Crème fraîche\n"
    "\n"
    "  Fill the crust and bake at 425 for 45 minutes.\n"
    "\n"
    "MMMMM\n"
    "\n"
    "MMMMM----- Recipe via Meal-Master (tm) v8.05\n"
    "\n"
    "      Title: Tea\n"
    " Categories: \n"
    "      Yield: 2 Cups\n"
    "\n"
    "\n"
    "  Brew.\n"
    "MMMMM\n";

TEST(LayoutChecker, AcceptsThePublishedLayout) {
  // Compared with an empty list rather than tested with empty(), so that a failure prints the
  // problems found.
  EXPECT_EQ(mealmaster_layout_problems(kGood), std::vector<std::string>{});
}

// Each case makes one edit to a fresh copy of kGood. Only the first problem is compared, since one
// breach can lead to others further down.
TEST(LayoutChecker, NamesEachBreachOnItsLine) {
  struct Case {
    // Must occur in kGood; its first occurrence is the one replaced. Text that repeats needs its
    // neighbours to pin it: "MMMMM\n" alone would hit the first recipe's end line, "
    // Brew.\nMMMMM\n" the second's.
    const char* from;
    const char* to;
    const char* problem;  // the first problem found
  } cases[] = {
      {"MMMMM----- Recipe via Meal-Master (tm) v8.05\n\n      Title: Apple",
       "MMMMM----- Recipe\n\n      Title: Apple", "line 1: a recipe header"},
      {"(tm) v8.05\n\n      Title: Apple", "(tm) v8.05\n      Title: Apple",
       "line 2: the line after the header is empty"},
      {"      Title: Apple Pie", "         Title: Apple Pie",
       "line 3: \"Title: \" before column 8"},
      {"      Title: Apple Pie", "      Title:Apple Pie", "line 3: \"Title: \" before column 8"},
      {" Categories: Desserts, Fruit", " Categories:", "line 4: \"Categories: \" is expected"},
      {" Categories: Desserts, Fruit", " Categories: desserts", "line 4: a category name"},
      {"   Servings: 8", "   Servings: ", "line 5: \"Servings: \" or \"Yield: \" with a number"},
      {"   Servings: 8", "   Servings: 0", "line 5: \"Servings: \" or \"Yield: \" with a number"},
      {"   Servings: 8", "   Servings: 12345", "line 5: \"Servings: \" or \"Yield: \""},
      {"  1 1/2 ts Cinnamon", "    2-3 ts Cinnamon", "line 8: column 6: the amount holds only"},
      {"  1 1/2 ts Cinnamon", "   1,5 ts Cinnamon", "line 8: column 5: the amount holds only"},
      {"  1 1/2 ts Cinnamon", " 1 1/2  ts Cinnamon", "line 8: column 7: the amount ends"},
      {"  1 1/2 ts Cinnamon", " 1  1/2 ts Cinnamon", "line 8: column 1: one blank at most"},
      {"  1 1/2 ts Cinnamon", "  1 1/2 tsp Cinnamon", "line 8: column 11: column 11 is blank"},
      {"  1 1/2 ts Cinnamon", "  1 1/2 Ts Cinnamon", "line 8: column 9: not a unit"},
      {"  1 1/2 ts Cinnamon", "  1 1/2  s Cinnamon", "line 8: column 9: not a unit"},
      {"  1 1/2 ts Cinnamon", "  1 1/2 ts  Cinnamon", "line 8: column 12: the text starts"},
      {"           -a double", "            a double", "line 10: column 12: the text starts"},
      {"           Shortcrust pastry for", "           Shortcrust pastry for a double",
       "line 9: column 40 is blank between the two columns"},
      {"      6 md Apples                           1/2 c  Sugar",
       "      6 md Apples                          1/2 c  Sugar",
       "line 7: column 47: the amount ends in column 7"},
      // Without the blank line the directions are ingredient lines, and not laid out as such.
      {"           Crème fraîche\n\n", "           Crème fraîche\n",
       "line 13: column 3: the amount"},
      {"  Brew.\nMMMMM\n", "  Brew.\n", "line 25: the recipe has no end line"},
      {"  Fill the crust", "-----Fill the crust", "line 14: a directions line that reads as"},
      {"  Brew.\nMMMMM\n", "  Brew.\nMMMMM", "the last line has no line end"},
      {"  Brew.\n", "  Brew.\t\n", "line 25: a tab"},
      {"  Brew.\n", "  Brew.\r\n", "line 25: a carriage return"},
      {"Crème", "Cr\xE8me", "line 12: not UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to);
    std::string text = kGood;
    size_t at = text.find(c.from);
    // A mistyped `from` stops the test here; replace() would throw at npos.
    ASSERT_NE(at, std::string::npos);
    text.replace(at, std::string(c.from).size(), c.to);
    std::vector<std::string> problems = mealmaster_layout_problems(text);
    // front() needs at least one problem.
    ASSERT_FALSE(problems.empty());
    // rfind from position 0 can match only at the start, so 0 means the problem begins with the
    // expected text.
    EXPECT_EQ(problems.front().rfind(c.problem, 0), 0u) << problems.front();
  }
}

}  // namespace
}  // namespace tav::interchange::test
