// `tavorin recover` on the real binary: a collection left by an unclean end whose journal entry
// is damaged stops every open with INVALID JOURNAL FILE; recover keeps the journal, redoes what
// proves itself, names what does not, and the collection opens with every save. No copy kept
// is ever replaced.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/recipe_seed.hpp"
#include "support/run_in_directory.hpp"
#include "support/temp_dir.hpp"

namespace {

using tav::testing::TempDir;

using Outcome = tav::testing::DirectoryOutcome;
using tav::testing::has;
using tav::testing::read_whole_file;

Outcome tavorin(const TempDir& dir, std::vector<std::string> args) {
  return tav::testing::run_in_directory(TAV_BINARY, dir.path(), std::move(args));
}

TEST(Recover, ADamagedJournalEntryIsRepairedWithEverySave) {
  TempDir dir;
  ASSERT_TRUE(tav::testing::seed_names(dir.path(), {"Apple Pie", "Bread"}));
  ASSERT_TRUE(tav::testing::change_and_die(dir.path(), {}, {"Chili", "Dumplings"}));
  const std::string journal_path = dir.file("TAVORIN.JNL");
  std::string journal = read_whole_file(journal_path);
  journal[512 + 100] ^= 1;  // entry 0, the add of "Chili": its checksum no longer holds
  std::ofstream(journal_path, std::ios::binary | std::ios::trunc) << journal;

  Outcome refused = tavorin(dir, {"export", "--format=mealmaster"});
  EXPECT_EQ(refused.status, 3);
  EXPECT_TRUE(has(refused.err, "INVALID JOURNAL FILE")) << refused.err;
  EXPECT_TRUE(has(refused.err, "tavorin: TAVORIN.JNL: INVALID JOURNAL FILE")) << refused.err;

  Outcome r = tavorin(dir, {"recover"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(has(r.err, "the journal was kept as TAVORIN.JNL.bad")) << r.err;
  EXPECT_TRUE(has(r.err, "a journal entry for record 3 (as it reads) does not prove itself"))
      << r.err;
  EXPECT_TRUE(has(r.err, "recovered: 1 save redone from the journal, 1 entry not proved; "))
      << r.err;
  EXPECT_TRUE(read_whole_file(dir.file("TAVORIN.JNL.bad")) == journal) << "the journal is not kept";

  Outcome e = tavorin(dir, {"export", "--format=mealmaster"});
  EXPECT_EQ(e.status, 0) << e.err;
  for (const char* name : {"Apple Pie", "Bread", "Chili", "Dumplings"})
    EXPECT_TRUE(has(e.out, std::string("Title: ") + name)) << name << "\n" << e.out;
  // Repaired: a second recover finds the journal sound, and keeps no copy of it.
  Outcome again = tavorin(dir, {"recover"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(has(again.err,
                  "the journal is sound: nothing needed repairing, and no copy of it "
                  "was kept"))
      << again.err;
  EXPECT_TRUE(read_whole_file(dir.file("TAVORIN.JNL.bad")) == journal) << "the kept copy changed";
  EXPECT_EQ(tavorin(dir, {"recover", "now"}).status, 2);

  // A second damaged journal is kept beside the first, which stays as it was.
  ASSERT_TRUE(tav::testing::change_and_die(dir.path(), {}, {"Eggs"}));
  std::string second = read_whole_file(journal_path);
  second[512 + 100] ^= 1;
  std::ofstream(journal_path, std::ios::binary | std::ios::trunc) << second;
  Outcome repaired = tavorin(dir, {"recover"});
  EXPECT_EQ(repaired.status, 1) << repaired.err;
  EXPECT_TRUE(has(repaired.err, "the journal was kept as TAVORIN.JNL.bad.1\n")) << repaired.err;
  EXPECT_TRUE(read_whole_file(dir.file("TAVORIN.JNL.bad.1")) == second);
  EXPECT_TRUE(read_whole_file(dir.file("TAVORIN.JNL.bad")) == journal) << "the first copy is lost";
}

}  // namespace
