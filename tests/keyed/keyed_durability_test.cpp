// The store against a model, and what survives power cuts, failing writes and syncs.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <optional>

#include "keyed/keyed_test_util.hpp"

namespace tav::keyed::test {
namespace {

const char* kDir = "/m";

class Durability : public ::testing::Test {
 protected:
  void SetUp() override { set_fatal_handler(throwing_handler); }
  void TearDown() override {
    set_fatal_handler(nullptr);
    KeyedFile::set_journal_entries(0);
  }
};

// What a seek, next and previous must give, computed from the entries alone.
struct Expect {
  uint32_t next = 0, prev = 0;  // 0: 33
};

Expect expect_seek(const std::vector<std::string>& entries, const std::string& v) {
  auto it = std::lower_bound(entries.begin(), entries.end(), v);
  Expect e;
  auto recno = [](const std::string& s) {
    const auto* b = reinterpret_cast<const unsigned char*>(s.data() + s.size() - 4);
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
  };
  bool exact = it != entries.end() && it->compare(0, 10, v, 0, 10) == 0;
  if (it != entries.end()) e.next = recno(*it);
  if (exact)
    e.prev = recno(*it);
  else if (it != entries.begin())
    e.prev = recno(*std::prev(it));
  return e;
}

TEST_F(Durability, ModelBasedRandomOperations) {
  for (uint64_t seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    MemFileServices fs;
    KeyedFile::set_journal_entries(seed == 1 ? 0 : 5);  // checkpoints in the middle, too
    KeyedFile f(small_description(), kDir, fs);
    ASSERT_EQ(f.create_file(), 0);
    Content model;
    for (int i = 0; i < 400; ++i) {
      Op op = make_op(rng, model);
      uint32_t r;
      int code = run_op(f, op, r);
      // The model decides whether the name is taken (case blind, blanks never).
      std::string key = raised(op.rec.substr(0, 10));
      bool taken = false;
      if (key.find_first_not_of(' ') != std::string::npos)
        for (const auto& [n, v] : model.records)
          if (n != op.target && raised(v.first.substr(0, 10)) == key) taken = true;
      if (op.kind != Op::kDelete && taken) {
        ASSERT_EQ(code, kDuplicateKey) << i;
      } else {
        ASSERT_EQ(code, 0) << i;
        apply(model, op, r);
      }
      if (i % 97 == 96) {  // reopen now and then
        ASSERT_EQ(f.close_file(), 0);
        ASSERT_EQ(f.open_file(), 0);
      }
      ASSERT_EQ(check_indexes(f, model), "") << i;
      ASSERT_EQ(f.record_count(), model.records.size());
      // Probe the reading sequence at a random name prefix.
      std::string probe(10, ' ');
      std::string pre = raised(make_op(rng, model).rec.substr(0, 1 + rng() % 3));
      probe.replace(0, pre.size(), pre);
      auto entries = name_entries(model);
      Expect e = expect_seek(entries, probe + std::string(4, '\0'));
      put_field(f.record(), 0, 10, probe);
      ASSERT_EQ(f.seek_key(1), 0);
      ASSERT_EQ(f.next_record(), e.next ? 0 : kRecordNotAvailable);
      ASSERT_EQ(f.record_pointer(), e.next) << i << " next after seek " << probe;
      put_field(f.record(), 0, 10, probe);
      ASSERT_EQ(f.seek_key(1), 0);
      ASSERT_EQ(f.previous_record(), e.prev ? 0 : kRecordNotAvailable);
      ASSERT_EQ(f.record_pointer(), e.prev) << i << " previous after seek " << probe;
    }
    // The incrementally kept indexes equal freshly rebuilt ones, and the data is the model's.
    auto name_before = f.index_entries(1), tag_before = f.index_entries(2);
    ASSERT_EQ(f.build_keys(), 0);
    EXPECT_EQ(f.index_entries(1), name_before);
    EXPECT_EQ(f.index_entries(2), tag_before);
    EXPECT_EQ(read_all(f), model);
  }
}

// Runs create + a workload + close against fs; `acked` gets the content of every operation that
// returned success, `inflight` the operation running when the file layer stopped.
struct WorkloadRun {
  bool created = false;
  int fired_at = -1;   // the operation (ops = the close) after which fired() first held
  int failed_at = -1;  // the operation that failed
  int inflight_code = 0, close_code = 0;
  Content acked;
  bool have_inflight = false;
  Op inflight;
};

WorkloadRun run_workload(MemFileServices& fs, uint64_t seed, int ops,
                         const std::function<void()>& after_create = {},
                         const std::function<bool()>& fired = {}) {
  WorkloadRun run;
  std::mt19937_64 rng(seed);
  KeyedFile f(small_description(), kDir, fs);
  if (f.create_file() != 0) return run;
  run.created = true;
  if (after_create) after_create();
  for (int i = 0; i < ops; ++i) {
    Op op = make_op(rng, run.acked);
    uint32_t r;
    int code = run_op(f, op, r);
    if (fired && run.fired_at < 0 && fired()) run.fired_at = i;
    if (code == 0) {
      apply(run.acked, op, r);
    } else if (code != kDuplicateKey) {
      run.have_inflight = true;
      run.inflight = op;
      run.failed_at = i;
      run.inflight_code = code;
      return run;
    }
  }
  run.close_code = f.close_file();
  if (fired && run.fired_at < 0 && fired()) run.fired_at = ops;
  return run;
}

// Opens what the files hold now and checks it against the run.
void verify(MemFileServices& fs, const WorkloadRun& run, const std::string& where) {
  SCOPED_TRACE(where);
  KeyedFile f(small_description(), kDir, fs);
  const int opened = f.open_file();
  if (!run.created) {
    // A creation that never finished leaves no data file, or a complete empty one.
    ASSERT_TRUE(opened == kFileNotFound || (opened == 0 && f.record_count() == 0)) << opened;
    return;
  }
  ASSERT_EQ(opened, 0) << text_for(opened);
  std::string problem;
  Content got = read_all(f, &problem);
  ASSERT_EQ(problem, "");
  ASSERT_EQ(compare_after_crash(got, run.acked, run.have_inflight ? &run.inflight : nullptr), "");
  ASSERT_EQ(check_indexes(f, got), "");
  // The recovered file takes new work and keeps it.
  f.clear_record();
  put_field(f.record(), 0, 10, "after");
  ASSERT_EQ(f.add_record(), 0);
  ASSERT_EQ(f.close_file(), 0);
  ASSERT_EQ(f.open_file(), 0);
  ASSERT_EQ(f.record_count(), got.records.size() + 1);
}

TEST_F(Durability, PowerLossAtEveryPointOfAWorkload) {
  KeyedFile::set_journal_entries(6);  // several checkpoints inside the workload
  const uint64_t seed = 7;
  const int ops = 30;
  MemFileServices dry;
  run_workload(dry, seed, ops);
  const uint64_t points = dry.mutating_calls();
  ASSERT_GT(points, 60u);
  for (uint64_t k = 1; k <= points + 1; ++k) {
    for (uint64_t damage = 0; damage < 4; ++damage) {
      MemFileServices fs;
      fs.crash_at(k, k * 1000 + damage);
      WorkloadRun run = run_workload(fs, seed, ops);
      std::unique_ptr<MemFileServices> image = fs.crashed() ? fs.take_crash_image() : [&] {
        std::mt19937_64 r(damage);
        return fs.crash_image(r);
      }();
      verify(*image, run, "crash point " + std::to_string(k) + " damage " + std::to_string(damage));
      if (HasFatalFailure()) return;
      // Recovery is itself safe against a cut: cut the recovery at each of its first points.
      if (damage == 0 && k % 7 == 0) {
        for (uint64_t j = 1; j < 40; ++j) {
          std::mt19937_64 r(j);
          std::unique_ptr<MemFileServices> again = image->crash_image(r);
          {
            KeyedFile g(small_description(), kDir, *again);
            again->crash_at(j, j);
            ignore_code(
                g.open_file());  // cut short by the power loss: only the files it leaves matter
          }
          if (!again->crashed()) break;
          std::unique_ptr<MemFileServices> cut = again->take_crash_image();
          verify(*cut, run,
                 "recovery cut at " + std::to_string(j) + " of point " + std::to_string(k));
          if (HasFatalFailure()) return;
        }
      }
    }
  }
}

TEST_F(Durability, NoSlotIsWrittenBeforeItsJournalEntryIsSynced) {
  KeyedFile::set_journal_entries(5);
  MemFileServices fs;
  uint64_t checked = 0;
  std::string failure;
  fs.on_write = [&](const std::string& path, uint64_t off, std::string_view bytes) {
    bool dat = path == "/m/T.DAT" && off >= format::kSlotsOffset;
    bool mem = path == "/m/T.MEM" && off >= format::kMemoSlotsOffset;
    if (!dat && !mem) return;
    ++checked;
    if (fs.durable_contents("/m/T.JNL").find(bytes) == std::string::npos && failure.empty())
      failure = path + " written at " + std::to_string(off) + " before its journal entry synced";
  };
  WorkloadRun run = run_workload(fs, 11, 60);
  EXPECT_TRUE(run.created);
  EXPECT_EQ(failure, "");
  EXPECT_GT(checked, 60u);
  // Recovery follows the same rule: replay writes only images the journal holds.
  MemFileServices cut;
  cut.crash_at(fs.mutating_calls() / 2, 3);
  WorkloadRun half = run_workload(cut, 11, 60);
  ASSERT_TRUE(cut.crashed());
  std::unique_ptr<MemFileServices> image = cut.take_crash_image();
  checked = 0;
  image->on_write = [&](const std::string& path, uint64_t off, std::string_view bytes) {
    bool dat = path == "/m/T.DAT" && off >= format::kSlotsOffset;
    if (dat && image->durable_contents("/m/T.JNL").find(bytes) == std::string::npos)
      failure = "recovery wrote a slot the journal does not hold";
    checked += dat;
  };
  verify(*image, half, "recovery");
  EXPECT_EQ(failure, "");
}

TEST_F(Durability, EveryFailingWriteOrSyncIsReportedAndLosesNothing) {
  KeyedFile::set_journal_entries(6);
  const uint64_t seed = 5;
  const int ops = 25;
  // Count the calls a clean run makes after the creation.
  MemFileServices dry;
  uint64_t w0 = 0, s0 = 0;
  run_workload(dry, seed, ops, [&] {
    w0 = dry.write_calls();
    s0 = dry.sync_calls();
  });
  const uint64_t writes = dry.write_calls() - w0, syncs = dry.sync_calls() - s0;
  ASSERT_GT(writes, 50u);
  for (int kind = 0; kind < 2; ++kind) {
    for (int err : {ENOSPC, EIO}) {
      for (uint64_t n = 1; n <= (kind == 0 ? writes : syncs); ++n) {
        std::string where = std::string(kind == 0 ? "write " : "sync ") + std::to_string(n) +
                            (err == ENOSPC ? " ENOSPC" : " EIO");
        SCOPED_TRACE(where);
        MemFileServices fs;
        uint64_t at = 0;
        WorkloadRun run = run_workload(
            fs, seed, ops,
            [&] {
              if (kind == 0) {
                fs.fail_nth_write(n, err);
                at = fs.write_calls() + n;
              } else {
                fs.fail_nth_sync(n, err);
                at = fs.sync_calls() + n;
              }
            },
            [&] { return (kind == 0 ? fs.write_calls() : fs.sync_calls()) >= at; });
        ASSERT_TRUE(run.created);
        // The operation (or the close) during which the call failed reported it.
        ASSERT_TRUE(run.fired_at >= 0);
        if (run.fired_at < ops) {
          ASSERT_EQ(run.failed_at, run.fired_at);
          ASSERT_TRUE(run.inflight_code == kDiskFull || run.inflight_code == kWriteFault)
              << run.inflight_code;
        } else {
          ASSERT_NE(run.close_code, 0);
        }
        verify(fs, run, where);
        if (HasFatalFailure()) return;
      }
    }
  }
}

TEST_F(Durability, AFailedSyncIsFinalUntilReopened) {
  MemFileServices fs;
  KeyedFile f(small_description(), kDir, fs);
  ASSERT_EQ(f.create_file(), 0);
  put_field(f.record(), 0, 10, "one");
  ASSERT_EQ(f.add_record(), 0);
  fs.fail_nth_sync(1, EIO);
  put_field(f.record(), 0, 10, "two");
  EXPECT_EQ(f.add_record(), kWriteFault);
  uint64_t writes = fs.write_calls();
  put_field(f.record(), 0, 10, "three");
  EXPECT_EQ(f.add_record(), kWriteFault);  // the sync would succeed now, but must not be trusted
  ASSERT_EQ(f.get_record(1), 0);
  EXPECT_EQ(f.put_record(), kWriteFault);
  ASSERT_EQ(f.close_file(), 0);
  EXPECT_EQ(fs.write_calls(), writes);
  EXPECT_EQ(f.open_file(), 0);
  EXPECT_GE(f.record_count(), 1u);
  EXPECT_LE(f.record_count(), 2u);
}

TEST_F(Durability, AFullDiskFailsBeforeTheCommitPoint) {
  MemFileServices fs;
  KeyedFile f(small_description(), kDir, fs);
  ASSERT_EQ(f.create_file(), 0);
  // Find the first add that has to grow the data file, and make that reservation fail.
  for (int i = 0; i < 200; ++i) {
    uint64_t syncs = fs.sync_calls();
    fs.fail_nth_write(1, ENOSPC);
    put_field(f.record(), 0, 10, "r" + std::to_string(i));
    const int added = f.add_record();
    fs.fail_nth_write(0, 0);
    if (added != 0) {
      EXPECT_EQ(added, kDiskFull);
      EXPECT_EQ(error_text(), "DISK FULL");
      EXPECT_EQ(fs.sync_calls(), syncs);  // nothing was committed
      EXPECT_EQ(f.record_count(), uint32_t(i));
      // Not final: with space back the same add succeeds.
      EXPECT_EQ(f.add_record(), 0);
      return;
    }
  }
  FAIL() << "no add reserved space";
}

}  // namespace
}  // namespace tav::keyed::test

namespace tav::keyed::test {
namespace {

// After an unclean end the next open makes the journal's index changes to the checkpoint's
// indexes instead of rebuilding them, and still rebuilds when it cannot: entries without their
// prior key values (an older journal) or an index caught in the middle of a checkpoint.
TEST(Recovery, RedoesTheJournalsIndexChangesAndRebuildsOnlyWhenItMust) {
  KeyedFile::set_journal_entries(0);
  enum class Spoil { kNothing, kPriorKeys, kIndexHeader };
  for (Spoil spoil : {Spoil::kNothing, Spoil::kPriorKeys, Spoil::kIndexHeader}) {
    SCOPED_TRACE(int(spoil));
    MemFileServices fs;
    std::unique_ptr<MemFileServices> image;  // what the kill -9 leaves
    Content expected;
    std::vector<std::string> names, tags;
    {
      KeyedFile f(small_description(), kDir, fs);
      ASSERT_EQ(f.create_file(), 0);
      for (int i = 0; i < 300; ++i) {
        f.clear_record();
        put_field(f.record(), 0, 10, "n" + std::to_string(i));
        put_field(f.record(), 10, 4, std::to_string(i % 5));
        ASSERT_EQ(f.add_record(), 0);
      }
      ASSERT_EQ(f.close_file(), 0);
      ASSERT_EQ(f.open_file(), 0);
      // After the checkpoint: a rename, a tag change, a delete, an add, a blank name.
      const std::pair<uint32_t, std::string> edits[] = {{10, "renamed"}, {11, ""}, {12, "x"}};
      for (const auto& [r, name] : edits) {
        ASSERT_EQ(f.get_record(r), 0);
        put_field(f.record(), 0, 10, name);
        ASSERT_EQ(f.put_record(), 0);
      }
      ASSERT_EQ(f.get_record(20), 0);
      put_field(f.record(), 10, 4, "tg");
      ASSERT_EQ(f.put_record(), 0);
      ASSERT_EQ(f.get_record(30), 0);
      ASSERT_EQ(f.delete_record(), 0);
      f.clear_record();
      put_field(f.record(), 0, 10, "added");
      ASSERT_EQ(f.add_record(), 0);
      expected = read_all(f);
      names = f.index_entries(1);
      tags = f.index_entries(2);
      // kill -9: the object goes without closing, its synced journal and unsynced writes stay.
      std::mt19937_64 rng(3);
      image = fs.crash_image(rng);
      std::string journal = image->contents("/m/T.JNL");
      if (spoil == Spoil::kPriorKeys)  // the padding of every entry back to zeros
        for (size_t at = 512; at + 512 <= journal.size(); at += 512)
          std::fill(journal.begin() + long(at) + 48 + 40 + 56, journal.begin() + long(at) + 512,
                    '\0');
      image->set_contents("/m/T.JNL", journal);
      if (spoil == Spoil::kIndexHeader) {  // a checkpoint cut while writing its pages
        std::string index = image->contents("/m/T.K01");
        bytes::put64(index.data() + 48, UINT64_MAX);
        bytes::put32(index.data() + 64, crc32c(index.data(), 64));
        image->set_contents("/m/T.K01", index);
      }
    }
    // The recovery cut at each of its writes and syncs, by a power loss: the next open still
    // gives every save and the same indexes.
    uint64_t cuts = 0;
    for (uint64_t cut = 1; spoil == Spoil::kNothing; ++cut) {
      std::mt19937_64 rng(cut);
      std::unique_ptr<MemFileServices> again = image->crash_image(rng);
      again->crash_at(cut, cut);
      {
        KeyedFile g(small_description(), kDir, *again);
        ignore_code(g.open_file());  // cut short by the power loss: only the files it leaves matter
      }
      if (!again->crashed()) break;
      ++cuts;
      std::unique_ptr<MemFileServices> after = again->take_crash_image();
      KeyedFile g(small_description(), kDir, *after);
      ASSERT_EQ(g.open_file(), 0) << "cut at " << cut;
      EXPECT_EQ(read_all(g), expected) << "cut at " << cut;
      EXPECT_EQ(g.index_entries(1), names) << "cut at " << cut;
      EXPECT_EQ(g.index_entries(2), tags) << "cut at " << cut;
    }
    EXPECT_GE(cuts, spoil == Spoil::kNothing ? 10u : 0u);  // the slots redone, index space reserved
    bool rebuilt = false;
    image->on_write = [&](const std::string& path, uint64_t, std::string_view) {
      if (path.size() > 4 && path.compare(path.size() - 4, 4, ".new") == 0) rebuilt = true;
    };
    KeyedFile g(small_description(), kDir, *image);
    ASSERT_EQ(g.open_file(), 0) << error_text();
    EXPECT_EQ(rebuilt, spoil != Spoil::kNothing);
    EXPECT_EQ(read_all(g), expected);
    EXPECT_EQ(g.index_entries(1), names);
    EXPECT_EQ(g.index_entries(2), tags);
    ASSERT_EQ(g.close_file(), 0);
    ASSERT_EQ(g.open_file(), 0);  // and the next open finds a clean file
    ASSERT_EQ(error_code(), 0);
    EXPECT_EQ(g.index_entries(1), names);
  }
}

// What a kill -9 leaves: every write made, synced or not (the page cache outlives the process).
std::unique_ptr<MemFileServices> killed(const MemFileServices& fs) {
  auto image = std::make_unique<MemFileServices>();
  for (const char* ext : {"DAT", "MEM", "JNL", "K01", "K02"}) {
    const std::string path = std::string(kDir) + "/T." + ext;
    if (fs.exists(path)) image->set_contents(path, fs.contents(path));
  }
  return image;
}

// Random operations on f until `count` saves are acknowledged (each one journal entry), applied
// to the model; an operation whose name is taken is refused and tried afresh.
void random_saves(KeyedFile& f, std::mt19937_64& rng, int count, Content& model) {
  for (int saved = 0; saved < count;) {
    Op op = make_op(rng, model);
    uint32_t r = 0;
    const int code = run_op(f, op, r);
    ASSERT_TRUE(code == 0 || code == kDuplicateKey) << code;
    if (code == 0) {
      apply(model, op, r);
      ++saved;
    }
  }
}

// A file of `base` random saves checkpointed by a close, then `saves` more after it, and a kill
// -9: what the kill leaves goes to `image`, the acknowledged content to `model`.
void saves_then_kill(int base, int saves, uint64_t seed, Content& model,
                     std::unique_ptr<MemFileServices>& image) {
  std::mt19937_64 rng(seed);
  MemFileServices fs;
  KeyedFile f(small_description(), kDir, fs);
  ASSERT_EQ(f.create_file(), 0);
  random_saves(f, rng, base, model);
  ASSERT_EQ(f.close_file(), 0);
  ASSERT_EQ(f.open_file(), 0);
  random_saves(f, rng, saves, model);
  image = killed(fs);
}

void expect_content(KeyedFile& f, const Content& model, const std::string& where) {
  std::string problem;
  EXPECT_EQ(read_all(f, &problem), model) << where;
  EXPECT_EQ(problem, "") << where;
  EXPECT_EQ(check_indexes(f, model), "") << where;
  EXPECT_EQ(f.record_count(), model.records.size()) << where;
}

// The journal's capacity for one test, back to the default after it.
struct JournalEntries {
  explicit JournalEntries(uint32_t entries) { KeyedFile::set_journal_entries(entries); }
  ~JournalEntries() { KeyedFile::set_journal_entries(0); }
};

// The recovery from the journal's entries writes only the slots it redoes and syncs nothing: the
// journal holds them, and the indexes and the meta copy stay at the checkpoint. Only the entries
// of a batch in flight, which it drops, are wiped and synced. The next checkpoint writes it all.
TEST(Recovery, FromTheJournalWritesOnlyTheSlotsAndSyncsNothing) {
  enum class End { kAfterSaves, kBatchInFlight, kAfterBulkBatch };
  for (End end : {End::kAfterSaves, End::kBatchInFlight, End::kAfterBulkBatch}) {
    SCOPED_TRACE(int(end));
    // A bulk batch: one that outgrows the journal.
    JournalEntries entries(end == End::kAfterBulkBatch ? 8 : 0);
    const int saves = end == End::kAfterBulkBatch ? 3 : 9;
    Content model;
    std::unique_ptr<MemFileServices> image;
    saves_then_kill(120, saves, 11, model, image);
    if (end != End::kAfterSaves) {
      // After the recovery of those saves, a batch of adds. In flight: committed but its journal
      // sync failed, and its last entry torn, so that the two before it are sealed and must be
      // dropped. Bulk: twelve adds that reach the journal's capacity, committed.
      std::unique_ptr<MemFileServices> next;
      {
        KeyedFile f(small_description(), kDir, *image);
        ASSERT_EQ(f.open_file(), 0);
        ASSERT_EQ(f.begin_batch(), 0);
        for (int i = 0; i < (end == End::kBatchInFlight ? 3 : 12); ++i) {
          f.clear_record();
          put_field(f.record(), 0, 10, "batch" + std::to_string(i));
          ASSERT_EQ(f.add_record(), 0);
        }
        if (end == End::kBatchInFlight) {
          image->fail_nth_sync(1, EIO);
          ASSERT_EQ(f.commit_batch(), kWriteFault);
        } else {
          ASSERT_EQ(f.commit_batch(), 0);
          model = read_all(f);
          ASSERT_EQ(model.records.size(), f.record_count());
        }
        next = killed(*image);
      }
      if (end == End::kAfterBulkBatch) {  // the one bulk entry, after the three redone
        const std::string journal = next->contents("/m/T.JNL");
        ASSERT_EQ(uint8_t(journal[format::kSector + 3 * 512 + format::entry::kOperation]),
                  format::kOpBulk);
      }
      if (end == End::kBatchInFlight) {
        std::string journal = next->contents("/m/T.JNL");
        const size_t last = format::kSector + 11 * 512;  // entry 11: the recovery's 9, then 3
        ASSERT_EQ(uint8_t(journal[last + format::entry::kBatch - 512]), format::kBatchContinues);
        journal[last + 100] ^= 1;
        next->set_contents("/m/T.JNL", journal);
      }
      image = std::move(next);
    }
    std::vector<std::string> written;
    image->on_write = [&](const std::string& path, uint64_t offset, std::string_view) {
      const bool slot = (path == "/m/T.DAT" && offset >= format::kSlotsOffset) ||
                        (path == "/m/T.MEM" && offset >= format::kMemoSlotsOffset);
      if (!slot) written.push_back(path + " at " + std::to_string(offset));
    };
    std::vector<std::string> synced;
    image->on_sync = [&](const std::string& path) { synced.push_back(path); };
    KeyedFile g(small_description(), kDir, *image);
    ASSERT_EQ(g.open_file(), 0) << error_text();
    const bool wiped = end == End::kBatchInFlight;
    const std::string wipe = "/m/T.JNL at " + std::to_string(format::kSector + 9 * 512);
    EXPECT_EQ(written, wiped ? std::vector<std::string>{wipe} : std::vector<std::string>{});
    EXPECT_EQ(synced, wiped ? std::vector<std::string>{"/m/T.JNL"} : std::vector<std::string>{});
    expect_content(g, model, "after the recovery");
    {  // killed again before any save: the same recovery, the same records
      std::unique_ptr<MemFileServices> again = killed(*image);
      KeyedFile h(small_description(), kDir, *again);
      ASSERT_EQ(h.open_file(), 0) << error_text();
      expect_content(h, model, "recovered again");
    }
    // The next save is an ordinary commit: one sync, of the journal.
    synced.clear();
    g.clear_record();
    put_field(g.record(), 0, 10, "next");
    ASSERT_EQ(g.add_record(), 0);
    model.records[g.record_pointer()] = {std::string(g.record().data(), g.record().size()),
                                         std::string(g.memo().data(), g.memo().size())};
    EXPECT_EQ(synced, std::vector<std::string>{"/m/T.JNL"});
    ASSERT_EQ(g.close_file(), 0);
    synced.clear();
    ASSERT_EQ(g.open_file(), 0);  // clean now: nothing to redo
    EXPECT_TRUE(synced.empty());
    expect_content(g, model, "after the close");
  }
}

// After a recovery that synced nothing, the next end (a kill -9, or a power cut that loses the
// redone slots' writes) before any save recovers the same records again; saves after that are
// kept by the next recovery; a power cut at any write or sync of the recovery, the saves and the
// close that checkpoints them leaves every acknowledged save and nothing else.
TEST(Recovery, EndingAgainAfterASyncFreeRecoveryLosesNothing) {
  JournalEntries entries(0);
  Content model;
  std::unique_ptr<MemFileServices> image;
  saves_then_kill(150, 12, 5, model, image);
  for (uint64_t second_end = 0; second_end < 6; ++second_end) {  // 0: kill -9; else power cuts
    SCOPED_TRACE("second end " + std::to_string(second_end));
    std::unique_ptr<MemFileServices> first = killed(*image), again;
    {
      KeyedFile f(small_description(), kDir, *first);
      ASSERT_EQ(f.open_file(), 0);
      expect_content(f, model, "first recovery");
      std::mt19937_64 rng(second_end);
      again = second_end == 0 ? killed(*first) : first->crash_image(rng);
    }
    Content now = model;
    KeyedFile g(small_description(), kDir, *again);
    ASSERT_EQ(g.open_file(), 0) << error_text();
    expect_content(g, now, "second recovery");
    std::mt19937_64 rng(100 + second_end);
    random_saves(g, rng, 7, now);
    std::unique_ptr<MemFileServices> third = killed(*again);
    KeyedFile h(small_description(), kDir, *third);
    ASSERT_EQ(h.open_file(), 0) << error_text();
    expect_content(h, now, "third recovery");
  }
  // The power-cut sweep: recovery, three saves, the close.
  uint64_t cuts = 0;
  for (uint64_t cut = 1;; ++cut) {
    std::unique_ptr<MemFileServices> fs = killed(*image);
    fs->crash_at(cut, cut);
    Content acked = model;
    std::optional<Op> in_flight;
    {
      KeyedFile f(small_description(), kDir, *fs);
      if (f.open_file() == 0) {
        std::mt19937_64 rng(cut);
        for (int i = 0; i < 3 && !in_flight; ++i) {
          Op op = make_op(rng, acked);
          uint32_t r = 0;
          const int code = run_op(f, op, r);
          if (code == 0) apply(acked, op, r);
          if (code != 0 && code != kDuplicateKey) in_flight = op;
        }
        if (!in_flight) ignore_code(f.close_file());
      }
    }
    if (!fs->crashed()) break;
    ++cuts;
    std::unique_ptr<MemFileServices> after = fs->take_crash_image();
    KeyedFile g(small_description(), kDir, *after);
    ASSERT_EQ(g.open_file(), 0) << "cut at " << cut << ": " << error_text();
    const Content got = read_all(g);
    ASSERT_EQ(compare_after_crash(got, acked, in_flight ? &*in_flight : nullptr), "")
        << "cut at " << cut;
    ASSERT_EQ(check_indexes(g, got), "") << "cut at " << cut;
  }
  EXPECT_GE(cuts, 20u);  // the slots redone, three commits, the checkpoint's index pages and meta
}

// A recovery of k entries leaves the journal's capacity less k: the saves that fit go on from
// the last entry redone, the one that does not checkpoints first, and that checkpoint (of index
// changes made by the recovery and by the session) is right, now and after another kill.
TEST(Recovery, TheJournalGoesOnFromTheEntriesRedone) {
  JournalEntries entries(8);
  Content model;
  std::unique_ptr<MemFileServices> image;
  saves_then_kill(60, 5, 9, model, image);
  KeyedFile f(small_description(), kDir, *image);
  uint64_t syncs = image->sync_calls();
  ASSERT_EQ(f.open_file(), 0);
  EXPECT_EQ(image->sync_calls(), syncs);
  expect_content(f, model, "recovered");
  std::mt19937_64 rng(4);
  for (int i = 0; i < 4; ++i) {  // three fit after the five redone; the fourth checkpoints
    syncs = image->sync_calls();
    random_saves(f, rng, 1, model);
    if (i < 3)
      EXPECT_EQ(image->sync_calls() - syncs, 1u) << "save " << i << ": the journal only";
    else
      EXPECT_GT(image->sync_calls() - syncs, 1u) << "the journal full: a checkpoint first";
  }
  expect_content(f, model, "after the checkpoint");
  random_saves(f, rng, 6, model);
  std::unique_ptr<MemFileServices> second = killed(*image);
  KeyedFile g(small_description(), kDir, *second);
  ASSERT_EQ(g.open_file(), 0) << error_text();
  expect_content(g, model, "recovered after the checkpoint");
  random_saves(g, rng, 9, model);  // past the journal again
  ASSERT_EQ(g.close_file(), 0);
  ASSERT_EQ(g.open_file(), 0);
  expect_content(g, model, "after the close");
}

}  // namespace
}  // namespace tav::keyed::test
