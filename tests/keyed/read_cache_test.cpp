// The read cache in front of the file services: a read it answers from memory is always what
// the file holds as this process left it, through a random workload of the store as through
// single calls.
#include "runtime/keyed/read_cache.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "keyed/keyed_test_util.hpp"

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
  using namespace test;
  std::mt19937_64 rng(7);
  MemFileServices mem;
  ReadCacheFileServices fs(mem);
  KeyedFile f(small_description(), "/m", fs);
  ASSERT_EQ(f.create_file(), 0);
  Content model;
  for (int i = 0; i < 300; ++i) {
    Op op = make_op(rng, model);
    uint32_t r = 0;
    if (run_op(f, op, r) == 0) apply(model, op, r);
    if (i % 50 == 49) {
      ASSERT_EQ(f.close_file(), 0);
      ASSERT_EQ(f.open_file(), 0);
    }
    std::string problem;
    ASSERT_EQ(read_all(f, &problem), model) << i;
    ASSERT_EQ(problem, "");
    ASSERT_EQ(check_indexes(f, model), "") << i;
  }
  EXPECT_GT(fs.hits(), 0u);
  ASSERT_EQ(f.close_file(), 0);
}

}  // namespace
}  // namespace tav::keyed
