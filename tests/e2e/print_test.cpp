// The printout end to end: the real binary under tmux prints on a queue of a private CUPS
// spooler chosen with TAVORIN_PRINTER, and the bytes the queue delivers are the golden ones.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "print/golden_printout.hpp"
#include "print/private_spooler.hpp"
#include "support/recipe_seed.hpp"
#include "support/temp_dir.hpp"
#include "support/tmux_session.hpp"

namespace {

using tav::testing::GoldenRecipe;
using tav::testing::PrivateSpooler;
using tav::testing::TmuxSession;

constexpr const char* kQueue = "tavtest";

GoldenRecipe recipe(const std::string& name, int lines) {
  GoldenRecipe r;
  r.name = name;
  r.bake_time = "40 minutes";
  r.bake_temp = "200";
  r.servings = "6";
  for (int k = 0; k < 14; ++k) r.ingredient[k] = "ingredient " + std::to_string(k + 1);
  for (int j = 0; j < lines; ++j) r.line[j] = name + ", step " + std::to_string(j + 1);
  return r;
}

TEST(PrintEndToEnd, MenuPrintsOnACupsQueueAndWaitsForADisabledOne) {
  if (!PrivateSpooler::installed()) GTEST_SKIP() << "cupsd is not installed";
  if (!TmuxSession::available()) GTEST_SKIP() << "tmux is not installed";
  PrivateSpooler spooler;
  std::string error;
  ASSERT_TRUE(spooler.start(&error)) << error;
  ASSERT_TRUE(spooler.add_queue(kQueue, &error)) << error;

  tav::testing::TempDir dir;
  std::vector<GoldenRecipe> recipes = {recipe("Plum Cake", 3), recipe("Honey Bread", 10),
                                       recipe("Lemon Tart", 1)};
  ASSERT_TRUE(tav::testing::seed_recipes(
      dir.path(), {as_seed(recipes[0]), as_seed(recipes[1]), as_seed(recipes[2])}));
  std::vector<GoldenRecipe> in_name_order = {recipes[1], recipes[2], recipes[0]};
  const std::string golden = tav::testing::golden_printout(in_name_order);

  const char* server = std::getenv("CUPS_SERVER");
  const char* home = std::getenv("HOME");
  ASSERT_NE(server, nullptr);
  TmuxSession tmux(
      {TAV_BINARY}, dir.path(),
      {{"TAVORIN_PRINTER", kQueue}, {"CUPS_SERVER", server}, {"HOME", home ? home : dir.path()}});
  ASSERT_TRUE(tmux.wait_for("RINT TAVORIN")) << tmux.capture();

  // A ready queue: P prints the whole file as one job.
  tmux.send_text("P");
  ASSERT_TRUE(spooler.wait_completed(kQueue, 1)) << tmux.capture();
  EXPECT_EQ(spooler.output(kQueue), golden);
  auto titles = spooler.completed_titles(kQueue);
  ASSERT_EQ(titles.size(), 1u);
  EXPECT_EQ(titles[0], "Tavorin recipes");

  // A disabled queue: the error line, and nothing goes to the spooler.
  std::string out;
  ASSERT_EQ(spooler.run({"cupsdisable", kQueue}, &out), 0) << out;
  tmux.send_text("P");
  ASSERT_TRUE(tmux.wait_for("Please check printer status... Any key to continue"))
      << tmux.capture();
  EXPECT_EQ(spooler.completed_titles(kQueue).size(), 1u);

  // Enabled again, any key: the check passes and the printout goes through.
  ASSERT_EQ(spooler.run({"cupsenable", kQueue}, &out), 0) << out;
  tmux.send_text("x");
  ASSERT_TRUE(spooler.wait_completed(kQueue, 2)) << tmux.capture();
  EXPECT_EQ(spooler.output(kQueue), golden + golden);

  // Back at the menu, which leaves the program normally.
  ASSERT_TRUE(tmux.wait_for("RINT TAVORIN")) << tmux.capture();
  EXPECT_EQ(tmux.capture().find("Please check printer status"), std::string::npos);
  tmux.send_text("Q");
  int status = -1;
  ASSERT_TRUE(tmux.wait_exit(&status)) << tmux.capture();
  EXPECT_EQ(status, 0);
}

}  // namespace
