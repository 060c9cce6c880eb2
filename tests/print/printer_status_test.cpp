// PRINTSTAT's translations to the PC status byte: queue states, the parallel-port register, the
// USB port status, and paths.
#include "print/printer_status.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <string>

#include "print/fake_cups.hpp"
#include "print/printer_port.hpp"
#include "support/temp_dir.hpp"

namespace tav::print {
namespace {

using testing::FakeCups;

// Ready is 0x90. Lack of paper adds 0x20, a jam or open door adds 0x08, and a stopped, rejecting
// or off-line queue loses 0x10, so the three together give 0x80 + 0x20 + 0x08 = 0xA8. Reasons
// ending in -report or -warning change nothing, while one without a severity counts like an error.
// A missing queue and a missing spooler both give 0x01.
TEST(QueueStatusTest, Table) {
  using R = QueueReach;
  struct {
    const char* what;
    QueueInfo queue;
    int16_t status;
  } cases[] = {
      {"idle, accepting, no reasons", {R::kFound, "q", 3, true, {}}, 0x90},
      {"printing another job", {R::kFound, "q", 4, true, {}}, 0x90},
      {"report and warning reasons",
       {R::kFound,
        "q",
        3,
        true,
        {"offline-report", "toner-low-warning", "cups-waiting-for-job-completed",
         "connecting-to-device"}},
       0x90},
      {"media-empty only as a warning", {R::kFound, "q", 3, true, {"media-empty-warning"}}, 0x90},
      {"stopped", {R::kFound, "q", 5, true, {"paused"}}, 0x80},
      {"rejecting jobs", {R::kFound, "q", 3, false, {}}, 0x80},
      {"off-line error", {R::kFound, "q", 3, true, {"offline-error"}}, 0x80},
      {"off-line without severity", {R::kFound, "q", 3, true, {"offline"}}, 0x80},
      {"out of paper", {R::kFound, "q", 3, true, {"media-empty-error"}}, 0xB0},
      {"paper needed", {R::kFound, "q", 4, true, {"media-needed"}}, 0xB0},
      {"jam", {R::kFound, "q", 3, true, {"media-jam-error"}}, 0x98},
      {"door open, no severity", {R::kFound, "q", 3, true, {"door-open"}}, 0x98},
      {"stopped, out of paper and jammed",
       {R::kFound, "q", 5, true, {"paused", "media-empty-error", "media-jam-error"}},
       0xA8},
      {"no such queue", {R::kNoQueue, "", 3, true, {}}, 0x01},
      {"no spooler", {R::kNoSpooler, "", 3, true, {}}, 0x01},
  };
  for (auto& c : cases) EXPECT_EQ(queue_status(c.queue), c.status) << c.what;
}

// Every row follows from flipping the bits of 0x48 and dropping the low three: 0xD8 becomes 0x90,
// and 0xDF becomes 0x97, then 0x90. Acknowledge and error are active when low, so a register of
// all zeros shows both, 0x48.
TEST(ParallelStatusTest, RawRegisterTable) {
  struct {
    int raw;
    int16_t status;
    const char* what;
  } cases[] = {
      {0xD8, 0x90, "ready: not busy, no ack, selected, no error"},
      {0xDF, 0x90, "the low three bits are not status"},
      {0x58, 0x10, "busy"},
      {0xC8, 0x80, "not selected (off-line)"},
      {0xF8, 0xB0, "paper out"},
      {0xD0, 0x98, "error line active"},
      {0x98, 0xD0, "acknowledge active: not 144"},
      {0x00, 0x48, "everything low"},
      {0x7F, 0x30, "busy with paper out"},
  };
  for (auto& c : cases) EXPECT_EQ(parallel_status(c.raw), c.status) << c.what;
}

// The bits sit where the parallel register has them, but only 0x38 is looked at. The error bit is
// flipped and 0x80 is set in every row, so this status does not report busy: 0x10 becomes 0x18,
// then 0x98.
TEST(UsbStatusTest, PortStatusTable) {
  struct {
    int port;
    int16_t status;
    const char* what;
  } cases[] = {
      {0x18, 0x90, "ready: selected, not error"},
      {0x1F, 0x90, "unknown bits ignored"},
      {0x08, 0x80, "not selected"},
      {0x38, 0xB0, "paper empty"},
      {0x10, 0x98, "error"},
      {0x00, 0x88, "nothing"},
      {0xFF, 0xB0, "everything set"},
  };
  for (auto& c : cases) EXPECT_EQ(usb_status(c.port), c.status) << c.what;
}

class PathStatusTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(tmp_.path().empty()); }
  tav::testing::TempDir tmp_;
  const std::string dir_ = tmp_.path();
};

TEST_F(PathStatusTest, PlainFilesAndDirectories) {
  std::string file = dir_ + "/out.prn";
  // 144 is 0x90, the ready value of the tables above.
  EXPECT_EQ(path_status(file.c_str()), 144) << "missing, but it can be created";
  EXPECT_FALSE(std::filesystem::exists(file)) << "the status question creates nothing";
  ::close(::open(file.c_str(), O_CREAT | O_WRONLY, 0644));
  EXPECT_EQ(path_status(file.c_str()), 144);
  EXPECT_EQ(path_status(dir_.c_str()), kTimeOut) << "a directory is no printer";
  // Here the parent directory is missing too, so the file could not be created and the path does
  // not count as ready.
  EXPECT_EQ(path_status((dir_ + "/missing/out.prn").c_str()), kTimeOut);
  EXPECT_EQ(path_status("/dev/tavorin-no-such-printer"), kTimeOut);
  EXPECT_FALSE(std::filesystem::exists("/dev/tavorin-no-such-printer"));
  EXPECT_EQ(path_status("/dev/null"), 144) << "a device without status that takes bytes";
}

TEST_F(PathStatusTest, FifoIsReadyOnlyWithAReaderAndNeverWaits) {
  std::string fifo = dir_ + "/printer.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto start = std::chrono::steady_clock::now();
  // With no reader the FIFO cannot be opened for writing without waiting, and the answer is the
  // timeout value, not busy.
  EXPECT_EQ(path_status(fifo.c_str()), kTimeOut);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  // Opened non-blocking, because a plain open for reading would wait for a writer.
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  EXPECT_EQ(path_status(fifo.c_str()), 144);

  // A reader that holds the FIFO open but does not read: once the pipe has less room than one
  // atomic write the printer is busy, however the pipe was filled.
  int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  // The size is asked of the system, not assumed. With 65536 bytes and a PIPE_BUF of 4096, the
  // fill is 61440 bytes and leaves 4096 free.
  const int capacity = ::fcntl(writer, F_GETPIPE_SZ);
  ASSERT_GT(capacity, PIPE_BUF);
  std::string fill(static_cast<size_t>(capacity - PIPE_BUF), 'x');
  // The whole fill must go in with one call. A short write would leave more room than the next two
  // checks count on.
  ASSERT_EQ(::write(writer, fill.data(), fill.size()), static_cast<ssize_t>(fill.size()));
  EXPECT_EQ(path_status(fifo.c_str()), 144) << "room for exactly one atomic write is enough";
  // One byte more takes the room below PIPE_BUF, and the status turns from ready to busy.
  ASSERT_EQ(::write(writer, "y", 1), 1);
  EXPECT_EQ(path_status(fifo.c_str()), 0x10) << "full: selected but busy";
  char buf[8192];
  // The pipe is read into a buffer larger than the usual PIPE_BUF of 4096, so this one read frees
  // enough room for an atomic write.
  ASSERT_GT(::read(reader, buf, sizeof buf), 0);
  EXPECT_EQ(path_status(fifo.c_str()), 144) << "the reader read: ready again";
  ::close(writer);
  ::close(reader);
}

// PRINTSTAT asks the port the program makes from TAVORIN_PRINTER (configured_printer() is this,
// over the system's libcups); PRINTSTAT itself is tested through the procedure table in
// printout_test.cpp.
TEST(PrinterStatusTest, TheSettingsPortAsksWhatTheSettingNames) {
  FakeCups cups;
  cups.queues["office"] = {};
  cups.queues["stopped"] = {QueueReach::kFound, "", 5, true, {"paused"}};
  cups.default_queue = "office";
  // Each call makes a new port over the same client, so changes to cups count at once and each
  // queue status adds its own entry to lookups.
  auto status = [&](const char* setting) {
    return make_printer_port(choose_printer(setting), cups)->status();
  };
  EXPECT_EQ(status("office"), 144);
  EXPECT_EQ(status("stopped"), 0x80);
  EXPECT_EQ(status(nullptr), 144);
  EXPECT_EQ(status(""), 144);
  // An unknown queue gives the same value as a spooler that is down, so the status alone cannot
  // tell the two apart.
  EXPECT_EQ(status("nowhere"), kTimeOut);
  // Both settings for the default queue are logged as "", since the fake notes the name before it
  // puts in default_queue. The exact list also shows that each status asks once.
  EXPECT_EQ(cups.lookups, (std::vector<std::string>{"office", "stopped", "", "", "nowhere"}));
  EXPECT_EQ(status("/dev/null"), 144);
  EXPECT_EQ(cups.lookups.size(), 5u) << "a path asks no spooler";
  cups.spooler_up = false;
  // The queue is still in the table; the spooler being down is enough to make it not ready.
  EXPECT_EQ(status("office"), kTimeOut);
}

}  // namespace
}  // namespace tav::print
