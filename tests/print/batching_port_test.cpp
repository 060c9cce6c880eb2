// The batching port: the printer gets the same bytes in the same order in a few large writes,
// a failed batch is reported with how much of the call went out, and close() sends the rest.
#include "print/batching_port.hpp"

#include <gtest/gtest.h>

#include <string>

#include "print/memory_port.hpp"

namespace tav::print {
namespace {

TEST(BatchingPort, GathersWritesIntoBatchesAndClosesWithTheRest) {
  auto owned = std::make_unique<testing::MemoryPort>();
  testing::MemoryPort& inner = *owned;
  BatchingPort port(std::move(owned));
  EXPECT_EQ(port.write("x").code, EBADF);
  ASSERT_TRUE(port.open().ok());
  std::string sent;
  for (int i = 0; i < 100; ++i) {
    std::string block(1000, static_cast<char>('a' + i % 26));
    IoResult r = port.write(block);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.written, block.size());
    sent += block;
  }
  EXPECT_EQ(inner.writes, 1) << "one batch of 66 blocks so far";
  EXPECT_EQ(inner.current.size(), 66000u);
  ASSERT_TRUE(port.close().ok());
  EXPECT_EQ(inner.writes, 2);
  ASSERT_EQ(inner.printouts.size(), 1u);
  EXPECT_EQ(inner.printouts[0], sent);
}

TEST(BatchingPort, AFailedBatchIsReportedByTheWriteOrCloseThatSentIt) {
  auto owned = std::make_unique<testing::MemoryPort>();
  testing::MemoryPort& inner = *owned;
  BatchingPort port(std::move(owned));
  ASSERT_TRUE(port.open().ok());
  inner.failing_writes = {1, 2};
  IoResult r = port.write(std::string(BatchingPort::kBatchBytes, 'a'));
  EXPECT_EQ(r.code, EIO);
  EXPECT_EQ(r.written, 0u);
  ASSERT_TRUE(port.write("tail").ok());
  IoResult closed = port.close();
  EXPECT_EQ(closed.code, EIO) << "the last batch failed at close";
  EXPECT_FALSE(port.is_open());
  EXPECT_TRUE(inner.all.empty());
}

}  // namespace
}  // namespace tav::print
