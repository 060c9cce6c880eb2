// The golden version-1 file sets (tests/keyed/golden, written once by keyed_make_golden): every
// build must open them and read exactly the recorded content, the clean set without writing and
// the unclean set by recovering the journalled operations. And the checksum's known answers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "keyed/keyed_test_util.hpp"
#include "runtime/keyed/format.hpp"

namespace tav::keyed::test {
namespace {

const std::string kGolden = std::string(TAV_SOURCE_DIR) + "/tests/keyed/golden/";
const char* const kExtensions[] = {"DAT", "K01", "K02", "MEM", "JNL"};

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

Content expected_content(const std::string& set) {
  Content content;
  std::istringstream lines(read_file(kGolden + set + "/expected.txt"));
  std::string line;
  while (std::getline(lines, line)) {
    size_t bar = line.find('|');
    content.records[uint32_t(std::stoul(line.substr(0, bar)))] = {line.substr(bar + 1, 24),
                                                                  line.substr(bar + 26, 40)};
  }
  return content;
}

// Copies one golden set into a fresh directory.
void copy_set(const std::string& set, const TempDir& dir) {
  for (const char* extension : kExtensions)
    std::filesystem::copy_file(kGolden + set + "/T." + extension,
                               dir.file(std::string("T.") + extension));
}

TEST(GoldenFiles, EveryVersionOneSetOpensAndReadsTheRecordedContent) {
  for (const char* set : {"clean", "unclean"}) {
    SCOPED_TRACE(set);
    TempDir dir;
    copy_set(set, dir);
    const Content want = expected_content(set);
    ASSERT_FALSE(want.records.empty());
    for (int round = 0; round < 2; ++round) {  // the second open finds the recovered files
      KeyedFile file(small_description(), dir.path());
      ASSERT_EQ(file.open_file(), 0) << error_text();
      std::string problem;
      EXPECT_EQ(read_all(file, &problem), want);
      EXPECT_EQ(problem, "");
      EXPECT_EQ(check_indexes(file, want), "");
      EXPECT_EQ(file.record_count(), want.records.size());
      ASSERT_EQ(file.close_file(), 0);
    }
  }
}

// Files of the first version hold no list of kept deletions: their deleted slots are not
// listed (they stay on the free list), the check finds them sound, and a deletion made now is
// kept and comes back.
TEST(GoldenFiles, EarlierFilesListNoDeletionsAndKeepNewOnes) {
  for (const char* set : {"clean", "unclean"}) {
    SCOPED_TRACE(set);
    TempDir dir;
    copy_set(set, dir);
    {
      KeyedFile file(small_description(), dir.path());
      ASSERT_EQ(file.open_file(), 0) << error_text();
      EXPECT_TRUE(file.deletions().empty());
      ASSERT_EQ(file.close_file(), 0);
    }
    MemFileServices fs;
    for (const char* extension : kExtensions)
      fs.set_contents(std::string("/m/T.") + extension,
                      read_file(dir.file(std::string("T.") + extension)));
    EXPECT_EQ(run_check(fs).text(), "");
    const Content want = expected_content(set);
    const uint32_t record = want.records.begin()->first;
    KeyedFile file(small_description(), dir.path());
    ASSERT_EQ(file.open_file(), 0);
    ASSERT_EQ(file.get_record(record), 0);
    ASSERT_EQ(file.delete_record(), 0);
    ASSERT_EQ(file.close_file(), 0);
    ASSERT_EQ(file.open_file(), 0);
    ASSERT_EQ(file.deletions().size(), 1u);
    ASSERT_EQ(file.read_deletion(record), 0);
    ASSERT_EQ(file.undelete_record(record), 0);
    EXPECT_EQ(read_all(file), want);
  }
}

// The data, index and memo files stay byte for byte; the version 1 journal is replaced by one of
// the current version and the same size.
TEST(GoldenFiles, OpeningTheCleanSetChangesOnlyTheJournalVersion) {
  TempDir dir;
  copy_set("clean", dir);
  {
    KeyedFile file(small_description(), dir.path());
    ASSERT_EQ(file.open_file(), 0) << error_text();
    read_all(file);
    ASSERT_EQ(file.close_file(), 0);
  }
  for (const char* extension : {"DAT", "K01", "K02", "MEM"})
    EXPECT_EQ(read_file(dir.file(std::string("T.") + extension)),
              read_file(kGolden + "clean/T." + extension))
        << extension;
  const std::string old_journal = read_file(kGolden + "clean/T.JNL");
  const std::string journal = read_file(dir.file("T.JNL"));
  ASSERT_EQ(journal.size(), old_journal.size());
  EXPECT_EQ(bytes::get32(old_journal.data() + 8), 1u);
  EXPECT_EQ(bytes::get32(journal.data() + 8), format::kJournalVersion);
  EXPECT_EQ(journal.compare(0, 8, "TKJOUR01"), 0);
}

// Opening a version 1 set recovers it and replaces its journal by a version 2 one. A power cut
// at any point of that open (a random subset of its unsynced writes kept) leaves files that the
// next open reads with the recorded content.
TEST(GoldenFiles, AnOpenCutAtAnyPointOfTheUpgradeLosesNothing) {
  for (const char* set : {"clean", "unclean"}) {
    SCOPED_TRACE(set);
    const Content want = expected_content(set);
    auto load = [&](MemFileServices& files) {
      for (const char* extension : kExtensions)
        files.set_contents(std::string("/g/T.") + extension,
                           read_file(kGolden + set + "/T." + extension));
    };
    MemFileServices dry;
    load(dry);
    const uint64_t start = dry.mutating_calls();
    {
      KeyedFile file(small_description(), "/g", dry);
      ASSERT_EQ(file.open_file(), 0);
    }
    const uint64_t points = dry.mutating_calls() - start;
    ASSERT_GT(points, 0u);
    for (uint64_t point = 1; point <= points; ++point) {
      for (uint64_t seed = 0; seed < 3; ++seed) {
        SCOPED_TRACE("cut at " + std::to_string(point) + ", seed " + std::to_string(seed));
        MemFileServices files;
        load(files);
        files.crash_at(point, point * 10 + seed);
        {
          KeyedFile file(small_description(), "/g", files);
          ignore_code(
              file.open_file());  // cut short by the power loss: only the files it leaves matter
        }
        ASSERT_TRUE(files.crashed());
        std::unique_ptr<MemFileServices> image = files.take_crash_image();
        KeyedFile file(small_description(), "/g", *image);
        ASSERT_EQ(file.open_file(), 0) << error_text();
        ASSERT_EQ(read_all(file), want);
        ASSERT_EQ(check_indexes(file, want), "");
      }
    }
  }
}

TEST(Checksum, KnownAnswers) {
  EXPECT_EQ(crc32c("123456789", 9), 0xE3069283u);
  EXPECT_EQ(crc32c("", 0), 0u);
  const std::string zeros(32, '\0');
  EXPECT_EQ(crc32c(zeros.data(), zeros.size()), 0x8A9136AAu);
  // Chaining: the CRC of a whole equals the CRC of its second part seeded with the first's.
  EXPECT_EQ(crc32c("456789", 6, crc32c("123", 3)), 0xE3069283u);
  // The golden data file's header checksum, over bytes 0..55 and the stored description.
  const std::string header = read_file(kGolden + "clean/T.DAT");
  ASSERT_GE(header.size(), 4096u);
  const uint32_t description_length = bytes::get32(header.data() + 52);
  EXPECT_EQ(bytes::get32(header.data() + 56),
            crc32c(header.data() + 64, description_length, crc32c(header.data(), 56)));
}

}  // namespace
}  // namespace tav::keyed::test
