// The read cache in front of the file services: a read it answers from memory is always what
// the file holds as this process left it, through a random workload of the store as through
// single calls.
#include "runtime/keyed/read_cache.hpp"

#include <gtest/gtest.h>

#include <string>

#include "keyed/read_back_workload.hpp"

namespace tav::keyed {
namespace {

std::string read_at(FileServices& fs, int h, uint64_t off, size_t n, int* error = nullptr) {
  std::string out(n, '\0');
  size_t got = 0;
  int e = fs.read(h, off, out.data(), n, got);
  if (error) *error = e;
  out.resize(got);
  return out;
}

TEST(ReadCache, RepeatsAWholeReadAndForgetsOnEveryChange) {
  MemFileServices mem;
  mem.set_contents("/d/f", "abcdefgh");
  ReadCacheFileServices fs(mem);
  int h = -1;
  ASSERT_EQ(fs.open("/d/f", OpenMode::kReadWrite, h), 0);
  EXPECT_EQ(read_at(fs, h, 2, 4), "cdef");
  uint64_t reads = mem.read_calls();
  EXPECT_EQ(read_at(fs, h, 2, 4), "cdef");
  EXPECT_EQ(mem.read_calls(), reads) << "the second read came from memory";
  EXPECT_EQ(fs.hits(), 1u);
  EXPECT_EQ(read_at(fs, h, 2, 3), "cde") << "another size is another read";

  ASSERT_EQ(fs.write(h, 3, "XY", 2), 0);
  EXPECT_EQ(read_at(fs, h, 2, 4), "cXYf");

  // A short read at the end of the file is not kept: the file may grow.
  EXPECT_EQ(read_at(fs, h, 6, 4), "gh");
  ASSERT_EQ(fs.allocate(h, 0, 10), 0);
  EXPECT_EQ(read_at(fs, h, 6, 4).size(), 4u);

  // Close and a new open forget too: a handle number may come back for another file.
  EXPECT_EQ(read_at(fs, h, 0, 2), "ab");
  ASSERT_EQ(fs.close(h), 0);
  mem.set_contents("/d/g", "zz");
  ASSERT_EQ(fs.open("/d/g", OpenMode::kReadWrite, h), 0);
  EXPECT_EQ(read_at(fs, h, 0, 2), "zz");
}

TEST(ReadCache, TheStoreThroughItReadsWhatItWrote) {
  MemFileServices mem;
  ReadCacheFileServices fs(mem);
  ASSERT_NO_FATAL_FAILURE(test::run_read_back_workload(fs, "/m", 7));
  EXPECT_GT(fs.hits(), 0u);
}

}  // namespace
}  // namespace tav::keyed
