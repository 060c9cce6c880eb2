// The path port: print-to-file appends and creates, devices are never created, and a FIFO or
// device that takes no bytes, fails, or loses its reader never costs a byte: the wait is asked,
// and the printer holds a prefix of what was written whatever it answers.
#include "print/path_port.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace tav::print {
namespace {

// Binary mode and the stream buffer keep every byte, so NULs and line ends compare exactly.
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
  // Members are initialised in the order they are declared, so tmp_ must stay above this one.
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
  // A second port on the same path must add to the file. Opening with truncation would leave only
  // "second".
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
  // The working directory belongs to the whole process, so it is put back before the first ASSERT,
  // which would leave the test on failure. The writes that follow also show that the path was
  // resolved at open.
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
  // Checked apart from the error code, since a process with rights to /dev would otherwise leave a
  // plain file there that takes printouts silently.
  EXPECT_FALSE(std::filesystem::exists("/dev/tavorin-no-such-printer"));
}

TEST_F(PathPortTest, FifoWithoutReaderFailsAtOnce) {
  std::string fifo = dir_ + "/printer.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  PathPort port(fifo);
  auto start = std::chrono::steady_clock::now();
  // ENXIO is what a non-blocking open for writing gives on a FIFO without a reader. A blocking
  // open would hang here until one came.
  EXPECT_EQ(port.open().code, ENXIO);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

// A PrinterWait for tests: counts ticks, says no at tick cancel_at (0: never), and answers
// each problem offered with the next entry of `answers` (then no), running `on_retry` first.
struct ScriptedWait : PrinterWait {
  int ticks = 0, cancel_at = 0;
  std::vector<bool> answers;
  std::vector<int> problems;
  std::function<void()> on_retry;
  // The count is raised before it is compared, so it starts at 1 and a cancel_at of 0 is not met.
  bool keep_waiting() override { return ++ticks != cancel_at; }
  bool retry(const IoResult& problem) override {
    problems.push_back(problem.code);
    // Runs before the answer goes back, so whatever it repairs is in place when the port tries
    // again.
    if (on_retry) on_retry();
    size_t n = problems.size() - 1;
    // The first problem takes answers[0]. Once the list is used up the answer is no, which also
    // ends the retries of a test that lists none.
    return n < answers.size() && answers[n];
  }
};

// Bytes whose every position is told apart, so a hole or a repeat shows.
std::string numbered_bytes(size_t n) {
  // Writes "0,1,2," and so on, then cuts to length: 5 bytes give "0,1,2".
  std::string s;
  for (size_t i = 0; s.size() < n; ++i) s += std::to_string(i) + ",";
  s.resize(n);
  return s;
}

// The reading end of a FIFO: opened at once (so the port can open), read only when start() is
// called, on a thread of its own, until the writer closes.
class FifoReader {
 public:
  // Without O_NONBLOCK this open would wait for a writer, which the test opens only afterwards on
  // the same thread.
  explicit FifoReader(const std::string& fifo) : fd_(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK)) {}
  ~FifoReader() {
    // The thread reads from fd_, so it has to end before the descriptor is closed. The join waits
    // until the writer has closed.
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // Reads at most n bytes now, without waiting for more.
  std::string read_now(size_t n) {
    std::string got(n, '\0');
    ssize_t r = ::read(fd_, got.data(), n);
    // An empty pipe (-1) and a closed writer (0) both come back as an empty string.
    got.resize(r > 0 ? static_cast<size_t>(r) : 0);
    return got;
  }
  void start() {
    thread_ = std::thread([this] {
      // The descriptor was opened non-blocking, and an empty pipe would then end the loop below at
      // once. With the flag cleared, read waits for bytes and returns 0 only when no writer is
      // left.
      int flags = ::fcntl(fd_, F_GETFL);
      ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
      char buf[65536];
      ssize_t n;
      while ((n = ::read(fd_, buf, sizeof buf)) > 0) got_.append(buf, static_cast<size_t>(n));
    });
  }
  // Everything read, once the writer has closed.
  std::string finish() {
    // The join is what makes got_ readable here, as the thread appends to it without a lock. Call
    // this after the port has closed, or it waits for ever.
    if (thread_.joinable()) thread_.join();
    return got_;
  }
  void close_now() {
    ::close(fd_);
    // Keeps the destructor from closing the same number again, which by then may belong to another
    // file.
    fd_ = -1;
  }

 private:
  int fd_;
  std::thread thread_;
  std::string got_;
};

TEST_F(PathPortTest, AFileThatCannotBeMadeIsOfferedToTheWaitAndARetryOpensIt) {
  const std::string dir = dir_ + "/later", file = dir + "/out.prn";
  PathPort port(file);
  ScriptedWait wait;
  wait.answers = {true, false};
  // The first open fails because the directory is missing. It is made during the question, so the
  // one retry succeeds and the second answer is not used.
  wait.on_retry = [&] { std::filesystem::create_directory(dir); };
  port.set_wait(&wait);
  ASSERT_TRUE(port.open().ok());
  EXPECT_EQ(wait.problems, std::vector<int>{ENOENT});
  ASSERT_TRUE(port.close().ok());
  PathPort refused(dir_ + "/never/out.prn");
  ScriptedWait no;
  refused.set_wait(&no);
  EXPECT_EQ(refused.open().code, ENOENT);
  EXPECT_EQ(no.problems, std::vector<int>{ENOENT}) << "asked once; the answer was no";
  EXPECT_FALSE(refused.is_open());
}

TEST_F(PathPortTest, StalledPrinterIsOfferedToTheWaitAndARetryGoesOnFromTheExactByte) {
  std::string fifo = dir_ + "/printer.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  FifoReader reader(fifo);
  ASSERT_TRUE(reader.ok());
  PathPort port(fifo, 100);
  ScriptedWait wait;
  wait.answers = {true};
  // Nobody reads until the port has reported the stall, so the pipe fills up and the write stops
  // partway through.
  wait.on_retry = [&] { reader.start(); };
  port.set_wait(&wait);
  ASSERT_TRUE(port.open().ok());
  const std::string sent = numbered_bytes(1 << 20);  // far more than a pipe holds
  auto start = std::chrono::steady_clock::now();
  IoResult r = port.write(sent);
  EXPECT_TRUE(r.ok()) << r.text;
  EXPECT_EQ(r.written, sent.size());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  EXPECT_EQ(wait.problems, std::vector<int>{ETIMEDOUT}) << "asked once, after the stall time";
  EXPECT_GE(wait.ticks, 1) << "the keyboard is answered while the printer takes nothing";
  ASSERT_TRUE(port.close().ok());
  // Comparing inside EXPECT_TRUE keeps a failure from printing a megabyte of text.
  EXPECT_TRUE(reader.finish() == sent) << "every byte once, in order";
}

TEST_F(PathPortTest, GivingUpOrCancellingLeavesAPrefixAndSaysHowMuch) {
  struct Case {
    const char* what;
    int cancel_at;  // the wait's tick that says no (F5), 0 for none
    int code;       // the write's failure
  } cases[] = {
      {"the user gives up at the stall", 0, ETIMEDOUT},
      {"F5 while the printer takes nothing", 3, ECANCELED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string fifo = dir_ + "/printer.fifo";
    ::unlink(fifo.c_str());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    FifoReader reader(fifo);
    // The stall time is long enough for the third tick to come well before it, so the two cases
    // end for different reasons.
    PathPort port(fifo, 400);
    ScriptedWait wait;
    wait.cancel_at = c.cancel_at;
    port.set_wait(&wait);
    ASSERT_TRUE(port.open().ok());
    const std::string sent = numbered_bytes(1 << 20);
    auto start = std::chrono::steady_clock::now();
    IoResult r = port.write(sent);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.code, c.code) << r.text;
    ASSERT_GT(r.written, 0u);
    // The pipe takes what it can hold and no reader empties it, so the count lies strictly between
    // nothing and everything.
    ASSERT_LT(r.written, sent.size());
    if (c.code == ECANCELED) {
      EXPECT_LT(took, std::chrono::milliseconds(400)) << "F5 does not wait for the stall time";
      // A cancel ends the write without being offered as a problem; only the stall is.
      EXPECT_TRUE(wait.problems.empty());
    }
    EXPECT_TRUE(reader.read_now(sent.size()) == sent.substr(0, r.written))
        << "the printer holds exactly the prefix the write reported";
    ASSERT_TRUE(port.close().ok());
  }
}

TEST_F(PathPortTest, WriteErrorIsOfferedAgainOnEveryRetry) {
  PathPort port("/dev/full");  // every write fails: no space left
  ScriptedWait wait;
  wait.answers = {true, true};
  port.set_wait(&wait);
  ASSERT_TRUE(port.open().ok());
  IoResult r = port.write("a page");
  EXPECT_EQ(r.code, ENOSPC) << r.text;
  EXPECT_EQ(r.written, 0u);
  // Three problems for two answers: the first failure and both retries are each offered, and the
  // third finds the list used up.
  EXPECT_EQ(wait.problems, (std::vector<int>{ENOSPC, ENOSPC, ENOSPC}))
      << "two retries, then the user gave up";
}

TEST_F(PathPortTest, ReaderThatGoesAwayIsOfferedAndANewReaderGetsEveryByteLeft) {
  std::string fifo = dir_ + "/printer.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto first = std::make_unique<FifoReader>(fifo);
  std::unique_ptr<FifoReader> second;
  PathPort port(fifo, 2000);
  ScriptedWait wait;
  wait.answers = {true};
  wait.on_retry = [&] {
    // The new reader is open before the answer goes back, so the retried write does not meet a
    // FIFO without one.
    second = std::make_unique<FifoReader>(fifo);
    second->start();
  };
  port.set_wait(&wait);
  ASSERT_TRUE(port.open().ok());
  const std::string sent = numbered_bytes(300000);
  std::string got_first;
  std::thread away([&] {
    // Takes some bytes, then goes away with the pipe still full.
    while (got_first.size() < 10000) {
      // Asking only for what is missing stops at exactly 10000 bytes. The rest of what the port
      // has written stays unread in the pipe.
      got_first += first->read_now(10000 - got_first.size());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    first->close_now();
  });
  IoResult r = port.write(sent);
  // got_first belongs to the other thread until this join.
  away.join();
  EXPECT_TRUE(r.ok()) << r.text;
  EXPECT_EQ(wait.problems, std::vector<int>{EPIPE});
  ASSERT_TRUE(port.close().ok());
  ASSERT_NE(second, nullptr);
  // A pipe keeps unread bytes while one end stays open. A retry that closed the FIFO and opened it
  // anew would lose them, and the two parts would no longer add up to what was sent.
  EXPECT_TRUE(got_first + second->finish() == sent)
      << "what the pipe held when the reader left goes to the next reader";
}

TEST_F(PathPortTest, ReaderThatGoesAwayIsAWriteFailureNotASignal) {
  std::string fifo = dir_ + "/printer.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  // No wait is set, so the first failure is returned at once.
  PathPort port(fifo, 100);
  ASSERT_TRUE(port.open().ok());
  ::close(reader);
  // Writing to a pipe without a reader raises SIGPIPE, which by default ends the process. Reaching
  // the next check shows that the port turned it into an error code.
  IoResult r = port.write("nobody reads");
  EXPECT_EQ(r.code, EPIPE) << r.text;
  EXPECT_TRUE(port.close().ok());
}

}  // namespace
}  // namespace tav::print
