// Damaged files: each corruption of each file gives its code at open (or at the first read of
// the damaged part), and a refused open writes nothing to any file.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "keyed/keyed_test_util.hpp"

namespace tav::keyed::test {
namespace {

void flip(std::string& s, size_t at) {
  if (at < s.size()) s[at] ^= 0x5A;
}

const uint32_t kSlot = 24 + 16, kMemoSlot = 40 + 16, kEntry = 512;
constexpr size_t kJournalHeader = 512;

// Edits the entries of page 1 of the word index T.K03 (its root, a lone leaf: 6-byte words and
// record numbers) and seals the page again, as the store would have written it.
std::function<void(std::string&)> words_leaf(std::function<void(std::vector<std::string>&)> edit) {
  return [edit](std::string& s) {
    constexpr uint32_t kWordEntry = 6 + 4;
    char* page = s.data() + format::kPageSize;
    std::vector<std::string> entries;
    for (uint32_t i = 0; i < bytes::get16(page + format::page::kCount); ++i)
      entries.emplace_back(page + format::page::kEntries + i * kWordEntry, kWordEntry);
    edit(entries);
    bytes::put16(page + format::page::kCount, uint16_t(entries.size()));
    for (size_t i = 0; i < entries.size(); ++i)
      entries[i].copy(page + format::page::kEntries + i * kWordEntry, kWordEntry);
    bytes::put32(page, crc32c(page + 4, format::kPageSize - 4));
  };
}

// The word entry of `word` for `record`.
std::string word_entry(std::string word, uint32_t record) {
  word.resize(6, ' ');
  char number[4];
  bytes::put32be(number, record);
  return word + std::string(number, 4);
}

enum class Outcome {
  kIntact,       // opens; every confirmed save reads back, the indexes match
  kStops,        // the open fails with `code` and writes nothing
  kSkipsRecord,  // opens; every other record reads back, `record` is passed over and reported
  kRebuilds,     // the open moves the index aside as T.K01.bad and gives 46; build_keys heals
};

struct Case {
  const char* title;
  const char* file;                          // extension
  std::function<void(std::string&)> damage;  // nullptr: remove the file
  Outcome outcome;
  int code = 0;         // kStops: the open's code; kSkipsRecord: the code reported
  uint32_t record = 0;  // kSkipsRecord
};

// The files after a clean close (records 1 "one", 2 "two", 3 "three") ...
const Case kAfterCleanClose[] = {
    {"data file missing", "DAT", nullptr, Outcome::kStops, kFileNotFound},
    {"data file empty: never made, made again by create_file", "DAT",
     [](std::string& s) { s.clear(); }, Outcome::kStops, kFileNotFound},
    {"data file cut inside its header", "DAT", [](std::string& s) { s.resize(100); },
     Outcome::kStops, kInvalidDataFile},
    {"header magic", "DAT", [](std::string& s) { flip(s, 0); }, Outcome::kStops, kInvalidDataFile},
    {"header field", "DAT", [](std::string& s) { flip(s, 25); }, Outcome::kStops, kInvalidDataFile},
    {"stored description garbled", "DAT", [](std::string& s) { flip(s, 70); }, Outcome::kStops,
     kInvalidDataFile},
    {"newer meta copy (B) garbled: salvaged from A and the slots", "DAT",
     [](std::string& s) { flip(s, format::kMetaBOffset + 20); }, Outcome::kIntact},
    {"older meta copy (A) garbled", "DAT",
     [](std::string& s) { flip(s, format::kMetaAOffset + 20); }, Outcome::kIntact},
    {"newer meta copy (B) zeroed: salvaged", "DAT",
     [](std::string& s) { std::fill_n(s.begin() + format::kMetaBOffset, 48, '\0'); },
     Outcome::kIntact},
    {"both meta copies garbled", "DAT",
     [](std::string& s) {
       flip(s, format::kMetaAOffset + 20);
       flip(s, format::kMetaBOffset + 20);
     },
     Outcome::kStops, kInvalidDataFile},
    {"data file cut inside its records", "DAT",
     [](std::string& s) { s.resize(format::kSlotsOffset + kSlot + 3); }, Outcome::kStops,
     kInvalidDataFile},
    {"data file of text", "DAT", [](std::string& s) { s.assign(9000, 'x'); }, Outcome::kStops,
     kInvalidDataFile},
    {"record slot 2 garbled", "DAT",
     [](std::string& s) { flip(s, format::kSlotsOffset + kSlot + 20); }, Outcome::kSkipsRecord,
     kInvalidDataFile, 2},
    {"index missing", "K01", nullptr, Outcome::kStops, kKeyFileMustBeRebuilt},
    {"index empty", "K01", [](std::string& s) { s.clear(); }, Outcome::kRebuilds},
    {"index header garbled", "K01", [](std::string& s) { flip(s, 30); }, Outcome::kRebuilds},
    {"index header zeroed", "K01", [](std::string& s) { std::fill_n(s.begin(), 4096, '\0'); },
     Outcome::kRebuilds},
    {"index cut", "K01", [](std::string& s) { s.resize(4096); }, Outcome::kRebuilds},
    {"index root page garbled", "K01", [](std::string& s) { flip(s, 4096 + 100); },
     Outcome::kRebuilds},
    {"index huge", "K01", [](std::string& s) { s.append(1 << 22, '\xee'); }, Outcome::kIntact},
    {"word index missing", "K03", nullptr, Outcome::kStops, kKeyFileMustBeRebuilt},
    {"word index header zeroed", "K03", [](std::string& s) { std::fill_n(s.begin(), 4096, '\0'); },
     Outcome::kRebuilds},
    {"word index page garbled", "K03", [](std::string& s) { flip(s, 4096 + 100); },
     Outcome::kRebuilds},
    {"word entry of record 1 removed", "K03",
     words_leaf([](std::vector<std::string>& e) { std::erase(e, word_entry("one", 1)); }),
     Outcome::kIntact},
    {"word entry twice", "K03",
     words_leaf([](std::vector<std::string>& e) { e.insert(e.begin(), e.front()); }),
     Outcome::kRebuilds},
    {"word entries out of order", "K03",
     words_leaf([](std::vector<std::string>& e) { std::swap(e.front(), e.back()); }),
     Outcome::kRebuilds},
    {"word entry naming no record slot", "K03",
     words_leaf([](std::vector<std::string>& e) { e.push_back(word_entry("zz", 9)); }),
     Outcome::kIntact},
    {"memo missing", "MEM", nullptr, Outcome::kStops, kMemoFileNotFound},
    {"memo empty", "MEM", [](std::string& s) { s.clear(); }, Outcome::kStops, kInvalidMemoFile},
    {"memo header garbled", "MEM", [](std::string& s) { flip(s, 24); }, Outcome::kStops,
     kInvalidMemoFile},
    {"memo cut inside its slots", "MEM",
     [](std::string& s) { s.resize(format::kMemoSlotsOffset + kMemoSlot); }, Outcome::kStops,
     kInvalidMemoFile},
    {"memo slot 3 garbled", "MEM",
     [](std::string& s) { flip(s, format::kMemoSlotsOffset + 2 * kMemoSlot + 20); },
     Outcome::kSkipsRecord, kInvalidMemoFile, 3},
    {"journal missing: made again", "JNL", nullptr, Outcome::kIntact},
    {"journal empty: made again", "JNL", [](std::string& s) { s.clear(); }, Outcome::kIntact},
    {"journal zeroed: made again", "JNL", [](std::string& s) { s.assign(s.size(), '\0'); },
     Outcome::kIntact},
    {"journal header garbled", "JNL", [](std::string& s) { flip(s, 3); }, Outcome::kStops,
     kInvalidJournalFile},
    {"journal of ones", "JNL", [](std::string& s) { s.assign(s.size(), '\x01'); }, Outcome::kStops,
     kInvalidJournalFile},
    {"journal one byte short", "JNL", [](std::string& s) { s.pop_back(); }, Outcome::kStops,
     kInvalidJournalFile},
    {"journal one byte long", "JNL", [](std::string& s) { s.push_back(0); }, Outcome::kStops,
     kInvalidJournalFile},
    {"journal entry 0 garbled: an older round", "JNL",
     [](std::string& s) { flip(s, kJournalHeader + 60); }, Outcome::kIntact},
};

// ... and as a kill -9 leaves them after four more confirmed operations (add "four" as record
// 4, delete record 1 (kept recoverable), add "five" as record 5, put record 2 as "deux"): journal
// entries 0..3.
const Case kAfterUncleanEnd[] = {
    {"header magic", "DAT", [](std::string& s) { flip(s, 0); }, Outcome::kStops, kInvalidDataFile},
    {"newer meta copy (B) garbled: salvaged from A, the slots and the journal", "DAT",
     [](std::string& s) { flip(s, format::kMetaBOffset + 20); }, Outcome::kIntact},
    {"older meta copy (A) garbled", "DAT",
     [](std::string& s) { flip(s, format::kMetaAOffset + 20); }, Outcome::kIntact},
    {"newer meta copy (B) zeroed: salvaged from A, the slots and the journal", "DAT",
     [](std::string& s) { std::fill_n(s.begin() + format::kMetaBOffset, 48, '\0'); },
     Outcome::kIntact},
    {"both meta copies garbled", "DAT",
     [](std::string& s) {
       flip(s, format::kMetaAOffset + 20);
       flip(s, format::kMetaBOffset + 20);
     },
     Outcome::kStops, kInvalidDataFile},
    {"record slot 3 garbled (not in the journal)", "DAT",
     [](std::string& s) { flip(s, format::kSlotsOffset + 2 * kSlot + 20); }, Outcome::kSkipsRecord,
     kInvalidDataFile, 3},
    {"record slot 2 garbled: redone from the journal", "DAT",
     [](std::string& s) { flip(s, format::kSlotsOffset + kSlot + 20); }, Outcome::kIntact},
    {"index header garbled: rebuilt", "K01", [](std::string& s) { flip(s, 30); }, Outcome::kIntact},
    {"index page garbled: rebuilt", "K01", [](std::string& s) { flip(s, 4096 + 100); },
     Outcome::kIntact},
    {"index missing: rebuilt", "K01", nullptr, Outcome::kIntact},
    {"word index page garbled: rebuilt", "K03", [](std::string& s) { flip(s, 4096 + 100); },
     Outcome::kIntact},
    {"word index missing: rebuilt", "K03", nullptr, Outcome::kIntact},
    {"word entry of record 3 removed (not in the journal)", "K03",
     words_leaf([](std::vector<std::string>& e) { std::erase(e, word_entry("three", 3)); }),
     Outcome::kIntact},
    {"memo header garbled", "MEM", [](std::string& s) { flip(s, 24); }, Outcome::kStops,
     kInvalidMemoFile},
    {"memo slot 3 garbled", "MEM",
     [](std::string& s) { flip(s, format::kMemoSlotsOffset + 2 * kMemoSlot + 20); },
     Outcome::kSkipsRecord, kInvalidMemoFile, 3},
    {"journal header magic", "JNL", [](std::string& s) { flip(s, 0); }, Outcome::kStops,
     kInvalidJournalFile},
    {"journal header entry size", "JNL", [](std::string& s) { flip(s, 12); }, Outcome::kStops,
     kInvalidJournalFile},
    {"journal header file id", "JNL", [](std::string& s) { flip(s, 30); }, Outcome::kStops,
     kInvalidJournalFile},
    {"journal one byte short", "JNL", [](std::string& s) { s.pop_back(); }, Outcome::kStops,
     kInvalidJournalFile},
    {"journal entry 0 garbled, later entries valid", "JNL",
     [](std::string& s) { flip(s, kJournalHeader + 100); }, Outcome::kStops, kInvalidJournalFile},
    {"journal entry 1 sequence garbled", "JNL",
     [](std::string& s) { flip(s, kJournalHeader + kEntry + 8); }, Outcome::kStops,
     kInvalidJournalFile},
    {"last entry garbled after its operation was carried out", "JNL",
     [](std::string& s) { flip(s, kJournalHeader + 3 * kEntry + 100); }, Outcome::kStops,
     kInvalidJournalFile},
    // The journal lost: the four operations' slots, written in place after their commits, carry
    // sequences past the checkpoint and are brought back from the data file; nothing of them is
    // handed out again (LostJournal below).
    {"journal entries zeroed", "JNL",
     [](std::string& s) { std::fill(s.begin() + kJournalHeader, s.end(), '\0'); },
     Outcome::kIntact},
    {"journal missing", "JNL", nullptr, Outcome::kIntact},
    {"journal empty", "JNL", [](std::string& s) { s.clear(); }, Outcome::kIntact},
    {"journal zeroed", "JNL", [](std::string& s) { s.assign(s.size(), '\0'); }, Outcome::kIntact},
};

class Corruption : public ::testing::Test {
 protected:
  void SetUp() override {
    set_fatal_handler(throwing_handler);
    KeyedFile f(words_description(), "/m", clean_);
    ASSERT_EQ(f.create_file(), 0);
    for (const char* n : {"one", "two", "three"}) add(f, n);
    ASSERT_EQ(f.close_file(), 0);
    clean_content_ = read_content(clean_);
    // The unclean set: the same, then four confirmed operations and no close.
    copy(clean_, unclean_);
    KeyedFile g(words_description(), "/m", unclean_);
    ASSERT_EQ(g.open_file(), 0);
    add(g, "four");
    ASSERT_EQ(g.get_record(1), 0);
    ASSERT_EQ(g.delete_record(), 0);
    add(g, "five");
    ASSERT_EQ(g.get_record(2), 0);
    put_field(g.record(), 0, 10, "deux");
    ASSERT_EQ(g.put_record(), 0);
    unclean_content_ = read_all(g);
    ASSERT_EQ(unclean_content_.records.size(), 4u);
    ASSERT_EQ(unclean_content_.records.count(5), 1u);  // "five": record 1 stays recoverable
    ASSERT_EQ(clip(unclean_content_.records[2].first.substr(0, 10)), "deux");
    copy(unclean_, unclean_image_);  // the files as they are now, g still open
  }
  void TearDown() override { set_fatal_handler(nullptr); }
  static void add(KeyedFile& f, const char* name) {
    f.clear_record();
    put_field(f.record(), 0, 10, name);
    put_field(f.memo(), 0, 40, name);
    ASSERT_EQ(f.add_record(), 0);
  }
  static void copy(MemFileServices& from, MemFileServices& to) {
    for (const char* e : {"DAT", "K01", "K02", "K03", "MEM", "JNL"})
      to.set_contents(std::string("/m/T.") + e, from.contents(std::string("/m/T.") + e));
  }
  static Content read_content(MemFileServices& fs) {
    KeyedFile f(words_description(), "/m", fs);
    EXPECT_EQ(f.open_file(), 0);
    return read_all(f);
  }
  void run(const Case& c, MemFileServices& source, const Content& want) {
    SCOPED_TRACE(c.title);
    MemFileServices fs;
    copy(source, fs);
    std::string path = std::string("/m/T.") + c.file;
    if (c.damage) {
      std::string s = fs.contents(path);
      c.damage(s);
      fs.set_contents(path, s);
    } else {
      fs.erase(path);
    }
    uint64_t before = fs.mutating_calls();
    expect_check_names_damage(fs, c.title);
    ASSERT_EQ(fs.mutating_calls(), before) << "the check wrote";
    KeyedFile f(words_description(), "/m", fs);
    std::vector<KeyedFile::DamageNotice> notices;
    f.set_damage_handler([&](const KeyedFile::DamageNotice& n) { notices.push_back(n); });
    const int opened = f.open_file();
    if (c.outcome == Outcome::kStops) {
      EXPECT_EQ(opened, c.code) << text_for(opened);
      EXPECT_EQ(fs.mutating_calls(), before) << "a refused open wrote";
      EXPECT_FALSE(f.is_open());
      return;
    }
    if (c.outcome == Outcome::kRebuilds) {
      ASSERT_EQ(opened, kKeyFileMustBeRebuilt) << text_for(opened);
      std::string kept = source.contents(path);
      c.damage(kept);
      EXPECT_EQ(fs.contents(path + ".bad"), kept) << "the damaged index is not kept";
      EXPECT_FALSE(fs.exists(path));
      ASSERT_EQ(f.build_keys(), 0) << text_for(error_code());
    } else {
      ASSERT_EQ(opened, 0) << text_for(opened);
    }
    Content expected = want;
    if (c.outcome == Outcome::kSkipsRecord) expected.records.erase(c.record);
    for (int pass = 0; pass < 2; ++pass) {  // the second pass reports nothing again
      EXPECT_EQ(read_all(f), expected);
      Content by_name;
      ASSERT_EQ(f.set_position(1), 0);
      while (f.next_record() == 0)
        by_name.records[f.record_pointer()] = {std::string(f.record().data(), 24),
                                               std::string(f.memo().data(), 40)};
      EXPECT_EQ(error_code(), kRecordNotAvailable);
      EXPECT_EQ(by_name, expected);
    }
    if (c.outcome == Outcome::kIntact || c.outcome == Outcome::kRebuilds) {
      EXPECT_EQ(check_indexes(f, expected), "");
      EXPECT_EQ(f.record_count(), expected.records.size());
      for (const auto& notice : notices)
        EXPECT_NE(notice.kind, KeyedFile::DamageNotice::kDamagedSlot);
    } else {
      ASSERT_EQ(notices.size(), 1u);
      EXPECT_EQ(notices[0].kind, KeyedFile::DamageNotice::kDamagedSlot);
      EXPECT_EQ(notices[0].record, c.record);
      EXPECT_EQ(notices[0].code, c.code);
      EXPECT_EQ(f.get_record(c.record), c.code);
    }
    // Closed and opened again, the file reads the same.
    ASSERT_EQ(f.close_file(), 0);
    ASSERT_EQ(f.open_file(), 0) << error_text();
    EXPECT_EQ(read_all(f), expected);
  }
  // The integrity check reports every damaged case, and none of the few whose damage is
  // indistinguishable from what a clean close or a kill leaves.
  static void expect_check_names_damage(MemFileServices& fs, std::string_view title) {
    static const std::set<std::string_view> kHarmless = {
        "journal entry 0 garbled: an older round",         // a torn write of an old round, ignored
        "index huge",                                      // bytes past the index's pages
        "record slot 2 garbled: redone from the journal",  // a torn slot write the redo covers
    };
    const CheckRun check = run_check(fs, 1u << 20, words_description());
    if (check.result.status.code != 0) {
      // Only a missing data file keeps the check from running; it says so by its code.
      EXPECT_EQ(check.result.status.code, kFileNotFound) << text_for(check.result.status.code);
      return;
    }
    EXPECT_EQ(check.lines.empty(), kHarmless.count(title) == 1) << check.text();
    EXPECT_EQ(check.result.problems, check.lines.size());
  }
  MemFileServices clean_, unclean_, unclean_image_;
  Content clean_content_, unclean_content_;
};

TEST_F(Corruption, TheCheckIsSilentOnSoundFiles) {
  for (MemFileServices* files : {&clean_, &unclean_image_}) {
    MemFileServices fs;
    copy(*files, fs);
    const CheckRun check = run_check(fs, 1u << 20, words_description());
    EXPECT_EQ(check.result.status.code, 0);
    EXPECT_EQ(check.text(), "");
    EXPECT_EQ(check.result.records, files == &clean_ ? 3u : 4u);
  }
}

TEST_F(Corruption, DamageAfterACleanClose) {
  for (const Case& c : kAfterCleanClose) run(c, clean_, clean_content_);
}

TEST_F(Corruption, DamageAfterAnUncleanEnd) {
  for (const Case& c : kAfterUncleanEnd) run(c, unclean_image_, unclean_content_);
}

// A data file missing or emptied beside the collection's other files: create_file refuses with
// the data file's own code and makes nothing (no creation stub, no companion touched).
TEST_F(Corruption, CreationBesideACollectionsFilesNamesTheDataFile) {
  for (bool missing : {true, false}) {
    SCOPED_TRACE(missing ? "data file missing" : "data file empty");
    MemFileServices fs;
    copy(clean_, fs);
    if (missing)
      fs.erase("/m/T.DAT");
    else
      fs.set_contents("/m/T.DAT", "");
    const std::string memo = fs.contents("/m/T.MEM"), journal = fs.contents("/m/T.JNL");
    KeyedFile f(words_description(), "/m", fs);
    EXPECT_EQ(f.open_file(), kFileNotFound);
    EXPECT_EQ(f.create_file(), kInvalidDataFile);
    EXPECT_EQ(fs.contents("/m/T.DAT"), "");
    EXPECT_EQ(fs.contents("/m/T.MEM"), memo);
    EXPECT_EQ(fs.contents("/m/T.JNL"), journal);
  }
}

// An index the open cannot use is set aside as T.K01.bad (or T.K01.bad.1 ... beside one kept
// before) and reported missing (46), never used.
TEST_F(Corruption, IndexFromAnotherFileOrAnOlderStateIsSetAside) {
  MemFileServices fs;
  copy(clean_, fs);
  std::string old_index = fs.contents("/m/T.K01");
  {
    KeyedFile f(words_description(), "/m", fs);
    ASSERT_EQ(f.open_file(), 0);
    f.clear_record();
    put_field(f.record(), 0, 10, "four");
    ASSERT_EQ(f.add_record(), 0);
  }
  fs.set_contents("/m/T.K01", old_index);  // a stale copy, as from a backup
  KeyedFile f(words_description(), "/m", fs);
  EXPECT_EQ(f.open_file(), kKeyFileMustBeRebuilt);
  EXPECT_EQ(fs.contents("/m/T.K01.bad"), old_index);
  // The index of another file with the same description.
  MemFileServices other;
  KeyedFile g(words_description(), "/m", other);
  ASSERT_EQ(g.create_file(), 0);
  ASSERT_EQ(g.close_file(), 0);
  // It is set aside beside the first one kept, which stays as it was.
  fs.set_contents("/m/T.K01", other.contents("/m/T.K01"));
  EXPECT_EQ(f.open_file(), kKeyFileMustBeRebuilt);
  EXPECT_EQ(error_status().detail, "unusable, set aside as T.K01.bad.1");
  EXPECT_EQ(fs.contents("/m/T.K01.bad.1"), other.contents("/m/T.K01"));
  EXPECT_EQ(fs.contents("/m/T.K01.bad"), old_index);
  // Rebuilding repairs both.
  EXPECT_EQ(f.build_keys(), 0);
  EXPECT_EQ(f.index_entries(1).size(), 4u);
}

// After an unclean end with the journal lost (missing, empty, zeroed, entries zeroed), the saves
// since the checkpoint are brought back from their slots, and no slot written since then (slot 4
// added, slot 1 deleted and taken again, slot 2 rewritten) is handed out again: later adds take
// new slots, and the next open, and the one after, read every save.
TEST_F(Corruption, LostJournalNeverHandsOutASlotWrittenSinceTheCheckpoint) {
  const std::vector<std::pair<const char*, std::function<void(std::string&)>>> losses = {
      {"missing", nullptr},
      {"empty", [](std::string& s) { s.clear(); }},
      {"zeroed", [](std::string& s) { s.assign(s.size(), '\0'); }},
      {"entries zeroed",
       [](std::string& s) { std::fill(s.begin() + kJournalHeader, s.end(), '\0'); }},
  };
  for (const auto& [title, lose] : losses) {
    SCOPED_TRACE(title);
    MemFileServices fs;
    copy(unclean_image_, fs);
    if (lose) {
      std::string journal = fs.contents("/m/T.JNL");
      lose(journal);
      fs.set_contents("/m/T.JNL", journal);
    } else {
      fs.erase("/m/T.JNL");
    }
    Content want = unclean_content_;
    {
      KeyedFile f(words_description(), "/m", fs);
      ASSERT_EQ(f.open_file(), 0) << error_text();
      EXPECT_EQ(read_all(f), want);
      EXPECT_EQ(check_indexes(f, want), "");
      for (const char* name : {"six", "seven"}) {
        add(f, name);
        EXPECT_GT(f.record_pointer(), 4u) << name << " took a slot written since the checkpoint";
        want.records[f.record_pointer()] = {std::string(f.record().data(), 24),
                                            std::string(f.memo().data(), 40)};
      }
      // Killed again: the new journal holds the two adds.
      MemFileServices killed;
      copy(fs, killed);
      KeyedFile g(words_description(), "/m", killed);
      ASSERT_EQ(g.open_file(), 0) << error_text();
      EXPECT_EQ(read_all(g), want);
    }
    KeyedFile f(words_description(), "/m", fs);
    ASSERT_EQ(f.open_file(), 0) << error_text();
    EXPECT_EQ(read_all(f), want);
    EXPECT_EQ(check_indexes(f, want), "");
  }
}

// Every single-bit flip of the journal's header and of its four entries' checksummed bytes, and
// every cut or growth by one byte or one sector, after a clean close and after the unclean end:
// each either reads back every confirmed save or stops with a code and writes nothing. Never a
// silent loss.
TEST_F(Corruption, EveryJournalMutationKeepsEverySaveOrStops) {
  std::vector<std::pair<std::string, std::function<void(std::string&)>>> mutations;
  for (size_t byte = 0; byte < 36; ++byte)
    mutations.push_back({"header byte " + std::to_string(byte),
                         [byte](std::string& s) { s[byte] ^= char(1 << (byte % 8)); }});
  for (size_t entry = 0; entry < 4; ++entry)
    for (size_t byte = 0; byte < 48 + kSlot + kMemoSlot; ++byte) {
      size_t at = kJournalHeader + entry * kEntry + byte;
      mutations.push_back({"entry " + std::to_string(entry) + " byte " + std::to_string(byte),
                           [at](std::string& s) { s[at] ^= char(1 << (at % 8)); }});
    }
  for (long change : {-1L, 1L, -512L, 512L})
    mutations.push_back({"length " + std::to_string(change), [change](std::string& s) {
                           s.resize(size_t(long(s.size()) + change), '\0');
                         }});
  struct Start {
    const char* title;
    MemFileServices& files;
    const Content& content;
  };
  for (const Start& start : {Start{"after a clean close", clean_, clean_content_},
                             Start{"after an unclean end", unclean_image_, unclean_content_}}) {
    int intact = 0, stopped = 0, repaired = 0;
    for (const auto& [title, mutate] : mutations) {
      SCOPED_TRACE(std::string(start.title) + ", " + title);
      MemFileServices fs;
      copy(start.files, fs);
      std::string journal = fs.contents("/m/T.JNL");
      mutate(journal);
      fs.set_contents("/m/T.JNL", journal);
      const uint64_t before = fs.mutating_calls();
      KeyedFile f(words_description(), "/m", fs);
      if (f.open_file() != 0) {
        ASSERT_EQ(error_code(), kInvalidJournalFile) << error_text();
        ASSERT_EQ(fs.mutating_calls(), before);
        // The repair path (every fourth such journal: each costs a rebuild): the journal is
        // kept as it was, and every save is there.
        if (stopped++ % 4 != 0) continue;
        KeyedFile::Recovery recovery;
        ASSERT_EQ(f.recover(recovery), 0) << error_text();
        ASSERT_EQ(fs.contents("/m/T.JNL.bad"), journal);
        ASSERT_EQ(read_all(f), start.content) << "the repair lost a confirmed save";
        ASSERT_EQ(check_indexes(f, start.content), "");
        ASSERT_EQ(f.close_file(), 0);
        ASSERT_EQ(f.open_file(), 0) << "the repaired collection does not open";
        ++repaired;
        continue;
      }
      ASSERT_EQ(read_all(f), start.content) << "a confirmed save was lost";
      ASSERT_EQ(check_indexes(f, start.content), "");
      ++intact;
    }
    std::printf(
        "%zu journal mutations %s: %d read back every save, %d stopped with INVALID "
        "JOURNAL FILE writing nothing (%d of them repaired by recover, with every save)\n",
        mutations.size(), start.title, intact, stopped, repaired);
  }
}

// After a power cut that kept the journal and none of the slot writes, with entry 1 (the delete
// of record 1) damaged: recover redoes the three entries that prove themselves (the adds of
// "four" and "five" into new slots 4 and 5, the put of record 2), names record 1's entry as not
// redone, and the collection opens with every save that can be proved: record 1 as the data file
// holds it, live and not listed as deleted.
TEST_F(Corruption, RecoverRedoesWhatProvesItselfAndNamesTheRest) {
  MemFileServices fs;
  copy(unclean_image_, fs);
  for (const char* e : {"DAT", "MEM", "K01", "K02", "K03"})
    fs.set_contents(std::string("/m/T.") + e, clean_.contents(std::string("/m/T.") + e));
  std::string journal = fs.contents("/m/T.JNL");
  flip(journal, kJournalHeader + 1 * kEntry + 100);  // the delete of record 1
  fs.set_contents("/m/T.JNL", journal);
  KeyedFile f(words_description(), "/m", fs);
  ASSERT_EQ(f.open_file(), kInvalidJournalFile);
  KeyedFile::Recovery recovery;
  ASSERT_EQ(f.recover(recovery), 0) << error_text();
  EXPECT_EQ(recovery.redone, 3u);
  EXPECT_EQ(recovery.unproved, std::vector<uint32_t>{1});
  Content want = unclean_content_;
  want.records[1] = clean_content_.records.at(1);
  EXPECT_EQ(read_all(f), want);
  EXPECT_EQ(check_indexes(f, want), "");
  EXPECT_TRUE(f.deletions().empty());
  EXPECT_EQ(fs.contents("/m/T.JNL.bad"), journal);
  add(f, "six");
  EXPECT_EQ(f.record_pointer(), 6u);
  ASSERT_EQ(f.close_file(), 0);
  ASSERT_EQ(f.open_file(), 0);
  EXPECT_EQ(read_all(f).records.size(), 6u);
}

// Each repair keeps its damaged journal under a name of its own, a copy kept before never
// replaced; on a collection whose journal is sound recover only opens it and keeps nothing.
TEST_F(Corruption, RecoverNeverReplacesAKeptJournalAndKeepsNoSoundOne) {
  MemFileServices fs;
  std::vector<std::string> kept;
  for (size_t entry : {1, 0}) {  // two unclean ends, each with a damaged entry
    copy(unclean_image_, fs);
    std::string journal = fs.contents("/m/T.JNL");
    flip(journal, kJournalHeader + entry * kEntry + 100);
    fs.set_contents("/m/T.JNL", journal);
    KeyedFile f(words_description(), "/m", fs);
    KeyedFile::Recovery recovery;
    ASSERT_EQ(f.recover(recovery), 0) << error_text();
    EXPECT_FALSE(recovery.journal_sound);
    EXPECT_EQ(recovery.kept_journal, kept.empty() ? "T.JNL.bad" : "T.JNL.bad.1");
    kept.push_back(journal);
    ASSERT_EQ(f.close_file(), 0);

    KeyedFile::Recovery again;
    ASSERT_EQ(f.recover(again), 0) << error_text();
    EXPECT_TRUE(again.journal_sound);
    EXPECT_EQ(again.kept_journal, "");
    EXPECT_EQ(again.redone, 0u);
    ASSERT_EQ(f.close_file(), 0);
  }
  EXPECT_EQ(fs.contents("/m/T.JNL.bad"), kept[0]);
  EXPECT_EQ(fs.contents("/m/T.JNL.bad.1"), kept[1]);
  EXPECT_FALSE(fs.exists("/m/T.JNL.bad.2"));
}

// Meta copies that count fewer slots than the file holds (as an older copy would): a rebuild,
// after moving the index aside, still finds every slot whose checksum holds.
TEST_F(Corruption, MovingTheIndexAsideNeverLosesARecord) {
  MemFileServices fs;
  copy(clean_, fs);
  std::string d = fs.contents("/m/T.DAT");
  for (uint64_t at : {format::kMetaAOffset, format::kMetaBOffset}) {
    char* meta = d.data() + at;
    if (bytes::get32(meta) != format::kMetaMagic) continue;
    bytes::put32(meta + format::meta::kSlotCount, 0);
    bytes::put32(meta + format::meta::kFreeHead, 0);
    bytes::put32(meta + format::meta::kLive, 0);
    bytes::put32(meta + format::meta::kChecksum, crc32c(meta + 8, 40));
  }
  fs.set_contents("/m/T.DAT", d);
  fs.erase("/m/T.K01");
  KeyedFile f(words_description(), "/m", fs);
  ASSERT_EQ(f.open_file(), kKeyFileMustBeRebuilt);
  ASSERT_EQ(f.build_keys(), 0);
  EXPECT_EQ(read_all(f), clean_content_);
  EXPECT_EQ(check_indexes(f, clean_content_), "");
  add(f, "four");
  EXPECT_EQ(f.record_pointer(), 4u) << "an add overwrote a recipe";
}

// An index page damaged under a saved collection: the first search that meets it (a read, or an
// add checking its unique name) rebuilds the indexes, reports the rebuild, and goes on.
TEST_F(Corruption, ADamagedIndexPageIsRebuiltByTheFirstSearchThatMeetsIt) {
  for (bool by_adding : {false, true}) {
    SCOPED_TRACE(by_adding ? "an add" : "a read");
    MemFileServices fs;
    {
      KeyedFile f(words_description(), "/m", fs);
      ASSERT_EQ(f.create_file(), 0);
      for (int i = 0; i < 700; ++i) add(f, ("n" + std::to_string(1000 + i)).c_str());
      ASSERT_GE(f.index_stats(1).height, 2u);
    }
    std::string index = fs.contents("/m/T.K01");
    flip(index, 4096 + 300);  // page 1: the first leaf of the bulk load
    fs.set_contents("/m/T.K01", index);
    KeyedFile f(words_description(), "/m", fs);
    std::vector<KeyedFile::DamageNotice::Kind> notices;
    f.set_damage_handler([&](const KeyedFile::DamageNotice& n) { notices.push_back(n.kind); });
    ASSERT_EQ(f.open_file(), 0) << error_text();
    if (by_adding) {
      add(f, "a");  // sorts into the damaged first leaf
      ASSERT_EQ(error_code(), 0) << error_text();
    } else {
      ASSERT_EQ(f.set_position(1), 0);
      ASSERT_EQ(f.next_record(), 0) << error_text();
      EXPECT_EQ(name_of(f), "n1000");
    }
    EXPECT_EQ(notices, (std::vector<KeyedFile::DamageNotice::Kind>{
                           KeyedFile::DamageNotice::kRebuildingIndexes,
                           KeyedFile::DamageNotice::kIndexesRebuilt}));
    EXPECT_EQ(f.index_entries(1).size(), by_adding ? 701u : 700u);
    ASSERT_EQ(f.close_file(), 0);
    EXPECT_EQ(f.open_file(), 0);
  }
}

// A rebuild passes over a damaged slot (it stays as it is, out of the index, never reused).
TEST_F(Corruption, RebuildLeavesADamagedSlotOutAndNeverReusesIt) {
  MemFileServices fs;
  copy(clean_, fs);
  std::string d = fs.contents("/m/T.DAT");
  flip(d, format::kSlotsOffset + kSlot + 20);  // record 2
  fs.set_contents("/m/T.DAT", d);
  const std::string damaged_slot = d.substr(format::kSlotsOffset + kSlot, kSlot);
  KeyedFile f(words_description(), "/m", fs);
  std::vector<uint32_t> reported;
  f.set_damage_handler([&](const KeyedFile::DamageNotice& n) { reported.push_back(n.record); });
  ASSERT_EQ(f.build_keys(), 0);
  EXPECT_EQ(reported, std::vector<uint32_t>{2});
  EXPECT_EQ(f.index_entries(1).size(), 2u);
  EXPECT_EQ(f.record_count(), 2u);
  add(f, "six");
  EXPECT_EQ(f.record_pointer(), 4u);
  ASSERT_EQ(f.close_file(), 0);
  EXPECT_EQ(fs.contents("/m/T.DAT").substr(format::kSlotsOffset + kSlot, kSlot), damaged_slot);
  EXPECT_EQ(reported, std::vector<uint32_t>{2});  // once
}

// A damaged record left out of the index by a rebuild is named again by every later open, and
// listed with its bytes by find_damaged, until its slot is sound again; then the opens are
// quiet and no longer read the slots for it.
TEST_F(Corruption, EveryOpenNamesADamagedRecordUntilItIsSound) {
  MemFileServices fs;
  copy(clean_, fs);
  const std::string sound = fs.contents("/m/T.DAT");
  std::string d = sound;
  flip(d, format::kSlotsOffset + kSlot + 20);  // record 2, "two"
  fs.set_contents("/m/T.DAT", d);
  auto open_reporting = [&](KeyedFile& f) {
    std::vector<uint32_t> reported;
    f.set_damage_handler([&](const KeyedFile::DamageNotice& n) {
      if (n.kind == KeyedFile::DamageNotice::kDamagedSlot) reported.push_back(n.record);
    });
    EXPECT_EQ(f.open_file(), 0);
    return reported;
  };
  {
    KeyedFile f(words_description(), "/m", fs);
    ASSERT_EQ(f.build_keys(), 0);
  }
  for (int start = 0; start < 2; ++start) {
    KeyedFile f(words_description(), "/m", fs);
    EXPECT_EQ(open_reporting(f), std::vector<uint32_t>{2}) << "start " << start;
    std::vector<KeyedFile::DamagedRecord> damaged;
    uint32_t live = 0;
    ASSERT_EQ(f.find_damaged(damaged, live), 0);
    ASSERT_EQ(damaged.size(), 1u);
    EXPECT_EQ(damaged[0].record, 2u);
    EXPECT_EQ(damaged[0].code, kInvalidDataFile);
    EXPECT_EQ(damaged[0].record_bytes.substr(0, 3), "two");
    EXPECT_EQ(damaged[0].memo_bytes.substr(0, 3), "two");
    EXPECT_EQ(live, 2u);
  }
  // The newer meta copy's count of damaged record slots.
  auto damaged_count = [&] {
    const std::string d = fs.contents("/m/T.DAT");
    auto field = [&](uint64_t copy, uint32_t at) {
      return at == format::meta::kDamaged ? bytes::get32(d.data() + copy + at)
                                          : uint32_t(bytes::get64(d.data() + copy + at));
    };
    const bool a_newer = field(format::kMetaAOffset, format::meta::kSequence) >
                         field(format::kMetaBOffset, format::meta::kSequence);
    return field(a_newer ? format::kMetaAOffset : format::kMetaBOffset, format::meta::kDamaged);
  };
  EXPECT_EQ(damaged_count(), 1u);
  // Mended by hand: named no more, and the count goes back to 0 (the opens stop reading the
  // slots for it).
  std::string mended = fs.contents("/m/T.DAT");
  mended.replace(format::kSlotsOffset + kSlot, kSlot,
                 sound.substr(format::kSlotsOffset + kSlot, kSlot));
  fs.set_contents("/m/T.DAT", mended);
  {
    KeyedFile f(words_description(), "/m", fs);
    EXPECT_EQ(open_reporting(f), std::vector<uint32_t>{});
  }
  EXPECT_EQ(damaged_count(), 0u);
}

// The copies NAME.DAT.discarded holds, record number to record slot and memo slot, each entry
// checked as a reader of that file would (a torn last entry ends the list).
std::map<uint32_t, std::pair<std::string, std::string>> discarded_copies(const std::string& file) {
  std::map<uint32_t, std::pair<std::string, std::string>> out;
  size_t at = 0;
  while (at + format::discarded::kSlots <= file.size()) {
    const char* e = file.data() + at;
    const uint32_t slot = bytes::get32(e + format::discarded::kSlotLength);
    const uint32_t memo = bytes::get32(e + format::discarded::kMemoSlotLength);
    const size_t body = format::discarded::kSlots + size_t(slot) + memo;
    if (std::memcmp(e, format::kDiscardedMagic, 8) != 0 || at + body + 4 > file.size() ||
        bytes::get32(e + body) != crc32c(e, body))
      break;
    out[bytes::get32(e + format::discarded::kRecord)] = {
        std::string(e + format::discarded::kSlots, slot),
        std::string(e + format::discarded::kSlots + slot, memo)};
    at += body + 4;
  }
  return out;
}

class Discard : public Corruption {
 protected:
  // The clean files with record 2's slot damaged and record 3's memo slot damaged, both found by
  // a scan, so that the meta copy counts the damaged record slot.
  void SetUp() override {
    Corruption::SetUp();
    copy(clean_, damaged_);
    std::string d = damaged_.contents("/m/T.DAT");
    flip(d, format::kSlotsOffset + kSlot + 20);
    damaged_.set_contents("/m/T.DAT", d);
    record_slot_ = d.substr(format::kSlotsOffset + kSlot, kSlot);
    std::string m = damaged_.contents("/m/T.MEM");
    flip(m, format::kMemoSlotsOffset + 2 * kMemoSlot + 20);
    damaged_.set_contents("/m/T.MEM", m);
    memo_slot_ = m.substr(format::kMemoSlotsOffset + 2 * kMemoSlot, kMemoSlot);
    KeyedFile f(words_description(), "/m", damaged_);
    ASSERT_EQ(f.open_file(), 0);
    std::vector<KeyedFile::DamagedRecord> found;
    uint32_t live = 0;
    ASSERT_EQ(f.find_damaged(found, live), 0);
    ASSERT_EQ(found.size(), 2u);
    ASSERT_EQ(f.close_file(), 0);
    ASSERT_EQ(damaged_count(damaged_), 1u);
  }
  // The newer meta copy's count of damaged record slots.
  static uint32_t damaged_count(MemFileServices& fs) {
    const std::string d = fs.contents("/m/T.DAT");
    const bool a_newer = bytes::get64(d.data() + format::kMetaAOffset + format::meta::kSequence) >
                         bytes::get64(d.data() + format::kMetaBOffset + format::meta::kSequence);
    return bytes::get32(d.data() + (a_newer ? format::kMetaAOffset : format::kMetaBOffset) +
                        format::meta::kDamaged);
  }
  // Opens the files and lists the damaged records the open and a scan name.
  static std::set<uint32_t> named(KeyedFile& f) {
    std::set<uint32_t> out;
    f.set_damage_handler([&](const KeyedFile::DamageNotice& n) {
      if (n.kind == KeyedFile::DamageNotice::kDamagedSlot) out.insert(n.record);
    });
    EXPECT_EQ(f.open_file(), 0) << error_text();
    std::vector<KeyedFile::DamagedRecord> found;
    uint32_t live = 0;
    EXPECT_EQ(f.find_damaged(found, live), 0);
    return out;
  }
  MemFileServices damaged_;
  std::string record_slot_, memo_slot_;  // as damaged on disk
};

// Each damaged record is given up with a durable copy of its slots; nothing else changes, and
// neither the open nor a scan names it again.
TEST_F(Discard, KeepsACopyFreesTheSlotAndNamesTheRecordNoMore) {
  MemFileServices& fs = damaged_;
  Content one = clean_content_;
  one.records.erase(2);
  one.records.erase(3);
  {
    KeyedFile f(words_description(), "/m", fs);
    EXPECT_EQ(named(f), (std::set<uint32_t>{2, 3}));
    const uint64_t before = fs.mutating_calls();
    for (uint32_t sound_or_none : {1u, 4u, 0u})
      EXPECT_EQ(f.discard_damaged(sound_or_none), kRecordNotFound) << sound_or_none;
    EXPECT_EQ(fs.mutating_calls(), before) << "a refused discard wrote";
    ASSERT_EQ(f.discard_damaged(2), 0) << error_text();
    ASSERT_EQ(f.discard_damaged(3), 0) << error_text();
    EXPECT_EQ(f.discard_damaged(2), kRecordNotFound);
    EXPECT_EQ(read_all(f), one);
    EXPECT_EQ(check_indexes(f, one), "");
    EXPECT_EQ(f.record_count(), 1u);
    ASSERT_EQ(f.close_file(), 0);
  }
  const auto copies = discarded_copies(fs.durable_contents("/m/T.DAT.discarded"));
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_EQ(copies.at(2).first, record_slot_);
  EXPECT_EQ(copies.at(3).second, memo_slot_);
  EXPECT_EQ(damaged_count(fs), 0u);
  KeyedFile f(words_description(), "/m", fs);
  EXPECT_EQ(named(f), std::set<uint32_t>{});
  EXPECT_EQ(read_all(f), one);
  add(f, "seven");  // the freed slots are handed out again
  EXPECT_LE(f.record_pointer(), 3u);
}

// A kept deletion whose slot is damaged can be discarded too: it leaves the list of deletions
// (that list never gives its slot to the free list a second time).
TEST_F(Discard, ADamagedKeptDeletionLeavesTheListOfDeletions) {
  MemFileServices fs;
  copy(clean_, fs);
  {
    KeyedFile f(words_description(), "/m", fs);
    ASSERT_EQ(f.open_file(), 0);
    ASSERT_EQ(f.get_record(1), 0);
    ASSERT_EQ(f.delete_record(), 0);
    ASSERT_EQ(f.deletions().size(), 1u);
    ASSERT_EQ(f.close_file(), 0);
  }
  std::string d = fs.contents("/m/T.DAT");
  flip(d, format::kSlotsOffset + 20);  // record 1's slot
  fs.set_contents("/m/T.DAT", d);
  KeyedFile f(words_description(), "/m", fs);
  ASSERT_EQ(f.open_file(), 0);
  ASSERT_EQ(f.deletions().size(), 1u);
  ASSERT_EQ(f.discard_damaged(1), 0) << error_text();
  EXPECT_TRUE(f.deletions().empty());
  EXPECT_EQ(discarded_copies(fs.contents("/m/T.DAT.discarded")).count(1), 1u);
  ASSERT_EQ(f.close_file(), 0);
  ASSERT_EQ(f.open_file(), 0);
  EXPECT_TRUE(f.deletions().empty());
  Content two = clean_content_;
  two.records.erase(1);
  EXPECT_EQ(read_all(f), two);
}

// A power cut at every mutating call of a discard leaves the record either damaged and named or
// discarded with its copy durable, and every sound record as it was.
TEST_F(Discard, PowerCutAtEveryPointLeavesTheRecordNamedOrDiscardedWithItsCopy) {
  Content sound = clean_content_;
  sound.records.erase(2);
  sound.records.erase(3);
  int named_images = 0, discarded_images = 0;
  for (uint64_t k = 1;; ++k) {
    MemFileServices fs;
    copy(damaged_, fs);
    KeyedFile f(words_description(), "/m", fs);
    ASSERT_EQ(f.open_file(), 0);
    fs.crash_at(k, k);
    const int code = f.discard_damaged(2);
    if (!fs.crashed()) {
      ASSERT_EQ(code, 0) << error_text();
      break;
    }
    std::unique_ptr<MemFileServices> image = fs.take_crash_image();
    SCOPED_TRACE("crash point " + std::to_string(k));
    KeyedFile g(words_description(), "/m", *image);
    const std::set<uint32_t> names = named(g);
    EXPECT_EQ(read_all(g), sound);
    Content by_name;  // the name index may still hold the damaged records: the reads pass them
    ASSERT_EQ(g.set_position(1), 0);
    while (g.next_record() == 0)
      by_name.records[g.record_pointer()] = {std::string(g.record().data(), 24),
                                             std::string(g.memo().data(), 40)};
    EXPECT_EQ(by_name, sound);
    if (names.count(2)) {
      ++named_images;
    } else {
      ++discarded_images;
      const auto copies = discarded_copies(image->contents("/m/T.DAT.discarded"));
      ASSERT_EQ(copies.count(2), 1u) << "discarded without its copy";
      EXPECT_EQ(copies.at(2).first, record_slot_);
    }
    EXPECT_EQ(names.count(3), 1u);
  }
  EXPECT_GT(named_images, 0);
  EXPECT_GT(discarded_images, 0);
}

}  // namespace
}  // namespace tav::keyed::test
