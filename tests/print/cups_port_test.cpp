// Choosing the printer from TAVORIN_PRINTER, the CUPS queue port's job boundaries, a spooler
// client whose library cannot be loaded, and one printout shared by several reports.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "print/cups_client.hpp"
#include "print/fake_cups.hpp"
#include "print/memory_port.hpp"
#include "print/path_port.hpp"
#include "print/printer_port.hpp"
#include "print/printer_status.hpp"

namespace tav::print {
namespace {

using testing::FakeCups;
using testing::MemoryPort;

// The first character decides in these cases: '/' or '.' gives a path, so ".prn" is a file, while
// "out.prn", whose dot comes later, and " /spaced", whose blank is not trimmed, are queue names.
// Null and "" give the same choice, the default queue, carried as an empty name.
TEST(ChoosePrinterTest, SettingValues) {
  struct {
    const char* setting;
    PrinterChoice choice;
  } cases[] = {
      {nullptr, {PrinterKind::kDefaultQueue, ""}},
      {"", {PrinterKind::kDefaultQueue, ""}},
      {"/dev/usb/lp0", {PrinterKind::kPath, "/dev/usb/lp0"}},
      {"/tmp/out.prn", {PrinterKind::kPath, "/tmp/out.prn"}},
      {"./out.prn", {PrinterKind::kPath, "./out.prn"}},
      {"../spool/out", {PrinterKind::kPath, "../spool/out"}},
      {".prn", {PrinterKind::kPath, ".prn"}},
      {"office", {PrinterKind::kQueue, "office"}},
      {"lp0", {PrinterKind::kQueue, "lp0"}},
      {"out.prn", {PrinterKind::kQueue, "out.prn"}},
      {" /spaced", {PrinterKind::kQueue, " /spaced"}},
      {"a;rm -rf x", {PrinterKind::kQueue, "a;rm -rf x"}},  // a name, handed over as it is
  };
  for (auto& c : cases)
    EXPECT_EQ(choose_printer(c.setting), c.choice) << (c.setting ? c.setting : "(unset)");
}

TEST(ChoosePrinterTest, PortsMatchTheChoice) {
  FakeCups cups;
  // The port is a temporary that lives to the end of the whole expression, so the cast pointer may
  // be compared here but not kept.
  EXPECT_NE(dynamic_cast<PathPort*>(make_printer_port(choose_printer("./x"), cups).get()), nullptr);
  EXPECT_NE(dynamic_cast<CupsQueuePort*>(make_printer_port(choose_printer("q"), cups).get()),
            nullptr);
  EXPECT_NE(dynamic_cast<CupsQueuePort*>(make_printer_port(choose_printer(nullptr), cups).get()),
            nullptr);
}

// The port gathers the bytes between open and close and hands them over as one job. A refused
// write must leave no trace: "early" may not turn up in the first job's data.
TEST(CupsQueuePortTest, OnePrintoutIsOneJobOfExactlyTheBytesWritten) {
  FakeCups cups;
  cups.queues["office"] = {};
  CupsQueuePort port(cups, "office");
  EXPECT_EQ(port.write("early").code, EBADF);
  EXPECT_TRUE(port.close().ok());
  EXPECT_TRUE(cups.jobs.empty()) << "closing a closed port sends nothing";
  ASSERT_TRUE(port.open().ok());
  // Opening a port that is already open succeeds and starts no second job, as the count of one
  // after close shows.
  ASSERT_TRUE(port.open().ok());
  // The length is given because a plain C string would end at the NUL and send only the carriage
  // return.
  ASSERT_TRUE(port.write(std::string_view("\r\0\n", 3)).ok());
  ASSERT_TRUE(port.write("\f").ok());
  EXPECT_TRUE(cups.jobs.empty()) << "nothing is sent before close";
  ASSERT_TRUE(port.close().ok());
  ASSERT_EQ(cups.jobs.size(), 1u);
  EXPECT_EQ(cups.jobs[0].queue, "office");
  EXPECT_EQ(cups.jobs[0].title, "Tavorin recipes");
  EXPECT_EQ(cups.jobs[0].data, std::string("\r\0\n\f", 4));
  ASSERT_TRUE(port.open().ok());
  ASSERT_TRUE(port.write("second").ok());
  ASSERT_TRUE(port.close().ok());
  ASSERT_EQ(cups.jobs.size(), 2u);
  EXPECT_EQ(cups.jobs[1].data, "second") << "a new printout starts empty";
}

TEST(CupsQueuePortTest, DefaultQueueAndRefusedJobs) {
  FakeCups cups;
  cups.queues["home"] = {};
  cups.default_queue = "home";
  // The port names no queue, so the job lands wherever the client's default_queue points.
  CupsQueuePort port(cups, "");
  ASSERT_TRUE(port.open().ok());
  ASSERT_TRUE(port.write("x").ok());
  ASSERT_TRUE(port.close().ok());
  ASSERT_EQ(cups.jobs.size(), 1u);
  EXPECT_EQ(cups.jobs[0].queue, "home");

  // The port works on this same client object, so the change counts for the next job. The refusal
  // comes out only at close, where the job is submitted; open and write still succeed.
  cups.queues["home"].accepting = false;
  ASSERT_TRUE(port.open().ok());
  ASSERT_TRUE(port.write("y").ok());
  IoResult r = port.close();
  EXPECT_EQ(r.code, EIO);
  EXPECT_FALSE(port.is_open());
  EXPECT_EQ(cups.jobs.size(), 1u);
}

// Without its library the client is a printer that is not ready: no spooler for the status, and
// a job that fails with EIO saying why, offered for retry like any refused job, each retry
// trying the library again.
TEST(LibraryCupsTest, ALibraryThatCannotBeLoadedIsAPrinterThatIsNotReady) {
  // The problem is stored before the size is tested, so the first call sees 1 and answers yes, and
  // the second sees 2 and answers no.
  struct RetryOnce : PrinterWait {
    std::vector<IoResult> problems;
    bool keep_waiting() override { return true; }
    bool retry(const IoResult& problem) override {
      problems.push_back(problem);
      return problems.size() == 1;
    }
  };
  struct {
    const char* soname;
    const char* why;
  } cases[] = {
      {"libtavorin-absent.so.2", "libtavorin-absent.so.2"},  // no such file
      {"libc.so.6", "libc.so.6: no function "},              // loads, without the functions
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.soname);
    std::unique_ptr<CupsClient> cups = library_cups(c.soname);
    EXPECT_EQ(cups->lookup("office", nullptr).reach, QueueReach::kNoSpooler);
    // The port refers to the client, so the client is declared first and outlives it.
    CupsQueuePort port(*cups, "");
    RetryOnce wait;
    port.set_wait(&wait);
    EXPECT_EQ(port.status(), kTimeOut);
    ASSERT_TRUE(port.open().ok());
    ASSERT_TRUE(port.write("x").ok());
    IoResult r = port.close();
    EXPECT_EQ(r.code, EIO);
    // The text must name the cause: the missing file itself in the first case, and in the second
    // that the library lacks a function.
    EXPECT_NE(r.text.find(c.why), std::string::npos) << r.text;
    EXPECT_FALSE(port.is_open());
    ASSERT_EQ(wait.problems.size(), 2u) << "asked again after the retry";
    EXPECT_EQ(wait.problems[1].text, r.text);
  }
}

TEST(PrintoutPortTest, TwoReportsShareOneJob) {
  FakeCups cups;
  cups.queues["office"] = {};
  CupsQueuePort queue(cups, "office");
  {
    // The inner scope makes the printout's destructor run before the last job count. The queue
    // port stands outside it because the destructor still uses that port.
    PrintoutPort printout(queue);
    ASSERT_TRUE(printout.open().ok());
    ASSERT_TRUE(printout.write("\r").ok());
    // Closing the printout ends a report, not the job: writes are refused until the next open, yet
    // the bytes stay with the queue port.
    ASSERT_TRUE(printout.close().ok());  // the reset report is done
    EXPECT_EQ(printout.write("lost").code, EBADF);
    ASSERT_TRUE(printout.open().ok());  // the recipe report
    ASSERT_TRUE(printout.write("page").ok());
    ASSERT_TRUE(printout.close().ok());
    EXPECT_TRUE(cups.jobs.empty());
    ASSERT_TRUE(printout.finish().ok());
    // The first finish sent the job. A second one with nothing open succeeds and adds no job.
    ASSERT_TRUE(printout.finish().ok());
    ASSERT_EQ(cups.jobs.size(), 1u);
    EXPECT_EQ(cups.jobs[0].data, "\rpage");
    ASSERT_TRUE(printout.open().ok());  // an abandoned printout is finished on destruction
    ASSERT_TRUE(printout.write("more").ok());
  }
  ASSERT_EQ(cups.jobs.size(), 2u);
  EXPECT_EQ(cups.jobs[1].data, "more");
}

TEST(PrintoutPortTest, InnerPortThatWillNotOpen) {
  MemoryPort inner;
  inner.fail_open = true;
  PrintoutPort printout(inner);
  EXPECT_EQ(printout.open().code, ENODEV);
  EXPECT_FALSE(printout.is_open());
  // The failed open left nothing to finish, so this succeeds without closing the inner port.
  EXPECT_TRUE(printout.finish().ok());
  EXPECT_EQ(inner.closes, 0);
}

TEST(PrintoutPortTest, AfterAFailedWriteNothingMoreIsWrittenUntilTheNextPrintout) {
  MemoryPort inner;
  // The inner port numbers its write calls from 1 and does not start again for a new printout, so
  // only the write of "two" fails.
  inner.failing_writes = {2};
  PrintoutPort printout(inner);
  ASSERT_TRUE(printout.open().ok());
  ASSERT_TRUE(printout.write("one").ok());
  EXPECT_EQ(printout.write("two").code, EIO);
  EXPECT_TRUE(printout.cut());
  // The printout answers this write itself. Passed on, it would be call 3, which the inner port
  // accepts, and the paper would read "onethree".
  EXPECT_EQ(printout.write("three").code, ECANCELED);
  EXPECT_EQ(inner.writes, 2) << "the inner port is not asked again";
  ASSERT_TRUE(printout.finish().ok());
  EXPECT_EQ(inner.printouts, std::vector<std::string>{"one"}) << "a prefix, no hole";
  // Finishing clears the cut, so the same object can carry the next printout.
  EXPECT_FALSE(printout.cut());
  ASSERT_TRUE(printout.open().ok());
  ASSERT_TRUE(printout.write("next").ok());
  ASSERT_TRUE(printout.finish().ok());
  EXPECT_EQ(inner.printouts.back(), "next");
}

}  // namespace
}  // namespace tav::print
