// Behaviour of the keyed store: the reading sequence, keys, reclaim, memos, codes and texts,
// exclusive use and the fatal report.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "keyed/keyed_test_util.hpp"
#include "runtime/keyed/mem_file_services.hpp"

namespace tav::keyed::test {
namespace {

class Store : public ::testing::Test {
 protected:
  void SetUp() override { set_fatal_handler(throwing_handler); }
  void TearDown() override {
    set_fatal_handler(nullptr);
    KeyedFile::set_kept_deletions(KeyedFile::kKeptDeletions);
  }

  // Adds records with these names (tag "t"), in this order: record numbers from 1.
  void fill(KeyedFile& f, const std::vector<std::string>& names) {
    for (const std::string& n : names) {
      f.clear_record();
      put_field(f.record(), 0, 10, n);
      put_field(f.record(), 10, 4, "t");
      put_field(f.memo(), 0, 40, "memo of " + n);
      ASSERT_EQ(f.add_record(), 0) << n;
    }
  }
  // Counts the writes to `path` from now on in `count`.
  void count_writes(const std::string& path, int& count) {
    fs_.on_write = [path, &count](const std::string& written, uint64_t, std::string_view) {
      count += written == path;
    };
  }
  MemFileServices fs_;
};

TEST_F(Store, ErrorTexts) {
  const std::pair<int, const char*> table[] = {
      {0, ""},
      {2, "FILE NOT FOUND"},
      {3, "PATH NOT FOUND"},
      {4, "TOO MANY OPEN FILES"},
      {5, "ACCESS DENIED"},
      {8, "INSUFFICIENT MEMORY"},
      {21, "SUBSCRIPT OUT OF RANGE"},
      {33, "RECORD NOT AVAILABLE"},
      {35, "RECORD NOT FOUND"},
      {36, "INVALID DATA FILE"},
      {38, "INVALID KEY FILE"},
      {40, "CREATES DUPLICATE KEY"},
      {46, "KEY FILE MUST BE REBUILT"},
      {47, "INVALID RECORD DECLARATION"},
      {51, "FILE ALREADY OPEN"},
      {54, "NO CREATE ATTRIBUTE"},
      {60, "INVALID MEMO FILE"},
      {73, "MEMO FILE NOT FOUND"},
      {74, "UNKNOWN ERROR"},
      {200, "UNKNOWN ERROR"},
  };
  for (auto [code, text] : table) EXPECT_EQ(text_for(code), text) << code;
  set_error(40);
  EXPECT_EQ(error_code(), 40);
  EXPECT_EQ(error_text(), "CREATES DUPLICATE KEY");
}

// One step of a reading-sequence script and what must hold after it.
struct Step {
  std::string op;    // P k, S name [rec] (seek on key 1), N, B, K n, G n, D, P0
  std::string name;  // expected clipped name in the buffer
  uint32_t rec;      // expected record_pointer
  bool end, start;   // expected at_end, at_start
  int code;          // expected error_code
};

struct Script {
  const char* title;
  std::vector<std::string> names;  // the fixture, record numbers from 1
  std::vector<Step> steps;
};

// The fixture "few": 1 Cherry Cake, 2 apple pie, 3 chili, 4 (blank), 5 Banana. Name order:
// APPLE PIE (2), BANANA (5), CHERRY CAK (1), CHILI (3); the blank name is not indexed.
const std::vector<std::string> kFew = {"Cherry Cak", "apple pie", "chili", "", "Banana"};

const Script kScripts[] = {
    {"empty file",
     {},
     {{"P", "", 0, true, true, 0},
      {"N", "", 0, true, true, 33},
      {"B", "", 0, true, true, 33},
      {"S A", "A", 0, true, true, 0},
      {"N", "A", 0, true, true, 33},
      {"K -1", "A", 0, true, true, 0},
      {"K -1", "A", 0, true, true, 33}}},
    {"one record",
     {"Only"},
     {{"P", "", 0, false, false, 0},
      {"N", "Only", 1, true, true, 0},
      {"N", "Only", 0, true, false, 33},
      {"B", "Only", 1, true, true, 0},
      {"B", "Only", 0, false, true, 33},
      {"N", "Only", 1, true, true, 0}}},
    {"forward through name order",
     kFew,
     {{"P", "", 0, false, false, 0},
      {"N", "apple pie", 2, false, true, 0},
      {"N", "Banana", 5, false, false, 0},
      {"N", "Cherry Cak", 1, false, false, 0},
      {"N", "chili", 3, true, false, 0},
      {"N", "chili", 0, true, false, 33},
      {"B", "chili", 3, true, false, 0}}},
    {"backward from the set position",
     kFew,
     {{"P", "", 0, false, false, 0},
      {"B", "chili", 3, true, false, 0},
      {"B", "Cherry Cak", 1, false, false, 0},
      {"B", "Banana", 5, false, false, 0},
      {"B", "apple pie", 2, false, true, 0},
      {"B", "apple pie", 0, false, true, 33},
      {"N", "apple pie", 2, false, true, 0}}},
    {"locator: prefixes, case blind",
     kFew,
     {{"S c", "c", 0, false, false, 0},
      {"N", "Cherry Cak", 1, false, false, 0},
      {"S ch", "ch", 1, false, false, 0},
      {"N", "Cherry Cak", 1, false, false, 0},
      {"S CHI", "CHI", 1, false, false, 0},
      {"N", "chili", 3, true, false, 0},
      {"S b", "b", 3, false, false, 0},
      {"N", "Banana", 5, false, false, 0}}},
    {"locator past the last name falls back to the last",
     kFew,
     {{"S zzz", "zzz", 0, true, false, 0},
      {"N", "zzz", 0, true, false, 33},
      {"P", "zzz", 0, false, false, 0},
      {"B", "chili", 3, true, false, 0},
      {"K -1", "chili", 3, false, false, 0},
      {"N", "chili", 3, true, false, 0}}},
    {"an exact entry is read first in either direction",
     kFew,
     {{"S cherry cak", "cherry cak", 0, false, false, 0},
      {"B", "Cherry Cak", 1, false, false, 0},
      {"S Cherry Cak", "Cherry Cak", 1, false, false, 0},
      {"N", "Cherry Cak", 1, false, false, 0},
      {"S Cherry", "Cherry", 1, false, false, 0},
      {"B", "Banana", 5, false, false, 0}}},
    {"seek with a record number",
     kFew,
     {{"S chili 3", "chili", 0, false, false, 0},
      {"B", "chili", 3, true, false, 0},
      {"S chili 2", "chili", 3, false, false, 0},
      {"B", "Cherry Cak", 1, false, false, 0},
      {"S chili 2", "chili", 1, false, false, 0},
      {"N", "chili", 3, true, false, 0},
      {"S chili 4", "chili", 3, true, false, 0},
      {"N", "chili", 0, true, false, 33}}},
    {"skip -1 repeats the read, skip +2 moves without reading",
     kFew,
     {{"P", "", 0, false, false, 0},
      {"N", "apple pie", 2, false, true, 0},
      {"K -1", "apple pie", 2, false, true, 0},
      {"N", "apple pie", 2, false, true, 0},
      {"N", "Banana", 5, false, false, 0},
      {"K -1", "Banana", 5, false, true, 0},
      {"N", "Banana", 5, false, false, 0},
      {"P", "Banana", 5, false, false, 0},
      {"K 2", "Banana", 5, false, false, 0},
      {"N", "Cherry Cak", 1, false, false, 0},
      {"K 5", "Cherry Cak", 1, true, false, 33}}},
    {"get_record leaves the sequence where it was",
     kFew,
     {{"P", "", 0, false, false, 0},
      {"N", "apple pie", 2, false, true, 0},
      {"N", "Banana", 5, false, false, 0},
      {"G 3", "chili", 3, false, false, 0},
      {"K -1", "chili", 3, false, true, 0},
      {"N", "Banana", 5, false, false, 0},
      {"G 4", "", 4, false, false, 0},
      {"G 0", "", 0, false, false, 35},
      {"G 6", "", 0, false, false, 35}}},
    {"deleting the current record: the sequence goes on around it",
     kFew,
     {{"P", "", 0, false, false, 0},
      {"N", "apple pie", 2, false, true, 0},
      {"N", "Banana", 5, false, false, 0},
      {"D", "Banana", 0, false, false, 0},
      {"N", "Cherry Cak", 1, false, false, 0},
      {"B", "apple pie", 2, false, true, 0},
      {"G 5", "apple pie", 0, false, true, 35},
      {"D", "apple pie", 0, false, true, 33}}},
    {"record order skips deleted records and includes blank names",
     kFew,
     {{"P0", "", 0, false, false, 0},
      {"N", "Cherry Cak", 1, false, true, 0},
      {"N", "apple pie", 2, false, false, 0},
      {"D", "apple pie", 0, false, false, 0},
      {"N", "chili", 3, false, false, 0},
      {"N", "", 4, false, false, 0},
      {"N", "Banana", 5, true, false, 0},
      {"B", "", 4, false, false, 0},
      {"B", "chili", 3, false, false, 0},
      {"B", "Cherry Cak", 1, false, true, 0}}},
};

TEST_F(Store, ReadingSequenceScripts) {
  for (const Script& sc : kScripts) {
    SCOPED_TRACE(sc.title);
    MemFileServices fs;
    KeyedFile f(small_description(), "/m", fs);
    ASSERT_EQ(f.create_file(), 0);
    fill(f, sc.names);
    f.clear_record();
    ASSERT_EQ(f.get_record(0), kRecordNotFound);  // nothing current
    for (size_t i = 0; i < sc.steps.size(); ++i) {
      const Step& st = sc.steps[i];
      SCOPED_TRACE("step " + std::to_string(i + 1) + ": " + st.op);
      std::string op = st.op.substr(0, st.op.find(' '));
      std::string arg = st.op.size() > op.size() ? st.op.substr(op.size() + 1) : "";
      int code = 0;
      if (op == "P") code = f.set_position(1);
      if (op == "P0") code = f.set_position(0);
      if (op == "N") code = f.next_record();
      if (op == "B") code = f.previous_record();
      if (op == "K") code = f.skip_records(std::stoi(arg));
      if (op == "G") code = f.get_record(uint32_t(std::stoul(arg)));
      if (op == "D") code = f.delete_record();
      if (op == "S") {
        uint32_t rec = 0;
        std::string name = arg;
        if (size_t sp = arg.rfind(' ');
            sp != std::string::npos && std::isdigit(static_cast<unsigned char>(arg[sp + 1]))) {
          rec = uint32_t(std::stoul(arg.substr(sp + 1)));
          name = arg.substr(0, sp);
        }
        put_field(f.record(), 0, 10, name);
        code = f.seek_key(1, rec);
      }
      EXPECT_EQ(code, st.code);
      EXPECT_EQ(error_code(), code);  // the code returned is the one set
      EXPECT_EQ(name_of(f), st.name);
      EXPECT_EQ(f.record_pointer(), st.rec);
      EXPECT_EQ(f.at_end(), st.end);
      EXPECT_EQ(f.at_start(), st.start);
    }
  }
}

TEST_F(Store, UniqueCaseBlindKeyRefusesDuplicatesAndWritesNothing) {
  KeyedFile f(small_description(), "/m", fs_);
  ASSERT_EQ(f.create_file(), 0);
  fill(f, {"Apple Pie", "Bread"});
  uint64_t writes = fs_.write_calls();
  f.clear_record();
  put_field(f.record(), 0, 10, "APPLE pie");
  EXPECT_TRUE(f.duplicate_test(1));
  EXPECT_EQ(f.add_record(), kDuplicateKey);
  EXPECT_EQ(fs_.write_calls(), writes);
  EXPECT_EQ(f.record_count(), 2u);
  // Rewriting a record under its own name (any case) is no duplicate; under another's it is.
  ASSERT_EQ(f.get_record(1), 0);
  EXPECT_FALSE(f.duplicate_test(1));
  put_field(f.record(), 0, 10, "apple PIE");
  EXPECT_FALSE(f.duplicate_test(1));
  EXPECT_EQ(f.put_record(), 0);
  put_field(f.record(), 0, 10, "bread");
  EXPECT_TRUE(f.duplicate_test(1));
  EXPECT_EQ(f.put_record(), kDuplicateKey);
  ASSERT_EQ(f.get_record(1), 0);
  EXPECT_EQ(name_of(f), "apple PIE");
  // Blank names are never duplicates and never indexed.
  f.clear_record();
  ASSERT_EQ(f.get_record(0), kRecordNotFound);  // none current
  EXPECT_FALSE(f.duplicate_test(1));
  ASSERT_EQ(f.add_record(), 0);
  f.clear_record();
  EXPECT_EQ(f.add_record(), 0);
  EXPECT_EQ(f.record_count(), 4u);
  EXPECT_EQ(f.index_entries(1).size(), 2u);
  // The second key allows equal values; it is exact about case.
  f.clear_record();
  put_field(f.record(), 0, 10, "Cake");
  put_field(f.record(), 10, 4, "t");
  EXPECT_TRUE(f.duplicate_test(2));
  put_field(f.record(), 10, 4, "T");
  EXPECT_FALSE(f.duplicate_test(2));
}

TEST_F(Store, KeyValuesCompareAsUnsignedBytesBlankPadded) {
  KeyedFile f(small_description(), "/m", fs_);
  ASSERT_EQ(f.create_file(), 0);
  // 0xE9 sorts after every ASCII letter; "AB" sorts before "AB!" (blank 0x20 < '!') and after
  // "AB\x01".
  fill(f, {"\xE9t\xE9", "AB!", "ab", "AB\x01", "zz"});
  ASSERT_EQ(f.set_position(1), 0);
  std::vector<uint32_t> order;
  while (f.next_record() == 0) order.push_back(f.record_pointer());
  EXPECT_EQ(order, (std::vector<uint32_t>{4, 3, 2, 5, 1}));
}

// A deleted record keeps its slot while it is among the kept deletions; the deletion that pushes
// it off the list gives its slot to the next add, so the oldest deletions' space goes first and
// the file does not grow.
TEST_F(Store, DeletedSpaceIsReusedOldestFirstAndTheFileDoesNotGrow) {
  KeyedFile::set_kept_deletions(2);
  KeyedFile f(small_description(), "/m", fs_);
  ASSERT_EQ(f.create_file(), 0);
  fill(f, {"a", "b", "c", "d"});
  ASSERT_EQ(f.close_file(), 0);
  ASSERT_EQ(f.open_file(), 0);
  for (uint32_t r : {2u, 4u, 1u}) {
    ASSERT_EQ(f.get_record(r), 0);
    ASSERT_EQ(f.delete_record(), 0);
  }
  std::vector<uint32_t> kept;
  for (const KeyedFile::Deletion& d : f.deletions()) kept.push_back(d.record);
  EXPECT_EQ(kept, (std::vector<uint32_t>{1, 4}));  // 2, the oldest, was pushed off
  ASSERT_EQ(f.close_file(), 0);
  size_t dat = fs_.contents("/m/T.DAT").size(), mem = fs_.contents("/m/T.MEM").size();
  ASSERT_EQ(f.open_file(), 0);
  fill(f, {"e"});
  EXPECT_EQ(f.record_pointer(), 2u);
  EXPECT_EQ(f.slot_count(), 4u);
  ASSERT_EQ(f.close_file(), 0);
  EXPECT_EQ(fs_.contents("/m/T.DAT").size(), dat);
  EXPECT_EQ(fs_.contents("/m/T.MEM").size(), mem);
  // Without reclaim a new record always goes to the end.
  FileDescription d = small_description("U");
  d.reclaim = false;
  KeyedFile g(d, "/m", fs_);
  ASSERT_EQ(g.create_file(), 0);
  fill(g, {"a", "b"});
  ASSERT_EQ(g.get_record(1), 0);
  ASSERT_EQ(g.delete_record(), 0);
  fill(g, {"c"});
  EXPECT_EQ(g.record_pointer(), 3u);
}

TEST_F(Store, MemoBelongsToItsRecordAndSurvivesWhole) {
  KeyedFile f(small_description(), "/m", fs_);
  ASSERT_EQ(f.create_file(), 0);
  fill(f, {"one", "two"});
  ASSERT_EQ(f.get_record(1), 0);
  std::string full(40, '\0');
  for (size_t i = 0; i < full.size(); ++i) full[i] = char(33 + i % 90);
  std::copy(full.begin(), full.end(), f.memo().begin());
  ASSERT_EQ(f.put_record(), 0);
  ASSERT_EQ(f.close_file(), 0);
  ASSERT_EQ(f.open_file(), 0);
  ASSERT_EQ(f.get_record(1), 0);
  EXPECT_EQ(std::string(f.memo().data(), 40), full);
  ASSERT_EQ(f.get_record(2), 0);
  EXPECT_EQ(clip({f.memo().data(), 40}), "memo of two");
  f.clear_record();
  EXPECT_EQ(std::string(f.memo().data(), 40), std::string(40, ' '));
  EXPECT_EQ(std::string(f.record().data(), 24), std::string(24, ' '));
  EXPECT_EQ(f.record_pointer(), 2u);  // clearing keeps the current record
}

// A put that leaves the memo as it was writes only the record slot; the memo slot keeps its
// older sequence, which the record slot's memo age accounts for, and which must still match.
TEST_F(Store, APutThatLeavesTheMemoKeepsTheMemoSlot) {
  KeyedFile f(small_description(), "/m", fs_);
  ASSERT_EQ(f.create_file(), 0);
  fill(f, {"one", "two"});
  int memo_writes = 0;
  count_writes("/m/T.MEM", memo_writes);
  auto put = [&](uint32_t record, const std::string& name, const std::string* memo) {
    memo_writes = 0;
    ASSERT_EQ(f.get_record(record), 0);
    put_field(f.record(), 0, 10, name);
    if (memo) put_field(f.memo(), 0, 40, *memo);
    ASSERT_EQ(f.put_record(), 0);
  };
  auto expect_record = [&](uint32_t record, const std::string& name, const std::string& memo) {
    ASSERT_EQ(f.get_record(record), 0);
    EXPECT_EQ(name_of(f), name);
    EXPECT_EQ(clip({f.memo().data(), 40}), memo);
  };
  put(1, "uno", nullptr);
  EXPECT_EQ(memo_writes, 0);
  put(1, "eins", nullptr);
  EXPECT_EQ(memo_writes, 0);
  const std::string older_memo = fs_.contents("/m/T.MEM");
  const std::string changed = "a new memo";
  put(1, "eins", &changed);
  EXPECT_EQ(memo_writes, 1);
  put(1, "one", nullptr);
  EXPECT_EQ(memo_writes, 0);
  ASSERT_EQ(f.close_file(), 0);
  ASSERT_EQ(f.open_file(), 0);
  expect_record(1, "one", changed);
  expect_record(2, "two", "memo of two");

  // The same after a power cut: the journal's put redoes the record slot, not the memo slot.
  put(1, "ein", nullptr);
  std::mt19937_64 rng(5);
  std::unique_ptr<MemFileServices> image = fs_.crash_image(rng);
  KeyedFile g(small_description(), "/m", *image);
  ASSERT_EQ(g.open_file(), 0);
  ASSERT_EQ(g.get_record(1), 0);
  EXPECT_EQ(name_of(g), "ein");
  EXPECT_EQ(clip({g.memo().data(), 40}), changed);
  ASSERT_EQ(g.close_file(), 0);

  // The memo slot an earlier operation of the record wrote is damage, kept memo or not.
  std::string mem = image->contents("/m/T.MEM");
  const size_t slot = format::kMemoSlotsOffset, size = format::kSlotHeader + 40;
  mem.replace(slot, size, older_memo, slot, size);
  image->set_contents("/m/T.MEM", mem);
  ASSERT_EQ(g.open_file(), 0);
  EXPECT_EQ(g.get_record(1), kInvalidMemoFile);
}

// The memo age has a bound: a memo slot written too many operations ago is written again.
TEST_F(Store, AMemoKeptTooLongIsWrittenAgain) {
  KeyedFile f(small_description(), "/m", fs_);
  ASSERT_EQ(f.create_file(), 0);
  fill(f, {"one", "two"});
  ASSERT_EQ(f.begin_batch(), 0);
  for (uint32_t i = 0; i < format::kMaxMemoAge; ++i) {
    f.clear_record();
    put_field(f.record(), 0, 10, "r" + std::to_string(i));
    ASSERT_EQ(f.add_record(), 0);
    if (f.batch_size() == 1000) {
      ASSERT_EQ(f.commit_batch(), 0);
      ASSERT_EQ(f.begin_batch(), 0);
    }
  }
  ASSERT_EQ(f.commit_batch(), 0);
  int memo_writes = 0;
  count_writes("/m/T.MEM", memo_writes);
  ASSERT_EQ(f.get_record(1), 0);
  put_field(f.record(), 0, 10, "uno");
  ASSERT_EQ(f.put_record(), 0);
  EXPECT_EQ(memo_writes, 1);
  ASSERT_EQ(f.close_file(), 0);
  ASSERT_EQ(f.open_file(), 0);
  ASSERT_EQ(f.get_record(1), 0);
  EXPECT_EQ(name_of(f), "uno");
  EXPECT_EQ(clip({f.memo().data(), 40}), "memo of one");
}

// An add or a delete does not look for the end of the reading sequence: in record order that
// search would pass over every deleted slot after the record; it is made when asked.
TEST_F(Store, ChangesLeaveTheEndQueriesUntilAsked) {
  KeyedFile f(small_description(), "/m", fs_);
  ASSERT_EQ(f.create_file(), 0);
  std::vector<std::string> names;
  for (int i = 0; i < 300; ++i) names.push_back("n" + std::to_string(i));
  fill(f, names);
  KeyedFile::set_kept_deletions(0);                     // every delete frees its slot
  for (uint32_t record = 300; record >= 2; --record) {  // the free list hands out 2 first
    ASSERT_EQ(f.get_record(record), 0);
    ASSERT_EQ(f.delete_record(), 0);
  }
  ASSERT_EQ(f.set_position(0), 0);
  const uint64_t reads = fs_.read_calls();
  fill(f, {"new"});
  EXPECT_EQ(f.record_pointer(), 2u);
  EXPECT_LT(fs_.read_calls() - reads, 20u);
  // Asked, the answer is the one the reading gives.
  for (bool forward : {true, false}) {
    ASSERT_EQ(f.set_position(0), 0);
    int rows = 0;
    while (!(forward ? f.at_end() : f.at_start())) {
      ASSERT_EQ(forward ? f.next_record() : f.previous_record(), 0);
      ++rows;
    }
    EXPECT_EQ(rows, 2);
    EXPECT_EQ(forward ? f.next_record() : f.previous_record(), kRecordNotAvailable);
  }
}

TEST_F(Store, OperationsWithoutACurrentRecord) {
  KeyedFile f(small_description(), "/m", fs_);
  ASSERT_EQ(f.create_file(), 0);
  fill(f, {"a"});
  ASSERT_EQ(f.get_record(0), kRecordNotFound);
  EXPECT_EQ(f.put_record(), kRecordNotAvailable);
  EXPECT_EQ(f.delete_record(), kRecordNotAvailable);
  EXPECT_EQ(f.record_count(), 1u);
}

TEST_F(Store, OpenCodes) {
  KeyedFile f(small_description(), "/m", fs_);
  EXPECT_EQ(f.open_file(), kFileNotFound);
  EXPECT_FALSE(f.is_open());
  EXPECT_TRUE(f.at_end());
  EXPECT_TRUE(f.at_start());
  ASSERT_EQ(f.create_file(), 0);
  EXPECT_TRUE(fs_.exists("/m/T.DAT") && fs_.exists("/m/T.K01") && fs_.exists("/m/T.K02") &&
              fs_.exists("/m/T.MEM"));
  fill(f, {"b", "a"});
  ASSERT_EQ(f.close_file(), 0);
  // A second object on the same files is refused while the first is open.
  ASSERT_EQ(f.open_file(), 0);
  KeyedFile g(small_description(), "/m", fs_);
  EXPECT_EQ(g.open_file(), kFileAlreadyOpen);
  EXPECT_EQ(error_text(), "FILE ALREADY OPEN");
  ASSERT_EQ(f.close_file(), 0);
  EXPECT_EQ(g.open_file(), 0);
  ASSERT_EQ(g.close_file(), 0);

  std::string k2 = fs_.contents("/m/T.K02");
  fs_.erase("/m/T.K02");
  EXPECT_EQ(f.open_file(), kKeyFileMustBeRebuilt);
  EXPECT_EQ(f.build_keys(), 0);
  EXPECT_TRUE(f.is_open());
  EXPECT_EQ(f.index_entries(1).size(), 2u);
  ASSERT_EQ(f.set_position(1), 0);
  ASSERT_EQ(f.next_record(), 0);
  EXPECT_EQ(name_of(f), "a");
  ASSERT_EQ(f.close_file(), 0);

  fs_.erase("/m/T.MEM");
  EXPECT_EQ(f.open_file(), kMemoFileNotFound);
  fs_.fail_open("/m/T.DAT", EACCES);
  EXPECT_EQ(f.open_file(), kAccessDenied);
  fs_.fail_open("/m/T.DAT", EMFILE);
  EXPECT_EQ(f.open_file(), kTooManyOpenFiles);
  fs_.fail_open("/m/T.DAT", ENOTDIR);
  EXPECT_EQ(f.open_file(), kPathNotFound);

  FileDescription d = small_description("V");
  d.create = false;
  KeyedFile h(d, "/m", fs_);
  EXPECT_EQ(h.create_file(), kNoCreateAttribute);
  EXPECT_FALSE(fs_.exists("/m/V.DAT"));
}

TEST_F(Store, SecondOpenAcrossRealFilesIsRefused) {
  TempDir dir;
  KeyedFile f(small_description(), dir.path());
  ASSERT_EQ(f.create_file(), 0);
  KeyedFile g(small_description(), dir.path());
  EXPECT_EQ(g.open_file(), kFileAlreadyOpen);
  // Another process is refused too.
  pid_t pid = fork();
  if (pid == 0) {
    KeyedFile h(small_description(), dir.path());
    _exit(h.open_file());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), kFileAlreadyOpen);
  ASSERT_EQ(f.close_file(), 0);
  EXPECT_EQ(g.open_file(), 0);
}

TEST_F(Store, StoredDescriptionMismatchIsFatal47) {
  KeyedFile f(small_description(), "/m", fs_);
  ASSERT_EQ(f.create_file(), 0);
  ASSERT_EQ(f.close_file(), 0);
  auto variants = std::vector<std::function<void(FileDescription&)>>{
      [](FileDescription& d) {
        d.record_length = 30;
        d.fields[2].width = 16;
      },
      [](FileDescription& d) { d.keys.pop_back(); },
      [](FileDescription& d) { d.memo_length = 41; },
      [](FileDescription& d) { d.reclaim = false; },
      [](FileDescription& d) { d.keys[0].case_insensitive = false; },
      [](FileDescription& d) { d.keys[0].length = 9; },
  };
  for (size_t i = 0; i < variants.size(); ++i) {
    FileDescription d = small_description();
    variants[i](d);
    KeyedFile g(d, "/m", fs_);
    try {
      ASSERT_EQ(g.open_file(), 0);
      ADD_FAILURE() << "variant " << i << " opened";
    } catch (const FatalError& e) {
      EXPECT_EQ(e.code, kInvalidRecordDeclaration) << i;
      EXPECT_EQ(e.file, "T");
    }
    EXPECT_FALSE(g.is_open());
  }
  // The refused opens left nothing locked behind.
  EXPECT_EQ(f.open_file(), 0);
  // A description the store cannot keep is refused the same way.
  FileDescription bad = small_description("W");
  bad.fields[0].offset = 20;
  KeyedFile w(bad, "/m", fs_);
  EXPECT_THROW(ignore_code(w.create_file()), FatalError);
  FileDescription enc = small_description("X");
  enc.encrypt = true;
  KeyedFile x(enc, "/m", fs_);
  EXPECT_THROW(ignore_code(x.create_file()), FatalError);
}

TEST_F(Store, UseOfAClosedFileIsFatalWithTheOpenFailure) {
  KeyedFile f(small_description(), "/m", fs_);
  auto expect_fatal = [&](auto&& op, int code) {
    try {
      op();
      ADD_FAILURE() << "no fatal report";
    } catch (const FatalError& e) {
      EXPECT_EQ(e.code, code);
    }
  };
  expect_fatal([&] { return f.set_position(1); }, kFileNotOpen);
  ASSERT_EQ(f.open_file(), kFileNotFound);
  expect_fatal([&] { return f.set_position(1); }, kFileNotFound);
  expect_fatal([&] { return f.seek_key(1); }, kFileNotFound);
  expect_fatal([&] { return f.get_record(1); }, kFileNotFound);
  expect_fatal([&] { return f.add_record(); }, kFileNotFound);
  expect_fatal([&] { return f.duplicate_test(1); }, kFileNotFound);
  // The other operations only report.
  EXPECT_EQ(f.next_record(), kRecordNotAvailable);
  EXPECT_EQ(f.put_record(), kRecordNotAvailable);
  EXPECT_EQ(f.record_pointer(), 0u);
  EXPECT_EQ(f.record_count(), 0u);
}

TEST(StoreFatal, DefaultReportNamesProgramFileCodeAndTextAndExits3) {
  // Run in a child so the exit does not end the test binary.
  EXPECT_EXIT(
      {
        set_fatal_handler(nullptr);
        MemFileServices fs;
        KeyedFile f(small_description("GONE"), "/m", fs);
        EXPECT_EQ(f.open_file(), kFileNotFound);
        ignore_code(f.get_record(1));  // a fatal report: it never returns
      },
      ::testing::ExitedWithCode(3), "keyed.*: GONE: error 2: FILE NOT FOUND");
}

TEST(StoreFatal, AHandlerThatReturnsStillEndsTheProgram) {
  EXPECT_EXIT(
      {
        set_fatal_handler([](std::string_view, int, std::string_view) {});
        MemFileServices fs;
        KeyedFile f(small_description(), "/m", fs);
        ignore_code(f.set_position(1));  // a fatal report: it never returns
      },
      ::testing::ExitedWithCode(3), "");
}

// A key of 200 bytes puts 19 entries in a leaf: fill_wide's 3000 records "00000000" ..
// "00002999", added out of order, give about 170 leaves in a tree of height 3 or more.
FileDescription wide_keys() {
  FileDescription d;
  d.name = "B";
  d.record_length = 200;
  d.fields = {{"B:K", 0, 200}};
  d.keys = {{"B:K", 200, false, true, false, {{0}}}};
  d.memo_length = 0;
  d.create = true;
  d.reclaim = true;
  d.encrypt = false;
  return d;
}

void fill_wide(KeyedFile& f) {
  char buf[16];
  for (int i = 0; i < 3000; ++i) {
    snprintf(buf, sizeof buf, "%08d", (i * 7919) % 3000);
    f.clear_record();
    put_field(f.record(), 0, 200, buf);
    ASSERT_EQ(f.add_record(), 0);
  }
}

TEST_F(Store, IndexIsAnOnDiskTreeWithLogarithmicPageTraffic) {
  KeyedFile f(wide_keys(), "/m", fs_);
  ASSERT_EQ(f.create_file(), 0);
  fill_wide(f);
  auto st = f.index_stats(1);
  EXPECT_GE(st.height, 3u);
  // One more add writes at most a leaf, a new leaf and one page per level above.
  f.clear_record();
  put_field(f.record(), 0, 200, "00001500x");
  ASSERT_EQ(f.add_record(), 0);
  auto after = f.index_stats(1);
  EXPECT_LE(after.page_writes - st.page_writes, 2u * after.height);
  // A seek with a cold cache reads one page per level.
  ASSERT_EQ(f.close_file(), 0);
  ASSERT_EQ(f.open_file(), 0);
  auto cold = f.index_stats(1);
  put_field(f.record(), 0, 200, "00002222");
  ASSERT_EQ(f.seek_key(1), 0);
  ASSERT_EQ(f.next_record(), 0);
  EXPECT_EQ(clip({f.record().data(), 200}), "00002222");
  EXPECT_LE(f.index_stats(1).page_reads - cold.page_reads, cold.height);
  // The bulk load writes every page once, sixteen pages a write.
  uint64_t before = fs_.write_calls();
  ASSERT_EQ(f.build_keys(), 0);
  auto built = f.index_stats(1);
  EXPECT_LE(fs_.write_calls() - before, built.pages / 16 + 8);
  EXPECT_EQ(f.index_entries(1).size(), 3001u);
}

TEST_F(Store, ReadingInOrderFollowsTheKeptPathAndTheEndQueriesReadNothing) {
  KeyedFile f(wide_keys(), "/m", fs_);
  ASSERT_EQ(f.create_file(), 0);
  fill_wide(f);
  ASSERT_EQ(f.close_file(), 0);
  ASSERT_EQ(f.open_file(), 0);
  for (bool forward : {true, false}) {
    SCOPED_TRACE(forward ? "forward" : "backward");
    ASSERT_EQ(f.set_position(1), 0);
    const uint64_t descents = f.index_stats(1).descents;
    int n = 0;
    std::string last;
    for (;;) {
      const uint64_t reads = fs_.read_calls();
      bool done = forward ? f.at_end() : f.at_start();
      EXPECT_EQ(f.at_start(), forward ? n == 1 : n == 3000);
      EXPECT_EQ(fs_.read_calls(), reads);  // a query never reads the file
      if (done) break;
      forward ? f.next_record() : f.previous_record();
      ASSERT_EQ(error_code(), 0);
      std::string name = clip({f.record().data(), 200});
      if (n > 0) {
        EXPECT_TRUE(forward ? last < name : name < last);
      }
      last = name;
      ++n;
    }
    EXPECT_EQ(n, 3000);
    // Row after row from the kept path: a few descents in all, not one or more per row.
    EXPECT_LE(f.index_stats(1).descents - descents, 6u);
  }
  // A damaged leaf met on the way is not taken for the end of the file: the reading goes on
  // (the index is rebuilt) and every row comes.
  ASSERT_EQ(f.close_file(), 0);
  std::string k = fs_.contents("/m/B.K01");
  k[uint64_t(format::kPageSize) * 80 + 100] ^= 0x20;
  fs_.set_contents("/m/B.K01", k);
  ASSERT_EQ(f.open_file(), 0);
  ASSERT_EQ(f.set_position(1), 0);
  int rows = 0;
  while (!f.at_end()) {
    if (f.next_record() != 0) break;
    ++rows;
  }
  EXPECT_EQ(error_code(), 0);
  EXPECT_EQ(rows, 3000);
}

TEST_F(Store, KeyCacheKeepsTheMostRecentlyUsedPages) {
  KeyedFile f(wide_keys(), "/m", fs_);
  ASSERT_EQ(f.create_file(), 0);
  fill_wide(f);
  ASSERT_EQ(f.close_file(), 0);
  ASSERT_EQ(f.open_file(), 0);
  auto read_all = [&] {
    ASSERT_EQ(f.set_position(1), 0);
    while (!f.at_end()) ASSERT_EQ(f.next_record(), 0);
  };
  // A cache of the whole index: the second pass reads no page.
  f.set_key_cache(1, 1.0);
  read_all();
  const uint64_t after_first = f.index_stats(1).page_reads;
  EXPECT_GE(after_first, 150u);
  read_all();
  EXPECT_EQ(f.index_stats(1).page_reads, after_first);
  // The smallest cache (16 pages): after a pass the pages of its end are still there, those of
  // its start are not; read again, they are.
  f.free_key_cache(1);
  read_all();
  auto reads_to_seek = [&](const char* name) {
    const uint64_t before = f.index_stats(1).page_reads;
    put_field(f.record(), 0, 200, name);
    EXPECT_EQ(f.seek_key(1), 0);
    EXPECT_EQ(f.next_record(), 0);
    EXPECT_EQ(clip({f.record().data(), 200}), name);
    return f.index_stats(1).page_reads - before;
  };
  EXPECT_EQ(reads_to_seek("00002999"), 0u);
  EXPECT_GE(reads_to_seek("00000000"), 1u);
  EXPECT_EQ(reads_to_seek("00000000"), 0u);
  EXPECT_EQ(reads_to_seek("00002990"), 0u);
}

TEST_F(Store, AReadReadsItsRecordSlotAndMemoSlotOnce) {
  KeyedFile f(small_description(), "/m", fs_);
  ASSERT_EQ(f.create_file(), 0);
  std::vector<std::string> names;
  for (int i = 0; i < 300; ++i) names.push_back("n" + std::to_string(1000 + (i * 37) % 300));
  fill(f, names);
  f.set_key_cache(1, 1.0);
  ASSERT_EQ(f.set_position(1), 0);
  while (!f.at_end()) ASSERT_EQ(f.next_record(), 0);  // every index page in the cache
  ASSERT_EQ(f.set_position(1), 0);
  int rows = 0;
  while (!f.at_end()) {
    const uint64_t reads = fs_.read_calls();
    ASSERT_EQ(f.next_record(), 0);
    EXPECT_EQ(fs_.read_calls() - reads, 2u) << name_of(f);
    EXPECT_EQ(clip({f.memo().data(), 40}), "memo of " + name_of(f));
    ++rows;
  }
  EXPECT_EQ(rows, 300);
  // A seek checks the record it finds, and the read after it reads that record once more.
  put_field(f.record(), 0, 10, "n12");
  const uint64_t reads = fs_.read_calls();
  ASSERT_EQ(f.seek_key(1), 0);
  ASSERT_EQ(f.next_record(), 0);
  EXPECT_EQ(name_of(f), "n1200");
  EXPECT_EQ(fs_.read_calls() - reads, 4u);
}

TEST_F(Store, RebuildWithDuplicateNamesKeepsTheFirstAndReports40) {
  KeyedFile f(small_description(), "/m", fs_);
  ASSERT_EQ(f.create_file(), 0);
  fill(f, {"other", "same", "third"});
  ASSERT_EQ(f.close_file(), 0);
  // Rename record 1 to "SAME" behind the store's back, with a valid slot checksum.
  reseal_slot(fs_, "/m/T.DAT", 1, 24 + 16, [](std::string& rec) { rec.replace(0, 5, "SAME "); });
  EXPECT_EQ(f.build_keys(), kDuplicateKey);
  EXPECT_TRUE(f.is_open());
  EXPECT_EQ(f.record_count(), 3u);
  std::vector<std::string> entries = f.index_entries(1);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].substr(0, 4), "SAME");
  EXPECT_EQ(entries[0].back(), '\x01');  // the lower record number keeps the name
}

}  // namespace
}  // namespace tav::keyed::test
