// Backups taken while the file is in use: saves and checkpoints made in the middle of the copy
// (through the twin's write hook, at the moment the copy writes a given file), a bulk batch
// committed after the data file was copied, a file in constant use, and a real process saving
// in a loop while another backs it up.
#include "runtime/keyed/keyed_backup.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>

#include "keyed/keyed_test_util.hpp"

namespace tav::keyed::test {
namespace {

const char* const kFiles[] = {"DAT", "K01", "K02", "MEM", "JNL"};

class Backup : public ::testing::Test {
 protected:
  void SetUp() override {
    set_fatal_handler(throwing_handler);
    KeyedFile::set_journal_entries(8);  // a checkpoint every 8 saves
    ASSERT_EQ(file_.create_file(), 0);
    for (int i = 0; i < 20; ++i) add("r" + std::to_string(100 + i));
    ASSERT_EQ(file_.get_record(3), 0);
    ASSERT_EQ(file_.delete_record(), 0);  // a kept deletion goes into the copy too
  }
  void TearDown() override {
    fs_.on_write = nullptr;
    set_fatal_handler(nullptr);
    KeyedFile::set_journal_entries(0);
  }
  void add(const std::string& name) {
    file_.clear_record();
    put_field(file_.record(), 0, 10, name);
    put_field(file_.memo(), 0, 40, "memo of " + name);
    ASSERT_EQ(file_.add_record(), 0) << error_text();
  }
  // Runs `during` once, when the copy first writes /b/T.<ext>.new.
  void when_copying(const std::string& ext, std::function<void()> during) {
    fs_.on_write = [this, path = "/b/T." + ext + ".new", during, done = false](
                       const std::string& p, uint64_t, std::string_view) mutable {
      if (p != path || done) return;
      done = true;
      during();
    };
  }
  // The files of the collection in `dir` of fs_, as /m/T.* of `to`.
  void take_files(const std::string& dir, MemFileServices& to) {
    for (const char* e : kFiles)
      if (fs_.exists(dir + "/T." + e))
        to.set_contents(std::string("/m/T.") + e, fs_.contents(dir + "/T." + e));
  }
  // The copy as the next open finds it, and its check.
  Content open_copy() {
    MemFileServices copy;
    take_files("/b", copy);
    EXPECT_EQ(run_check(copy).text(), "");
    KeyedFile f(small_description(), "/m", copy);
    EXPECT_EQ(f.open_file(), 0) << error_text();
    Content content = read_all(f);
    EXPECT_EQ(check_indexes(f, content), "");
    EXPECT_EQ(f.deletions().size(), 1u);
    return content;
  }
  MemFileServices fs_;
  KeyedFile file_{small_description(), "/m", fs_};
};

TEST_F(Backup, ACopyOfAFileInUseOpensAsTheFileIsNow) {
  const Content now = read_all(file_);
  const BackupOutcome outcome = backup_file(small_description(), "/m", "/b", fs_);
  ASSERT_EQ(outcome.status.code, 0);
  EXPECT_EQ(outcome.attempts, 1u);
  EXPECT_EQ(open_copy(), now);
  for (const char* e : kFiles) EXPECT_FALSE(fs_.exists(std::string("/b/T.") + e + ".new"));
}

// A copy that fails names the file it failed in: the collection's by its name, the copy's by
// its path; and what was being done there. Nothing is left under the copies' temporary names.
TEST_F(Backup, AFailedCopyNamesTheFileItWasMetIn) {
  using Call = MemFileServices::Call;
  struct Case {
    const char* path;
    Call call;
    int error, code;
    const char* file;
    std::string detail;
  };
  // Each file is copied in one read and one write.
  const std::string index_pages = std::to_string(fs_.contents("/m/T.K02").size() / 4096 - 1);
  const std::string memo_bytes = std::to_string(fs_.contents("/m/T.MEM").size() - 1);
  const Case cases[] = {
      {"/m/T.K02", Call::kRead, EIO, kReadFault, "T.K02", "read pages 0.." + index_pages},
      {"/m/T.DAT", Call::kRead, EIO, kReadFault, "T.DAT", "read header"},
      {"/b/T.MEM.new", Call::kWrite, ENOSPC, kDiskFull, "/b/T.MEM.new",
       "write bytes 0.." + memo_bytes},
      {"/b/T.DAT.new", Call::kSync, EIO, kWriteFault, "/b/T.DAT.new", "sync"},
  };
  for (const Case& c : cases) {
    fs_.fail_calls(c.path, c.call, c.error);
    const BackupOutcome outcome = backup_file(small_description(), "/m", "/b", fs_);
    fs_.fail_calls(c.path, c.call, 0);
    EXPECT_EQ(outcome.status.code, c.code) << c.path;
    EXPECT_EQ(outcome.status.file, c.file) << c.path;
    EXPECT_EQ(outcome.status.detail, c.detail) << c.path;
    for (const char* e : kFiles) EXPECT_FALSE(fs_.exists(std::string("/b/T.") + e + ".new"));
  }
}

// A save between the start of the copy and the journal's copy is in the copy, whole.
TEST_F(Backup, ASaveDuringTheCopyIsInItWhole) {
  when_copying("DAT", [this] { add("during"); });
  const BackupOutcome outcome = backup_file(small_description(), "/m", "/b", fs_);
  ASSERT_EQ(outcome.status.code, 0);
  EXPECT_EQ(outcome.attempts, 1u);
  EXPECT_EQ(open_copy(), read_all(file_));
}

// A checkpoint in the middle (the journal full) makes the copy begin again.
TEST_F(Backup, ACheckpointDuringTheCopyStartsItAgain) {
  when_copying("K01", [this] {
    for (int i = 0; i < 5; ++i) add("cp" + std::to_string(i));
  });
  const BackupOutcome outcome = backup_file(small_description(), "/m", "/b", fs_);
  ASSERT_EQ(outcome.status.code, 0);
  EXPECT_EQ(outcome.attempts, 2u);
  EXPECT_EQ(open_copy(), read_all(file_));
}

// A bulk batch commits after the data file was copied: its slots are copied with the journal.
TEST_F(Backup, ABulkBatchCommittedDuringTheCopyIsInIt) {
  when_copying("DAT", [this] {
    ASSERT_EQ(file_.begin_batch(), 0);
    for (int i = 0; i < 30; ++i) add("bulk" + std::to_string(i));
    ASSERT_EQ(file_.commit_batch(), 0);
  });
  const BackupOutcome outcome = backup_file(small_description(), "/m", "/b", fs_);
  ASSERT_EQ(outcome.status.code, 0);
  const Content now = read_all(file_);
  ASSERT_EQ(now.records.size(), 49u);
  EXPECT_EQ(open_copy(), now);
}

// A batch replacing more records than the journal holds commits after the data file was read
// for the copy, and the checkpoint that follows its commit fails: the journal copied holds its
// entry, and its new slots and its replacement list are copied with it, so that the copy's open
// finishes the replace as the original's would.
TEST_F(Backup, AReplaceCommittedDuringTheCopyIsInIt) {
  when_copying("DAT", [this] {
    ASSERT_EQ(file_.begin_batch(), 0);
    for (uint32_t record : {1u, 2u, 4u, 5u, 6u, 7u, 8u, 9u, 10u, 11u, 12u, 13u}) {
      ASSERT_EQ(file_.get_record(record), 0) << error_text();
      put_field(file_.memo(), 0, 40, "replaced");
      ASSERT_EQ(file_.put_record(), 0) << error_text();
    }
    fs_.fail_nth_sync(4, EIO);  // memo, data, journal (the commit point), then the checkpoint's
    EXPECT_EQ(file_.commit_batch(), kWriteFault);
  });
  const BackupOutcome outcome = backup_file(small_description(), "/m", "/b", fs_);
  ASSERT_EQ(outcome.status.code, 0);
  EXPECT_EQ(outcome.attempts, 1u);
  MemFileServices original;
  take_files("/m", original);
  KeyedFile f(small_description(), "/m", original);
  ASSERT_EQ(f.open_file(), 0) << error_text();
  const Content want = read_all(f);
  ASSERT_EQ(want.records.size(), 19u);
  EXPECT_EQ(std::count_if(want.records.begin(), want.records.end(),
                          [](const auto& r) { return r.second.second.starts_with("replaced"); }),
            12);
  EXPECT_EQ(open_copy(), want);
}

// A backup over an older one (--force) of a collection whose journal is gone (lost after a kill
// that followed more saves): the older backup's journal does not stay beside the new data file.
// Left there, its entries ended before the later save's slot and the copy did not open (37).
TEST_F(Backup, AFileWithoutItsJournalReplacesTheOlderBackupsJournal) {
  ASSERT_EQ(backup_file(small_description(), "/m", "/b", fs_).status.code, 0);
  ASSERT_TRUE(fs_.exists("/b/T.JNL"));
  add("late");
  fs_.erase("/m/T.JNL");
  MemFileServices source;
  take_files("/m", source);
  KeyedFile original(small_description(), "/m", source);
  ASSERT_EQ(original.open_file(), 0) << error_text();
  const Content want = read_all(original);
  ASSERT_EQ(backup_file(small_description(), "/m", "/b", fs_).status.code, 0);
  EXPECT_FALSE(fs_.exists("/b/T.JNL"));
  MemFileServices copy;
  take_files("/b", copy);
  KeyedFile f(small_description(), "/m", copy);
  ASSERT_EQ(f.open_file(), 0) << error_text();
  EXPECT_EQ(read_all(f), want);
}

// A checkpoint in every attempt but the last, which holds the save lock throughout: the saves
// that come while it copies wait for it (here: are made after it), and the copy is the file as
// it was when the last attempt began.
TEST_F(Backup, AFileInConstantUseIsCopiedOnTheLastAttemptWithTheSavesWaiting) {
  int round = 0;
  bool saving = false;
  Content at_last_attempt;
  std::vector<int> waiting;  // the rounds of saves that found the lock held
  fs_.on_write = [&](const std::string& p, uint64_t, std::string_view) {
    if (p != "/b/T.K01.new" || saving) return;
    saving = true;  // the adds write too
    if (fs_.held("/m/T.JNL")) {
      waiting.push_back(round);
    } else {
      for (int i = 0; i < 9; ++i) add("busy" + std::to_string(round) + "-" + std::to_string(i));
      if (++round == int(kBackupAttempts) - 1) at_last_attempt = read_all(file_);
    }
    saving = false;
  };
  const BackupOutcome outcome = backup_file(small_description(), "/m", "/b", fs_);
  fs_.on_write = nullptr;
  ASSERT_EQ(outcome.status.code, 0) << text_for(outcome.status.code);
  EXPECT_EQ(outcome.attempts, kBackupAttempts);
  EXPECT_EQ(waiting, std::vector<int>{int(kBackupAttempts) - 1});
  EXPECT_FALSE(fs_.held("/m/T.JNL"));
  for (const char* e : kFiles) EXPECT_FALSE(fs_.exists(std::string("/b/T.") + e + ".new"));
  EXPECT_EQ(open_copy(), at_last_attempt);
}

// The save lock is not had (a file system without flock): the last attempt cannot keep the
// saves out, and a file in constant use is not copied; a backup already there stays as it was.
TEST_F(Backup, AFileInConstantUseWithoutTheSaveLockIsNotCopied) {
  ASSERT_EQ(backup_file(small_description(), "/m", "/b", fs_).status.code, 0);
  const std::string earlier = fs_.contents("/b/T.DAT");
  int round = 0;
  bool saving = false;
  fs_.on_write = [&](const std::string& p, uint64_t, std::string_view) {
    if (p != "/b/T.K01.new" || saving) return;
    saving = true;  // the adds write too, and never find the lock held
    for (int i = 0; i < 9; ++i) add("busy" + std::to_string(round) + "-" + std::to_string(i));
    ++round;
    saving = false;
  };
  const BackupOutcome outcome = backup_file(small_description(), "/m", "/b", fs_);
  fs_.on_write = nullptr;
  EXPECT_EQ(outcome.status.code, kFileAlreadyOpen);
  EXPECT_EQ(outcome.attempts, kBackupAttempts);
  for (const char* e : kFiles) EXPECT_FALSE(fs_.exists(std::string("/b/T.") + e + ".new"));
  EXPECT_EQ(fs_.contents("/b/T.DAT"), earlier);
}

// A power cut at every point of a backup into an empty directory: the collection is as it was;
// the directory holds no data file (the renames are durable only with the directory's sync, the
// last step), or a copy that opens whole; a backup taken again over what the cut left succeeds.
TEST_F(Backup, APowerCutDuringABackupLeavesNoHalfCopy) {
  MemFileServices dry;
  for (const char* e : kFiles)
    dry.set_contents(std::string("/m/T.") + e, fs_.contents(std::string("/m/T.") + e));
  const uint64_t start = dry.mutating_calls();
  ASSERT_EQ(backup_file(small_description(), "/m", "/b", dry).status.code, 0);
  const uint64_t points = dry.mutating_calls() - start;
  ASSERT_GT(points, 8u);
  const Content want = read_all(file_);
  for (uint64_t k = 1; k <= points; ++k) {
    SCOPED_TRACE("crash point " + std::to_string(k));
    MemFileServices fs;
    for (const char* e : kFiles)
      fs.set_contents(std::string("/m/T.") + e, fs_.contents(std::string("/m/T.") + e));
    fs.crash_at(k, k);
    ignore_code(backup_file(small_description(), "/m", "/b", fs).status.code);  // cut short
    std::unique_ptr<MemFileServices> image = fs.take_crash_image();
    ASSERT_TRUE(image);
    for (const char* e : kFiles)
      ASSERT_EQ(image->contents(std::string("/m/T.") + e), fs_.contents(std::string("/m/T.") + e));
    if (image->exists("/b/T.DAT")) {
      MemFileServices copy;
      for (const char* e : kFiles)
        if (image->exists(std::string("/b/T.") + e))
          copy.set_contents(std::string("/m/T.") + e, image->contents(std::string("/b/T.") + e));
      KeyedFile f(small_description(), "/m", copy);
      ASSERT_EQ(f.open_file(), 0) << error_text();
      EXPECT_EQ(read_all(f), want);
    }
    ASSERT_EQ(backup_file(small_description(), "/m", "/b", *image).status.code, 0);
  }
}

// Real files: a child process saves in a loop (a small journal: a checkpoint every few saves)
// while this process backs the files up. The copy holds every save acknowledged before the
// backup began, and only saves the child made, in order.
TEST(BackupWhileSaving, TheCopyHoldsEverySaveConfirmedBeforeItBegan) {
  set_fatal_handler(throwing_handler);
  for (uint32_t journal : {0u, 4u}) {
    SCOPED_TRACE(journal);
    TempDir source, target;
    int acks[2];
    ASSERT_EQ(pipe(acks), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(acks[0]);
      KeyedFile::set_journal_entries(journal);
      KeyedFile f(small_description(), source.path());
      if (f.create_file() != 0) _exit(10);
      for (int i = 1;; ++i) {
        f.clear_record();
        put_field(f.record(), 0, 10, "s" + std::to_string(i));
        put_field(f.memo(), 0, 40, "memo " + std::to_string(i));
        if (f.add_record() != 0) _exit(11);
        const std::string line = std::to_string(i) + "\n";
        if (write(acks[1], line.data(), line.size()) < 0) _exit(12);
      }
    }
    close(acks[1]);
    // Wait for some saves, note the last one acknowledged, back up, note again.
    std::string said;
    auto last_ack = [&](size_t at_least) {
      char buf[4096];
      while (std::count(said.begin(), said.end(), '\n') < long(at_least)) {
        ssize_t n = read(acks[0], buf, sizeof buf);
        if (n <= 0) break;
        said.append(buf, size_t(n));
      }
      size_t end = said.rfind('\n');
      size_t begin = said.rfind('\n', end - 1);
      return std::stoi(said.substr(begin == std::string::npos ? 0 : begin + 1, end));
    };
    const int before = last_ack(50);
    const auto start = std::chrono::steady_clock::now();
    const BackupOutcome outcome =
        backup_file(small_description(), source.path(), target.path(), posix_file_services());
    const auto took = std::chrono::steady_clock::now() - start;
    const int after = last_ack(size_t(before) + 20);  // the child went on saving meanwhile
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(acks[0]);
    ASSERT_EQ(outcome.status.code, 0) << text_for(outcome.status.code);
    std::printf("backup while saving (journal %u): %u attempts, %lld us, saves %d .. %d\n", journal,
                outcome.attempts,
                (long long)std::chrono::duration_cast<std::chrono::microseconds>(took).count(),
                before, after);
    KeyedFile copy(small_description(), target.path());
    ASSERT_EQ(copy.open_file(), 0) << error_text();
    const Content content = read_all(copy);
    ASSERT_GE(content.records.size(), size_t(before));
    int i = 0;
    for (const auto& [record, value] : content.records) {
      ++i;
      EXPECT_EQ(record, uint32_t(i));
      EXPECT_EQ(clip(value.first.substr(0, 10)), "s" + std::to_string(i));
      EXPECT_EQ(clip(value.second), "memo " + std::to_string(i));
    }
    EXPECT_EQ(check_indexes(copy, content), "");
  }
  set_fatal_handler(nullptr);
}

}  // namespace
}  // namespace tav::keyed::test
