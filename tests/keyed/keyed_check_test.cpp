// The integrity check beyond the damage tables of keyed_corruption_test: a file of several index
// levels and a free list, each fault a sealed but wrong structure that no checksum catches, a
// kill in the middle of a bulk batch, and a file in use.
#include <gtest/gtest.h>

#include "keyed/keyed_test_util.hpp"

namespace tav::keyed::test {
namespace {

constexpr uint32_t kSlot = 24 + 16, kMemoSlot = 40 + 16;
const char kDat[] = "/m/T.DAT", kIndex[] = "/m/T.K01", kMemo[] = "/m/T.MEM";

void add(KeyedFile& f, const std::string& name) {
  f.clear_record();
  put_field(f.record(), 0, 10, name);
  put_field(f.record(), 10, 4, "tg");
  put_field(f.memo(), 0, 40, "memo of " + name);
  ASSERT_EQ(f.add_record(), 0) << error_text();
}

// Seals bytes [from, from + n) of a structure whose checksum at `at` covers them, as the store
// would after changing a field.
void reseal(std::string& s, size_t at, size_t from, size_t n, uint32_t seed_recno = 0) {
  unsigned char rn[4];
  bytes::put32(rn, seed_recno);
  const uint32_t seed = seed_recno ? crc32c(rn, 4) : 0;
  bytes::put32(s.data() + at,
               seed_recno ? crc32c(s.data() + from, n, seed) : crc32c(s.data() + from, n));
}

class Check : public ::testing::Test {
 protected:
  // 700 recipes "n1000" .. "n1699" (a name index of two levels), then records 5, 9, 13 and 17
  // deleted, the last two kept recoverable (the free list: 9, 5), and record 2 renamed.
  void SetUp() override {
    set_fatal_handler(throwing_handler);
    KeyedFile::set_kept_deletions(2);
    KeyedFile f(small_description(), "/m", sound_);
    ASSERT_EQ(f.create_file(), 0);
    for (int i = 0; i < 700; ++i) add(f, "n" + std::to_string(1000 + i));
    for (uint32_t r : {5u, 9u, 13u, 17u}) {
      ASSERT_EQ(f.get_record(r), 0);
      ASSERT_EQ(f.delete_record(), 0);
    }
    ASSERT_EQ(f.get_record(2), 0);
    put_field(f.record(), 0, 10, "renamed");
    ASSERT_EQ(f.put_record(), 0);
    ASSERT_GE(f.index_stats(1).height, 2u);
    ASSERT_EQ(f.close_file(), 0);
  }
  void TearDown() override {
    set_fatal_handler(nullptr);
    KeyedFile::set_journal_entries(0);
    KeyedFile::set_kept_deletions(KeyedFile::kKeptDeletions);
  }
  MemFileServices sound_;
};

TEST_F(Check, SoundFilesGiveNoProblemWhateverTheSortMemory) {
  for (size_t budget : {size_t(1) << 20, size_t(256)}) {  // 256 bytes: the sort spills runs
    SCOPED_TRACE(budget);
    const uint64_t before = sound_.mutating_calls();
    const CheckRun check = run_check(sound_, budget);
    EXPECT_EQ(check.result.code, 0);
    EXPECT_EQ(check.text(), "");
    EXPECT_EQ(check.result.records, 696u);
    EXPECT_EQ(sound_.mutating_calls(), before);
  }
}

TEST_F(Check, ProgressEndsAtItsTotal) {
  std::vector<std::pair<uint64_t, uint64_t>> calls;
  CheckOptions options;
  MemFileServices scratch;
  options.temp_fs = &scratch;
  options.progress = [&](uint64_t done, uint64_t total) { calls.emplace_back(done, total); };
  const CheckResult result = check_file(
      small_description(), "/m", sound_, [](const CheckProblem&) {}, options);
  ASSERT_EQ(result.code, 0);
  ASSERT_GE(calls.size(), 2u);
  for (size_t i = 1; i < calls.size(); ++i) EXPECT_GE(calls[i].first, calls[i - 1].first);
  EXPECT_EQ(calls.back().first, calls.back().second);
}

// Faults that pass every checksum: only reading the structures against each other finds them.
TEST_F(Check, SealedButWrongStructuresAreNamed) {
  struct Fault {
    const char* title;
    const char* path;
    std::function<void(std::string&)> damage;
    const char* expected;  // a line of the report must hold this
  };
  auto slot = [](uint32_t r) { return format::kSlotsOffset + size_t(r - 1) * kSlot; };
  auto rename_slot = [slot](std::string& s, uint32_t r, const char* name) {
    std::string padded(name);
    padded.resize(10, ' ');
    s.replace(slot(r) + 16, 10, padded);
    reseal(s, slot(r), slot(r) + 4, kSlot - 4, r);
  };
  const Fault faults[] = {
      {"a record renamed behind the index's back", kDat,
       [&](std::string& s) { rename_slot(s, 7, "zzz"); }, "T.K01: record 7: has no entry"},
      {"the index entry of a changed record", kDat,
       [&](std::string& s) { rename_slot(s, 7, "zzz"); }, "an entry \"N1006\" names it"},
      {"two records with one unique name", kDat,
       [&](std::string& s) { rename_slot(s, 8, "n1000"); },
       "record 8: holds the value \"N1000\" of a unique key"},
      {"a live count the slots do not bear out", kDat,
       [](std::string& s) {
         for (uint64_t at : {format::kMetaAOffset, format::kMetaBOffset}) {
           if (bytes::get32(s.data() + at + format::meta::kSlotCount) < 690) continue;
           bytes::put32(s.data() + at + format::meta::kLive, 690);
           reseal(s, at + format::meta::kChecksum, at + format::meta::kSequence,
                  format::meta::kBytes - format::meta::kSequence);
         }
       },
       "the meta copy counts 690 records, the slots hold 696"},
      {"the free list running in a circle", kDat,
       [&](std::string& s) {
         bytes::put32(s.data() + slot(5) + 16, 9);  // the list's last slot leads to its first
         reseal(s, slot(5), slot(5) + 4, kSlot - 4, 5);
       },
       "free list: comes back to slot 9"},
      {"a kept deletion overwritten", kDat,
       [&](std::string& s) {
         s[slot(13) + 4] = char(format::kSlotLive);
         reseal(s, slot(13), slot(13) + 4, kSlot - 4, 13);
       },
       "record 13: a kept deletion whose slot is not a deleted record"},
      {"a kept deletion's memo slot overwritten", kMemo,
       [](std::string& s) {
         const size_t at = format::kMemoSlotsOffset + 16 * kMemoSlot;           // record 17
         bytes::put64(s.data() + at + 8, bytes::get64(s.data() + at + 8) + 1);  // a later write
         reseal(s, at, at + 4, kMemoSlot - 4, 17);
       },
       "T.MEM: record 17: the memo slot of a kept deletion fails its checks"},
      {"a memo slot of another version", kMemo,
       [](std::string& s) {
         const size_t at = format::kMemoSlotsOffset + 3 * kMemoSlot;  // record 4
         bytes::put64(s.data() + at + 8, bytes::get64(s.data() + at + 8) + 1);
         reseal(s, at, at + 4, kMemoSlot - 4, 4);
       },
       "T.MEM: record 4: memo slot belongs to another version"},
      {"an index header counting wrong", kIndex,
       [](std::string& s) {
         bytes::put64(s.data() + format::index_header::kEntryCount, 5);
         bytes::put32(s.data() + format::index_header::kChecksum,
                      crc32c(s.data(), format::kIndexHeaderBytes));
       },
       "T.K01: header: counts 5 entries, the tree holds 696"},
      {"a leaf page damaged", kIndex, [](std::string& s) { s[4096 + 300] ^= 0x5A; },
       "T.K01: page 1: checksum mismatch"},
      {"a leaf page sealed in another place", kIndex,
       [](std::string& s) { s.replace(4096, 4096, s.substr(2 * 4096, 4096)); },
       "T.K01: page 1: holds page 2"},
  };
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.title);
    MemFileServices fs;
    for (const char* e : {"DAT", "K01", "K02", "MEM", "JNL"})
      fs.set_contents(std::string("/m/T.") + e, sound_.contents(std::string("/m/T.") + e));
    std::string bytes = fs.contents(fault.path);
    fault.damage(bytes);
    fs.set_contents(fault.path, bytes);
    const CheckRun check = run_check(fs);
    EXPECT_EQ(check.result.code, 0);
    EXPECT_NE(check.text().find(fault.expected), std::string::npos) << check.text();
  }
}

// A kill after a bulk batch committed and before the close: its records are in the data file
// and its one entry in the journal; the check takes them as the next open will.
TEST_F(Check, AKilledBulkBatchIsNoProblem) {
  KeyedFile::set_journal_entries(8);
  MemFileServices fs;
  KeyedFile f(small_description(), "/m", fs);
  ASSERT_EQ(f.create_file(), 0);
  add(f, "before");
  ASSERT_EQ(f.begin_batch(), 0);
  for (int i = 0; i < 30; ++i) add(f, "b" + std::to_string(i));
  ASSERT_EQ(f.commit_batch(), 0);
  add(f, "after");
  MemFileServices killed;  // the files as they are, f still open
  for (const char* e : {"DAT", "K01", "K02", "MEM", "JNL"})
    killed.set_contents(std::string("/m/T.") + e, fs.contents(std::string("/m/T.") + e));
  const CheckRun check = run_check(killed);
  EXPECT_EQ(check.result.code, 0);
  EXPECT_EQ(check.text(), "");
  EXPECT_EQ(check.result.records, 32u);
}

TEST_F(Check, AFileInUseIsNotChecked) {
  KeyedFile f(small_description(), "/m", sound_);
  ASSERT_EQ(f.open_file(), 0);
  const CheckRun check = run_check(sound_);
  EXPECT_EQ(check.result.code, kFileAlreadyOpen);
  EXPECT_EQ(check.text(), "");
}

}  // namespace
}  // namespace tav::keyed::test
