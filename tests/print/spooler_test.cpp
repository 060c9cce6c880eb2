// The printer layer against a real CUPS spooler: a private cupsd with raw queues that deliver
// each job's bytes to a file.
#include <cups/cups.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "print/cups_client.hpp"
#include "print/printer_port.hpp"
#include "print/printer_status.hpp"
#include "print/private_spooler.hpp"

namespace tav::print {
namespace {

using testing::PrivateSpooler;

class SpoolerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!PrivateSpooler::installed()) return;
    spooler_ = new PrivateSpooler;
    std::string error;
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

std::string every_byte_twice() {
  std::string s;
  for (int round = 0; round < 2; ++round)
    for (int b = 0; b < 256; ++b) s.push_back(static_cast<char>(b));
  return s;
}

TEST_F(SpoolerTest, OnePrintoutIsOneRawJobHoldingExactlyItsBytes) {
  size_t before = spooler_->output("tavtest").size();
  size_t jobs_before = spooler_->completed_titles("tavtest").size();
  ::setenv("TAVORIN_PRINTER", "tavtest", 1);
  auto port = configured_printer();
  ASSERT_TRUE(port->open().ok());
  std::string sent = "\r";
  ASSERT_TRUE(port->write("\r").ok());
  std::string rest = every_byte_twice() + "\n\r\f\r";
  ASSERT_TRUE(port->write(rest).ok());
  sent += rest;
  IoResult r = port->close();
  ASSERT_TRUE(r.ok()) << r.text;
  ASSERT_TRUE(spooler_->wait_completed("tavtest", static_cast<int>(jobs_before) + 1));
  EXPECT_EQ(spooler_->output("tavtest").substr(before), sent);
  auto titles = spooler_->completed_titles("tavtest");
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
  IoResult r = port2->close();
  ::unsetenv("LPDEST");
  ASSERT_TRUE(r.ok()) << r.text;
  ASSERT_TRUE(spooler_->wait_completed("tavtest", static_cast<int>(jobs_test) + 1));
  EXPECT_NE(spooler_->output("tavtest").find("by LPDEST"), std::string::npos);
  EXPECT_EQ(spooler_->output("tavdefault").find("by LPDEST"), std::string::npos);
}

TEST_F(SpoolerTest, StatusFollowsStoppedAndRejectingQueues) {
  ::setenv("TAVORIN_PRINTER", "tavtest", 1);
  EXPECT_EQ(PRINTSTAT(1), 144);

  cups({"cupsdisable", "tavtest"});
  int16_t stopped = PRINTSTAT(1);
  EXPECT_NE(stopped, 144);
  EXPECT_EQ(stopped & kSelected, 0) << "a stopped queue is off-line";
  cups({"cupsenable", "tavtest"});
  EXPECT_EQ(PRINTSTAT(1), 144);

  cups({"cupsreject", "tavtest"});
  int16_t rejecting = PRINTSTAT(1);
  EXPECT_NE(rejecting, 144);
  EXPECT_EQ(rejecting & kSelected, 0);
  cups({"cupsaccept", "tavtest"});
  EXPECT_EQ(PRINTSTAT(1), 144);

  ::unsetenv("TAVORIN_PRINTER");
  EXPECT_EQ(PRINTSTAT(1), 144) << "the default queue";
}

TEST_F(SpoolerTest, MissingQueueAnswersTimeOut) {
  ::setenv("TAVORIN_PRINTER", "no-such-queue", 1);
  EXPECT_EQ(PRINTSTAT(1), kTimeOut);
  auto port = configured_printer();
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
  cups({"cupsaccept", "tavtest"});
  EXPECT_EQ(r.code, EIO) << r.text;
  EXPECT_EQ(spooler_->output("tavtest").size(), before);
}

TEST_F(SpoolerTest, BackendReportingOfflineStopsTheQueueAndStatusSaysOffLine) {
  std::string error;
  ASSERT_TRUE(spooler_->add_queue("tavoffline", &error)) << error;
  spooler_->set_offline("tavoffline", true);
  ::setenv("TAVORIN_PRINTER", "tavoffline", 1);
  ASSERT_EQ(PRINTSTAT(1), 144);
  auto port = configured_printer();
  ASSERT_TRUE(port->open().ok());
  ASSERT_TRUE(port->write("held").ok());
  ASSERT_TRUE(port->close().ok()) << "the spooler takes the job and holds it";
  int16_t status = 144;
  for (int i = 0; i < 200 && status == 144; ++i) {
    status = PRINTSTAT(1);
    if (status == 144) usleep(50 * 1000);
  }
  EXPECT_EQ(status & kSelected, 0) << "status " << status;

  spooler_->set_offline("tavoffline", false);
  cups({"cupsenable", "tavoffline"});
  ASSERT_TRUE(spooler_->wait_completed("tavoffline", 1));
  EXPECT_EQ(spooler_->output("tavoffline"), "held");
  EXPECT_EQ(PRINTSTAT(1), 144);
}

TEST(NoSpoolerTest, UnreachableSpoolerAnswersTimeOutAtOnce) {
  const char* saved = std::getenv("CUPS_SERVER");
  std::string keep = saved ? saved : "";
  ::setenv("CUPS_SERVER", "/nonexistent-tavorin/cups.sock", 1);
  cupsSetServer(nullptr);
  ::setenv("TAVORIN_PRINTER", "anything", 1);
  EXPECT_EQ(PRINTSTAT(1), kTimeOut);
  ::unsetenv("TAVORIN_PRINTER");
  EXPECT_EQ(PRINTSTAT(1), kTimeOut);
  auto port = configured_printer();
  ASSERT_TRUE(port->open().ok());
  ASSERT_TRUE(port->write("x").ok());
  EXPECT_EQ(port->close().code, EIO);
  if (saved)
    ::setenv("CUPS_SERVER", keep.c_str(), 1);
  else
    ::unsetenv("CUPS_SERVER");
  cupsSetServer(nullptr);
}

}  // namespace
}  // namespace tav::print
