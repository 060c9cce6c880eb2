// Kill -9 at a random moment of a real workload on real files, then reopen and check that every
// acknowledged operation is there and the one in flight is all or nothing.
//
// TAV_CRASH_TRIALS sets the number of trials (200 by default); TAV_CRASH_SEED replays a run.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "keyed/keyed_test_util.hpp"
#include "support/killed_child.hpp"

namespace tav::keyed::test {
namespace {

using tav::testing::KilledChild;
using tav::testing::run_and_kill;

// The child: creates the file, then runs the workload forever, telling the parent "C" after the
// creation and "A <i> <code> <recno>" after each operation i.
[[noreturn]] void child(const std::string& dir, uint64_t seed, int fd) {
  KeyedFile::set_journal_entries(seed % 3 == 0 ? 4 : 0);
  KeyedFile f(small_description(), dir);
  if (f.create_file() != 0) _exit(10);
  auto say = [&](const std::string& s) {
    if (write(fd, s.data(), s.size()) != ssize_t(s.size())) _exit(11);
  };
  say("C\n");
  std::mt19937_64 rng(seed);
  Content model;
  for (int i = 0;; ++i) {
    Op op = make_op(rng, model);
    uint32_t r;
    int code = run_op(f, op, r);
    if (code == 0) apply(model, op, r);
    say("A " + std::to_string(i) + " " + std::to_string(code) + " " + std::to_string(r) + "\n");
    if (code != 0 && code != kDuplicateKey) _exit(12);
  }
}

TEST(Crash, KillNineAtRandomMoments) {
  const char* env_trials = getenv("TAV_CRASH_TRIALS");
  const char* env_seed = getenv("TAV_CRASH_SEED");
  const int trials = env_trials ? atoi(env_trials) : 200;
  const uint64_t base =
      env_seed ? strtoull(env_seed, nullptr, 10)
               : uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()) % 1000000;
  std::mt19937_64 timing(base);
  int unacked_adds = 0, before_creation = 0;
  long acked = 0;
  for (int t = 0; t < trials; ++t) {
    const uint64_t seed = base + uint64_t(t);
    SCOPED_TRACE("replay with TAV_CRASH_SEED=" + std::to_string(seed) + " TAV_CRASH_TRIALS=1");
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const KilledChild run = run_and_kill([&](int fd) { child(dir.path(), seed, fd); },
                                         useconds_t(1000 + timing() % 25000));
    ASSERT_TRUE(run.started);
    ASSERT_TRUE(WIFSIGNALED(run.status))
        << "the child ended by itself: " << WEXITSTATUS(run.status);
    const std::string& out = run.said;
    // Replay the acknowledged operations into the model.
    std::istringstream in(out);
    std::string line;
    bool created = false;
    std::mt19937_64 rng(seed);
    Content model;
    Op next = make_op(rng, model);
    while (std::getline(in, line)) {
      if (line == "C") {
        created = true;
        continue;
      }
      int i, code;
      uint32_t r;
      if (std::sscanf(line.c_str(), "A %d %d %u", &i, &code, &r) != 3) break;  // cut short
      if (code == 0) apply(model, next, r);
      ++acked;
      next = make_op(rng, model);
    }
    KeyedFile f(small_description(), dir.path());
    const int opened = f.open_file();
    if (!created) {
      ++before_creation;
      ASSERT_TRUE(opened == kFileNotFound || opened == 0) << opened;
      continue;
    }
    ASSERT_EQ(opened, 0) << text_for(opened);
    std::string problem;
    Content got = read_all(f, &problem);
    ASSERT_EQ(problem, "");
    ASSERT_EQ(compare_after_crash(got, model, &next), "");
    if (next.kind == Op::kAdd && got.records.size() > model.records.size()) ++unacked_adds;
    ASSERT_EQ(check_indexes(f, got), "");
  }
  std::printf(
      "%d trials from seed %llu: %ld operations acknowledged, %d kills before the "
      "creation ended, %d in-flight adds found complete\n",
      trials, static_cast<unsigned long long>(base), acked, before_creation, unacked_adds);
}

}  // namespace
}  // namespace tav::keyed::test
