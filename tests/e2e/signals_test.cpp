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
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "data/recipe_file.hpp"
#include "runtime/keyed/keyed_file.hpp"
#include "runtime/text/fixed_text.hpp"
#include "support/program_fixture.hpp"
#include "support/tmux_session.hpp"

namespace {

namespace data = tav::data;
namespace keyed = tav::keyed;
namespace text = tav::text;
using tav::testing::run_command;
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

struct Saved {
  std::string record, memo;
  bool operator==(const Saved&) const = default;
};
using Collection = std::map<std::string, Saved>;  // by clipped name

Collection seed(const std::string& dir) {
  Collection c;
  data::RecipeFile rf(dir);
  keyed::KeyedFile& f = rf.file();
  f.create_file();
  EXPECT_EQ(keyed::error_code(), 0) << keyed::error_text();
  for (int i = 0; i < kRecipes; ++i) {
    f.clear_record();
    const std::string name = "Recipe " + std::to_string(100 + i);
    text::assign(rf.name(), name);
    text::assign(rf.bake_time(), std::to_string(i) + " min");
    text::assign(rf.bake_temp(), "180");
    text::assign(rf.servings(), "4");
    for (int k = 1; k <= 14; ++k) text::assign(rf.ingredient(k), "ingredient " + std::to_string(k));
    for (int l = 1; l <= 10; ++l)
      text::assign(rf.line(l), std::string(70, static_cast<char>('a' + (i + l) % 26)));
    f.add_record();
    EXPECT_EQ(keyed::error_code(), 0) << keyed::error_text();
    c[name] = {std::string(f.record().data(), f.record().size()),
               std::string(f.memo().data(), f.memo().size())};
  }
  f.close_file();
  return c;
}

// The recipe file as a fresh open sees it, in name order.
Collection read_back(const std::string& dir, std::string* error) {
  Collection c;
  data::RecipeFile rf(dir);
  keyed::KeyedFile& f = rf.file();
  f.open_file();
  if (keyed::error_code() != 0) {
    *error = std::string(keyed::error_text());
    return c;
  }
  if (f.record_count() != kRecipes) *error = "record count " + std::to_string(f.record_count());
  f.set_position(data::kByName);
  while (!f.at_end()) {
    f.next_record();
    if (keyed::error_code() != 0) {
      *error = std::string(keyed::error_text());
      break;
    }
    c[std::string(text::clip({rf.name().data(), rf.name().size()}))] = {
        std::string(f.record().data(), f.record().size()),
        std::string(f.memo().data(), f.memo().size())};
  }
  f.close_file();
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
  const Collection seeded = seed(dir.path());
  ASSERT_EQ(seeded.size(), static_cast<size_t>(kRecipes));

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
  const Collection after = read_back(dir.path(), &error);
  EXPECT_EQ(error, "") << "the file does not open intact";
  EXPECT_EQ(after.size(), seeded.size());
  for (const auto& [name, saved] : seeded) {
    auto it = after.find(name);
    ASSERT_NE(it, after.end()) << name << " is gone";
    EXPECT_TRUE(it->second == saved) << name << " changed";
  }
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
