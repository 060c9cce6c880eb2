// What the benchmarks share: the clock, the repetitions and case filter from the environment,
// the A B B A runner, the peak memory, the load, and children of the benchmark binary itself.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "data/recipe_file.hpp"
#include "runtime/keyed/errors.hpp"
#include "runtime/keyed/format.hpp"

namespace tav::bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// TAV_BENCH_REPS, default 5.
inline int reps() {
  const char* v = getenv("TAV_BENCH_REPS");
  int n = v && *v ? std::atoi(v) : 5;
  return std::max(1, n);
}

// Whether TAV_BENCH_CASES (names separated by commas; unset or empty: every case) asks for
// `name`.
inline bool wanted(const std::string& name) {
  const char* v = getenv("TAV_BENCH_CASES");
  if (!v || !*v) return true;
  const std::string list = "," + std::string(v) + ",";
  return list.find("," + name + ",") != std::string::npos;
}

// Saves per journal: the store checkpoints once per this many durable saves.
inline uint32_t journal_saves() {
  namespace f = keyed::format;
  uint32_t slot = f::kSlotHeader + schema::kRecordLength;
  uint32_t mslot = f::kSlotHeader + schema::kInstructionsLength;
  uint32_t entry = (f::kEntryHeader + slot + mslot + f::kSector - 1) / f::kSector * f::kSector;
  return std::max<uint32_t>(8, f::kJournalBytes / entry);
}

// The peak resident size of this process (VmHWM), in KiB; -1 when unknown.
inline long vm_hwm_kib() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, "VmHWM:", 6) == 0) kib = std::strtol(line + 6, nullptr, 10);
  std::fclose(f);
  return kib;
}

// Touches the bytes a caller would read, so that no side can skip the copy.
inline volatile char g_sink;
inline void consume(const void* p, size_t n) {
  if (n) g_sink = static_cast<const char*>(p)[n - 1];
}

[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "%s: code %d %s\n", what, keyed::error_code(),
               std::string(keyed::error_text()).c_str());
  std::exit(1);
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Runs a and b in turn, A B B A ..., reps() times each; each returns its figure. With `warm`,
// one untimed round of each goes first (it fills the caches, or the journal, the same way).
// The median figure of each.
inline std::pair<double, double> interleaved(const std::function<double()>& a,
                                             const std::function<double()>& b, bool warm) {
  if (warm) {
    a();
    b();
  }
  std::vector<double> va, vb;
  for (int i = 0; i < reps(); ++i) {
    if (i % 2 == 0) {
      va.push_back(a());
      vb.push_back(b());
    } else {
      vb.push_back(b());
      va.push_back(a());
    }
  }
  return {median(va), median(vb)};
}

// Runs this binary again as `name --child mode` and gives what it printed on standard output;
// `status` is its waitpid status.
inline std::string run_self(const char* name, const char* mode, int& status) {
  int fds[2];
  if (pipe(fds) != 0) std::exit(1);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    execl("/proc/self/exe", name, "--child", mode, nullptr);
    _exit(127);
  }
  close(fds[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  close(fds[0]);
  waitpid(pid, &status, 0);
  return out;
}

// Runs `work` in a child process (so that what it allocates is not left in this one); whether it
// ended with status 0.
inline bool in_child(const std::function<void()>& work) {
  pid_t pid = fork();
  if (pid == 0) {
    work();
    _exit(0);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// The first line of /proc/loadavg, its newline kept, for the line that opens a run's output; "?"
// when it cannot be read.
inline std::string load_average() {
  char load[64] = "?";
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (!std::fgets(load, sizeof load, f)) load[0] = 0;
    std::fclose(f);
  }
  return load;
}

}  // namespace tav::bench
