// The printout end to end against printers that do not keep up: the real binary under tmux
// prints 6 recipes into a FIFO whose reader pauses, crawls, never reads until started, or goes
// away, and on a CUPS queue whose spooler socket takes connections and never answers. Every case
// ends with the reader holding exactly the golden printout, or a correct prefix of it after F5.
// Each case prints what it measured (how long the error line or the stop window took to show).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "print/golden_printout.hpp"
#include "support/recipe_seed.hpp"
#include "support/temp_dir.hpp"
#include "support/tmux_session.hpp"

namespace {

using tav::testing::GoldenRecipe;
using tav::testing::TempDir;
using tav::testing::TmuxSession;
using Clock = std::chrono::steady_clock;

constexpr const char* kMenu = "M A I N   M E N U";
constexpr const char* kCheck = "Please check printer status... Any key to continue";
constexpr const char* kPrinting = "Generating report...Please Wait";
constexpr const char* kStopWindow = "Program Stop";

long long ms_since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Six full recipes: about 8 KB of printout, twice what the FIFO's pipe holds (the readers shrink
// it to one page), so every reader below holds the program inside the printout.
std::vector<GoldenRecipe> recipes() {
  std::vector<GoldenRecipe> out;
  for (const char* name :
       {"Almond Cake", "Bagels", "Carrot Bread", "Date Loaf", "Eclairs", "Fig Tart"}) {
    GoldenRecipe r;
    r.name = name;
    r.bake_time = "45 minutes";
    r.bake_temp = "190";
    r.servings = "8";
    for (int k = 0; k < 14; ++k) r.ingredient[k] = std::string(name) + " item " + std::to_string(k);
    for (int j = 0; j < 10; ++j) r.line[j] = std::string(name) + ", step " + std::to_string(j + 1);
    out.push_back(r);
  }
  return out;  // already in name order
}

void seed(const std::string& dir, const std::vector<GoldenRecipe>& all) {
  std::vector<tav::testing::SeedRecipe> seeds;
  for (const GoldenRecipe& r : all) seeds.push_back(tav::testing::as_seed(r));
  ASSERT_TRUE(tav::testing::seed_recipes(dir, seeds));
}

// The printer: one reader at a time on the FIFO, each run by a script on a thread of its own.
// Everything every reader read is kept, in order. A reader reads on until the test says the
// printout is over (finish), then takes what the pipe still holds.
class FifoPrinter {
 public:
  explicit FifoPrinter(std::string fifo) : fifo_(std::move(fifo)) {}
  ~FifoPrinter() { finish(); }

  // Opens a reader (the pipe shrunk to one page) and runs script on it.
  void reader(std::function<void(FifoPrinter&)> script) {
    finish();
    fd_ = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd_, 0);
    ::fcntl(fd_, F_SETPIPE_SZ, 4096);
    thread_ = std::thread([this, script = std::move(script)] {
      script(*this);
      ::close(fd_);
    });
  }
  // Within a script: reads up to n bytes, chunk bytes every every_ms, or until finish() is called
  // and the pipe is empty.
  void read(size_t n, int every_ms = 0, size_t chunk = 65536) {
    char buf[65536];
    size_t taken = 0;
    while (taken < n) {
      const bool stopping = stop_;
      ssize_t r = ::read(fd_, buf, std::min({sizeof buf, chunk, n - taken}));
      if (r > 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        got_.append(buf, static_cast<size_t>(r));
        taken += static_cast<size_t>(r);
        if (stopping || every_ms == 0) continue;
      } else if (stopping) {
        return;
      }
      pause(r > 0 ? every_ms : 5);
    }
  }
  void read_to_end(int every_ms = 0, size_t chunk = 65536) { read(SIZE_MAX, every_ms, chunk); }
  void pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
  void wait_for(std::atomic<bool>& go) {
    while (!go && !stop_) pause(10);
  }
  // The printout is over: the reader takes what is left and closes.
  void finish() {
    if (!thread_.joinable()) return;
    stop_ = true;
    thread_.join();
    stop_ = false;
  }
  // What the readers have read so far.
  std::string got() {
    std::lock_guard<std::mutex> lock(mutex_);
    return got_;
  }

 private:
  std::string fifo_;
  int fd_ = -1;
  std::thread thread_;
  std::mutex mutex_;
  std::string got_;
  std::atomic<bool> stop_{false};
};

// The program under tmux printing on TAVORIN_PRINTER, with the stall time given (0: the real one).
struct PrintRun {
  TempDir dir;
  std::vector<GoldenRecipe> all = recipes();
  std::string golden = tav::testing::golden_printout(all);
  std::string fifo = dir.file("printer.fifo");
  FifoPrinter printer{fifo};
  std::unique_ptr<TmuxSession> tmux;

  void start(int stall_ms, std::vector<std::pair<std::string, std::string>> env = {}) {
    seed(dir.path(), all);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    if (env.empty()) env.push_back({"TAVORIN_PRINTER", fifo});
    if (stall_ms > 0) env.push_back({"TAVORIN_PRINTER_STALL_MS", std::to_string(stall_ms)});
    tmux = std::make_unique<TmuxSession>(std::vector<std::string>{TAV_BINARY}, dir.path(), env);
    ASSERT_TRUE(tmux->wait_for(kMenu)) << tmux->capture();
  }
  // Polls the screen until it shows text; how long that took, or -1.
  long long shows(const char* text, int timeout_ms = 10000) {
    auto t = Clock::now();
    return tmux->wait_for(text, timeout_ms) ? ms_since(t) : -1;
  }
  // Polls the screen until the printout is over (true) or the time runs out. While it runs, row 25
  // shows its status window or the error line over it; the printer is closed before both go.
  bool printout_over(int timeout_ms = 30000) {
    auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      std::string screen = tmux->capture();
      if (screen.find(kPrinting) == std::string::npos && screen.find(kCheck) == std::string::npos)
        return true;
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  // Waits for the printout to end, lets the reader take the rest, and compares what the printer
  // received.
  void expect_done(const std::string& expected) {
    EXPECT_TRUE(printout_over()) << tmux->capture();
    printer.finish();
    std::string got = printer.got();
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "the printer did not receive the expected bytes";
  }
  void quit() {
    tmux->send_text("Q");
    int status = -1;
    EXPECT_TRUE(tmux->wait_exit(&status)) << tmux->capture();
    EXPECT_EQ(status, 0);
  }
};

bool usable() {
  return TmuxSession::available();
}

// The reader pauses 3 s in the middle of the job: shorter than the stall time, so the program
// just waits; no error line, no lost byte.
TEST(SlowPrinter, ReaderPausingThreeSecondsMidJob) {
  if (!usable()) GTEST_SKIP() << "tmux is not installed";
  PrintRun run;
  run.start(0);
  run.printer.reader([](FifoPrinter& p) {
    p.read(3000);
    p.pause(3000);
    p.read_to_end();
  });
  auto t = Clock::now();
  run.tmux->send_text("P");
  ASSERT_GE(run.shows(kPrinting), 0) << run.tmux->capture();
  run.expect_done(run.golden);
  std::printf("pause 3 s: printout done after %lld ms, error line %s\n", ms_since(t),
              run.tmux->capture().find(kCheck) == std::string::npos ? "never shown" : "SHOWN");
  EXPECT_EQ(run.tmux->capture().find(kCheck), std::string::npos);
  run.quit();
}

// A reader taking 2 KB a second. Meanwhile Ctrl-C alone opens the stop window at once, and a
// Ctrl-C with an Enter in the same read opens it and closes it again.
TEST(SlowPrinter, ReaderAtTwoKilobytesASecondAnswersCtrlBreak) {
  if (!usable()) GTEST_SKIP() << "tmux is not installed";
  PrintRun run;
  run.start(0);
  run.printer.reader([](FifoPrinter& p) { p.read_to_end(250, 512); });
  auto t = Clock::now();
  run.tmux->send_text("P");
  ASSERT_GE(run.shows(kPrinting), 0) << run.tmux->capture();

  run.tmux->send_keys({"C-c"});
  long long window = run.shows(kStopWindow, 5000);
  EXPECT_GE(window, 0) << run.tmux->capture();
  EXPECT_LT(window, 1500) << "the stop window is answered while the printer is written";
  run.tmux->send_keys({"Enter"});
  ASSERT_TRUE(run.tmux->wait_for(kPrinting)) << run.tmux->capture();
  EXPECT_EQ(run.tmux->capture().find(kStopWindow), std::string::npos);

  run.tmux->send_keys({"C-c", "Enter"});  // one send: one read by the program
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(run.tmux->capture().find(kStopWindow), std::string::npos)
      << "the Enter after the Ctrl-C belongs to the stop window\n"
      << run.tmux->capture();

  run.expect_done(run.golden);
  std::printf("2 KB/s: stop window %lld ms after Ctrl-C; printout done after %lld ms\n", window,
              ms_since(t));
  EXPECT_EQ(run.tmux->capture().find(kCheck), std::string::npos);
  run.quit();
}

// A reader that holds the FIFO open and never reads: after the stall time the error line. F5
// there cancels the rest (the pipe holds a prefix); asked again, PRINTSTAT says the full pipe is
// not ready; once the reader reads, a key prints the whole file.
TEST(SlowPrinter, ReaderThatNeverReadsUntilStarted) {
  if (!usable()) GTEST_SKIP() << "tmux is not installed";
  PrintRun run;
  run.start(1000);
  std::atomic<bool> go{false};
  run.printer.reader([&go](FifoPrinter& p) {
    p.wait_for(go);
    p.read_to_end();
  });
  auto t = Clock::now();
  run.tmux->send_text("P");
  long long stalled = run.shows(kCheck);
  ASSERT_GE(stalled, 0) << run.tmux->capture();
  EXPECT_GE(ms_since(t), 1000) << "not before the stall time";
  run.tmux->send_keys({"F5"});
  ASSERT_TRUE(run.tmux->wait_for(kMenu)) << run.tmux->capture();
  EXPECT_EQ(run.tmux->capture().find(kPrinting), std::string::npos);

  // The pipe is still full: the printer is not ready, and says so at once.
  t = Clock::now();
  run.tmux->send_text("P");
  long long not_ready = run.shows(kCheck);
  ASSERT_GE(not_ready, 0) << run.tmux->capture();
  EXPECT_LT(not_ready, 900) << "told by PRINTSTAT, not by a stall";
  go = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  run.tmux->send_text("x");
  ASSERT_TRUE(run.printout_over()) << run.tmux->capture();
  run.printer.finish();
  std::string got = run.printer.got();
  ASSERT_GT(got.size(), run.golden.size());
  const size_t prefix = got.size() - run.golden.size();
  EXPECT_GT(prefix, 0u);
  EXPECT_TRUE(got.compare(0, prefix, run.golden, 0, prefix) == 0) << "the cancelled printout";
  EXPECT_TRUE(got.compare(prefix, std::string::npos, run.golden) == 0) << "then all of it";
  std::printf(
      "never reads: error line %lld ms after P (stall time 1000 ms), F5 left %zu bytes; "
      "full pipe not ready after %lld ms\n",
      stalled, prefix, not_ready);
  run.quit();
}

// A reader that takes a little and goes away: the write error shows the error line at once; a
// new reader and a key go on from the exact byte.
TEST(SlowPrinter, ReaderThatGoesAway) {
  if (!usable()) GTEST_SKIP() << "tmux is not installed";
  PrintRun run;
  run.start(0);
  run.printer.reader([](FifoPrinter& p) { p.read(3000); });
  auto t = Clock::now();
  run.tmux->send_text("P");
  long long shown = run.shows(kCheck);
  ASSERT_GE(shown, 0) << run.tmux->capture();
  EXPECT_LT(ms_since(t), 4000) << "a reader gone is an error at once, not a stall";
  run.printer.reader([](FifoPrinter& p) { p.read_to_end(); });
  run.tmux->send_text("x");
  run.expect_done(run.golden);
  std::printf("goes away: error line %lld ms after P\n", shown);
  run.quit();
}

// A spooler socket that takes connections and never answers a byte.
TEST(SlowPrinter, SilentSpoolerSocket) {
  if (!usable()) GTEST_SKIP() << "tmux is not installed";
  PrintRun run;
  const std::string sock = run.dir.file("silent.sock");
  int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(sock.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, sock.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 64), 0);
  run.start(0, {{"TAVORIN_PRINTER", "kitchen"}, {"CUPS_SERVER", sock}, {"HOME", run.dir.path()}});

  // PRINTSTAT gives up within 3 s: the error line.
  auto t = Clock::now();
  run.tmux->send_text("P");
  long long not_ready = run.shows(kCheck);
  ASSERT_GE(not_ready, 0) << run.tmux->capture();
  EXPECT_LT(not_ready, 4000);

  // Any key asks again; Ctrl-C while the spooler is asked opens the stop window at once.
  run.tmux->send_text("x");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  t = Clock::now();
  run.tmux->send_keys({"C-c"});
  long long window = run.shows(kStopWindow, 5000);
  EXPECT_GE(window, 0) << run.tmux->capture();
  EXPECT_LT(window, 1000);
  run.tmux->send_keys({"Enter"});
  ASSERT_TRUE(run.tmux->wait_for(kCheck)) << run.tmux->capture();

  // F5 at the error line; then P and F5 while the spooler is asked: back at once, no error line.
  run.tmux->send_keys({"F5"});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(run.tmux->capture().find(kCheck), std::string::npos);
  run.tmux->send_text("P");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  t = Clock::now();
  run.tmux->send_keys({"F5"});
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  EXPECT_EQ(run.tmux->capture().find(kCheck), std::string::npos)
      << "F5 while the spooler was asked cancelled the printout\n"
      << run.tmux->capture();
  // The program answers at once again: the stop window opens from the menu.
  t = Clock::now();
  run.tmux->send_keys({"C-c"});
  long long menu_window = run.shows(kStopWindow, 5000);
  EXPECT_GE(menu_window, 0);
  EXPECT_LT(menu_window, 1000);
  run.tmux->send_keys({"Enter"});
  ASSERT_TRUE(run.tmux->wait_for(kMenu));
  std::printf(
      "silent spooler: not ready after %lld ms; stop window %lld ms after Ctrl-C while asking\n",
      not_ready, window);
  run.quit();
  ::close(listener);
}

}  // namespace
