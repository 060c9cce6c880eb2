// The whole-collection printout into a plain file, on the bench collection (bench_data.hpp:
// 100,000 recipes unless TAV_BENCH_RECIPES says otherwise), against writing the same bytes to a
// file in 64 KiB writes. The program runs as it does for a user: a real terminal (one side of a
// pseudo-terminal, whose other side is drained), the keyboard asked after every block, and the
// printer a path, so every system call the printout makes is counted in the time.
//
// Counters:
//   bytes_per_second  the printout's bytes per second of wall time
//   MB                the printout's size
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "app/error_line.hpp"
#include "app/procedures.hpp"
#include "app/program.hpp"
#include "bench/bench_data.hpp"
#include "files/recipes.hpp"
#include "print/recipe_printout.hpp"
#include "runtime/keyed/keyed_file.hpp"
#include "runtime/platform/clock.hpp"
#include "runtime/platform/posix_terminal.hpp"

namespace {

struct Fixture {
  int master = -1, slave = -1;
  std::thread drain;
  std::atomic<bool> done{false};
  std::unique_ptr<tav::platform::PosixTerminal> term;
  std::unique_ptr<tav::platform::FixedClock> clock;
  std::unique_ptr<tav::app::Program> program;
  std::string out_path;
};

Fixture& fixture() {
  static Fixture* f = [] {
    tav::bench::ensure_data();
    auto* fx = new Fixture;
    if (openpty(&fx->master, &fx->slave, nullptr, nullptr, nullptr) != 0) {
      std::perror("openpty");
      std::exit(1);
    }
    fx->drain = std::thread([fx] {
      char buf[4096];
      while (!fx->done.load() && ::read(fx->master, buf, sizeof buf) > 0) {
      }
    });
    std::string error;
    fx->term = tav::platform::open_posix_terminal(fx->slave, fx->slave, {}, &error);
    if (!fx->term) {
      std::fprintf(stderr, "no terminal: %s\n", error.c_str());
      std::exit(1);
    }
    fx->clock = std::make_unique<tav::platform::FixedClock>(tav::platform::LocalTime{});
    fx->program =
        std::make_unique<tav::app::Program>(*fx->term, *fx->clock, tav::bench::data_dir());
    tav::app::register_error_line(*fx->program);
    tav::print::register_printout(*fx->program);
    auto& file = tav::files::recipes(*fx->program).file();
    if (file.open_file() != 0 || file.record_count() < tav::bench::recipe_count()) {
      std::fprintf(stderr, "cannot open the bench collection\n");
      std::exit(1);
    }
    // The printer as the program makes it from TAVORIN_PRINTER: a path, which the setting
    // tells by its leading / or . (a relative data directory would name a print queue).
    fx->out_path = tav::bench::data_dir() + "/printout.prn";
    if (fx->out_path[0] != '/') fx->out_path = "./" + fx->out_path;
    setenv("TAVORIN_PRINTER", fx->out_path.c_str(), 1);
    return fx;
  }();
  return *f;
}

void empty_the_printer_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0) ::close(fd);
}

off_t file_size(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

void BM_WholePrintoutIntoAFile(benchmark::State& state) {
  Fixture& fx = fixture();
  off_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    empty_the_printer_file(fx.out_path);
    state.ResumeTiming();
    tav::app::call(*fx.program, "PRN_TAV");
    state.PauseTiming();
    bytes = file_size(fx.out_path);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
  state.counters["MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_WholePrintoutIntoAFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The yardstick: the same bytes (the printout made above) written again in 64 KiB writes.
void BM_SameBytesIn64KiBWrites(benchmark::State& state) {
  Fixture& fx = fixture();
  if (file_size(fx.out_path) == 0) {
    empty_the_printer_file(fx.out_path);
    tav::app::call(*fx.program, "PRN_TAV");
  }
  std::string bytes;
  {
    std::FILE* f = std::fopen(fx.out_path.c_str(), "rb");
    char buf[1 << 16];
    size_t n;
    while (f && (n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
    if (f) std::fclose(f);
  }
  std::string copy = fx.out_path + ".copy";
  for (auto _ : state) {
    int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    for (size_t at = 0; at < bytes.size(); at += 1 << 16) {
      size_t n = std::min<size_t>(1 << 16, bytes.size() - at);
      if (::write(fd, bytes.data() + at, n) != static_cast<ssize_t>(n)) std::abort();
    }
    ::close(fd);
  }
  ::unlink(copy.c_str());
  state.SetBytesProcessed(static_cast<int64_t>(bytes.size()) * state.iterations());
}
BENCHMARK(BM_SameBytesIn64KiBWrites)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
