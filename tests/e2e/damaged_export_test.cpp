// The real binary's export over a collection with a damaged record: every export names it (its
// number and its name as it still reads) and exits 1, also after the name index was rebuilt
// without it; --salvage writes what can be read of it, marked.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/keyed/format.hpp"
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

constexpr size_t kSlot = 16 + 569;

TEST(DamagedExport, EveryExportNamesTheDamagedRecordAndSalvageWritesIt) {
  TempDir dir;
  ASSERT_TRUE(tav::testing::seed_names(dir.path(), {"Apple Pie", "Bread", "Chili"}));
  {  // a byte of record 2's ingredients ("Bread"): its checksum no longer holds
    std::fstream f(dir.file("TAVORIN.DAT"), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(std::streamoff(tav::keyed::format::kSlotsOffset + kSlot + 16 + 100));
    f.put('#');
  }
  const std::string named = "record 2 is damaged (INVALID DATA FILE), its name reads \"Bread\"";
  for (const char* when : {"as found", "after the index was rebuilt"}) {
    SCOPED_TRACE(when);
    Outcome e = tavorin(dir, {"export", "--format=mealmaster"});
    EXPECT_EQ(e.status, 1) << e.err;
    EXPECT_TRUE(has(e.err, named + ": not exported")) << e.err;
    EXPECT_TRUE(has(e.err, "exported 2, skipped 1")) << e.err;
    EXPECT_FALSE(has(e.err, "blank name")) << e.err;
    EXPECT_TRUE(has(e.out, "Title: Apple Pie") && has(e.out, "Title: Chili")) << e.out;
    EXPECT_FALSE(has(e.out, "Bread"));
    std::filesystem::remove(dir.file("TAVORIN.K01"));
  }
  for (const char* format : {"--format=json", "--format=mealmaster"}) {
    SCOPED_TRACE(format);
    Outcome s = tavorin(dir, {"export", "--salvage", format});
    EXPECT_EQ(s.status, 1) << s.err;
    EXPECT_TRUE(has(s.err, named + ": written as salvaged")) << s.err;
    EXPECT_TRUE(has(s.out, "Bread (salvaged from record 2)")) << s.out;
    EXPECT_TRUE(has(s.out, "Apple Pie") && has(s.out, "Chili")) << s.out;
  }
  // The salvaged JSON is one valid array that imports into an empty collection.
  Outcome s = tavorin(dir, {"export", "--salvage", "--format=json", "salvaged.json"});
  ASSERT_EQ(s.status, 1) << s.err;
  TempDir fresh;
  std::filesystem::copy_file(dir.file("salvaged.json"), fresh.file("in.json"));
  Outcome i = tavorin(fresh, {"import", "in.json"});
  EXPECT_TRUE(has(i.err, "imported 3")) << i.err;
}

// recover --discard gives up the damaged record: its bytes are kept in TAVORIN.DAT.discarded,
// and export no longer names it; anything but a damaged record is refused, nothing changed.
TEST(DamagedExport, DiscardKeepsTheDamagedBytesAndTheRecordIsNamedNoMore) {
  TempDir dir;
  ASSERT_TRUE(tav::testing::seed_names(dir.path(), {"Apple Pie", "Bread", "Chili"}));
  const uint64_t at = tav::keyed::format::kSlotsOffset + kSlot;  // record 2's slot
  {
    std::fstream f(dir.file("TAVORIN.DAT"), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(std::streamoff(at + 16 + 100));
    f.put('#');
  }
  const std::string damaged_slot = read_whole_file(dir.file("TAVORIN.DAT")).substr(at, kSlot);
  struct Refusal {
    std::vector<std::string> args;
    int status;
    const char* says;
  };
  for (const Refusal& r :
       std::vector<Refusal>{{{"recover", "--discard", "1"}, 1, "record 1 is not a damaged record"},
                            {{"recover", "--discard", "9"}, 1, "record 9 is not a damaged record"},
                            {{"recover", "--discard", "2x"}, 2, "'2x' is not a record number"},
                            {{"recover", "--discard", "0"}, 2, "'0' is not a record number"},
                            {{"recover", "--discard"}, 2, "--discard takes one RECORD number"}}) {
    Outcome o = tavorin(dir, r.args);
    EXPECT_EQ(o.status, r.status) << r.args.back() << "\n" << o.err;
    EXPECT_TRUE(has(o.err, r.says)) << o.err;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("TAVORIN.DAT.discarded")));

  Outcome d = tavorin(dir, {"recover", "--discard", "2"});
  EXPECT_EQ(d.status, 0) << d.err;
  EXPECT_TRUE(has(d.err, "record 2 (its name reads \"Bread\") is discarded")) << d.err;
  EXPECT_TRUE(has(read_whole_file(dir.file("TAVORIN.DAT.discarded")), damaged_slot))
      << "the damaged slot's bytes are not kept";

  Outcome e = tavorin(dir, {"export", "--format=mealmaster"});
  EXPECT_EQ(e.status, 0) << e.err;
  EXPECT_FALSE(has(e.err, "damaged")) << e.err;
  EXPECT_TRUE(has(e.out, "Title: Apple Pie") && has(e.out, "Title: Chili")) << e.out;
  EXPECT_EQ(tavorin(dir, {"recover", "--discard", "2"}).status, 1);
}

}  // namespace
