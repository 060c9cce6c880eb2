// The path port: print-to-file appends and creates, devices are never created, and a FIFO or
// device that takes no bytes never blocks the program.
#include "print/path_port.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/temp_dir.hpp"

namespace tav::print {
namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class PathPortTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(tmp_.path().empty()); }
  tav::testing::TempDir tmp_;
  const std::string dir_ = tmp_.path();
};

TEST_F(PathPortTest, PlainFileIsCreatedThenAppendedTo) {
  std::string file = dir_ + "/out.prn";
  PathPort port(file);
  EXPECT_EQ(port.write("x").code, EBADF);
  ASSERT_TRUE(port.open().ok());
  ASSERT_TRUE(port.write(std::string_view("\r\0\n\f", 4)).ok());
  ASSERT_TRUE(port.close().ok());
  EXPECT_TRUE(port.close().ok());
  EXPECT_EQ(slurp(file), std::string("\r\0\n\f", 4));
  PathPort again(file);
  ASSERT_TRUE(again.open().ok());
  ASSERT_TRUE(again.write("second").ok());
  ASSERT_TRUE(again.close().ok());
  EXPECT_EQ(slurp(file), std::string("\r\0\n\fsecond", 10));
}

TEST_F(PathPortTest, RelativePathAndMissingDirectory) {
  std::string old = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  PathPort port("./here.prn");
  IoResult r = port.open();
  std::filesystem::current_path(old);
  ASSERT_TRUE(r.ok()) << r.text;
  ASSERT_TRUE(port.write("rel").ok());
  ASSERT_TRUE(port.close().ok());
  EXPECT_EQ(slurp(dir_ + "/here.prn"), "rel");

  PathPort nowhere(dir_ + "/missing/out.prn");
  IoResult failed = nowhere.open();
  EXPECT_EQ(failed.code, ENOENT);
  EXPECT_NE(failed.text.find("missing/out.prn"), std::string::npos) << failed.text;
  EXPECT_FALSE(nowhere.is_open());
}

TEST_F(PathPortTest, MissingDeviceIsNotCreated) {
  PathPort port("/dev/tavorin-no-such-printer");
  EXPECT_EQ(port.open().code, ENOENT);
  EXPECT_FALSE(std::filesystem::exists("/dev/tavorin-no-such-printer"));
}

TEST_F(PathPortTest, FifoWithoutReaderFailsAtOnce) {
  std::string fifo = dir_ + "/printer.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  PathPort port(fifo);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(port.open().code, ENXIO);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST_F(PathPortTest, ReaderThatStopsReadingCostsOneShortWaitThenWritesFailAtOnce) {
  std::string fifo = dir_ + "/printer.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  PathPort port(fifo, 100);
  ASSERT_TRUE(port.open().ok());
  std::string big(1 << 20, 'x');  // far more than a pipe holds
  auto start = std::chrono::steady_clock::now();
  IoResult r = port.write(big);
  auto first = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.code, ETIMEDOUT) << r.text;
  EXPECT_LT(first, std::chrono::seconds(2));
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(port.write("more").code, ETIMEDOUT);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50))
      << "a stalled port does not wait again";

  // The reader drains the pipe: writing works again.
  char buf[65536];
  while (::read(reader, buf, sizeof buf) > 0) {
  }
  EXPECT_TRUE(port.write("again").ok());
  std::string tail;
  ssize_t n;
  while ((n = ::read(reader, buf, sizeof buf)) > 0) tail.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(tail.substr(tail.size() - 5), "again");
  ASSERT_TRUE(port.close().ok());
  ::close(reader);
}

TEST_F(PathPortTest, ReaderThatGoesAwayIsAWriteFailureNotASignal) {
  std::string fifo = dir_ + "/printer.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  PathPort port(fifo, 100);
  ASSERT_TRUE(port.open().ok());
  ::close(reader);
  IoResult r = port.write("nobody reads");
  EXPECT_EQ(r.code, EPIPE) << r.text;
  EXPECT_TRUE(port.close().ok());
}

}  // namespace
}  // namespace tav::print
