// The integrity check beyond the damage tables of keyed_corruption_test: a file of several index
// levels and a free list, each fault a sealed but wrong structure that no checksum catches, a
// kill in the middle of a bulk batch, and a file in use.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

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
  for (size_t budget : {size_t(1) << 20, size_t(256)}) {  // a sound file needs no sort
    SCOPED_TRACE(budget);
    const uint64_t before = sound_.mutating_calls();
    const CheckRun check = run_check(sound_, budget);
    EXPECT_EQ(check.result.status.code, 0);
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
  ASSERT_EQ(result.status.code, 0);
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
      {"an index header damaged, which the next open sets aside", kIndex,
       [](std::string& s) { s[8] ^= 0x5A; },
       "T.K01: header: not this file's index, damaged, or its root page fails its checks; next "
       "open: keeps it under the next free name .bad and rebuilds it"},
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
    EXPECT_EQ(check.result.status.code, 0);
    EXPECT_NE(check.text().find(fault.expected), std::string::npos) << check.text();
  }
}

// An index entry of T.K01: the name in capitals, blank padded, then the record number.
std::string name_entry(std::string name, uint32_t record) {
  for (char& c : name) c = char(std::toupper(static_cast<unsigned char>(c)));
  name.resize(10, ' ');
  char number[4];
  bytes::put32be(number, record);
  return name + std::string(number, 4);
}

// Replaces entry `from` of the index file `s` by `to` in the leaf that holds it, keeping the
// leaf in order, and seals the page again.
void replace_entry(std::string& s, const std::string& from, const std::string& to) {
  const size_t length = from.size();
  for (size_t at = format::kPageSize; at + format::kPageSize <= s.size(); at += format::kPageSize) {
    char* page = s.data() + at;
    if (uint8_t(page[format::page::kKind]) != format::kPageLeaf) continue;
    char* first = page + format::page::kEntries;
    std::vector<std::string> entries;
    for (uint16_t i = 0; i < bytes::get16(page + format::page::kCount); ++i)
      entries.emplace_back(first + i * length, length);
    auto found = std::find(entries.begin(), entries.end(), from);
    if (found == entries.end()) continue;
    *found = to;
    std::sort(entries.begin(), entries.end());
    for (size_t i = 0; i < entries.size(); ++i) entries[i].copy(first + i * length, length);
    bytes::put32(page, crc32c(page + 4, format::kPageSize - 4));
    return;
  }
  ADD_FAILURE() << "no leaf holds the entry";
}

// Two records with one value of a unique key, and the index holding both entries, as the records
// call for: entry for entry the index matches the records, yet the value is named.
TEST_F(Check, AUniqueValueHeldTwiceIsNamedThoughTheIndexMatches) {
  MemFileServices fs;
  for (const char* e : {"DAT", "K01", "K02", "MEM", "JNL"})
    fs.set_contents(std::string("/m/T.") + e, sound_.contents(std::string("/m/T.") + e));
  std::string data = fs.contents(kDat), index = fs.contents(kIndex);
  const size_t slot = format::kSlotsOffset + 7 * kSlot;  // record 8, "n1007"
  data.replace(slot + 16, 10, "n1000     ");
  reseal(data, slot, slot + 4, kSlot - 4, 8);
  replace_entry(index, name_entry("n1007", 8), name_entry("n1000", 8));
  fs.set_contents(kDat, data);
  fs.set_contents(kIndex, index);
  const CheckRun check = run_check(fs);
  EXPECT_EQ(check.result.status.code, 0);
  EXPECT_NE(check.text().find("T.K01: record 8: holds the value \"N1000\" of a unique key, which "
                              "a record before it holds too"),
            std::string::npos)
      << check.text();
}

// Services whose reads of the memo file's slots fail with EIO (its header still reads).
class FailingMemoSlots : public ForwardingFileServices {
 public:
  using ForwardingFileServices::ForwardingFileServices;
  int open(const std::string& path, OpenMode mode, int& handle) override {
    const int error = inner_.open(path, mode, handle);
    if (error == 0 && path == kMemo) memo_ = handle;
    return error;
  }
  int read(int handle, uint64_t off, void* buf, size_t n, size_t& got) override {
    if (handle == memo_ && off >= format::kMemoSlotsOffset) return EIO;
    return inner_.read(handle, off, buf, n, got);
  }

 private:
  int memo_ = -1;
};

// A check that cannot go on names the file that stopped it and what it was doing there.
TEST_F(Check, AFailureNamesItsFile) {
  {
    FailingMemoSlots fs(sound_);
    CheckOptions options;
    MemFileServices scratch;
    options.temp_fs = &scratch;
    const CheckResult result = check_file(
        small_description(), "/m", fs, [](const CheckProblem&) {}, options);
    EXPECT_EQ(result.status.code, kReadFault);
    EXPECT_EQ(result.status.file, "T.MEM");
    const size_t slots = (sound_.contents(kDat).size() - format::kSlotsOffset) / kSlot;
    EXPECT_EQ(result.status.detail,
              "records 1 to " + std::to_string(slots) + ": Input/output error");  // one read
  }
  {
    MemFileServices fs;
    for (const char* e : {"DAT", "K01", "K02", "MEM", "JNL"})
      fs.set_contents(std::string("/m/T.") + e, sound_.contents(std::string("/m/T.") + e));
    fs.fail_open(kIndex, EACCES);
    const CheckRun check = run_check(fs);
    EXPECT_EQ(check.result.status.code, kAccessDenied);
    EXPECT_EQ(check.result.status.file, "T.K01");
    EXPECT_EQ(check.result.status.detail, "opening it");
  }
  {
    // The index differs from the records, and the sort of the records' entries cannot spill.
    MemFileServices fs, scratch;
    for (const char* e : {"DAT", "K01", "K02", "MEM", "JNL"})
      fs.set_contents(std::string("/m/T.") + e, sound_.contents(std::string("/m/T.") + e));
    std::string index = fs.contents(kIndex);
    replace_entry(index, name_entry("n1007", 8), name_entry("n1007x", 8));
    fs.set_contents(kIndex, index);
    scratch.fail_nth_write(1, ENOSPC);
    CheckOptions options;
    options.temp_fs = &scratch;
    options.sort_budget = 256;
    const CheckResult result = check_file(
        small_description(), "/m", fs, [](const CheckProblem&) {}, options);
    EXPECT_EQ(result.status.code, kDiskFull);
    EXPECT_EQ(result.status.file, "/tmp/T-check-" + std::to_string(getpid()) + ".K01");
    EXPECT_EQ(result.status.detail, "sorting the expected entries");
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
  EXPECT_EQ(check.result.status.code, 0);
  EXPECT_EQ(check.text(), "");
  EXPECT_EQ(check.result.records, 32u);
}

TEST_F(Check, AFileInUseIsNotChecked) {
  KeyedFile f(small_description(), "/m", sound_);
  ASSERT_EQ(f.open_file(), 0);
  const CheckRun check = run_check(sound_);
  EXPECT_EQ(check.result.status.code, kFileAlreadyOpen);
  EXPECT_EQ(check.text(), "");
}

// The word index T.K03 of words_description() files: 700 records "n1000" .. "n1699", each with
// the memo "memo of NAME" (three words a record, a tree of two levels).
class WordsCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    set_fatal_handler(throwing_handler);
    KeyedFile f(words_description(), "/m", sound_);
    ASSERT_EQ(f.create_file(), 0);
    for (int i = 0; i < 700; ++i) add(f, "n" + std::to_string(1000 + i));
    ASSERT_GE(f.index_stats(3).height, 2u);
    ASSERT_EQ(f.close_file(), 0);
  }
  void TearDown() override { set_fatal_handler(nullptr); }
  static void copy(MemFileServices& from, MemFileServices& to) {
    for (const char* e : {"DAT", "K01", "K02", "K03", "MEM", "JNL"})
      to.set_contents(std::string("/m/T.") + e, from.contents(std::string("/m/T.") + e));
  }
  static CheckRun check(MemFileServices& fs, size_t budget = 1u << 20) {
    return run_check(fs, budget, words_description());
  }
  MemFileServices sound_;
};

TEST_F(WordsCheck, SoundWordIndexGivesNoProblemWhateverTheSortMemory) {
  for (size_t budget : {size_t(1) << 20, size_t(256)}) {  // a sound file needs no sort
    SCOPED_TRACE(budget);
    const CheckRun run = check(sound_, budget);
    EXPECT_EQ(run.result.status.code, 0);
    EXPECT_EQ(run.text(), "");
    EXPECT_EQ(run.result.records, 700u);
  }
}

// After a kill, record 3 deleted and record 4's memo rewritten: the recovery adds record 4's new
// words and leaves the old ones (and record 3's) in the index, and a clean close keeps them.
// The check names none of them, killed or closed, but still names a word the index lacks.
TEST_F(WordsCheck, LeftOverWordEntriesAreNoProblem) {
  MemFileServices fs;
  copy(sound_, fs);
  KeyedFile f(words_description(), "/m", fs);
  ASSERT_EQ(f.open_file(), 0);
  ASSERT_EQ(f.get_record(3), 0);
  ASSERT_EQ(f.delete_record(), 0);
  ASSERT_EQ(f.get_record(4), 0);
  put_field(f.memo(), 0, 40, "other words");
  ASSERT_EQ(f.put_record(), 0);
  MemFileServices killed;
  copy(fs, killed);
  EXPECT_EQ(check(killed).text(), "");
  {
    KeyedFile g(words_description(), "/m", killed);
    ASSERT_EQ(g.open_file(), 0) << error_text();
    ASSERT_EQ(g.close_file(), 0);
  }
  const std::vector<std::string> entries = [&] {
    KeyedFile g(words_description(), "/m", killed);
    EXPECT_EQ(g.open_file(), 0);
    return g.index_entries(3);
  }();
  auto holds = [&](std::string word, uint32_t record) {
    word.resize(6, ' ');
    char number[4];
    bytes::put32be(number, record);
    return std::count(entries.begin(), entries.end(), word + std::string(number, 4)) == 1;
  };
  ASSERT_TRUE(holds("n1002", 3) && holds("memo", 4) && holds("other", 4));  // the left-overs
  EXPECT_EQ(check(killed).text(), "");
  // Record 5's memo rewritten behind the index's back (sealed again): its new word is missing.
  std::string memo = killed.contents(kMemo);
  const size_t at = format::kMemoSlotsOffset + 4 * kMemoSlot;
  memo.replace(at + 16, 7, "zzzzzzz");
  reseal(memo, at, at + 4, kMemoSlot - 4, 5);
  killed.set_contents(kMemo, memo);
  EXPECT_EQ(check(killed).text(),
            "T.K03: record 5: has no entry for its value \"zzzzzz\"; next open: a search of this "
            "index misses the record until the indexes are rebuilt\n");
}

// Faults of the word index that pass every checksum, and the file missing or stale.
TEST_F(WordsCheck, WordIndexFaultsAreNamed) {
  const char kWords[] = "/m/T.K03";
  constexpr uint32_t kWordEntry = 6 + 4;
  // Takes the first entry out of the first leaf after page 1 (its parent's bound stays below
  // the rest), and seals the page again.
  auto take_first_entry = [](std::string& s) {
    for (size_t at = 2 * format::kPageSize; at < s.size(); at += format::kPageSize) {
      char* page = s.data() + at;
      if (uint8_t(page[format::page::kKind]) != format::kPageLeaf) continue;
      const uint16_t count = bytes::get16(page + format::page::kCount);
      char* first = page + format::page::kEntries;
      std::memmove(first, first + kWordEntry, (count - 1u) * kWordEntry);
      bytes::put16(page + format::page::kCount, uint16_t(count - 1));
      bytes::put32(page, crc32c(page + 4, format::kPageSize - 4));
      return;
    }
  };
  // After the greatest entry ("of", record 700), one more of that word naming record 9999.
  auto add_last_entry = [](std::string& s) {
    char* last_leaf = nullptr;
    std::string greatest;
    for (size_t at = format::kPageSize; at < s.size(); at += format::kPageSize) {
      char* page = s.data() + at;
      if (uint8_t(page[format::page::kKind]) != format::kPageLeaf) continue;
      const uint16_t count = bytes::get16(page + format::page::kCount);
      const std::string last(page + format::page::kEntries + (count - 1u) * kWordEntry, kWordEntry);
      if (count && last > greatest) greatest = last, last_leaf = page;
    }
    const uint16_t count = bytes::get16(last_leaf + format::page::kCount);
    char* end = last_leaf + format::page::kEntries + count * kWordEntry;
    std::memcpy(end, end - kWordEntry, kWordEntry);
    bytes::put32be(end + 6, 9999);
    bytes::put16(last_leaf + format::page::kCount, uint16_t(count + 1));
    bytes::put32(last_leaf, crc32c(last_leaf + 4, format::kPageSize - 4));
  };
  MemFileServices other;  // the word index of the same files one add later
  copy(sound_, other);
  {
    KeyedFile f(words_description(), "/m", other);
    ASSERT_EQ(f.open_file(), 0);
    add(f, "later");
    ASSERT_EQ(f.close_file(), 0);
  }
  struct Fault {
    const char* title;
    std::function<void(std::string&)> damage;  // nullptr: the file removed
    const char* expected;                      // a line of the report must hold this
  };
  const Fault faults[] = {
      {"missing", nullptr, "T.K03: missing; next open: rebuilds it (KEY FILE MUST BE REBUILT)"},
      {"from another checkpoint", [&](std::string& s) { s = other.contents(kWords); },
       "T.K03: header: made for another checkpoint than the data file's"},
      {"a leaf damaged", [](std::string& s) { s[2 * 4096 + 300] ^= 0x5A; },
       "T.K03: page 2: checksum mismatch"},
      {"an entry taken out", take_first_entry, "has no entry for its value"},
      {"an entry naming no record slot", add_last_entry,
       "T.K03: record 9999: an entry \"of\" names it, though the file has no such record slot"},
  };
  for (const Fault& fault : faults) {
    for (size_t budget : {size_t(1) << 20, size_t(256)}) {  // 256 bytes: the sort spills runs
      SCOPED_TRACE(std::string(fault.title) + ", sort memory " + std::to_string(budget));
      MemFileServices fs;
      copy(sound_, fs);
      if (fault.damage) {
        std::string bytes = fs.contents(kWords);
        fault.damage(bytes);
        fs.set_contents(kWords, bytes);
      } else {
        fs.erase(kWords);
      }
      const CheckRun run = check(fs, budget);
      EXPECT_EQ(run.result.status.code, 0);
      EXPECT_NE(run.text().find(fault.expected), std::string::npos) << run.text();
    }
  }
}

}  // namespace
}  // namespace tav::keyed::test
