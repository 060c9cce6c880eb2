// Deleted records kept recoverable: exactly what was deleted comes back, memo included, at its
// own number; the list survives a close, a kill and a power cut at any point; a taken name is
// refused; the oldest deletions give their slots up first.
#include <gtest/gtest.h>

#include "keyed/keyed_test_util.hpp"
#include "support/killed_child.hpp"

namespace tav::keyed::test {
namespace {

const char kDir[] = "/m";

std::vector<uint32_t> listed(KeyedFile& f) {
  std::vector<uint32_t> records;
  for (const KeyedFile::Deletion& d : f.deletions()) records.push_back(d.record);
  return records;
}

class Undelete : public ::testing::Test {
 protected:
  void SetUp() override { set_fatal_handler(throwing_handler); }
  void TearDown() override {
    set_fatal_handler(nullptr);
    KeyedFile::set_kept_deletions(KeyedFile::kKeptDeletions);
    KeyedFile::set_journal_entries(0);
  }
  static void add(KeyedFile& f, const std::string& name) {
    f.clear_record();
    put_field(f.record(), 0, 10, name);
    put_field(f.record(), 14, 10, "data " + name);
    put_field(f.memo(), 0, 40, "the memo of " + name);
    ASSERT_EQ(f.add_record(), 0) << error_text();
  }
  static void remove(KeyedFile& f, uint32_t record) {
    ASSERT_EQ(f.get_record(record), 0);
    ASSERT_EQ(f.delete_record(), 0);
  }
  static void copy(MemFileServices& from, MemFileServices& to) {
    for (const char* e : {"DAT", "K01", "K02", "MEM", "JNL"})
      to.set_contents(std::string("/m/T.") + e, from.contents(std::string("/m/T.") + e));
  }
  MemFileServices fs_;
};

TEST_F(Undelete, TheRecordComesBackExactlyAtItsOwnNumber) {
  KeyedFile f(small_description(), kDir, fs_);
  int64_t now = 1700000000;
  f.set_clock([&] { return now; });
  ASSERT_EQ(f.create_file(), 0);
  for (const char* name : {"apple", "bread", "cake"}) add(f, name);
  const Content before = read_all(f);
  remove(f, 2);
  now += 60;
  remove(f, 3);
  ASSERT_EQ(f.deletions().size(), 2u);
  EXPECT_EQ(f.deletions()[0].record, 3u);  // the most recent first
  EXPECT_EQ(f.deletions()[0].time, 1700000060);
  EXPECT_EQ(f.deletions()[1].time, 1700000000);
  // Kept through a close.
  ASSERT_EQ(f.close_file(), 0);
  ASSERT_EQ(f.open_file(), 0);
  EXPECT_EQ(listed(f), (std::vector<uint32_t>{3, 2}));
  ASSERT_EQ(f.read_deletion(2), 0);
  EXPECT_EQ(std::string(f.record().data(), 24), before.records.at(2).first);
  EXPECT_EQ(std::string(f.memo().data(), 40), before.records.at(2).second);
  ASSERT_EQ(f.undelete_record(2), 0);
  EXPECT_EQ(f.record_pointer(), 2u);
  EXPECT_EQ(listed(f), (std::vector<uint32_t>{3}));
  Content want = before;
  want.records.erase(3);
  EXPECT_EQ(read_all(f), want);
  EXPECT_EQ(check_indexes(f, want), "");
  // Not twice, and not a record that was never deleted.
  EXPECT_EQ(f.undelete_record(2), kRecordNotFound);
  EXPECT_EQ(f.read_deletion(1), kRecordNotFound);
  ASSERT_EQ(f.close_file(), 0);
  ASSERT_EQ(f.open_file(), 0);
  EXPECT_EQ(read_all(f), want);
  EXPECT_EQ(run_check(fs_).text(), "");
}

TEST_F(Undelete, ATakenNameIsRefusedUntilTheRecordIsRenamed) {
  KeyedFile f(small_description(), kDir, fs_);
  ASSERT_EQ(f.create_file(), 0);
  add(f, "apple");
  remove(f, 1);
  add(f, "APPLE");  // the key is case-blind: the name is taken again
  ASSERT_EQ(f.read_deletion(1), 0);
  EXPECT_EQ(f.undelete_record(1), kDuplicateKey);
  EXPECT_EQ(listed(f), (std::vector<uint32_t>{1}));
  put_field(f.record(), 0, 10, "apple (2)");
  ASSERT_EQ(f.undelete_record(1), 0);
  EXPECT_EQ(f.record_count(), 2u);
  ASSERT_EQ(f.get_record(1), 0);
  EXPECT_EQ(name_of(f), "apple (2)");
  EXPECT_EQ(clip({f.memo().data(), 40}), "the memo of apple");
}

// With room for three kept deletions: the fourth deletion gives the oldest one's slot up, the
// next add takes it, and the three most recent still come back.
TEST_F(Undelete, UnderReusePressureTheOldestGoFirst) {
  KeyedFile::set_kept_deletions(3);
  KeyedFile f(small_description(), kDir, fs_);
  ASSERT_EQ(f.create_file(), 0);
  for (int i = 0; i < 6; ++i) add(f, "r" + std::to_string(i + 1));
  for (uint32_t r : {4u, 1u, 5u, 2u}) remove(f, r);
  EXPECT_EQ(listed(f), (std::vector<uint32_t>{2, 5, 1}));
  add(f, "new");
  EXPECT_EQ(f.record_pointer(), 4u);  // the oldest deletion's slot
  add(f, "newer");
  EXPECT_EQ(f.record_pointer(), 7u);  // the kept ones are not handed out
  for (uint32_t r : {2u, 5u, 1u}) {
    ASSERT_EQ(f.read_deletion(r), 0);
    EXPECT_EQ(name_of(f), "r" + std::to_string(r));
    ASSERT_EQ(f.undelete_record(r), 0);
  }
  EXPECT_EQ(f.record_count(), 7u);
  ASSERT_EQ(f.close_file(), 0);
  const CheckRun check = run_check(fs_);
  EXPECT_EQ(check.text(), "");
  EXPECT_EQ(check.result.records, 7u);
}

// Deletions and an undelete after the last checkpoint, then a kill: the next open redoes them
// from the journal, the list included; then the same across a journal full of checkpoints.
TEST_F(Undelete, TheListSurvivesAKill) {
  for (uint32_t journal : {0u, 4u}) {
    SCOPED_TRACE(journal);
    KeyedFile::set_journal_entries(journal);
    MemFileServices fs;
    KeyedFile f(small_description(), kDir, fs);
    ASSERT_EQ(f.create_file(), 0);
    for (int i = 0; i < 5; ++i) add(f, "r" + std::to_string(i + 1));
    for (uint32_t r : {2u, 3u, 4u}) remove(f, r);
    ASSERT_EQ(f.read_deletion(3), 0);
    ASSERT_EQ(f.undelete_record(3), 0);
    const Content want = read_all(f);
    MemFileServices killed;
    copy(fs, killed);  // f is still open: as a kill -9 leaves the files
    EXPECT_EQ(run_check(killed).text(), "");
    KeyedFile g(small_description(), kDir, killed);
    ASSERT_EQ(g.open_file(), 0);
    EXPECT_EQ(read_all(g), want);
    EXPECT_EQ(listed(g), (std::vector<uint32_t>{4, 2}));
    ASSERT_EQ(g.read_deletion(2), 0);
    EXPECT_EQ(name_of(g), "r2");
    ASSERT_EQ(g.undelete_record(2), 0);
    EXPECT_EQ(g.record_count(), 4u);
  }
}

// A salvage after a kill: the journal lost (removed, or its entries zeroed), or the newer meta
// copy garbled. The list of kept deletions the salvage starts from no longer holds for a record
// brought back since (1: live again) or given up and taken by an add (2: another recipe now).
// The open keeps on the list only the deletions whose slots still hold them: with the journal,
// those it made since (3 and 4); without it, none. A later delete that gives the oldest kept slot
// up never writes over record 1 or 2.
TEST_F(Undelete, ASalvageListsOnlyDeletionsTheSlotsStillHold) {
  struct Loss {
    const char* title;
    const char* file;
    std::function<void(std::string&)> damage;  // nullptr: removed
    std::vector<uint32_t> listed;              // after the open, most recent first
  };
  const Loss losses[] = {
      {"journal removed", "JNL", nullptr, {}},
      {"journal entries zeroed",
       "JNL",
       [](std::string& s) { std::fill(s.begin() + 512, s.end(), '\0'); },
       {}},
      {"newer meta copy garbled",
       "DAT",
       [](std::string& s) { s[format::kMetaBOffset + 20] ^= 0x5A; },
       {4, 3}},
  };
  for (const Loss& loss : losses) {
    SCOPED_TRACE(loss.title);
    KeyedFile::set_kept_deletions(2);
    MemFileServices fs;
    KeyedFile f(small_description(), kDir, fs);
    ASSERT_EQ(f.create_file(), 0);
    for (const char* name : {"r1", "r2", "r3", "r4"}) add(f, name);
    remove(f, 1);
    remove(f, 2);
    ASSERT_EQ(f.close_file(), 0);  // the checkpoint's list: 1, 2
    ASSERT_EQ(f.open_file(), 0);
    ASSERT_EQ(f.read_deletion(1), 0);
    ASSERT_EQ(f.undelete_record(1), 0);  // 1 live again
    remove(f, 3);                        // listed: 2, 3
    remove(f, 4);                        // 2 given up to the free list; listed: 3, 4
    add(f, "new");
    ASSERT_EQ(f.record_pointer(), 2u);  // 2 now holds "new"
    const Content want = read_all(f);
    MemFileServices killed;
    copy(fs, killed);  // f is still open: as a kill -9 leaves the files
    const std::string path = std::string("/m/T.") + loss.file;
    if (loss.damage) {
      std::string bytes = killed.contents(path);
      loss.damage(bytes);
      killed.set_contents(path, bytes);
    } else {
      killed.erase(path);
    }
    KeyedFile g(small_description(), kDir, killed);
    ASSERT_EQ(g.open_file(), 0) << error_text();
    EXPECT_EQ(read_all(g), want);
    EXPECT_EQ(listed(g), loss.listed);
    EXPECT_EQ(g.read_deletion(1), kRecordNotFound);
    for (uint32_t record : loss.listed) {
      ASSERT_EQ(g.read_deletion(record), 0);
      EXPECT_EQ(name_of(g), "r" + std::to_string(record));
    }
    // Deletes that fill the list give its oldest slots up: never those of records 1 and 2.
    add(g, "r5");
    remove(g, g.record_pointer());
    EXPECT_EQ(read_all(g), want);
    remove(g, 2);
    remove(g, 1);
    EXPECT_EQ(listed(g), (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(read_all(g).records.size(), 0u);
    for (uint32_t record : {1u, 2u}) {
      ASSERT_EQ(g.read_deletion(record), 0);
      EXPECT_EQ(std::string(g.record().data(), 24), want.records.at(record).first);
      EXPECT_EQ(std::string(g.memo().data(), 40), want.records.at(record).second);
      ASSERT_EQ(g.undelete_record(record), 0);
    }
    EXPECT_EQ(read_all(g), want);
    EXPECT_EQ(check_indexes(g, want), "");
    ASSERT_EQ(g.close_file(), 0);
    EXPECT_EQ(run_check(killed).text(), "");
    KeyedFile::set_kept_deletions(KeyedFile::kKeptDeletions);
  }
}

// A listed slot that is no longer a deleted record (made live again by hand, sealed): the delete
// that finds the list full takes it off the list instead of giving it up, and the record stays.
TEST_F(Undelete, AListedSlotNoLongerDeletedIsNeverGivenUp) {
  KeyedFile::set_kept_deletions(2);
  KeyedFile f(small_description(), kDir, fs_);
  ASSERT_EQ(f.create_file(), 0);
  for (const char* name : {"r1", "r2", "r3"}) add(f, name);
  remove(f, 1);
  remove(f, 2);
  ASSERT_EQ(f.close_file(), 0);
  constexpr uint32_t kSlot = 24 + 16;
  std::string data = fs_.contents("/m/T.DAT");
  char* slot = data.data() + format::kSlotsOffset;       // record 1
  slot[format::slot::kState] = char(format::kSlotLive);  // as its add left it, memo and all
  const std::string memo = fs_.contents("/m/T.MEM");
  bytes::put64(slot + format::slot::kSequence,
               bytes::get64(memo.data() + format::kMemoSlotsOffset + format::slot::kSequence));
  unsigned char number[4];
  bytes::put32(number, 1);
  bytes::put32(slot, crc32c(slot + 4, kSlot - 4, crc32c(number, 4)));
  fs_.set_contents("/m/T.DAT", data);
  ASSERT_EQ(f.open_file(), 0);
  ASSERT_EQ(f.get_record(1), 0);
  remove(f, 3);
  EXPECT_EQ(listed(f), (std::vector<uint32_t>{3, 2}));
  ASSERT_EQ(f.get_record(1), 0) << "the delete gave a live record's slot up";
  EXPECT_EQ(name_of(f), "r1");
}

// A power cut at every point of a delete and an undelete: each image opens with the record live
// and not listed, or deleted and listed (and then it comes back whole), never anything else, and
// deleted only when the undelete was not acknowledged.
TEST_F(Undelete, APowerCutAtAnyPointKeepsTheRecordLiveOrRecoverable) {
  auto workload = [](MemFileServices& fs, int& acknowledged) {
    acknowledged = 0;
    KeyedFile f(small_description(), kDir, fs);
    if (f.create_file() != 0) return;
    for (const char* name : {"apple", "bread"}) {
      f.clear_record();
      put_field(f.record(), 0, 10, name);
      put_field(f.memo(), 0, 40, std::string("memo ") + name);
      if (f.add_record() != 0) return;
    }
    if (f.close_file() != 0 || f.open_file() != 0) return;
    acknowledged = 1;
    if (f.get_record(2) != 0 || f.delete_record() != 0) return;
    acknowledged = 2;
    if (f.read_deletion(2) != 0 || f.undelete_record(2) != 0) return;
    acknowledged = 3;
    if (f.close_file() != 0) return;
    acknowledged = 4;
  };
  MemFileServices dry;
  int done = 0;
  workload(dry, done);
  ASSERT_EQ(done, 4);
  const uint64_t points = dry.mutating_calls();
  int checked = 0;
  for (uint64_t k = 1; k <= points; ++k) {
    for (uint64_t damage = 0; damage < 3; ++damage) {
      SCOPED_TRACE("crash point " + std::to_string(k) + " damage " + std::to_string(damage));
      MemFileServices fs;
      fs.crash_at(k, k * 100 + damage);
      int acknowledged = 0;
      workload(fs, acknowledged);
      if (acknowledged < 1) continue;  // cut before the two records were saved
      std::unique_ptr<MemFileServices> image = fs.take_crash_image();
      ASSERT_TRUE(image);
      KeyedFile g(small_description(), kDir, *image);
      ASSERT_EQ(g.open_file(), 0) << error_text();
      const bool live = g.get_record(2) == 0;
      const std::vector<uint32_t> kept = listed(g);
      if (live) {
        EXPECT_EQ(name_of(g), "bread");
        EXPECT_EQ(clip({g.memo().data(), 40}), "memo bread");
        EXPECT_TRUE(kept.empty());
      } else {
        EXPECT_EQ(kept, std::vector<uint32_t>{2});
        EXPECT_TRUE(acknowledged <= 2) << "an acknowledged undelete is lost";
        ASSERT_EQ(g.read_deletion(2), 0);
        EXPECT_EQ(name_of(g), "bread");
        EXPECT_EQ(clip({g.memo().data(), 40}), "memo bread");
        ASSERT_EQ(g.undelete_record(2), 0);
      }
      ++checked;
    }
  }
  EXPECT_GT(checked, 20);
}

// kill -9 at random moments of a process that deletes and brings back records in turn on real
// files (a small journal: checkpoints too): the next open finds each record live, or deleted
// and listed and whole, and never loses one it acknowledged.
TEST(UndeleteKilled, KillNineAtRandomMomentsLosesNoRecord) {
  set_fatal_handler(throwing_handler);
  std::mt19937_64 timing(7);
  int rounds = 0;
  for (int trial = 0; trial < 12; ++trial) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const tav::testing::KilledChild run = tav::testing::run_and_kill(
        [&](int fd) {
          KeyedFile::set_journal_entries(trial % 2 ? 4 : 0);
          KeyedFile f(small_description(), dir.path());
          if (f.create_file() != 0) _exit(10);
          for (int i = 0; i < 8; ++i) {
            f.clear_record();
            put_field(f.record(), 0, 10, "k" + std::to_string(i + 1));
            put_field(f.memo(), 0, 40, "memo " + std::to_string(i + 1));
            if (f.add_record() != 0) _exit(11);
          }
          if (write(fd, "C\n", 2) != 2) _exit(12);
          for (uint32_t r = 1;; r = r % 8 + 1) {
            if (f.get_record(r) != 0 || f.delete_record() != 0) _exit(13);
            if (f.read_deletion(r) != 0 || f.undelete_record(r) != 0) _exit(14);
            if (write(fd, "U\n", 2) != 2) _exit(15);
          }
        },
        useconds_t(100000 + timing() % 100000));
    ASSERT_TRUE(run.started);
    if (run.said.find('C') == std::string::npos) continue;  // killed while making the file
    KeyedFile g(small_description(), dir.path());
    ASSERT_EQ(g.open_file(), 0) << error_text();
    uint32_t live = 0;
    for (uint32_t r = 1; r <= 8; ++r) {
      SCOPED_TRACE("record " + std::to_string(r));
      if (g.get_record(r) != 0) {
        ASSERT_EQ(listed(g), std::vector<uint32_t>{r});  // the one in flight, its undelete not done
        ASSERT_EQ(g.read_deletion(r), 0);
      } else {
        ++live;
      }
      EXPECT_EQ(name_of(g), "k" + std::to_string(r));
      EXPECT_EQ(clip({g.memo().data(), 40}), "memo " + std::to_string(r));
    }
    EXPECT_GE(live, 7u);
    ++rounds;
  }
  EXPECT_GT(rounds, 0) << "every child was killed before its file was made";
  set_fatal_handler(nullptr);
  KeyedFile::set_journal_entries(0);
}

}  // namespace
}  // namespace tav::keyed::test
