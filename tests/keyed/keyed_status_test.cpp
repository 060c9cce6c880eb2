// A refused open names the file of the collection it met the trouble in, and what was wrong
// there, beside its code; so does a read, write or sync that fails, whichever part of the store
// met it, with what it was doing there.
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <iterator>

#include "keyed/keyed_test_util.hpp"

namespace tav::keyed::test {
namespace {

std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

struct Case {
  const char* extension;                     // the file damaged
  std::function<void(std::string&)> damage;  // nullptr: the file removed
  int code;
  const char* file;  // as error_status() names it
  const char* detail;
};

const Case kCases[] = {
    {"DAT", [](std::string& s) { s[0] ^= 1; }, kInvalidDataFile, "T.DAT", "header: magic"},
    {"DAT", [](std::string& s) { s[100] ^= 1; }, kInvalidDataFile, "T.DAT", "header: checksum"},
    {"DAT",
     [](std::string& s) {
       s[format::kMetaAOffset + 20] ^= 1;
       s[format::kMetaBOffset + 20] ^= 1;
     },
     kInvalidDataFile, "T.DAT", "no sound meta copy"},
    {"MEM", nullptr, kMemoFileNotFound, "T.MEM", ""},
    {"MEM", [](std::string& s) { s[24] ^= 1; }, kInvalidMemoFile, "T.MEM", "header: checksum"},
    {"JNL", [](std::string& s) { s[3] ^= 1; }, kInvalidJournalFile, "T.JNL", "header: magic"},
    {"JNL", [](std::string& s) { s.pop_back(); }, kInvalidJournalFile, "T.JNL", "length"},
    {"K01", nullptr, kKeyFileMustBeRebuilt, "T.K01", "missing"},
    {"K02", [](std::string& s) { s[30] ^= 1; }, kKeyFileMustBeRebuilt, "T.K02",
     "unusable, set aside as T.K02.bad"},
};

TEST(OpenStatus, NamesTheFileAndWhatWasWrong) {
  for (const Case& c : kCases) {
    TempDir dir;
    {
      KeyedFile f(small_description(), dir.path());
      ASSERT_EQ(f.create_file(), 0);
      f.clear_record();
      put_field(f.record(), 0, 10, "one");
      ASSERT_EQ(f.add_record(), 0);
      ASSERT_EQ(f.close_file(), 0);
    }
    const std::string path = dir.file(std::string("T.") + c.extension);
    if (c.damage) {
      std::string bytes = read_bytes(path);
      c.damage(bytes);
      write_bytes(path, bytes);
    } else {
      std::remove(path.c_str());
    }
    KeyedFile f(small_description(), dir.path());
    EXPECT_EQ(f.open_file(), c.code) << c.file << " " << c.detail;
    EXPECT_EQ(error_status().code, c.code);
    EXPECT_EQ(error_status().file, c.file) << c.detail;
    EXPECT_EQ(error_status().detail, c.detail) << c.file;
    EXPECT_EQ(error_message(), std::string(c.file) + ": " + std::string(text_for(c.code)));
  }
}

TEST(ReadStatus, ADamagedRecordIsNamedWithItsFile) {
  TempDir dir;
  {
    KeyedFile f(small_description(), dir.path());
    ASSERT_EQ(f.create_file(), 0);
    for (const char* name : {"one", "two"}) {
      f.clear_record();
      put_field(f.record(), 0, 10, name);
      ASSERT_EQ(f.add_record(), 0);
    }
    ASSERT_EQ(f.close_file(), 0);
  }
  const std::string data = dir.file("T.DAT"), memo = dir.file("T.MEM");
  std::string bytes = read_bytes(data);
  bytes[format::kSlotsOffset + (format::kSlotHeader + 24) + 20] ^= 1;  // record 2's slot
  write_bytes(data, bytes);
  bytes = read_bytes(memo);
  bytes[format::kMemoSlotsOffset + 20] ^= 1;  // record 1's memo slot
  write_bytes(memo, bytes);
  KeyedFile f(small_description(), dir.path());
  ASSERT_EQ(f.open_file(), 0);
  EXPECT_EQ(f.get_record(2), kInvalidDataFile);
  EXPECT_EQ(error_status().file, "T.DAT");
  EXPECT_EQ(error_status().detail, "record 2 fails its check");
  EXPECT_EQ(f.get_record(1), kInvalidMemoFile);
  EXPECT_EQ(error_message(), "T.MEM: INVALID MEMO FILE");
  EXPECT_EQ(error_status().detail, "record 1 fails its check");
}

using Call = MemFileServices::Call;

struct FaultCase {
  const char* what;
  // Given the open file of two records "one" and "two", both saved this session: brings on
  // the fault (through fs.fail_calls) and gives the code of the operation that meets it.
  std::function<int(MemFileServices&, KeyedFile&)> meet;
  int code;
  const char* file;
  const char* detail;
};

int reopened(KeyedFile& f) {
  if (int code = f.close_file()) return code;
  return f.open_file();
}

int add(KeyedFile& f, const char* name) {
  f.clear_record();
  put_field(f.record(), 0, 10, name);
  put_field(f.memo(), 0, 40, std::string("memo of ") + name);
  return f.add_record();
}

const FaultCase kFaults[] = {
    {"an index read at the open",
     [](MemFileServices& fs, KeyedFile& f) {
       EXPECT_EQ(f.close_file(), 0);
       fs.fail_calls("/m/T.K01", Call::kRead, EIO);
       return f.open_file();
     },
     kReadFault, "T.K01", "read header"},
    {"a journal read at the open",
     [](MemFileServices& fs, KeyedFile& f) {
       EXPECT_EQ(f.close_file(), 0);
       fs.fail_calls("/m/T.JNL", Call::kRead, EIO);
       return f.open_file();
     },
     kReadFault, "T.JNL", "read header"},
    {"a record read",
     [](MemFileServices& fs, KeyedFile& f) {
       EXPECT_EQ(reopened(f), 0);
       fs.fail_calls("/m/T.DAT", Call::kRead, EIO);
       return f.get_record(2);
     },
     kReadFault, "T.DAT", "read record 2"},
    {"a memo read",
     [](MemFileServices& fs, KeyedFile& f) {
       EXPECT_EQ(reopened(f), 0);
       fs.fail_calls("/m/T.MEM", Call::kRead, EIO);
       return f.get_record(1);
     },
     kReadFault, "T.MEM", "read record 1"},
    {"the word index read at the open",
     [](MemFileServices& fs, KeyedFile& f) {
       EXPECT_EQ(f.close_file(), 0);
       fs.fail_calls("/m/T.K03", Call::kRead, EIO);
       return f.open_file();
     },
     kReadFault, "T.K03", "read header"},
    {"the journal entry's write",
     [](MemFileServices& fs, KeyedFile& f) {
       fs.fail_calls("/m/T.JNL", Call::kWrite, EIO);
       return add(f, "three");
     },
     kWriteFault, "T.JNL", "write entry 2"},
    {"the journal entry's sync",
     [](MemFileServices& fs, KeyedFile& f) {
       fs.fail_calls("/m/T.JNL", Call::kSync, EIO);
       return add(f, "three");
     },
     kWriteFault, "T.JNL", "sync"},
    {"a record slot's write after the commit point",
     [](MemFileServices& fs, KeyedFile& f) {
       fs.fail_calls("/m/T.DAT", Call::kWrite, ENOSPC);
       return add(f, "three");
     },
     kDiskFull, "T.DAT", "write record 3"},
    {"a memo slot's write after the commit point",
     [](MemFileServices& fs, KeyedFile& f) {
       fs.fail_calls("/m/T.MEM", Call::kWrite, EFBIG);
       return add(f, "three");
     },
     kDiskFull, "T.MEM", "write record 3"},
    {"the word index at the checkpoint",
     [](MemFileServices& fs, KeyedFile& f) {
       fs.fail_calls("/m/T.K03", Call::kWrite, EIO);
       return f.close_file();
     },
     kWriteFault, "T.K03", "write header"},
    {"the data file's sync at the checkpoint",
     [](MemFileServices& fs, KeyedFile& f) {
       fs.fail_calls("/m/T.DAT", Call::kSync, EIO);
       return f.close_file();
     },
     kWriteFault, "T.DAT", "sync"},
};

TEST(FaultStatus, NamesTheFileItWasMetInAndWhatWasBeingDone) {
  for (const FaultCase& c : kFaults) {
    MemFileServices fs;
    KeyedFile f(words_description(), "/m", fs);
    ASSERT_EQ(f.create_file(), 0);
    ASSERT_EQ(add(f, "one"), 0);
    ASSERT_EQ(add(f, "two"), 0);
    EXPECT_EQ(c.meet(fs, f), c.code) << c.what;
    EXPECT_EQ(error_status().file, c.file) << c.what;
    EXPECT_EQ(error_status().detail, c.detail) << c.what;
    EXPECT_EQ(error_message(), std::string(c.file) + ": " + std::string(text_for(c.code)));
  }
}

// The word index searched, a page of it not yet read: the fault is the word index's, not the
// name index's.
TEST(FaultStatus, AWordIndexSearchNamesTheWordIndex) {
  MemFileServices fs;
  KeyedFile f(words_description(), "/m", fs);
  ASSERT_EQ(f.create_file(), 0);
  for (int i = 0; i < 300; ++i) ASSERT_EQ(add(f, ("w" + std::to_string(1000 + i)).c_str()), 0);
  ASSERT_EQ(reopened(f), 0);  // only the root page of each index is read at the open
  ASSERT_GT(f.index_stats(3).height, 1u);
  fs.fail_calls("/m/T.K03", Call::kRead, EIO);
  std::vector<uint32_t> records;
  bool complete = false;
  EXPECT_EQ(f.companion_records("w1150", 10, records, complete), kReadFault);
  EXPECT_EQ(error_status().file, "T.K03");
  EXPECT_EQ(error_status().detail.rfind("read page ", 0), 0u) << error_status().detail;
  EXPECT_NE(error_status().detail, "read page 0");
}

// A damaged page of the word index met by a search, and the rebuild that would heal it refused
// (its temporary name taken): the word index is the file named.
TEST(FaultStatus, AWordIndexThatCannotBeHealedIsNamed) {
  MemFileServices fs;
  {
    KeyedFile f(words_description(), "/m", fs);
    ASSERT_EQ(f.create_file(), 0);
    for (int i = 0; i < 300; ++i) ASSERT_EQ(add(f, ("w" + std::to_string(1000 + i)).c_str()), 0);
    ASSERT_EQ(f.close_file(), 0);
  }
  std::string bytes = fs.contents("/m/T.K03");
  const uint32_t root = uint32_t(uint8_t(bytes[format::index_header::kRoot])) |
                        uint32_t(uint8_t(bytes[format::index_header::kRoot + 1])) << 8;
  for (size_t page = 1; page < bytes.size() / format::kPageSize; ++page)
    if (page != root) bytes[page * format::kPageSize + format::kPageHeader] ^= 1;
  fs.set_contents("/m/T.K03", bytes);
  KeyedFile f(words_description(), "/m", fs);
  ASSERT_EQ(f.open_file(), 0);  // only the root page is read
  fs.fail_open("/m/T.K03.new", EEXIST);
  std::vector<uint32_t> records;
  bool complete = false;
  EXPECT_EQ(f.companion_records("w1150", 10, records, complete), kInvalidKeyFile);
  EXPECT_EQ(error_message(), "T.K03: INVALID KEY FILE");
}

// After a kill the word index takes the redone saves' words at its first use. When a read
// fault keeps them out, that search and every later one fail rather than answer from an index
// missing them; the journal keeps them for the next open.
TEST(FaultStatus, AWordIndexThatMissedTheRedoneSavesAnswersNoSearch) {
  MemFileServices fs;
  KeyedFile f(words_description(), "/m", fs);
  ASSERT_EQ(f.create_file(), 0);
  for (int i = 0; i < 300; ++i) ASSERT_EQ(add(f, ("w" + std::to_string(1000 + i)).c_str()), 0);
  ASSERT_EQ(reopened(f), 0);
  ASSERT_EQ(add(f, "zebra"), 0);
  MemFileServices killed;  // every write made, nothing closed
  for (const char* ext : {"DAT", "MEM", "JNL", "K01", "K02", "K03"})
    killed.set_contents(std::string("/m/T.") + ext, fs.contents(std::string("/m/T.") + ext));
  KeyedFile again(words_description(), "/m", killed);
  ASSERT_EQ(again.open_file(), 0);  // only the root page of each index is read at the open
  ASSERT_GT(again.index_stats(3).height, 1u);
  std::vector<uint32_t> records;
  bool complete = false;
  killed.fail_calls("/m/T.K03", Call::kRead, EIO);
  EXPECT_EQ(again.companion_records("zebra", 10, records, complete), kReadFault);
  killed.fail_calls("/m/T.K03", Call::kRead, 0);
  EXPECT_EQ(again.companion_records("zebra", 10, records, complete), kReadFault);
  EXPECT_EQ(error_status().file, "T.K03");
  EXPECT_EQ(again.close_file(), 0);
  ASSERT_EQ(again.open_file(), 0);
  ASSERT_EQ(again.companion_records("zebra", 10, records, complete), 0);
  EXPECT_EQ(records, std::vector<uint32_t>{301});
}

// A write refused after a failed sync (every write of the open is then refused) names the
// file of that failure, as the failure did; the next open recovers.
TEST(FaultStatus, AWriteRefusedAfterTheFinalFailureNamesItsFile) {
  MemFileServices fs;
  KeyedFile f(words_description(), "/m", fs);
  ASSERT_EQ(f.create_file(), 0);
  fs.fail_calls("/m/T.JNL", Call::kSync, EIO);
  ASSERT_EQ(add(f, "one"), kWriteFault);
  fs.fail_calls("/m/T.JNL", Call::kSync, 0);
  EXPECT_EQ(add(f, "two"), kWriteFault);
  EXPECT_EQ(error_message(), "T.JNL: WRITE FAULT");
  EXPECT_EQ(error_status().detail, "sync");
  EXPECT_EQ(f.close_file(), 0);
  EXPECT_EQ(f.open_file(), 0);
  EXPECT_EQ(add(f, "two"), 0);
  EXPECT_EQ(error_message(), "");
}

TEST(OpenStatus, SuccessLeavesNoFile) {
  TempDir dir;
  KeyedFile f(small_description(), dir.path());
  ASSERT_EQ(f.create_file(), 0);
  EXPECT_EQ(error_status().file, "");
  EXPECT_EQ(error_message(), "");
}

}  // namespace
}  // namespace tav::keyed::test
