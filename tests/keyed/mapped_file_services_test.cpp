// Reads through a mapping of the real files: always what the file holds now, as it grows under
// the store's writes, and a short read, not a crash, when another program made it shorter.
#include "runtime/keyed/mapped_file_services.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "keyed/read_back_workload.hpp"

namespace tav::keyed {
namespace {

std::string read_at(FileServices& fs, int h, uint64_t off, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  EXPECT_EQ(fs.read(h, off, out.data(), n, got), 0);
  out.resize(got);
  return out;
}

void write_file(const std::string& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

TEST(MappedFileServices, ReadsWhatTheFileHoldsAsItIsWrittenAndGrows) {
  test::TempDir dir;
  std::string path = dir.file("f");
  write_file(path, "abcdefgh");
  MappedFileServices fs(posix_file_services());
  int h = -1;
  ASSERT_EQ(fs.open(path, OpenMode::kReadWrite, h), 0);
  EXPECT_EQ(read_at(fs, h, 2, 4), "cdef");
  EXPECT_EQ(fs.mapped_reads(), 0u) << "nothing is mapped outside bulk reads";
  {
    BulkReads bulk(fs);
    EXPECT_EQ(read_at(fs, h, 0, 2), "ab");
  }
  EXPECT_EQ(read_at(fs, h, 0, 2), "ab");
  EXPECT_EQ(fs.mapped_reads(), 1u) << "bulk reads off gave the mapping up";

  BulkReads bulk(fs);
  EXPECT_EQ(read_at(fs, h, 2, 4), "cdef");
  EXPECT_EQ(fs.mapped_reads(), 2u);
  ASSERT_EQ(fs.write(h, 3, "XY", 2), 0);
  EXPECT_EQ(read_at(fs, h, 2, 4), "cXYf") << "a write is seen through the mapping at once";
  EXPECT_EQ(read_at(fs, h, 6, 4), "gh") << "a read past the end is short";

  // Grown a little: the new bytes are read from the file, not the mapping.
  ASSERT_EQ(fs.write(h, 8, "ij", 2), 0);
  uint64_t mapped = fs.mapped_reads();
  EXPECT_EQ(read_at(fs, h, 6, 4), "ghij");
  EXPECT_EQ(fs.mapped_reads(), mapped);

  // Grown a good deal (a write, then an allocation): mapped again, longer, old bytes kept.
  std::string tail(MappedFileServices::kRemapBytes, 't');
  tail.back() = 'z';
  ASSERT_EQ(fs.write(h, 10, tail.data(), tail.size()), 0);
  EXPECT_EQ(read_at(fs, h, 10 + tail.size() - 3, 3), "ttz");
  EXPECT_EQ(read_at(fs, h, 0, 4), "abcX");
  EXPECT_EQ(fs.mapped_reads(), mapped + 2);
  uint64_t end = 10 + tail.size();
  ASSERT_EQ(fs.allocate(h, 0, end + 2 * MappedFileServices::kRemapBytes), 0);
  EXPECT_EQ(read_at(fs, h, end + MappedFileServices::kRemapBytes, 2), std::string(2, '\0'));
  EXPECT_EQ(fs.mapped_reads(), mapped + 3);

  // Closed and opened again (the handle number may come back): the file as it is now.
  ASSERT_EQ(fs.close(h), 0);
  write_file(path, "new");
  ASSERT_EQ(fs.open(path, OpenMode::kReadOnly, h), 0);
  EXPECT_EQ(read_at(fs, h, 0, 8), "new");
  ASSERT_EQ(fs.close(h), 0);
  EXPECT_EQ(fs.faults(), 0u);
}

TEST(MappedFileServices, AFileMadeShorterBehindItsBackReadsShort) {
  test::TempDir dir;
  std::string path = dir.file("f");
  write_file(path, std::string(3 * 4096, 'a'));
  MappedFileServices fs(posix_file_services());
  int h = -1;
  ASSERT_EQ(fs.open(path, OpenMode::kReadWrite, h), 0);
  BulkReads bulk(fs);
  EXPECT_EQ(read_at(fs, h, 0, 4), "aaaa");

  ASSERT_EQ(::truncate(path.c_str(), 100), 0);  // another program, past the store's lock
  EXPECT_EQ(read_at(fs, h, 2 * 4096, 8), "") << "the lost part of the mapping";
  EXPECT_EQ(fs.faults(), 1u);
  EXPECT_EQ(read_at(fs, h, 96, 8), "aaaa") << "read from the file from then on";
  ASSERT_EQ(fs.close(h), 0);
}

volatile sig_atomic_t g_bus_seen = 0;
void count_bus(int) {
  g_bus_seen = g_bus_seen + 1;
}

TEST(MappedFileServices, AnotherSigbusGoesToTheHandlerThereWasBefore) {
  struct sigaction mine {
  }, old{};
  mine.sa_handler = count_bus;
  sigemptyset(&mine.sa_mask);
  ASSERT_EQ(sigaction(SIGBUS, &mine, &old), 0);
  {
    test::TempDir dir;
    std::string path = dir.file("f");
    write_file(path, "abcd");
    MappedFileServices fs(posix_file_services());
    int h = -1;
    ASSERT_EQ(fs.open(path, OpenMode::kReadOnly, h), 0);
    BulkReads bulk(fs);
    EXPECT_EQ(read_at(fs, h, 0, 4), "abcd");  // maps, and catches SIGBUS from here on
    raise(SIGBUS);
    EXPECT_EQ(g_bus_seen, 1);
    ASSERT_EQ(fs.close(h), 0);
  }
  sigaction(SIGBUS, &old, nullptr);
}

TEST(MappedFileServices, TheStoreThroughItReadsWhatItWrote) {
  test::TempDir dir;
  MappedFileServices fs(posix_file_services());
  BulkReads bulk(fs);
  ASSERT_NO_FATAL_FAILURE(test::run_read_back_workload(fs, dir.path(), 11));
  EXPECT_GT(fs.mapped_reads(), 0u);
}

}  // namespace
}  // namespace tav::keyed
