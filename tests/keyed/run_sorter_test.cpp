// The bounded sorter of index rebuilds: its output against std::sort whether everything fits in
// memory or spills to many runs, its temporary file, and failures of that file. The same sorter
// under a whole rebuild is checked last.
#include "runtime/keyed/run_sorter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "keyed/keyed_test_util.hpp"
#include "runtime/keyed/errors.hpp"
#include "runtime/keyed/mem_file_services.hpp"

namespace tav::keyed::test {
namespace {

constexpr uint32_t kLen = 12;

// n entries of kLen bytes, all starting with the same `shared` bytes; the last four bytes take
// one of `distinct` values. With eight shared bytes only the last four tell entries apart, and
// with few distinct values many entries are equal.
// Of `len` bytes (at least 12), the four telling bytes are those at 8.
std::vector<std::string> entries(size_t n, uint32_t shared, uint32_t distinct,
                                 uint32_t len = kLen) {
  std::mt19937 rng(uint32_t(n) * 31 + distinct + shared);
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) {
    std::string e(len, '\0');
    for (uint32_t b = 0; b < len; ++b) e[b] = char(rng() % 256);
    e.replace(0, shared, std::string("\xff\x00PREFIX", 8) + std::string(len, 'w'), 0, shared);
    uint32_t v = uint32_t(rng() % distinct);
    std::memcpy(e.data() + (shared > 8 ? len - 4 : 8), &v, 4);
    out.push_back(e);
  }
  return out;
}

std::vector<std::string> sorted(RunSorter& s, uint32_t len = kLen) {
  std::vector<std::string> out;
  for (;;) {
    const char* e = nullptr;
    EXPECT_EQ(s.next(e), 0);
    if (!e) return out;
    out.emplace_back(e, len);
  }
}

TEST(RunSorter, GivesEveryEntryInByteOrderInMemoryOrFromRuns) {
  struct Case {
    size_t n, budget;
    uint32_t shared;  // leading bytes common to all entries
    uint32_t distinct;
    size_t runs;  // an entry costs kLen bytes and an 8-byte sort key of the budget
  } cases[] = {
      {0, 1 << 20, 0, 1000, 0},         // nothing
      {1, 1 << 20, 0, 1000, 0},         // one
      {500, 1 << 20, 0, 1000, 0},       // all in memory
      {2000, 1 << 20, 8, 50, 0},        // in memory, many equal entries
      {10, 10 * 20, 0, 1000, 0},        // exactly one buffer
      {11, 10 * 20, 0, 1000, 2},        // one over: two runs
      {5000, 40 * 20, 8, 50, 125},      // many runs, many equal entries
      {3000, 64 * 20, 8, 1 << 30, 47},  // order decided by the last bytes
      {3000, 64 * 20, 5, 1 << 30, 47},  // order decided right after the first five
      // The buffer's blocks hold 4096 entries of kLen bytes.
      {4096, 4096 * 20, 0, 1 << 30, 0},        // a budget of exactly one block, filled
      {4097, 4096 * 20, 0, 1 << 30, 2},        // one over it
      {3 * 4096 + 5, 1 << 20, 0, 1 << 30, 0},  // in memory over several blocks
      {20000, 5000 * 20, 0, 1 << 30, 4},       // runs that end inside a block
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "n=" << c.n << " budget=" << c.budget);
    MemFileServices fs;
    std::vector<std::string> in = entries(c.n, c.shared, c.distinct);
    RunSorter s(fs, "/m/X.srt", kLen, c.budget);
    for (const std::string& e : in) ASSERT_EQ(s.add(e.data()), 0);
    ASSERT_EQ(s.finish(), 0);
    EXPECT_EQ(s.runs(), c.runs);
    EXPECT_EQ(s.count(), c.n);
    std::sort(in.begin(), in.end(), [](const std::string& a, const std::string& b) {
      return std::memcmp(a.data(), b.data(), kLen) < 0;
    });
    EXPECT_EQ(sorted(s), in);
    EXPECT_FALSE(fs.exists("/m/X.srt"));  // removed once the last entry is out
  }
}

// Longer entries, compared past their first bytes eight at a time: a word index's (a word of 12
// bytes and a record number), and lengths whose last eight bytes overlap the eight before.
TEST(RunSorter, LongEntriesThatShareTheirFirstBytesAreOrderedByTheRest) {
  struct Case {
    uint32_t len, shared, distinct;
  } cases[] = {
      {16, 12, 1 << 30},  // the same word, the record number decides
      {16, 12, 3},        // many equal entries
      {16, 5, 1 << 30},   // decided in the bytes right after the first five
      {20, 16, 1 << 30},  // the last eight bytes overlap the eight before
      {24, 20, 1 << 30},  // three steps of eight, the last overlapping
      {13, 9, 1 << 30},   // too short for eight bytes after the first five
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "len=" << c.len << " shared=" << c.shared);
    MemFileServices fs;
    std::vector<std::string> in = entries(3000, c.shared, c.distinct, c.len);
    RunSorter s(fs, "/m/X.srt", c.len, 1 << 20);
    for (const std::string& e : in) ASSERT_EQ(s.add(e.data()), 0);
    ASSERT_EQ(s.finish(), 0);
    std::sort(in.begin(), in.end());
    EXPECT_EQ(sorted(s, c.len), in);
  }
}

// Buffers large enough to be sorted in slices on several threads, and merged as they are given
// out or written as a run: the same order as one sort, with many equal entries too.
TEST(RunSorter, LargeBuffersOfShortEntriesComeOutInOrder) {
  struct Case {
    size_t n, budget;
    uint32_t len, shared, distinct;
    size_t runs;
  } cases[] = {
      {200000, 8 << 20, 16, 0, 1 << 30, 0},   // in memory: 349,525 entries fit
      {200000, 8 << 20, 12, 8, 3, 0},         // in memory, mostly equal entries
      {500000, 3 << 20, 16, 12, 1 << 30, 4},  // runs of 131,072; the record number decides
      {300000, 3 << 20, 12, 5, 50, 2},        // runs of 157,286
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "n=" << c.n << " len=" << c.len);
    MemFileServices fs;
    std::vector<std::string> in = entries(c.n, c.shared, c.distinct, c.len);
    RunSorter s(fs, "/m/X.srt", c.len, c.budget);
    for (const std::string& e : in) ASSERT_EQ(s.add(e.data()), 0);
    ASSERT_EQ(s.finish(), 0);
    EXPECT_EQ(s.runs(), c.runs);
    std::sort(in.begin(), in.end());
    EXPECT_TRUE(sorted(s, c.len) == in);
  }
}

TEST(RunSorter, FailuresOfTheTemporaryFileAreReportedAndLeaveNothing) {
  std::vector<std::string> in = entries(200, 0, 1000);
  {  // cannot create it
    MemFileServices fs;
    fs.fail_open("/m/X.srt", ENOSPC);
    RunSorter s(fs, "/m/X.srt", kLen, 20 * 20);
    int code = 0;
    for (const std::string& e : in)
      if ((code = s.add(e.data())) != 0) break;
    EXPECT_EQ(code, kDiskFull);
  }
  {  // a write fails part way
    MemFileServices fs;
    RunSorter s(fs, "/m/X.srt", kLen, 20 * 20);
    fs.fail_nth_write(3, EIO);
    int code = 0;
    for (const std::string& e : in)
      if ((code = s.add(e.data())) != 0) break;
    EXPECT_EQ(code, kWriteFault);
  }
  {  // an abandoned sort removes its file
    MemFileServices fs;
    {
      RunSorter s(fs, "/m/X.srt", kLen, 20 * 20);
      for (const std::string& e : in) ASSERT_EQ(s.add(e.data()), 0);
      EXPECT_TRUE(fs.exists("/m/X.srt"));
    }
    EXPECT_FALSE(fs.exists("/m/X.srt"));
  }
}

TEST(RunSorter, ARebuildThatSpillsGivesTheSameIndexesAndKeepsTheFirstOfADuplicate) {
  set_fatal_handler(throwing_handler);
  MemFileServices fs;
  KeyedFile f(small_description(), "/m", fs);
  ASSERT_EQ(f.create_file(), 0);
  for (int i = 0; i < 600; ++i) {
    f.clear_record();
    put_field(f.record(), 0, 10, "n" + std::to_string((i * 7919) % 600));
    put_field(f.record(), 10, 4, std::to_string(i % 7));
    ASSERT_EQ(f.add_record(), 0);
  }
  const std::vector<std::string> by_name = f.index_entries(1), by_tag = f.index_entries(2);
  KeyedFile::set_sort_budget(256);  // a few entries a run
  EXPECT_EQ(f.build_keys(), 0);
  EXPECT_EQ(f.index_entries(1), by_name);
  EXPECT_EQ(f.index_entries(2), by_tag);
  // A duplicate name made behind the store's back: the lower record number keeps it.
  ASSERT_EQ(f.close_file(), 0);
  reseal_slot(fs, "/m/T.DAT", 400, 24 + 16,
              [](std::string& rec) { rec.replace(0, 10, "n0        "); });
  const int rebuilt = f.build_keys();
  KeyedFile::set_sort_budget(0);
  EXPECT_EQ(rebuilt, kDuplicateKey);
  std::vector<std::string> names = f.index_entries(1);
  EXPECT_EQ(names.size(), by_name.size() - 1);
  EXPECT_EQ(names[0].substr(0, 2), "N0");
  EXPECT_EQ(names[0].substr(names[0].size() - 4), std::string("\0\0\0\1", 4));
  EXPECT_FALSE(fs.exists("/m/T.K01.srt"));
  EXPECT_FALSE(fs.exists("/m/T.K02.srt"));
  set_fatal_handler(nullptr);
}

}  // namespace
}  // namespace tav::keyed::test
