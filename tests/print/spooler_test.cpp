// The printer layer against a real CUPS spooler: a private cupsd with raw queues that deliver
// each job's bytes to a file.
#include <cups/cups.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "print/cups_client.hpp"
#include "print/printer_port.hpp"
#include "print/printer_status.hpp"
#include "print/private_spooler.hpp"
#include "support/temp_dir.hpp"

namespace tav::print {
namespace {

using testing::PrivateSpooler;

// Runs the printer port against a live private cupsd that the whole suite shares. The suite
// start-up brings up the server with two queues, tavtest and the default tavdefault, and each test
// then picks its queue through the environment, prints or asks for status, and looks at the
// queue's output file. Output and job history carry over from test to test, so the printing tests
// note sizes or counts first and compare against them. The later NoSpoolerTest cases need no
// cupsd: they point CUPS_SERVER at a socket path that is missing or never answers.
class SpoolerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!PrivateSpooler::installed()) return;
    spooler_ = new PrivateSpooler;
    std::string error;
    // The || chain stops at the first step that fails, so error holds that step's message. The
    // message is kept for SetUp, which fails each test with it.
    if (!spooler_->start(&error) || !spooler_->add_queue("tavtest", &error) ||
        !spooler_->add_queue("tavdefault", &error, true)) {
      start_error_ = new std::string(error);
      delete spooler_;
      spooler_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete spooler_;
    spooler_ = nullptr;
  }
  void SetUp() override {
    if (!PrivateSpooler::installed()) GTEST_SKIP() << "cupsd is not installed";
    ASSERT_NE(spooler_, nullptr) << (start_error_ ? *start_error_ : "");
    ::unsetenv("TAVORIN_PRINTER");
  }
  void TearDown() override { ::unsetenv("TAVORIN_PRINTER"); }

  // A failing command is recorded without ending the test, so later steps that put a queue back
  // still run.
  int cups(std::initializer_list<std::string> argv) {
    std::string out;
    int rc = spooler_->run(argv, &out);
    EXPECT_EQ(rc, 0) << out;
    return rc;
  }

  static PrivateSpooler* spooler_;
  static std::string* start_error_;
};

PrivateSpooler* SpoolerTest::spooler_ = nullptr;
std::string* SpoolerTest::start_error_ = nullptr;

// PRINTSTAT's answer for the printer TAVORIN_PRINTER names, asked the way the program asks it.
int16_t status() {
  return configured_printer()->status();
}

// Gives 512 bytes, NUL included, with 255 followed directly by 0 where the rounds meet. The
// counter is an int because a char could not reach 256.
std::string every_byte_twice() {
  std::string s;
  for (int round = 0; round < 2; ++round)
    for (int b = 0; b < 256; ++b) s.push_back(static_cast<char>(b));
  return s;
}

TEST_F(SpoolerTest, OnePrintoutIsOneRawJobHoldingExactlyItsBytes) {
  // The backend appends to one file per queue, so this offset is where the new job's bytes will
  // begin.
  size_t before = spooler_->output("tavtest").size();
  size_t jobs_before = spooler_->completed_titles("tavtest").size();
  ::setenv("TAVORIN_PRINTER", "tavtest", 1);
  auto port = configured_printer();
  ASSERT_TRUE(port->open().ok());
  std::string sent = "\r";
  ASSERT_TRUE(port->write("\r").ok());
  // With the first "\r" the job is 1 + 512 + 4 = 517 bytes, sent in two writes.
  std::string rest = every_byte_twice() + "\n\r\f\r";
  ASSERT_TRUE(port->write(rest).ok());
  sent += rest;
  IoResult r = port->close();
  ASSERT_TRUE(r.ok()) << r.text;
  // A successful close means only that the spooler took the job, so the output is read after
  // completion.
  ASSERT_TRUE(spooler_->wait_completed("tavtest", static_cast<int>(jobs_before) + 1));
  EXPECT_EQ(spooler_->output("tavtest").substr(before), sent);
  auto titles = spooler_->completed_titles("tavtest");
  // Exactly one more title shows that the two writes became one job.
  ASSERT_EQ(titles.size(), jobs_before + 1);
  EXPECT_EQ(titles.back(), "Tavorin recipes");
}

TEST_F(SpoolerTest, UnsetSettingPrintsOnTheDefaultQueueAndLpdestOverridesIt) {
  size_t jobs_default = spooler_->completed_titles("tavdefault").size();
  auto port = configured_printer();  // TAVORIN_PRINTER unset: the server's default
  ASSERT_TRUE(port->open().ok());
  ASSERT_TRUE(port->write("to the default").ok());
  ASSERT_TRUE(port->close().ok());
  ASSERT_TRUE(spooler_->wait_completed("tavdefault", static_cast<int>(jobs_default) + 1));
  EXPECT_NE(spooler_->output("tavdefault").find("to the default"), std::string::npos);

  size_t jobs_test = spooler_->completed_titles("tavtest").size();
  ::setenv("TAVORIN_PRINTER", "", 1);  // empty is the same as unset
  ::setenv("LPDEST", "tavtest", 1);
  auto port2 = configured_printer();
  ASSERT_TRUE(port2->open().ok());
  ASSERT_TRUE(port2->write("by LPDEST").ok());
  // The result is kept so that LPDEST is removed before the assertion can leave the test; TearDown
  // clears only TAVORIN_PRINTER.
  IoResult r = port2->close();
  ::unsetenv("LPDEST");
  ASSERT_TRUE(r.ok()) << r.text;
  ASSERT_TRUE(spooler_->wait_completed("tavtest", static_cast<int>(jobs_test) + 1));
  EXPECT_NE(spooler_->output("tavtest").find("by LPDEST"), std::string::npos);
  EXPECT_EQ(spooler_->output("tavdefault").find("by LPDEST"), std::string::npos);
}

TEST_F(SpoolerTest, StatusFollowsStoppedAndRejectingQueues) {
  ::setenv("TAVORIN_PRINTER", "tavtest", 1);
  // 144 is the answer expected from an enabled, accepting queue, and the baseline for the changes
  // below.
  EXPECT_EQ(status(), 144);

  cups({"cupsdisable", "tavtest"});
  int16_t stopped = status();
  EXPECT_NE(stopped, 144);
  EXPECT_EQ(stopped & kSelected, 0) << "a stopped queue is off-line";
  cups({"cupsenable", "tavtest"});
  // Back to the baseline first, so that the rejecting state is seen on its own.
  EXPECT_EQ(status(), 144);

  cups({"cupsreject", "tavtest"});
  int16_t rejecting = status();
  EXPECT_NE(rejecting, 144);
  EXPECT_EQ(rejecting & kSelected, 0);
  cups({"cupsaccept", "tavtest"});
  EXPECT_EQ(status(), 144);

  ::unsetenv("TAVORIN_PRINTER");
  EXPECT_EQ(status(), 144) << "the default queue";
}

TEST_F(SpoolerTest, MissingQueueAnswersTimeOut) {
  ::setenv("TAVORIN_PRINTER", "no-such-queue", 1);
  EXPECT_EQ(status(), kTimeOut);
  auto port = configured_printer();
  // Opening and writing succeed even though the queue does not exist; the failure shows up at
  // close, which still leaves the port closed.
  ASSERT_TRUE(port->open().ok());
  ASSERT_TRUE(port->write("lost").ok());
  IoResult r = port->close();
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(port->is_open());
}

TEST_F(SpoolerTest, RejectingQueueRefusesTheJobAndTheFailureIsReported) {
  ::setenv("TAVORIN_PRINTER", "tavtest", 1);
  cups({"cupsreject", "tavtest"});
  size_t before = spooler_->output("tavtest").size();
  auto port = configured_printer();
  ASSERT_TRUE(port->open().ok());
  ASSERT_TRUE(port->write("refused").ok());
  IoResult r = port->close();
  // tavtest is shared, so it accepts jobs again before the results are checked.
  cups({"cupsaccept", "tavtest"});
  EXPECT_EQ(r.code, EIO) << r.text;
  EXPECT_EQ(spooler_->output("tavtest").size(), before);
}

TEST_F(SpoolerTest, BackendReportingOfflineStopsTheQueueAndStatusSaysOffLine) {
  std::string error;
  // This test stops its queue, so it uses one of its own.
  ASSERT_TRUE(spooler_->add_queue("tavoffline", &error)) << error;
  spooler_->set_offline("tavoffline", true);
  ::setenv("TAVORIN_PRINTER", "tavoffline", 1);
  // The backend looks for the off-line mark only when it runs a job, so the idle queue still
  // answers 144.
  ASSERT_EQ(status(), 144);
  auto port = configured_printer();
  ASSERT_TRUE(port->open().ok());
  ASSERT_TRUE(port->write("held").ok());
  ASSERT_TRUE(port->close().ok()) << "the spooler takes the job and holds it";
  int16_t seen = 144;
  // Up to 200 tries with 50 ms pauses, about 10 seconds plus the time the queries take.
  for (int i = 0; i < 200 && seen == 144; ++i) {
    seen = status();
    if (seen == 144) usleep(50 * 1000);
  }
  EXPECT_EQ(seen & kSelected, 0) << "status " << seen;

  spooler_->set_offline("tavoffline", false);
  // Removing the mark does not restart a queue the backend has stopped; enabling it lets the held
  // job run.
  cups({"cupsenable", "tavoffline"});
  ASSERT_TRUE(spooler_->wait_completed("tavoffline", 1));
  // The off-line attempt returned before opening the output file, so the text appears just once.
  EXPECT_EQ(spooler_->output("tavoffline"), "held");
  EXPECT_EQ(status(), 144);
}

// CUPS_SERVER pointed somewhere else for one test.
class OtherServer {
 public:
  explicit OtherServer(const std::string& server) {
    const char* saved = std::getenv("CUPS_SERVER");
    had_ = saved != nullptr;
    // Copied, because the setenv below may invalidate the pointer from getenv.
    if (had_) saved_ = saved;
    ::setenv("CUPS_SERVER", server.c_str(), 1);
    // libcups remembers the server it worked out earlier; null makes it read the environment
    // again, so this must follow the setenv.
    cupsSetServer(nullptr);
  }
  // Tells an unset variable from an empty one when restoring it. It also clears TAVORIN_PRINTER,
  // as the tests using this class have no fixture to do so.
  ~OtherServer() {
    if (had_)
      ::setenv("CUPS_SERVER", saved_.c_str(), 1);
    else
      ::unsetenv("CUPS_SERVER");
    cupsSetServer(nullptr);
    ::unsetenv("TAVORIN_PRINTER");
  }

 private:
  bool had_ = false;
  std::string saved_;
};

TEST(NoSpoolerTest, UnreachableSpoolerAnswersTimeOutAtOnce) {
  OtherServer server("/nonexistent-tavorin/cups.sock");
  ::setenv("TAVORIN_PRINTER", "anything", 1);
  EXPECT_EQ(status(), kTimeOut);
  ::unsetenv("TAVORIN_PRINTER");
  EXPECT_EQ(status(), kTimeOut);
  auto port = configured_printer();
  ASSERT_TRUE(port->open().ok());
  ASSERT_TRUE(port->write("x").ok());
  EXPECT_EQ(port->close().code, EIO);
}

// A wait that counts the ticks it is asked and says no at the tick given (0: never).
struct CountingWait : PrinterWait {
  int ticks = 0, cancel_at = 0, retries = 0;
  // With cancel_at 4, calls 1 to 3 return true and the fourth false; a fifth would return true
  // again.
  bool keep_waiting() override { return ++ticks != cancel_at; }
  bool retry(const IoResult&) override {
    ++retries;
    return false;
  }
};

// A spooler socket that takes connections (the kernel completes them from the listen backlog)
// and never answers a byte.
TEST(NoSpoolerTest, SilentSpoolerIsNotReadyWithinThreeSecondsAndACancelIsAnsweredAtOnce) {
  tav::testing::TempDir dir;
  const std::string path = dir.file("silent.sock");
  int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Strictly less, which leaves room for the terminating NUL that strcpy writes.
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 16), 0);
  OtherServer server(path);
  using clock = std::chrono::steady_clock;
  auto ms_since = [](clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - t).count();
  };

  // A named queue first, then the empty setting that means the default queue.
  for (const char* setting : {"kitchen", ""}) {
    SCOPED_TRACE(setting);
    ::setenv("TAVORIN_PRINTER", setting, 1);
    auto port = configured_printer();
    CountingWait wait;
    port->set_wait(&wait);
    auto start = clock::now();
    EXPECT_EQ(port->status(), kTimeOut);
    const auto took = ms_since(start);
    EXPECT_LT(took, 3000);
    // Requires on average a tick per 100 ms: a status that took 2500 ms needs at least 25.
    EXPECT_GE(wait.ticks, took / 100) << "the keyboard is answered while the spooler is asked";
    std::printf("silent spooler, %s: status after %lld ms\n", *setting ? setting : "default",
                static_cast<long long>(took));

    wait.ticks = 0;
    wait.cancel_at = 4;  // F5 on the fourth tick: about 200 ms
    start = clock::now();
    EXPECT_EQ(port->status(), kTimeOut);
    EXPECT_LT(ms_since(start), 200 + 500) << "a cancel is answered within half a second";

    ASSERT_TRUE(port->open().ok());
    ASSERT_TRUE(port->write("never sent").ok());
    // cancel_at is still 4 and is matched exactly, so without this reset the count would already
    // be past it and close would not be cancelled.
    wait.ticks = 0;
    start = clock::now();
    IoResult r = port->close();
    EXPECT_EQ(r.code, ECANCELED) << r.text;
    EXPECT_LT(ms_since(start), 200 + 500);
    EXPECT_EQ(wait.retries, 0) << "a cancelled job is not offered for a retry";
  }
  ::close(listener);
}

}  // namespace
}  // namespace tav::print
