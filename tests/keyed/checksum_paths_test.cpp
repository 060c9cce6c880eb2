// The checksum takes the processor's instruction where there is one: both ways must give the
// same value for every length (below, at and above the three lanes the instruction runs in
// parallel), alignment and continuation, and the published check value.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "runtime/keyed/crc32c.hpp"

namespace tav::keyed {
namespace {

TEST(Checksum, InstructionAndTablesAgreeOnEveryLengthAlignmentAndContinuation) {
  EXPECT_EQ(crc32c("123456789", 9), 0xE3069283u);
  EXPECT_EQ(crc32c_tables("123456789", 9), 0xE3069283u);
  std::mt19937 rng(5);
  std::string data(4200, '\0');
  for (char& c : data) c = char(rng());
  for (size_t off = 0; off < 8; ++off)
    for (size_t n : {0, 1, 7, 8, 9, 15, 16, 63, 191, 192, 193, 585, 776, 4096}) {
      SCOPED_TRACE(::testing::Message() << "off=" << off << " n=" << n);
      EXPECT_EQ(crc32c(data.data() + off, n), crc32c_tables(data.data() + off, n));
      uint32_t seed = crc32c_tables(data.data(), 3);
      EXPECT_EQ(crc32c(data.data() + off, n, seed), crc32c_tables(data.data() + off, n, seed));
    }
}

}  // namespace
}  // namespace tav::keyed
