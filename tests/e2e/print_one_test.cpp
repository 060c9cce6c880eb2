// F8 in the recipe list end to end: the real binary under tmux prints the highlighted recipe into
// a printer file, once as it is and scaled up and down, and, after a word search, all the recipes
// found; the bytes are compared with those recipes' pages in a whole-collection printout made by
// the same run, and with the golden writer's.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "print/golden_printout.hpp"
#include "support/e2e_steps.hpp"
#include "support/recipe_seed.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"
#include "support/tmux_session.hpp"

namespace {

using tav::testing::GoldenRecipe;
using tav::testing::read_whole_file;
using tav::testing::TmuxSession;

GoldenRecipe recipe(const std::string& name, const std::string& first_ingredient) {
  GoldenRecipe r;
  r.name = name;
  r.bake_time = "30 minutes";
  r.bake_temp = "180";
  r.servings = "4";
  r.ingredient = {first_ingredient, "2 eggs", "1/2 tsp salt", "200 g butter"};
  r.ingredient[7] = "2-3 tbsp honey";
  r.line[0] = name + ": mix 1 cup of it well.";
  r.line[4] = "Bake.";
  return r;
}

// Waits until the file holds at least `size` bytes; its content.
std::string wait_for_bytes(const std::string& path, size_t size) {
  for (int i = 0; i < 200; ++i) {
    std::string bytes = read_whole_file(path);
    if (bytes.size() >= size) return bytes;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return read_whole_file(path);
}

const size_t kFooterSize = tav::testing::golden_page_footer(1).size();

// The pages of a printout, each ending with its footer's form feed, and all as a page in the
// middle of a printout: the last one without the CR of the end of a printout before its padding.
std::vector<std::string> pages_of(const std::string& printout) {
  std::vector<std::string> pages;
  for (size_t from = 1, to; (to = printout.find("\f\r", from)) != std::string::npos; from = to + 2)
    pages.push_back(printout.substr(from, to + 2 - from));
  if (!pages.empty() && pages.back().size() > kFooterSize)
    pages.back().erase(pages.back().rfind('\r', pages.back().size() - kFooterSize - 1), 1);
  return pages;
}

// These pages as a printout of their own: numbered from 1, and the one CR of the end of a
// printout before the last page's padding.
std::string as_printout(const std::vector<std::string>& pages) {
  std::string out = tav::testing::golden_printer_reset();
  for (size_t i = 0; i < pages.size(); ++i) {
    std::string body = pages[i].substr(0, pages[i].size() - kFooterSize);
    if (i + 1 == pages.size()) body.insert(body.rfind('\r'), "\r");  // before the padding
    out += body + tav::testing::golden_page_footer(static_cast<int>(i) + 1);
  }
  return out;
}

TEST(PrintOneEndToEnd, F8PrintsTheHighlightedRecipesPageScaledOrNot) {
  if (!TmuxSession::available()) GTEST_SKIP() << "tmux is not installed";
  tav::testing::TempDir dir;
  GoldenRecipe a = recipe("Almond Cake", "1 cup almonds"), b = recipe("Brioche", "3 cups flour"),
               c = recipe("Custard", "1 l milk");
  c.servings = "12";
  ASSERT_TRUE(tav::testing::seed_recipes(dir.path(), {as_seed(c), as_seed(a), as_seed(b)}));
  const std::string printer = dir.file("printer.prn");
  TmuxSession s({TAV_BINARY}, dir.path(), {{"TAVORIN_PRINTER", printer}});
  ASSERT_TRUE(s.wait_for("M A I N   M E N U")) << s.capture();

  // The whole collection first: Brioche is its page 2.
  s.send_text("P");
  const std::string whole =
      wait_for_bytes(printer, tav::testing::golden_printout({a, b, c}).size());
  ASSERT_EQ(whole, tav::testing::golden_printout({a, b, c}));
  ASSERT_TRUE(s.wait_for("RINT TAVORIN")) << s.capture();

  // F8 on Brioche, Enter keeps its 4 servings.
  s.send_text("T");
  ASSERT_TRUE(s.wait_for("TAVORIN ON FILE")) << s.capture();
  s.send_keys({"Down", "F8"});
  ASSERT_TRUE(s.wait_for("SERVINGS  4")) << s.capture();
  s.send_keys({"Enter"});
  const std::string one = tav::testing::golden_printout({b});
  std::string bytes = wait_for_bytes(printer, whole.size() + one.size());
  ASSERT_EQ(bytes.substr(0, whole.size()), whole);
  const std::string printed = bytes.substr(whole.size());
  EXPECT_EQ(printed, one);
  const std::vector<std::string> pages = pages_of(whole);
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(printed, as_printout({pages[1]}));  // the same page as in the whole printout

  // F8 again, 6 servings typed: the page of the scaled recipe; the stored one is unchanged.
  ASSERT_TRUE(s.wait_for("TAVORIN ON FILE")) << s.capture();
  s.send_keys({"F8"});
  ASSERT_TRUE(s.wait_for("SERVINGS  4")) << s.capture();
  s.send_text("6");
  s.send_keys({"Enter"});
  GoldenRecipe scaled = b;
  scaled.servings = "6";
  scaled.ingredient = {"4 1/2 cups flour", "3 eggs", "3/4 tsp salt", "300 g butter"};
  scaled.ingredient[7] = "3-4 1/2 tbsp honey";
  const std::string six = tav::testing::golden_printout({scaled});
  bytes = wait_for_bytes(printer, whole.size() + one.size() + six.size());
  EXPECT_EQ(bytes.substr(whole.size() + one.size()), six);

  // Custard serves 12: the 6 typed replaces the whole number (not 62), halving it.
  ASSERT_TRUE(s.wait_for("TAVORIN ON FILE")) << s.capture();
  s.send_keys({"Down", "F8"});
  ASSERT_TRUE(s.wait_for("SERVINGS  12")) << s.capture();
  s.send_text("6");
  s.send_keys({"Enter"});
  GoldenRecipe halved = c;
  halved.servings = "6";
  halved.ingredient = {"0.5 l milk", "1 eggs", "1/4 tsp salt", "100 g butter"};
  halved.ingredient[7] = "1-1 1/2 tbsp honey";
  const std::string half = tav::testing::golden_printout({halved});
  const size_t before = whole.size() + one.size() + six.size();
  bytes = wait_for_bytes(printer, before + half.size());
  EXPECT_EQ(bytes.substr(before), half);
  EXPECT_NE(bytes.find("SERVES: 6  \n", before), std::string::npos);

  ASSERT_TRUE(s.wait_for("TAVORIN ON FILE")) << s.capture();
  s.send_keys({"F5"});
  tav::testing::quit_from_menu(s);
  std::string error;
  auto stored = tav::testing::read_recipes(dir.path(), &error);
  ASSERT_EQ(stored.size(), 3u) << error;
  EXPECT_EQ(stored[1], as_seed(b));
  EXPECT_EQ(stored[2], as_seed(c));
}

// After a word search F8 offers all the recipes found: their pages, in list order, as the whole
// printout has them.
TEST(PrintOneEndToEnd, AfterAWordSearchF8PrintsAllTheFoundRecipes) {
  if (!TmuxSession::available()) GTEST_SKIP() << "tmux is not installed";
  tav::testing::TempDir dir;
  GoldenRecipe a = recipe("Almond Cake", "1 cup almonds"), b = recipe("Brioche", "3 cups flour"),
               c = recipe("Custard", "1 l milk"), d = recipe("Dumplings", "2 cups flour");
  ASSERT_TRUE(
      tav::testing::seed_recipes(dir.path(), {as_seed(d), as_seed(c), as_seed(a), as_seed(b)}));
  const std::string printer = dir.file("printer.prn");
  TmuxSession s({TAV_BINARY}, dir.path(), {{"TAVORIN_PRINTER", printer}});
  ASSERT_TRUE(s.wait_for("M A I N   M E N U")) << s.capture();
  s.send_text("P");
  const std::string whole =
      wait_for_bytes(printer, tav::testing::golden_printout({a, b, c, d}).size());
  ASSERT_EQ(whole, tav::testing::golden_printout({a, b, c, d}));
  const std::vector<std::string> pages = pages_of(whole);
  ASSERT_EQ(pages.size(), 4u);
  ASSERT_TRUE(s.wait_for("RINT TAVORIN")) << s.capture();

  s.send_text("T");
  ASSERT_TRUE(s.wait_for("TAVORIN ON FILE")) << s.capture();
  s.send_keys({"F7"});
  ASSERT_TRUE(s.wait_for("FIND TAVORIN BY ANY WORD")) << s.capture();
  s.send_text("FLOUR");
  s.send_keys({"Enter"});
  ASSERT_TRUE(s.wait_for("2 RECIPES HOLD: flour")) << s.capture();
  s.send_keys({"Down", "F8"});
  ASSERT_TRUE(s.wait_for("All 2 found")) << s.capture();
  s.send_text("A");
  ASSERT_TRUE(s.wait_for("SERVINGS  4")) << s.capture();  // the number both recipes have
  s.send_keys({"Enter"});
  const std::string found = as_printout({pages[1], pages[3]});
  const std::string bytes = wait_for_bytes(printer, whole.size() + found.size());
  ASSERT_EQ(bytes.substr(0, whole.size()), whole);
  EXPECT_EQ(bytes.substr(whole.size()), found);
  EXPECT_EQ(found, tav::testing::golden_printout({b, d}));

  ASSERT_TRUE(s.wait_for("2 RECIPES HOLD: flour")) << s.capture();
  s.send_keys({"F5"});
  tav::testing::quit_from_menu(s);
}

}  // namespace
