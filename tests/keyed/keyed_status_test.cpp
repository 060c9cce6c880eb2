// A refused open names the file of the collection it met the trouble in, and what was wrong
// there, beside its code.
#include <gtest/gtest.h>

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

TEST(OpenStatus, SuccessLeavesNoFile) {
  TempDir dir;
  KeyedFile f(small_description(), dir.path());
  ASSERT_EQ(f.create_file(), 0);
  EXPECT_EQ(error_status().file, "");
  EXPECT_EQ(error_message(), "");
}

}  // namespace
}  // namespace tav::keyed::test
