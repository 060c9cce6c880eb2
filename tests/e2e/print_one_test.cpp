// F8 in the recipe list end to end: the real binary under tmux prints the highlighted recipe into
// a printer file, once as it is and once scaled, and the bytes are compared with that recipe's
// page in a whole-collection printout made by the same run, and with the golden writer's.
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

TEST(PrintOneEndToEnd, F8PrintsTheHighlightedRecipesPageScaledOrNot) {
  if (!TmuxSession::available()) GTEST_SKIP() << "tmux is not installed";
  tav::testing::TempDir dir;
  GoldenRecipe a = recipe("Almond Cake", "1 cup almonds"), b = recipe("Brioche", "3 cups flour"),
               c = recipe("Custard", "1 l milk");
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
  // The same page as in the whole printout: between the first and second form feeds there,
  // with page number 1 here and the one CR of the end of a printout before its footer.
  size_t from = whole.find("\f\r") + 2, to = whole.find("\f\r", from) + 2;
  std::string page = whole.substr(from, to - from);
  const std::string footer2 = tav::testing::golden_page_footer(2);
  ASSERT_EQ(page.substr(page.size() - footer2.size()), footer2);
  size_t pad_start = page.rfind('\r', page.size() - footer2.size() - 1);  // the footer's own CR
  EXPECT_EQ(printed, "\r" + page.substr(0, pad_start) + "\r" +
                         page.substr(pad_start, page.size() - footer2.size() - pad_start) +
                         tav::testing::golden_page_footer(1));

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

  ASSERT_TRUE(s.wait_for("TAVORIN ON FILE")) << s.capture();
  s.send_keys({"F5"});
  tav::testing::quit_from_menu(s);
  std::string error;
  auto stored = tav::testing::read_recipes(dir.path(), &error);
  ASSERT_EQ(stored.size(), 3u) << error;
  EXPECT_EQ(stored[1], as_seed(b));
}

}  // namespace
