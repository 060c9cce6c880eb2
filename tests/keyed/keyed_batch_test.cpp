// Batches: many adds in one journal commit. What a batch checks and writes, and that a power cut
// at any point, or a kill -9 at any moment, leaves the file as before the batch or with all of it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <sstream>

#include "keyed/keyed_test_util.hpp"
#include "runtime/keyed/bytes.hpp"
#include "runtime/keyed/journal_entry.hpp"
#include "runtime/keyed/prior_keys.hpp"
#include "runtime/keyed/replacement_list.hpp"
#include "runtime/keyed/slot_codec.hpp"
#include "support/killed_child.hpp"

namespace tav::keyed::test {
namespace {

using tav::testing::KilledChild;
using tav::testing::run_and_kill;

const std::string kDir = "/b";

void fill(KeyedFile& f, const std::string& name) {
  f.clear_record();
  put_field(f.record(), 0, 10, name);
  put_field(f.record(), 14, 10, "batch");
  put_field(f.memo(), 0, 40, "memo of " + name);
}

// Adds records named r0, r1, ... up to `count` of them.
void add_records(KeyedFile& f, int count) {
  for (int i = 0; i < count; ++i) {
    fill(f, "r" + std::to_string(i));
    ASSERT_EQ(f.add_record(), 0) << error_text();
  }
}

// Rewrites records 1 to `last` in the open batch, each memo made "replaced".
void replace_in_batch(KeyedFile& f, uint32_t last) {
  for (uint32_t record = 1; record <= last; ++record) {
    ASSERT_EQ(f.get_record(record), 0) << error_text();
    put_field(f.memo(), 0, 40, "replaced");
    ASSERT_EQ(f.put_record(), 0) << error_text();
  }
}

// The five files of /m/T as `from` holds them (or only what of them is durable) into `to`.
void copy_files(const MemFileServices& from, MemFileServices& to, bool durable = false) {
  for (const char* ext : {"DAT", "MEM", "JNL", "K01", "K02"}) {
    const std::string path = "/m/T." + std::string(ext);
    to.set_contents(path, durable ? from.durable_contents(path) : from.contents(path));
  }
}

std::vector<std::string> names_in_order(KeyedFile& f) {
  std::vector<std::string> out;
  EXPECT_EQ(f.set_position(1), 0);
  while (f.next_record() == 0) out.push_back(name_of(f));
  return out;
}

class Batch : public ::testing::Test {
 protected:
  void SetUp() override { set_fatal_handler(throwing_handler); }
  void TearDown() override {
    set_fatal_handler(nullptr);
    KeyedFile::set_journal_entries(0);
    KeyedFile::set_merged_bulk_adds(0);
    KeyedFile::set_kept_deletions(KeyedFile::kKeptDeletions);
  }
  MemFileServices fs_;
};

TEST_F(Batch, AddsAreCheckedKeptAsideAndCommittedWithOneSync) {
  KeyedFile f(small_description(), kDir, fs_);
  ASSERT_EQ(f.create_file(), 0);
  fill(f, "apple");
  ASSERT_EQ(f.add_record(), 0);
  ASSERT_EQ(f.begin_batch(), 0);
  const uint64_t mutations = fs_.mutating_calls();
  std::vector<int> codes;
  for (const char* name : {"cake", "Apple", "bread", "CAKE", "dough"}) {
    fill(f, name);
    codes.push_back(f.add_record());
  }
  // A unique value taken in the file or earlier in the batch is refused; the batch goes on.
  EXPECT_EQ(codes, (std::vector<int>{0, kDuplicateKey, 0, kDuplicateKey, 0}));
  EXPECT_EQ(f.batch_size(), 3u);
  EXPECT_EQ(f.record_pointer(), 0u);
  EXPECT_EQ(fs_.mutating_calls(), mutations) << "an add in a batch wrote";
  EXPECT_EQ(names_in_order(f), std::vector<std::string>{"apple"});  // reads see the file as before
  EXPECT_EQ(f.put_record(), kRecordNotAvailable);
  EXPECT_EQ(f.begin_batch(), kRecordNotAvailable);
  const uint64_t syncs = fs_.sync_calls();
  ASSERT_EQ(f.commit_batch(), 0);
  EXPECT_EQ(fs_.sync_calls() - syncs, 1u);
  EXPECT_EQ(names_in_order(f), (std::vector<std::string>{"apple", "bread", "cake", "dough"}));
  EXPECT_EQ(f.record_count(), 4u);
  ASSERT_EQ(f.close_file(), 0);
  ASSERT_EQ(f.open_file(), 0);
  EXPECT_EQ(names_in_order(f), (std::vector<std::string>{"apple", "bread", "cake", "dough"}));

  // Abandoned: nothing written, nothing kept.
  ASSERT_EQ(f.begin_batch(), 0);
  fill(f, "eclair");
  ASSERT_EQ(f.add_record(), 0);
  const uint64_t before_abandon = fs_.mutating_calls();
  ASSERT_EQ(f.abandon_batch(), 0);
  EXPECT_EQ(fs_.mutating_calls(), before_abandon);
  EXPECT_EQ(f.commit_batch(), kRecordNotAvailable);
  EXPECT_EQ(f.record_count(), 4u);

  // Free slots are reused in turn by the adds of one batch (deletions kept recoverable are not
  // free: none are kept here).
  KeyedFile::set_kept_deletions(0);
  for (uint32_t r : {2u, 3u}) {
    ASSERT_EQ(f.get_record(r), 0);
    ASSERT_EQ(f.delete_record(), 0);
  }
  ASSERT_EQ(f.begin_batch(), 0);
  for (const char* name : {"fig", "gateau", "honey"}) {
    fill(f, name);
    ASSERT_EQ(f.add_record(), 0);
  }
  ASSERT_EQ(f.commit_batch(), 0);
  EXPECT_EQ(f.slot_count(), 5u);
  EXPECT_EQ(names_in_order(f),
            (std::vector<std::string>{"apple", "dough", "fig", "gateau", "honey"}));
}

// A batch reserves index space from the leaves its entries go to, not a split per add: 500 adds
// into an empty index, and 500 more spread over a full one, each grow the index files by a few
// pages, not by the two or more pages an add that the loose bound reserved.
TEST_F(Batch, ABatchReservesTheIndexPagesItCanTakeNotAPagePerAdd) {
  KeyedFile f(small_description(), kDir, fs_);
  ASSERT_EQ(f.create_file(), 0);
  auto index_pages = [&] {
    return (fs_.contents(kDir + "/T.K01").size() + fs_.contents(kDir + "/T.K02").size()) / 4096;
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "empty index" : "index of 500");
    const size_t before = index_pages();
    ASSERT_EQ(f.begin_batch(), 0);
    for (int i = 0; i < 500; ++i) {
      fill(f, "r" + std::to_string(round) + "-" + std::to_string(i));
      put_field(f.record(), 10, 4, std::to_string(i % 97));
      ASSERT_EQ(f.add_record(), 0);
    }
    ASSERT_EQ(f.commit_batch(), 0);
    EXPECT_LE(index_pages() - before, 40u) << "pages reserved for 500 adds in two indexes";
  }
  EXPECT_EQ(f.index_entries(1).size(), 1000u);
  ASSERT_EQ(f.close_file(), 0);
  ASSERT_EQ(f.open_file(), 0);
  EXPECT_EQ(f.index_entries(2).size(), 1000u);
}

TEST_F(Batch, ABatchBeyondTheJournalIsCommittedWithOneEntry) {
  KeyedFile::set_journal_entries(8);
  KeyedFile f(small_description(), kDir, fs_);
  EXPECT_EQ(f.create_file(), 0) << error_text();
  for (const char* name : {"first", "second"}) {
    fill(f, name);
    EXPECT_EQ(f.add_record(), 0) << error_text();
  }
  EXPECT_EQ(f.get_record(1), 0) << error_text();
  EXPECT_EQ(f.delete_record(), 0)
      << error_text();  // slot 1 is free; the adds past the journal's 8 take new slots
  EXPECT_EQ(f.begin_batch(), 0) << error_text();
  std::vector<std::string> expected{"second"};
  int refused = 0;
  for (int i = 0; i < 30; ++i) {
    // Duplicates of the file and of an earlier add, on both sides of the switch to bulk.
    const std::string name = i == 3 || i == 20 ? "SECOND"
                             : i == 25         ? "n4"
                                               : "n" + std::to_string(i);
    fill(f, name);
    const int code = f.add_record();
    if (code == kDuplicateKey) {
      ++refused;
      continue;
    }
    ASSERT_EQ(code, 0) << i;
    expected.push_back(name);
  }
  EXPECT_EQ(refused, 3);
  EXPECT_EQ(f.batch_size(), 27u);
  EXPECT_EQ(names_in_order(f), std::vector<std::string>{"second"});  // the file as before
  EXPECT_EQ(f.slot_count(), 2u);
  const uint64_t syncs = fs_.sync_calls();
  ASSERT_EQ(f.commit_batch(), 0) << error_text();
  EXPECT_EQ(fs_.sync_calls() - syncs, 3u) << "memo, data, then the one journal entry";
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in_order(f), expected);
  EXPECT_EQ(f.record_count(), 28u);
  EXPECT_EQ(f.slot_count(), 29u);
  EXPECT_EQ(f.close_file(), 0) << error_text();
  ASSERT_EQ(f.open_file(), 0);
  EXPECT_EQ(names_in_order(f), expected);
  EXPECT_EQ(check_indexes(f, read_all(f)), "");

  // A rewrite in a batch: checked as a put, made at the commit with the batch's adds.
  EXPECT_EQ(f.begin_batch(), 0) << error_text();
  fill(f, "fresh");
  // a new name: kept in the batch
  ASSERT_EQ(f.add_record(), 0);
  EXPECT_EQ(f.get_record(2), 0) << error_text();  // "second"
  fill(f, "N5");
  // taken by another record
  EXPECT_EQ(f.put_record(), kDuplicateKey);
  fill(f, "FRESH");
  // taken by the batch's own add
  EXPECT_EQ(f.put_record(), kDuplicateKey);
  fill(f, "deux");
  ASSERT_EQ(f.put_record(), 0);
  EXPECT_EQ(f.record_pointer(), 0u);
  // none current any more
  EXPECT_EQ(f.put_record(), kRecordNotAvailable);
  EXPECT_EQ(names_in_order(f), expected);  // the file as before until the commit
  ASSERT_EQ(f.commit_batch(), 0) << error_text();
  expected.erase(std::find(expected.begin(), expected.end(), "second"));
  expected.push_back("deux");
  expected.push_back("fresh");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in_order(f), expected);
  EXPECT_EQ(f.record_count(), 29u);
  EXPECT_EQ(f.slot_count(), 31u);  // "fresh" and "deux" in new slots; slot 2 freed
  EXPECT_EQ(f.close_file(), 0) << error_text();
  EXPECT_EQ(f.open_file(), 0) << error_text();
  EXPECT_EQ(names_in_order(f), expected);
  EXPECT_EQ(check_indexes(f, read_all(f)), "");

  // An abandoned bulk batch large enough to have written slots past the end: they are no
  // records, and their places are taken again, by adds and by the rebuild's count.
  EXPECT_EQ(f.begin_batch(), 0) << error_text();
  const uint64_t before_bulk = fs_.mutating_calls();
  for (int i = 0; i < 30000; ++i) {
    fill(f, "g" + std::to_string(i));
    EXPECT_EQ(f.add_record(), 0) << error_text();
  }
  ASSERT_GT(fs_.mutating_calls(), before_bulk) << "the bulk batch wrote nothing yet";
  EXPECT_EQ(f.abandon_batch(), 0) << error_text();
  fill(f, "kept");
  ASSERT_EQ(f.add_record(), 0);
  EXPECT_EQ(f.record_pointer(), 2u);  // the head of the free list
  fill(f, "n4");
  // taken
  EXPECT_EQ(f.add_record(), kDuplicateKey);
  EXPECT_EQ(f.close_file(), 0) << error_text();
  ASSERT_EQ(f.open_file(), 0) << error_text();
  EXPECT_EQ(f.slot_count(), 31u);
  EXPECT_EQ(f.close_file(), 0) << error_text();
  ASSERT_EQ(f.build_keys(), 0);
  EXPECT_EQ(f.slot_count(), 31u);
  expected.push_back("kept");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in_order(f), expected);
  EXPECT_EQ(f.record_count(), 30u);
}

// The workload: two single adds, a batch of four, a delete, a batch of three (one reusing the
// deleted slot), a put. `states` receives the content after each acknowledged step.
struct WorkloadRun {
  std::vector<Content> states;
};

WorkloadRun run_workload(MemFileServices& fs, int bulk = 0) {
  WorkloadRun run;
  KeyedFile f(small_description(), kDir, fs);
  if (f.create_file() != 0) return run;
  auto snapshot = [&] { run.states.push_back(read_all(f)); };
  snapshot();
  auto batch = [&](std::vector<std::string> names) {
    if (f.begin_batch() != 0) return false;
    for (const std::string& name : names) {
      fill(f, name);
      if (f.add_record() != 0) return false;
    }
    return f.commit_batch() == 0;
  };
  for (const char* name : {"one", "two"}) {
    fill(f, name);
    if (f.add_record() != 0) return run;
    snapshot();
  }
  if (!batch({"b1", "b2", "b3", "b4"})) return run;
  snapshot();
  if (f.get_record(2) != 0) return run;
  if (f.delete_record() != 0) return run;
  snapshot();
  if (!batch({"c1", "c2", "c3"})) return run;
  snapshot();
  if (f.get_record(1) != 0) return run;
  fill(f, "uno");
  if (f.put_record() != 0) return run;
  snapshot();
  if (bulk) {  // a batch larger than the journal with a rewrite in it, then an add after it
    if (f.begin_batch() != 0) return run;
    for (int i = 0; i < bulk; ++i) {
      fill(f, "d" + std::to_string(i));
      if (f.add_record() != 0) return run;
      if (i != bulk / 2) continue;
      if (f.get_record(1) != 0) return run;
      fill(f, "ichi");
      if (f.put_record() != 0) return run;
    }
    if (f.commit_batch() != 0) return run;
    snapshot();
    fill(f, "last");
    if (f.add_record() != 0) return run;
    snapshot();
  }
  ignore_code(f.close_file());  // a power cut may have cut the workload short
  return run;
}

// The file opened from `image` holds the last acknowledged state or the one after it.
std::string check_image(MemFileServices& image, const WorkloadRun& run,
                        const std::vector<Content>& all, bool rebuild = false) {
  KeyedFile f(small_description(), kDir, image);
  const int opened = f.open_file();
  if (run.states.empty())
    return opened == kFileNotFound || opened == 0 ? ""
                                                  : "creation: " + std::string(text_for(opened));
  if (opened != 0) return "open: " + std::string(text_for(opened));
  std::string problem;
  Content got = read_all(f, &problem);
  if (!problem.empty()) return problem;
  const size_t acked = run.states.size() - 1;
  if (got != all[acked] && !(acked + 1 < all.size() && got == all[acked + 1]))
    return "content is neither the acknowledged state " + std::to_string(acked) + " nor the next";
  if (std::string indexes = check_indexes(f, got); !indexes.empty() || !rebuild) return indexes;
  // The rebuild reads every slot: it must pass over those of a bulk batch never committed.
  EXPECT_EQ(f.close_file(), 0) << error_text();
  if (f.build_keys() != 0) return "rebuild: " + std::string(error_text());
  if (read_all(f, &problem) != got || !problem.empty()) return "the rebuild changed the content";
  return check_indexes(f, got);
}

// Names in rising order, as a bulk batch inserts them into a new index, fill the index's pages
// as a rebuild does, rather than leaving every page half empty; names added below them still
// split pages in half and the index stays whole.
// Part of an open batch taken back, and adds rewritten in place, small and bulk: what is taken
// back leaves nothing (not its names, not its slots), an undone rewrite gets its image back, and
// the commit holds exactly the rest.
TEST_F(Batch, PartOfABatchIsTakenBackAndItsAddsRewritten) {
  struct Case {
    const char* what;
    uint32_t journal;  // 0: the default, room for every add here
    int taken_back;    // adds made after the mark, then taken back
    bool put;          // and a rewrite of the file's record (which makes the batch bulk)
  };
  for (const Case& c : {Case{"small", 0, 20, false}, Case{"bulk, held", 8, 20, true},
                        Case{"bulk, slots written", 8, 60000, true}}) {
    SCOPED_TRACE(c.what);
    KeyedFile::set_journal_entries(c.journal);
    MemFileServices fs;
    KeyedFile f(small_description(), kDir, fs);
    ASSERT_EQ(f.create_file(), 0) << error_text();
    fill(f, "old");
    ASSERT_EQ(f.add_record(), 0);
    ASSERT_EQ(f.begin_batch(), 0);
    for (int i = 0; i < 5; ++i) {
      fill(f, "a" + std::to_string(i));
      ASSERT_EQ(f.add_record(), 0);
    }
    const KeyedFile::BatchMark mark = f.batch_mark();
    for (int i = 0; i < c.taken_back; ++i) {
      fill(f, "b" + std::to_string(i));
      ASSERT_EQ(f.add_record(), 0) << i;
    }
    if (c.put) {
      ASSERT_EQ(f.get_record(1), 0);
      fill(f, "old2");  // taken back with the rest
      ASSERT_EQ(f.put_record(), 0) << error_text();
    }
    fill(f, "a2");
    put_field(f.memo(), 0, 40, "rewritten, then taken back");
    ASSERT_EQ(f.rewrite_batch_add(2), 0);
    fill(f, "b1");
    put_field(f.memo(), 0, 40, "rewritten b1");
    ASSERT_EQ(f.rewrite_batch_add(6), 0);
    const uint64_t writes = fs.mutating_calls();
    ASSERT_EQ(f.abandon_to(mark), 0) << error_text();
    // Only slots already written are cleared on disk.
    EXPECT_EQ(fs.mutating_calls() != writes, c.taken_back > 20);
    EXPECT_EQ(f.batch_size(), 5u);
    fill(f, "b1");  // its name is free again
    ASSERT_EQ(f.add_record(), 0) << error_text();
    fill(f, "a3");
    put_field(f.record(), 10, 4, "tag");  // a key of duplicates follows the new record
    put_field(f.memo(), 0, 40, "rewritten a3");
    ASSERT_EQ(f.rewrite_batch_add(3), 0);
    fill(f, "other");
    EXPECT_EQ(f.rewrite_batch_add(3), kRecordNotAvailable) << "a unique value would change";
    EXPECT_EQ(f.rewrite_batch_add(6), kRecordNotAvailable) << "no such add";
    ASSERT_EQ(f.commit_batch(), 0) << error_text();
    ASSERT_EQ(f.close_file(), 0);
    ASSERT_EQ(f.open_file(), 0);
    EXPECT_EQ(names_in_order(f),
              (std::vector<std::string>{"a0", "a1", "a2", "a3", "a4", "b1", "old"}));
    EXPECT_EQ(f.record_count(), 7u);
    std::map<std::string, std::string> memos;
    for (const auto& [number, record] : read_all(f).records)
      memos[clip(record.first.substr(0, 10))] = clip(record.second);
    EXPECT_EQ(memos["a2"], "memo of a2");
    EXPECT_EQ(memos["a3"], "rewritten a3");
    EXPECT_EQ(memos["b1"], "memo of b1");
    EXPECT_EQ(check_indexes(f, read_all(f)), "");
    // A rebuild from the data file finds the same records: no taken-back slot counts.
    ASSERT_EQ(f.build_keys(), 0) << error_text();
    EXPECT_EQ(f.record_count(), 7u);
    EXPECT_EQ(names_in_order(f).size(), 7u);
  }
}

TEST_F(Batch, RisingNamesFillTheIndexPagesAsARebuildDoes) {
  KeyedFile::set_journal_entries(8);
  KeyedFile f(small_description(), kDir, fs_);
  ASSERT_EQ(f.create_file(), 0) << error_text();
  ASSERT_EQ(f.begin_batch(), 0) << error_text();
  char name[16];
  for (int i = 0; i < 20000; ++i) {
    std::snprintf(name, sizeof name, "n%06d", i * 2);
    fill(f, name);
    ASSERT_EQ(f.add_record(), 0) << i;
  }
  ASSERT_EQ(f.commit_batch(), 0) << error_text();
  const uint32_t after_batch = f.index_stats(1).pages;
  const size_t file_after_batch = fs_.contents(kDir + "/T.K01").size();
  ASSERT_EQ(f.build_keys(), 0) << error_text();
  const uint32_t rebuilt = f.index_stats(1).pages;
  EXPECT_LE(after_batch, rebuilt + rebuilt / 20 + 2) << "rebuilt: " << rebuilt;
  // The room reserved on disk before the commit is what the pages take, not twice that.
  const size_t file_rebuilt = fs_.contents(kDir + "/T.K01").size();
  EXPECT_LE(file_after_batch, file_rebuilt + file_rebuilt / 5) << "rebuilt: " << file_rebuilt;
  for (int i = 0; i < 2000; ++i) {  // odd names between them, in falling order
    std::snprintf(name, sizeof name, "n%06d", 39999 - i * 20);
    fill(f, name);
    ASSERT_EQ(f.add_record(), 0) << i;
  }
  const std::vector<std::string> names = names_in_order(f);
  EXPECT_EQ(names.size(), 22000u);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(f.close_file(), 0) << error_text();
}

TEST_F(Batch, PowerCutAtEveryPointLeavesTheWholeBatchOrNone) {
  KeyedFile::set_journal_entries(6);  // the second batch needs a checkpoint first
  MemFileServices dry;
  const WorkloadRun full = run_workload(dry);
  ASSERT_EQ(full.states.size(), 7u);
  const uint64_t points = dry.mutating_calls();
  int images = 0;
  for (uint64_t k = 1; k <= points; ++k) {
    for (uint64_t seed = 0; seed < 4; ++seed) {
      MemFileServices fs;
      fs.crash_at(k, k * 100 + seed);
      WorkloadRun run = run_workload(fs);
      ASSERT_TRUE(fs.crashed());
      std::unique_ptr<MemFileServices> image = fs.take_crash_image();
      ASSERT_EQ(check_image(*image, run, full.states), "")
          << "crash point " << k << " of " << points << ", seed " << seed;
      ++images;
    }
  }
  std::printf("%d power-cut images over %llu crash points\n", images,
              static_cast<unsigned long long>(points));
}

TEST_F(Batch, PowerCutInABatchLargerThanTheJournalLeavesTheWholeBatchOrNone) {
  KeyedFile::set_journal_entries(8);
  constexpr int kBulk = 1000;  // more than the default journal holds (682)
  MemFileServices dry;
  const WorkloadRun full = run_workload(dry, kBulk);
  ASSERT_EQ(full.states.size(), 9u);
  ASSERT_EQ(full.states[7].records.size(), kBulk + 8u);
  const uint64_t points = dry.mutating_calls();
  for (uint64_t k = 1; k <= points; ++k) {
    for (uint64_t seed = 0; seed < 3; ++seed) {
      MemFileServices fs;
      fs.crash_at(k, k * 100 + seed);
      WorkloadRun run = run_workload(fs, kBulk);
      ASSERT_TRUE(fs.crashed());
      std::unique_ptr<MemFileServices> image = fs.take_crash_image();
      ASSERT_EQ(check_image(*image, run, full.states, true), "")
          << "crash point " << k << " of " << points << ", seed " << seed;
    }
  }
}

// The word index entries words_description() gives the records of `c`.
std::vector<std::string> word_entries(const Content& c) {
  std::set<std::string> s;
  for (const auto& [r, v] : c.records) {
    char b[4] = {char(r >> 24), char(r >> 16), char(r >> 8), char(r)};
    for (const std::string& text : {v.first.substr(0, 10), v.second}) {
      std::istringstream words(text);
      for (std::string word; words >> word;) {
        word.resize(6, ' ');
        s.insert(word + std::string(b, 4));
      }
    }
  }
  return {s.begin(), s.end()};
}

// A replace larger than the journal: `rewrites` + 10 records (one deleted), then one batch
// rewriting `rewrites` of them (one renamed, one taken back and made again) with an add every
// eighth, then one add after it. `states` receives the content after each acknowledged step.
WorkloadRun run_replace_workload(MemFileServices& fs, int rewrites) {
  WorkloadRun run;
  KeyedFile f(words_description(), "/m", fs);
  if (f.create_file() != 0) return run;
  if (f.begin_batch() != 0) return run;
  for (int i = 0; i < rewrites + 10; ++i) {
    fill(f, "r" + std::to_string(i));
    if (f.add_record() != 0) return run;
  }
  if (f.commit_batch() != 0 || f.get_record(5) != 0 || f.delete_record() != 0) return run;
  run.states.push_back(read_all(f));
  if (f.begin_batch() != 0) return run;
  for (int i = 0; i < rewrites; ++i) {
    const uint32_t record = uint32_t(i < 4 ? i + 1 : i + 3);  // 5 is deleted, 6 is left alone
    if (f.get_record(record) != 0) return run;
    const KeyedFile::BatchMark mark = f.batch_mark();
    fill(f, i == 7 ? "renamed" : "r" + std::to_string(record - 1));
    put_field(f.memo(), 0, 40, "fresh words " + std::to_string(i));
    if (f.put_record() != 0) return run;
    if (i == 2) {  // taken back, and made again
      if (f.abandon_to(mark) != 0 || f.get_record(record) != 0) return run;
      fill(f, "r" + std::to_string(record - 1));
      put_field(f.memo(), 0, 40, "fresh words " + std::to_string(i));
      if (f.put_record() != 0) return run;
    }
    if (i % 8 == 0) {
      fill(f, "a" + std::to_string(i));
      if (f.add_record() != 0) return run;
    }
  }
  if (f.commit_batch() != 0) return run;
  run.states.push_back(read_all(f));
  fill(f, "last");
  if (f.add_record() != 0) return run;
  run.states.push_back(read_all(f));
  ignore_code(f.close_file());
  return run;
}

// A power cut at every write of a batch that replaces more records than the journal holds
// entries leaves the collection as before the batch or with all of it: every name once, the
// indexes (the word index too) exactly the records', and the integrity check finding nothing.
// In memory (a few rewrites) and through the merge of a batch too large for that.
void power_cut_at_every_write_of_a_replace(int rewrites, uint64_t seeds) {
  KeyedFile::set_journal_entries(8);
  MemFileServices dry;
  const WorkloadRun full = run_replace_workload(dry, rewrites);
  ASSERT_EQ(full.states.size(), 3u);
  const Content& replaced = full.states[1];
  const size_t adds = size_t(rewrites + 7) / 8;
  EXPECT_EQ(replaced.records.size(), full.states[0].records.size() + adds);
  EXPECT_EQ(
      size_t(std::count_if(replaced.records.begin(), replaced.records.end(),
                           [](const auto& r) { return r.second.second.starts_with("fresh"); })),
      size_t(rewrites));
  EXPECT_NE(full.states[0], replaced);
  {  // a replaced record is gone for good, as a rewrite in place leaves it: not a kept deletion
    KeyedFile f(words_description(), "/m", dry);
    ASSERT_EQ(f.open_file(), 0) << error_text();
    const std::vector<KeyedFile::Deletion> deleted = f.deletions();
    ASSERT_EQ(deleted.size(), 1u);
    EXPECT_EQ(deleted[0].record, 5u);
  }
  const uint64_t points = dry.mutating_calls();
  for (uint64_t k = 1; k <= points; ++k) {
    for (uint64_t seed = 0; seed < seeds; ++seed) {
      MemFileServices fs;
      fs.crash_at(k, k * 100 + seed);
      const WorkloadRun run = run_replace_workload(fs, rewrites);
      ASSERT_TRUE(fs.crashed());
      std::unique_ptr<MemFileServices> image = fs.take_crash_image();
      const std::string where = "crash point " + std::to_string(k) + " of " +
                                std::to_string(points) + ", seed " + std::to_string(seed);
      if (!run.states.empty()) {
        // A cut checkpoint leaves index pages and headers the check names, saying the open
        // rebuilds them; anything else it reports would be the batch's doing.
        std::string reported;
        for (const std::string& line : run_check(*image, 1u << 20, words_description()).lines)
          if (!line.starts_with("T.K0") ||
              !line.ends_with("rebuilds every index from the data file"))
            reported += line + "\n";
        EXPECT_EQ(reported, "") << where;
      }
      KeyedFile f(words_description(), "/m", *image);
      const int opened = f.open_file();
      if (run.states.empty()) {
        ASSERT_TRUE(opened == 0 || opened == kFileNotFound) << where;
        continue;
      }
      ASSERT_EQ(opened, 0) << where << ": " << error_text();
      const Content got = read_all(f);
      const size_t acked = run.states.size() - 1;
      ASSERT_TRUE(got == full.states[acked] ||
                  (acked + 1 < full.states.size() && got == full.states[acked + 1]))
          << where << ": neither the acknowledged state " << acked << " nor the next";
      ASSERT_EQ(check_indexes(f, got), "") << where;
      // Before the batch the recovery may leave the words a deletion took out (the word index
      // may name a record for a value it no longer holds, never lack one); once the batch is
      // in, the open has rebuilt the indexes, or the commit merged them, exactly.
      const std::vector<std::string> words = f.index_entries(3), expected = word_entries(got);
      if (got != full.states[0])
        ASSERT_EQ(words, expected) << where;
      else
        ASSERT_TRUE(std::includes(words.begin(), words.end(), expected.begin(), expected.end()))
            << where;
    }
  }
}

TEST_F(Batch, PowerCutInAReplaceLargerThanTheJournalLeavesTheWholeBatchOrNone) {
  power_cut_at_every_write_of_a_replace(20, 3);  // the index changes made in memory
}

TEST_F(Batch, PowerCutInAReplaceMergedIntoNewIndexesLeavesTheWholeBatchOrNone) {
  KeyedFile::set_merged_bulk_adds(16);  // more than a batch keeps in memory, made few
  power_cut_at_every_write_of_a_replace(40, 2);
}

// A journal written by the builds before replacement lists, after an end between the commit of
// a bulk batch that rewrote a record and the checkpoint: the bulk entry, then a delete entry of
// the old record (its prior key values the old ones) in the same journal batch. The open still
// redoes it whole; cut after the bulk entry, it drops the batch whole.
TEST_F(Batch, AJournalOfBulkAndDeleteEntriesFromEarlierBuildsIsRedoneWholeOrNotAtAll) {
  KeyedFile::set_journal_entries(8);
  MemFileServices fs;
  std::vector<char> two;
  {
    KeyedFile f(small_description(), "/m", fs);
    ASSERT_EQ(f.create_file(), 0) << error_text();
    for (const char* name : {"one", "two", "three"}) {
      fill(f, name);
      ASSERT_EQ(f.add_record(), 0) << error_text();
    }
    ASSERT_EQ(f.get_record(2), 0);
    two.assign(f.record().begin(), f.record().end());
    ASSERT_EQ(f.close_file(), 0);
  }
  KeyedFile f(small_description(), "/m", fs);
  ASSERT_EQ(f.open_file(), 0) << error_text();
  ASSERT_EQ(f.begin_batch(), 0);
  for (int i = 0; i < 10; ++i) {  // beyond the journal: bulk
    fill(f, "n" + std::to_string(i));
    ASSERT_EQ(f.add_record(), 0) << error_text();
  }
  ASSERT_EQ(f.commit_batch(), 0) << error_text();  // one bulk entry, slots 4 .. 13
  std::map<std::string, std::string> killed;       // the files as the end leaves them
  for (const char* ext : {"DAT", "MEM", "JNL", "K01", "K02"})
    killed["/m/T." + std::string(ext)] = fs.contents("/m/T." + std::string(ext));
  // The entries as the earlier builds wrote them: bulk (more follow), then the delete.
  const uint32_t slot = 16 + 24, memo_slot = 16 + 40, body = 48 + slot + memo_slot;
  const uint32_t entry_size = codec::entry_size_for(slot, memo_slot);
  std::string& journal = killed["/m/T.JNL"];
  char* bulk = journal.data() + format::kSector;
  codec::Entry entry = codec::decode_entry(bulk);
  ASSERT_EQ(entry.operation, format::kOpBulk);
  entry.batch = format::kBatchContinues;
  const std::vector<char> zeros(slot, 0);
  codec::encode_entry(bulk, body, entry, zeros.data(), slot, nullptr, memo_slot);
  const std::string with_bulk_only = journal;
  char* del = bulk + entry_size;
  std::vector<char> freed(slot);
  const char link[4] = {0, 0, 0, 0};
  codec::make_slot(freed.data(), slot, 2, format::kSlotDeleted, entry.sequence + 1, link, 4);
  codec::Entry deletion = entry;
  deletion.sequence = entry.sequence + 1;
  deletion.operation = format::kOpDelete;
  deletion.batch = 0;
  deletion.batch_position = 1;
  deletion.record = 2;
  deletion.free_head = 2;
  deletion.live = entry.live - 1;
  codec::encode_entry(del, body, deletion, freed.data(), slot, nullptr, memo_slot);
  codec::encode_prior_keys(small_description(), entry_size, body, del, deletion.sequence,
                           two.data());
  struct Case {
    const char* what;
    std::string journal;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"the whole batch",
       journal,
       {"n0", "n1", "n2", "n3", "n4", "n5", "n6", "n7", "n8", "n9", "one", "three"}},
      {"the delete entry lost: the batch in flight", with_bulk_only, {"one", "three", "two"}},
  };
  for (const Case& c : cases) {
    MemFileServices image;
    for (const auto& [path, bytes] : killed) image.set_contents(path, bytes);
    image.set_contents("/m/T.JNL", c.journal);
    EXPECT_EQ(run_check(image).text(), "") << c.what;
    KeyedFile g(small_description(), "/m", image);
    ASSERT_EQ(g.open_file(), 0) << c.what << ": " << error_text();
    std::vector<std::string> names;
    for (const auto& [record, value] : read_all(g).records)
      names.push_back(clip(value.first.substr(0, 10)));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.names) << c.what;
    EXPECT_EQ(check_indexes(g, read_all(g)), "") << c.what;
  }
}

// A replacing batch committed, the checkpoint after it failed, and then the journal's header
// damaged: recover, which redoes every entry that proves itself onto slots holding nothing
// newer, finishes the replace from its list (a salvage; the free list given up).
TEST_F(Batch, RecoverFinishesAReplaceWhoseJournalHeaderIsDamaged) {
  KeyedFile::set_journal_entries(8);
  MemFileServices fs;
  KeyedFile f(small_description(), "/m", fs);
  ASSERT_EQ(f.create_file(), 0) << error_text();
  add_records(f, 20);
  ASSERT_EQ(f.close_file(), 0);
  ASSERT_EQ(f.open_file(), 0);
  ASSERT_EQ(f.begin_batch(), 0);
  replace_in_batch(f, 12);
  fs.fail_nth_sync(4, EIO);  // memo, data, journal (the commit point), then the checkpoint's
  EXPECT_EQ(f.commit_batch(), kWriteFault);
  MemFileServices image;
  copy_files(fs, image);
  std::string journal = image.contents("/m/T.JNL");
  journal[format::journal_header::kCapacity] ^= 1;
  image.set_contents("/m/T.JNL", journal);
  KeyedFile g(small_description(), "/m", image);
  ASSERT_EQ(g.open_file(), kInvalidJournalFile);
  KeyedFile::Recovery recovery;
  ASSERT_EQ(g.recover(recovery), 0) << error_text();
  EXPECT_EQ(recovery.redone, 1u);
  const Content got = read_all(g);
  ASSERT_EQ(got.records.size(), 20u);
  int replaced = 0;
  for (const auto& [record, value] : got.records) {
    replaced += value.second.starts_with("replaced");
    EXPECT_EQ(value.second.starts_with("replaced"), record > 20) << record;
  }
  EXPECT_EQ(replaced, 12);
  EXPECT_EQ(check_indexes(g, got), "");
}

// A replace whose entry is durable and nothing after it (its deletions and index changes lost
// with the cache), then a power cut at every write of the open that finishes it, then another
// open: the whole batch every time, every name once, the indexes exactly the records'. The
// deletions redone twice over give the same free list, so no slot is handed out twice: a save
// after each second open lands in a slot of its own.
TEST_F(Batch, APowerCutWhileTheOpenFinishesAReplaceLeavesTheWholeBatch) {
  KeyedFile::set_journal_entries(8);
  MemFileServices fs;
  {
    KeyedFile f(small_description(), "/m", fs);
    ASSERT_EQ(f.create_file(), 0) << error_text();
    add_records(f, 20);
    ASSERT_EQ(f.get_record(20), 0);
    ASSERT_EQ(f.delete_record(), 0);  // a free slot before the batch
    ASSERT_EQ(f.begin_batch(), 0);
    replace_in_batch(f, 12);
    fs.fail_nth_sync(4, EIO);  // memo, data, journal (the commit point), then the checkpoint's
    EXPECT_EQ(f.commit_batch(), kWriteFault);
  }
  MemFileServices after_commit;
  copy_files(fs, after_commit, true);
  // The open after the end, once without a cut: what every later open must find.
  MemFileServices dry;
  copy_files(after_commit, dry);
  const uint64_t before_open = dry.mutating_calls();
  Content expected;
  {
    KeyedFile f(small_description(), "/m", dry);
    ASSERT_EQ(f.open_file(), 0) << error_text();
    expected = read_all(f);
  }
  ASSERT_EQ(expected.records.size(), 19u);
  ASSERT_EQ(std::count_if(expected.records.begin(), expected.records.end(),
                          [](const auto& r) { return r.second.second.starts_with("replaced"); }),
            12);
  const uint64_t points = dry.mutating_calls() - before_open;
  ASSERT_GT(points, 0u);
  for (uint64_t k = 1; k <= points; ++k)
    for (uint64_t seed = 0; seed < 2; ++seed) {
      const std::string where = "cut at write " + std::to_string(k) + " of " +
                                std::to_string(points) + ", seed " + std::to_string(seed);
      MemFileServices image;
      copy_files(after_commit, image);
      image.crash_at(k, k * 100 + seed);
      {
        KeyedFile f(small_description(), "/m", image);
        ignore_code(f.open_file());
      }
      ASSERT_TRUE(image.crashed()) << where;
      std::unique_ptr<MemFileServices> cut = image.take_crash_image();
      KeyedFile g(small_description(), "/m", *cut);
      ASSERT_EQ(g.open_file(), 0) << where << ": " << error_text();
      ASSERT_EQ(read_all(g), expected) << where;
      ASSERT_EQ(check_indexes(g, expected), "") << where;
      fill(g, "later");
      ASSERT_EQ(g.add_record(), 0) << where << ": " << error_text();
      const Content with_later = read_all(g);
      ASSERT_EQ(with_later.records.size(), expected.records.size() + 1) << where;
      for (const auto& [record, value] : expected.records)
        ASSERT_EQ(with_later.records.at(record), value) << where << ", record " << record;
    }
}

// A replacement list naming a record twice, or the free slot the deletions link the first one
// to, would make the free list a loop, and later adds would hand out a live record's slot again.
// No commit writes such a list; the open that meets one (its checksum sound) refuses to redo it,
// and the check says so.
TEST_F(Batch, AListThatWouldLoopTheFreeListIsNotRedone) {
  KeyedFile::set_journal_entries(8);
  KeyedFile::set_kept_deletions(0);  // a delete frees its slot onto the free list
  MemFileServices fs;
  KeyedFile f(small_description(), "/m", fs);
  ASSERT_EQ(f.create_file(), 0) << error_text();
  add_records(f, 10);
  ASSERT_EQ(f.get_record(10), 0);
  ASSERT_EQ(f.delete_record(), 0);  // the free head before the batch: slot 10
  ASSERT_EQ(f.close_file(), 0);     // the batch's entry the journal's first
  ASSERT_EQ(f.open_file(), 0) << error_text();
  ASSERT_EQ(f.begin_batch(), 0);
  replace_in_batch(f, 3);
  fs.fail_nth_sync(4, EIO);  // memo, data, journal (the commit point), then the checkpoint's
  EXPECT_EQ(f.commit_batch(), kWriteFault);
  const std::string journal = fs.contents("/m/T.JNL");
  const codec::Entry entry = codec::decode_entry(journal.data() + format::kSector);
  ASSERT_EQ(entry.operation, format::kOpBulkReplace);
  const uint32_t slot_size = small_description().record_length + format::kSlotHeader;
  const uint32_t list_lists[][3] = {{1, 2, 1}, {1, 10, 3}};
  for (const uint32_t* numbers : list_lists) {
    SCOPED_TRACE("list " + std::to_string(numbers[0]) + " " + std::to_string(numbers[1]) + " " +
                 std::to_string(numbers[2]));
    MemFileServices image;
    copy_files(fs, image);
    std::string data = image.contents("/m/T.DAT");
    std::vector<char> list(slot_size);
    codec::encode_list_slot(list.data(), slot_size, entry.slot_count + 1, entry.sequence, numbers,
                            3);
    std::copy(list.begin(), list.end(),
              data.begin() +
                  std::ptrdiff_t(format::kSlotsOffset + uint64_t(entry.slot_count) * slot_size));
    image.set_contents("/m/T.DAT", data);
    const std::string checked = run_check(image).text();
    EXPECT_NE(checked.find("replacement list slot"), std::string::npos) << checked;
    KeyedFile g(small_description(), "/m", image);
    EXPECT_EQ(g.open_file(), kInvalidDataFile);
  }
}

// A replace that finished (its checkpoint passed, its list cleared) leaves its entry among the
// journal's older ones. A salvage reads every sealed entry, that one too: after a damaged journal
// header (a recover) or a damaged newest meta copy (the open, from the older copy, which the
// entry is newer than), it must not take the cleared list for damage, and the check agrees.
// Also with a save after the replace, so that the entry is no longer the journal's first.
TEST_F(Batch, ASalvagePassesOverTheClearedListOfAFinishedReplace) {
  for (const bool save_after : {false, true})
    for (const bool journal_damaged : {true, false}) {
      SCOPED_TRACE(std::string(save_after ? "a save after the replace" : "the replace last") +
                   (journal_damaged ? ", journal header damaged" : ", newest meta copy damaged"));
      KeyedFile::set_journal_entries(8);
      MemFileServices fs;
      KeyedFile f(small_description(), "/m", fs);
      ASSERT_EQ(f.create_file(), 0) << error_text();
      add_records(f, 20);
      ASSERT_EQ(f.begin_batch(), 0);
      replace_in_batch(f, 12);
      ASSERT_EQ(f.commit_batch(), 0) << error_text();
      if (save_after) {
        fill(f, "after");
        ASSERT_EQ(f.add_record(), 0) << error_text();
      }
      const Content before = read_all(f);
      ASSERT_EQ(f.close_file(), 0);
      const char* damaged = journal_damaged ? "/m/T.JNL" : "/m/T.DAT";
      std::string bytes = fs.contents(damaged);
      if (journal_damaged) {
        bytes[format::journal_header::kCapacity] ^= 1;
      } else {
        const uint64_t a =
            bytes::get64(bytes.data() + format::kMetaAOffset + format::meta::kSequence);
        const uint64_t b =
            bytes::get64(bytes.data() + format::kMetaBOffset + format::meta::kSequence);
        bytes[(a > b ? format::kMetaAOffset : format::kMetaBOffset) + format::meta::kLive] ^= 1;
      }
      fs.set_contents(damaged, bytes);
      if (!journal_damaged) {  // the check says what the open does: salvage, not refuse
        const std::string checked = run_check(fs).text();
        EXPECT_EQ(checked.find("refuses"), std::string::npos) << checked;
      }
      KeyedFile g(small_description(), "/m", fs);
      if (journal_damaged) {
        ASSERT_EQ(g.open_file(), kInvalidJournalFile);
        KeyedFile::Recovery recovery;
        ASSERT_EQ(g.recover(recovery), 0) << error_text();
      } else {
        ASSERT_EQ(g.open_file(), 0) << error_text();
      }
      const Content got = read_all(g);
      EXPECT_EQ(got, before);
      EXPECT_EQ(check_indexes(g, got), "");
    }
}

// The adds of round n: 1 to 12, or with `bulk` 300 to 1,500, beyond a journal of 8 entries.
int adds_in(uint64_t round, bool bulk) {
  return bulk ? 300 + int(round % 5) * 300 : 1 + int(round % 12);
}

// The child commits batches forever and says "B <n>" after each commit.
[[noreturn]] void batch_child(const std::string& dir, int fd, bool bulk) {
  if (bulk) KeyedFile::set_journal_entries(8);
  KeyedFile f(small_description(), dir);
  if (f.create_file() != 0) _exit(10);
  for (uint64_t round = 0;; ++round) {
    if (f.begin_batch() != 0) _exit(12);
    const int adds = adds_in(round, bulk);
    for (int i = 0; i < adds; ++i) {
      f.clear_record();
      put_field(f.record(), 0, 10, std::to_string(round) + "." + std::to_string(i));
      if (f.add_record() != 0) _exit(12);
    }
    if (f.commit_batch() != 0) _exit(12);
    std::string line = "B " + std::to_string(round) + "\n";
    if (write(fd, line.data(), line.size()) != ssize_t(line.size())) _exit(11);
  }
}

class BatchKill : public Batch, public ::testing::WithParamInterface<bool> {};

TEST_P(BatchKill, KillNineAtRandomMomentsLeavesWholeBatches) {
  set_fatal_handler(nullptr);
  const bool bulk = GetParam();
  const int trials = 40;
  std::mt19937_64 timing(uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()));
  long committed = 0;
  for (int t = 0; t < trials; ++t) {
    TempDir dir;
    const KilledChild run = run_and_kill([&](int fd) { batch_child(dir.path(), fd, bulk); },
                                         useconds_t(2000 + timing() % 30000));
    ASSERT_TRUE(run.started);
    ASSERT_TRUE(WIFSIGNALED(run.status));
    const std::string& out = run.said;
    long acked = -1;
    for (size_t at = 0; (at = out.find("B ", at)) != std::string::npos; at += 2)
      if (out.find('\n', at) != std::string::npos) acked = std::stol(out.substr(at + 2));
    KeyedFile f(small_description(), dir.path());
    if (f.open_file() == kFileNotFound) continue;  // killed while creating
    ASSERT_EQ(error_code(), 0) << error_text();
    // Every record belongs to a whole batch: rounds 0..acked complete, round acked+1 complete
    // or absent.
    std::map<long, int> per_round;
    for (const auto& [r, value] : read_all(f).records)
      ++per_round[std::stol(value.first.substr(0, value.first.find('.')))];
    for (const auto& [round, count] : per_round) {
      ASSERT_LE(round, acked + 1);
      ASSERT_EQ(count, adds_in(uint64_t(round), bulk)) << "round " << round << " is partial";
    }
    for (long round = 0; round <= acked; ++round)
      ASSERT_EQ(per_round.count(round), 1u) << "acknowledged round " << round << " is missing";
    committed += acked + 1;
  }
  std::printf("%d kill -9 trials, %ld batches acknowledged, all whole\n", trials, committed);
}

INSTANTIATE_TEST_SUITE_P(JournalOrBulk, BatchKill, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("Bulk") : std::string("Journal");
                         });

}  // namespace
}  // namespace tav::keyed::test
