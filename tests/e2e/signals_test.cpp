// Hang-up and termination of the real binary in a tmux pane: SIGHUP or SIGTERM sent with kill(2)
// to the program while it waits in the main menu, in the recipe list, in the middle of the form
// with a changed but unsaved recipe, and while a printout is being written. Each time the program
// must end by that signal, the pane must have left the alternate screen with nothing of the
// program's screen left on it, and the recipe file must open afterwards holding every seeded
// recipe exactly as it was (the unsaved change never reaches it).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/recipe_seed.hpp"
#include "support/temp_dir.hpp"
#include "support/tmux_session.hpp"

namespace {

using tav::testing::read_recipes;
using tav::testing::run_command;
using tav::testing::seed_recipes;
using tav::testing::SeedRecipe;
using tav::testing::TempDir;
using tav::testing::TmuxSession;

// Enough recipes, each with full instructions, that a printout is far larger than a pipe holds
// (about 150 KB): printing into a FIFO that is drained slowly keeps the program inside the
// printout for about a second.
constexpr int kRecipes = 60;

// The reading end of the printer FIFO: takes `chunk` bytes every `pause_ms` (never, with
// chunk 0), like a slow or stuck printer.
class SlowPrinter {
 public:
  SlowPrinter(const std::string& fifo, size_t chunk, int pause_ms) {
    fd_ = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd_ < 0 || chunk == 0) return;
    thread_ = std::thread([this, chunk, pause_ms] {
      std::vector<char> buf(chunk);
      while (!stop_) {
        if (read(fd_, buf.data(), buf.size()) < 0 && errno != EAGAIN) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
      }
    });
  }
  ~SlowPrinter() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The seeded collection, in name order: each recipe with every field and full instructions.
std::vector<SeedRecipe> collection() {
  std::vector<SeedRecipe> c;
  for (int i = 0; i < kRecipes; ++i) {
    SeedRecipe r{.name = "Recipe " + std::to_string(100 + i),
                 .bake_time = std::to_string(i) + " min",
                 .bake_temp = "180",
                 .servings = "4"};
    for (int k = 0; k < 14; ++k) r.ingredients[size_t(k)] = "ingredient " + std::to_string(k + 1);
    for (int l = 0; l < 10; ++l)
      r.lines[size_t(l)] = std::string(70, static_cast<char>('a' + (i + l + 1) % 26));
    c.push_back(std::move(r));
  }
  return c;
}

std::string pane_format(const TmuxSession& s, const std::string& format) {
  std::string out =
      run_command({"tmux", "-L", s.socket(), "display-message", "-p", "-t", "main", format});
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

enum class Place { kMenu, kList, kForm, kPrintout, kStuckPrintout };

struct Case {
  Place place;
  int sig;
};

// How long the program may take to end after the signal.
int exit_bound_ms(Place place) {
  // A slow printout is allowed to finish; a stuck one must be given up within a few seconds.
  return place == Place::kStuckPrintout ? 5000 : 10000;
}

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  static const char* const kPlaces[] = {"Menu", "List", "FormWithUnsavedChange", "Printout",
                                        "PrintoutToAStuckPrinter"};
  return std::string(info.param.sig == SIGHUP ? "Hup" : "Term") + "In" +
         kPlaces[static_cast<int>(info.param.place)];
}

class Signals : public ::testing::TestWithParam<Case> {};

TEST_P(Signals, EndTheProgramRestoreTheTerminalAndKeepTheFile) {
  if (!TmuxSession::available()) GTEST_SKIP() << "tmux is not installed";
  const Case c = GetParam();
  TempDir dir;
  const std::vector<SeedRecipe> seeded = collection();
  ASSERT_TRUE(seed_recipes(dir.path(), seeded));

  // The printer is a FIFO read slowly, or not at all for the stuck printer.
  const std::string fifo = dir.file("printer.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  SlowPrinter printer(fifo, c.place == Place::kStuckPrintout ? 0 : 4096, 20);
  ASSERT_TRUE(printer.ok());

  {
    // A shell between tmux and the program keeps the program's exit status in a file: tmux does
    // not always record it when it sees the pane's end on the pty first.
    TmuxSession s({"/bin/sh", "-c", "\"$0\"; echo $? > exit-status", TAV_BINARY}, dir.path(),
                  {{"TAVORIN_PRINTER", fifo}});
    ASSERT_TRUE(s.wait_for("M A I N   M E N U")) << s.capture();
    switch (c.place) {
      case Place::kMenu:
        break;
      case Place::kList:
        s.send_text("T");
        ASSERT_TRUE(s.wait_for("TAVORIN ON FILE")) << s.capture();
        break;
      case Place::kForm:
        s.send_text("T");
        ASSERT_TRUE(s.wait_for("TAVORIN ON FILE")) << s.capture();
        s.send_keys({"Enter"});  // edit the first recipe
        ASSERT_TRUE(s.wait_for("Recipe 100")) << s.capture();
        s.send_text("Changed");  // over the name, not saved
        s.send_keys({"Tab"});
        s.send_text("99 hours");  // over the baking time, not saved
        ASSERT_TRUE(s.wait_for("99 hours")) << s.capture();
        break;
      case Place::kPrintout:
      case Place::kStuckPrintout:
        s.send_text("P");
        ASSERT_TRUE(s.wait_for("Generating report...Please Wait")) << s.capture();
        break;
    }
    const std::string shell = pane_format(s, "#{pane_pid}");
    std::ifstream children("/proc/" + shell + "/task/" + shell + "/children");
    std::string pid_text;
    children >> pid_text;
    const pid_t pid = static_cast<pid_t>(std::atoi(pid_text.c_str()));
    ASSERT_GT(pid, 0) << "no program under the pane's shell " << shell;
    std::ifstream comm("/proc/" + pid_text + "/comm");
    std::string name;
    std::getline(comm, name);
    ASSERT_EQ(name, "tavorin");

    ASSERT_EQ(kill(pid, c.sig), 0);
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(s.wait_exit(nullptr, exit_bound_ms(c.place))) << "still running after the signal\n"
                                                              << s.capture();
    std::printf("ended %lld ms after the signal\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - sent)
                                           .count()));
    std::ifstream status_file(dir.file("exit-status"));
    int status = -1;
    status_file >> status;
    EXPECT_EQ(status, 128 + c.sig) << "the exit status tells the signal";
    EXPECT_EQ(pane_format(s, "#{alternate_on}"), "0") << "the alternate screen was left";
    const std::string screen = s.capture();
    for (const char* shown : {"M A I N", "TAVORIN", "Generating", "EDITING", "Recipe 1"})
      EXPECT_EQ(screen.find(shown), std::string::npos)
          << "the program's screen is still on the terminal:\n"
          << screen;
  }

  std::string error;
  const std::vector<SeedRecipe> after = read_recipes(dir.path(), &error);
  EXPECT_EQ(error, "") << "the file does not open intact";
  EXPECT_EQ(after, seeded) << "every recipe as it was seeded, the unsaved change nowhere";
}

INSTANTIATE_TEST_SUITE_P(HangUpAndTermination, Signals,
                         ::testing::Values(Case{Place::kMenu, SIGHUP}, Case{Place::kMenu, SIGTERM},
                                           Case{Place::kList, SIGHUP}, Case{Place::kList, SIGTERM},
                                           Case{Place::kForm, SIGHUP}, Case{Place::kForm, SIGTERM},
                                           Case{Place::kPrintout, SIGHUP},
                                           Case{Place::kPrintout, SIGTERM}),
                         case_name);

// A printer that takes no more bytes: the printout never waits for a key, so the signal must be
// acted on where the printout's key check finds it, within one block's write time-out.
INSTANTIATE_TEST_SUITE_P(StuckPrinter, Signals,
                         ::testing::Values(Case{Place::kStuckPrintout, SIGHUP},
                                           Case{Place::kStuckPrintout, SIGTERM}),
                         case_name);

}  // namespace
