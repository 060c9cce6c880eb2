// The real binary under tmux over a damaged collection: the list and the printout pass over a
// damaged record or memo slot (named once in the stop window, Enter goes on, nothing printed
// twice) and rebuild a damaged index page instead of stopping short.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "print/golden_printout.hpp"
#include "print/private_spooler.hpp"
#include "runtime/keyed/format.hpp"
#include "support/recipe_seed.hpp"
#include "support/temp_dir.hpp"
#include "support/tmux_session.hpp"

namespace {

using tav::testing::GoldenRecipe;
using tav::testing::PrivateSpooler;
using tav::testing::TmuxSession;

constexpr const char* kQueue = "tavdamage";
constexpr size_t kSlot = 16 + 569, kMemoSlot = 16 + 760;

std::string numbered(int i) {
  char name[16];
  std::snprintf(name, sizeof name, "Recipe %03d", i);
  return name;
}

GoldenRecipe recipe(int i) {
  GoldenRecipe r;
  r.name = numbered(i);
  r.line[0] = "Step one of " + r.name + ".";
  return r;
}

void seed(const std::string& dir, int count) {
  std::vector<tav::testing::SeedRecipe> recipes;
  for (int i = 1; i <= count; ++i) recipes.push_back(tav::testing::as_seed(recipe(i)));
  ASSERT_TRUE(tav::testing::seed_recipes(dir, recipes));
}

void flip(const std::string& path, size_t at) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekg(std::streamoff(at));
  char byte = 0;
  file.get(byte);
  file.seekp(std::streamoff(at));
  file.put(char(byte ^ 0x20));
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

struct Case {
  const char* title;
  int recipes;
  const char* file;         // the damaged file
  size_t offset;            // the byte flipped
  std::string message;      // the stop window's, "" when none
  std::vector<int> listed;  // the numbers of the recipes that remain
};

std::vector<int> all_but(int count, int left_out) {
  std::vector<int> out;
  for (int i = 1; i <= count; ++i)
    if (i != left_out) out.push_back(i);
  return out;
}

TEST(DamagedFiles, ListAndPrintoutGoOnPastTheDamage) {
  if (!PrivateSpooler::installed()) GTEST_SKIP() << "cupsd is not installed";
  if (!TmuxSession::available()) GTEST_SKIP() << "tmux is not installed";
  PrivateSpooler spooler;
  std::string error;
  ASSERT_TRUE(spooler.start(&error)) << error;
  ASSERT_TRUE(spooler.add_queue(kQueue, &error)) << error;
  const Case cases[] = {
      {"a record slot: the name of record 3", 5, "DAT",
       tav::keyed::format::kSlotsOffset + 2 * kSlot + 16 + 2,
       "'Tavorin: INVALID DATA FILE, RECORD 3'", all_but(5, 3)},
      {"a memo slot: the instructions of record 2", 5, "MEM",
       tav::keyed::format::kMemoSlotsOffset + kMemoSlot + 16 + 3,
       "'Tavorin: INVALID MEMO FILE, RECORD 2'", all_but(5, 2)},
      // 250 names fill three leaves; the middle one is damaged.
      {"an index leaf page: rebuilt", 250, "K01", 2 * 4096 + 200, "", all_but(250, 0)},
  };
  int jobs = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    tav::testing::TempDir dir;
    seed(dir.path(), c.recipes);
    ASSERT_FALSE(HasFatalFailure());
    const std::string damaged = dir.file(std::string("TAVORIN.") + c.file);
    flip(damaged, c.offset);
    const std::string data_before = read_file(dir.file("TAVORIN.DAT"));
    const std::string memo_before = read_file(dir.file("TAVORIN.MEM"));
    const std::string index_before = read_file(dir.file("TAVORIN.K01"));

    const char* server = std::getenv("CUPS_SERVER");
    const char* home = std::getenv("HOME");
    ASSERT_NE(server, nullptr);
    TmuxSession tmux(
        {TAV_BINARY}, dir.path(),
        {{"TAVORIN_PRINTER", kQueue}, {"CUPS_SERVER", server}, {"HOME", home ? home : dir.path()}});
    ASSERT_TRUE(tmux.wait_for("RINT TAVORIN")) << tmux.capture();
    tmux.send_text("T");
    if (!c.message.empty()) {
      ASSERT_TRUE(tmux.wait_for(c.message)) << tmux.capture();
      tmux.send_keys({"Enter"});
    }
    // The first page of the list: the names that remain, in order, none left out after the
    // damage.
    ASSERT_TRUE(tmux.wait_for(numbered(c.listed[0]))) << tmux.capture();
    const size_t rows = std::min<size_t>(17, c.listed.size());
    ASSERT_TRUE(tmux.wait_for(numbered(c.listed[rows - 1]))) << tmux.capture();
    std::vector<std::string> screen = tmux.lines();
    for (size_t row = 0; row < rows; ++row)
      EXPECT_NE(screen[4 + row].find(numbered(c.listed[row])), std::string::npos)
          << "row " << row + 1 << ": " << screen[4 + row];
    // The last page too (Ctrl+PgDn).
    tmux.send_keys({"C-NPage"});
    ASSERT_TRUE(tmux.wait_for(numbered(c.listed.back()))) << tmux.capture();
    tmux.send_keys({"F5"});
    ASSERT_TRUE(tmux.wait_for("RINT TAVORIN")) << tmux.capture();

    // The printout: every remaining recipe once, in order, and no second report.
    tmux.send_text("P");
    ++jobs;
    ASSERT_TRUE(spooler.wait_completed(kQueue, jobs)) << tmux.capture();
    std::vector<GoldenRecipe> printed;
    for (int i : c.listed) printed.push_back(recipe(i));
    const std::string output = spooler.output(kQueue);
    const std::string golden = tav::testing::golden_printout(printed);
    ASSERT_GE(output.size(), golden.size());
    EXPECT_TRUE(output.compare(output.size() - golden.size(), golden.size(), golden) == 0)
        << "the printout is not the remaining recipes in order";
    ASSERT_TRUE(tmux.wait_for("RINT TAVORIN")) << tmux.capture();
    EXPECT_EQ(tmux.capture().find("Program Stop"), std::string::npos);
    tmux.send_text("Q");
    int status = -1;
    ASSERT_TRUE(tmux.wait_exit(&status)) << tmux.capture();
    EXPECT_EQ(status, 0);
    // The damaged slot is as it was: nothing was written over it. (The meta copies now count
    // it, so that every start names it again.)
    if (std::string(c.file) == "DAT") {
      auto without_meta = [](std::string bytes) {
        if (bytes.size() >= tav::keyed::format::kSlotsOffset)
          std::fill(bytes.begin() + tav::keyed::format::kMetaAOffset,
                    bytes.begin() + tav::keyed::format::kSlotsOffset, '\0');
        return bytes;
      };
      EXPECT_TRUE(without_meta(read_file(damaged)) == without_meta(data_before))
          << "the data file changed outside its meta copies";
    }
    if (std::string(c.file) == "MEM") {
      EXPECT_EQ(read_file(damaged), memo_before);
    }
    if (std::string(c.file) == "K01") {
      EXPECT_NE(read_file(damaged), index_before) << "the damaged index was not rebuilt";
    }
  }
}

}  // namespace
