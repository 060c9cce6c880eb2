// Damaged files: each corruption of each file gives its code at open (or at the first read of
// the damaged part), and a refused open writes nothing to any file.
#include <gtest/gtest.h>

#include <functional>

#include "keyed/keyed_test_util.hpp"

namespace tav::keyed::test {
namespace {

struct Case {
  const char* title;
  const char* file;                          // extension
  std::function<void(std::string&)> damage;  // nullptr: remove the file
  int open_code;
};

void flip(std::string& s, size_t at) {
  if (at < s.size()) s[at] ^= 0x5A;
}

const uint32_t kSlot = 24 + 16, kMemoSlot = 40 + 16;

const Case kCases[] = {
    {"data file missing", "DAT", nullptr, kFileNotFound},
    {"data file empty", "DAT", [](std::string& s) { s.clear(); }, kInvalidDataFile},
    {"data file cut inside its header", "DAT", [](std::string& s) { s.resize(100); },
     kInvalidDataFile},
    {"data file with another magic", "DAT", [](std::string& s) { flip(s, 0); }, kInvalidDataFile},
    {"stored description garbled", "DAT", [](std::string& s) { flip(s, 70); }, kInvalidDataFile},
    {"both meta copies garbled", "DAT",
     [](std::string& s) {
       flip(s, format::kMetaAOffset + 20);
       flip(s, format::kMetaBOffset + 20);
     },
     kInvalidDataFile},
    {"data file cut inside its records", "DAT",
     [](std::string& s) { s.resize(format::kSlotsOffset + kSlot + 3); }, kInvalidDataFile},
    {"data file of text", "DAT", [](std::string& s) { s.assign(9000, 'x'); }, kInvalidDataFile},
    {"index missing", "K01", nullptr, kKeyFileMustBeRebuilt},
    {"index empty", "K01", [](std::string& s) { s.clear(); }, kInvalidKeyFile},
    {"index header garbled", "K01", [](std::string& s) { flip(s, 30); }, kInvalidKeyFile},
    {"index cut", "K01", [](std::string& s) { s.resize(4096); }, kInvalidKeyFile},
    {"index root page garbled", "K01", [](std::string& s) { flip(s, 4096 + 100); },
     kInvalidKeyFile},
    {"index huge", "K01", [](std::string& s) { s.append(1 << 22, '\xee'); }, 0},
    {"memo missing", "MEM", nullptr, kMemoFileNotFound},
    {"memo empty", "MEM", [](std::string& s) { s.clear(); }, kInvalidMemoFile},
    {"memo header garbled", "MEM", [](std::string& s) { flip(s, 24); }, kInvalidMemoFile},
    {"memo cut inside its slots", "MEM",
     [](std::string& s) { s.resize(format::kMemoSlotsOffset + kMemoSlot); }, kInvalidMemoFile},
    {"journal missing", "JNL", nullptr, 0},
    {"journal garbled", "JNL", [](std::string& s) { s.assign(s.size(), '\x01'); }, 0},
    {"journal cut", "JNL", [](std::string& s) { s.resize(700); }, 0},
};

class Corruption : public ::testing::Test {
 protected:
  void SetUp() override {
    set_fatal_handler(throwing_handler);
    KeyedFile f(small_description(), "/m", clean_);
    f.create_file();
    for (const char* n : {"one", "two", "three"}) {
      f.clear_record();
      put_field(f.record(), 0, 10, n);
      put_field(f.memo(), 0, 40, n);
      f.add_record();
    }
    f.close_file();
  }
  void TearDown() override { set_fatal_handler(nullptr); }
  void copy_into(MemFileServices& fs) {
    for (const char* e : {"DAT", "K01", "K02", "MEM", "JNL"})
      fs.set_contents(std::string("/m/T.") + e, clean_.contents(std::string("/m/T.") + e));
  }
  MemFileServices clean_;
};

TEST_F(Corruption, EachDamageGivesItsCodeAndARefusedOpenWritesNothing) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.title);
    MemFileServices fs;
    copy_into(fs);
    std::string path = std::string("/m/T.") + c.file;
    if (c.damage) {
      std::string s = fs.contents(path);
      c.damage(s);
      fs.set_contents(path, s);
    } else {
      fs.erase(path);
    }
    uint64_t before = fs.mutating_calls();
    KeyedFile f(small_description(), "/m", fs);
    f.open_file();
    EXPECT_EQ(error_code(), c.open_code) << error_text();
    if (c.open_code != 0) {
      EXPECT_EQ(fs.mutating_calls(), before);
      EXPECT_FALSE(f.is_open());
      continue;
    }
    EXPECT_EQ(read_all(f).records.size(), 3u);
    EXPECT_EQ(f.index_entries(1).size(), 3u);
  }
}

TEST_F(Corruption, IndexFromAnotherFileOrAnOlderStateIsRefused) {
  MemFileServices fs;
  copy_into(fs);
  std::string old_index = fs.contents("/m/T.K01");
  {
    KeyedFile f(small_description(), "/m", fs);
    f.open_file();
    f.clear_record();
    put_field(f.record(), 0, 10, "four");
    f.add_record();
  }
  fs.set_contents("/m/T.K01", old_index);  // a stale copy, as from a backup
  KeyedFile f(small_description(), "/m", fs);
  f.open_file();
  EXPECT_EQ(error_code(), kInvalidKeyFile);
  // The index of another file with the same description.
  MemFileServices other;
  KeyedFile g(small_description(), "/m", other);
  g.create_file();
  g.close_file();
  fs.set_contents("/m/T.K01", other.contents("/m/T.K01"));
  f.open_file();
  EXPECT_EQ(error_code(), kInvalidKeyFile);
  // Rebuilding repairs both.
  f.build_keys();
  EXPECT_EQ(error_code(), 0);
  EXPECT_EQ(f.index_entries(1).size(), 4u);
}

TEST_F(Corruption, DamagedRecordOrMemoIsReportedWhenRead) {
  MemFileServices fs;
  copy_into(fs);
  std::string d = fs.contents("/m/T.DAT");
  flip(d, format::kSlotsOffset + kSlot + 20);  // record 2
  fs.set_contents("/m/T.DAT", d);
  std::string m = fs.contents("/m/T.MEM");
  flip(m, format::kMemoSlotsOffset + 2 * kMemoSlot + 20);  // memo of record 3
  fs.set_contents("/m/T.MEM", m);
  KeyedFile f(small_description(), "/m", fs);
  f.open_file();
  ASSERT_EQ(error_code(), 0);
  f.get_record(1);
  EXPECT_EQ(error_code(), 0);
  f.get_record(2);
  EXPECT_EQ(error_code(), kInvalidDataFile);
  EXPECT_EQ(f.record_pointer(), 0u);
  f.get_record(3);
  EXPECT_EQ(error_code(), kInvalidMemoFile);
  // The name order goes on past the damaged record.
  f.set_position(1);
  std::vector<int> codes;
  for (int i = 0; i < 4; ++i) {
    f.next_record();
    codes.push_back(error_code());
  }
  EXPECT_EQ(codes, (std::vector<int>{0, kInvalidMemoFile, kInvalidDataFile, kRecordNotAvailable}));
  // A rebuild cannot index a damaged record: the fatal report.
  EXPECT_THROW(f.build_keys(), FatalError);
}

}  // namespace
}  // namespace tav::keyed::test
