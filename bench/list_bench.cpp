// The recipe list on the bench collection (bench_data.hpp: 100,000 recipes unless
// TAV_BENCH_RECIPES says otherwise), driven through the headless terminal: opening and
// closing, a session of 200 mixed movement keys and a 10-letter locator search, and the bytes a
// single highlight move and a one-line scroll send to the terminal.
//
// The file is the bench collection of bench_data.hpp (made once in $TAV_BENCH_DIR, default
// ./bench-data); the list only reads it. Counters:
//   per_key      time per key (open and close included in the session)
//   bytes/key    bytes the ANSI writer would send per key
//   reads/key    index pages read per key (the cache of 0.25 serves most of them)
//   bar_bytes    one Down inside the page (must stay under 200)
//   scroll_bytes one Down on the bottom row (reads one recipe, scrolls one line)
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/procedures.hpp"
#include "app/program.hpp"
#include "bench/bench_data.hpp"
#include "files/recipes.hpp"
#include "runtime/keyed/keyed_file.hpp"
#include "runtime/platform/clock.hpp"
#include "runtime/platform/headless_terminal.hpp"
#include "runtime/platform/keys.hpp"
#include "screens/recipe_list.hpp"

namespace {

namespace k = tav::keys;

// The program and its terminal over the bench collection (bench_data.hpp), opened once.
struct Fixture {
  std::unique_ptr<tav::platform::HeadlessTerminal> term;
  std::unique_ptr<tav::platform::FixedClock> clock;
  std::unique_ptr<tav::app::Program> program;
  ~Fixture() {
    // A destructor has no caller to report to; the bench collection is only read.
    if (program) tav::keyed::ignore_code(tav::files::recipes(*program).file().close_file());
  }
};

struct ScriptEnded {};

Fixture& fixture() {
  static std::unique_ptr<Fixture> f = [] {
    tav::bench::ensure_data();
    auto fx = std::make_unique<Fixture>();
    fx->term = std::make_unique<tav::platform::HeadlessTerminal>();
    fx->clock = std::make_unique<tav::platform::FixedClock>(tav::platform::LocalTime{});
    fx->program =
        std::make_unique<tav::app::Program>(*fx->term, *fx->clock, tav::bench::data_dir());
    fx->program->keyboard.set_terminate_handler([] { throw ScriptEnded{}; });
    tav::screens::register_recipe_list(*fx->program);
    auto& file = tav::files::recipes(*fx->program).file();
    const int opened = file.open_file();
    if (opened != 0 || file.record_count() < tav::bench::recipe_count()) {
      std::fprintf(stderr, "cannot open the bench collection: code %d, %u recipes\n", opened,
                   file.record_count());
      std::exit(1);
    }
    return fx;
  }();
  return *f;
}

uint64_t page_reads() {
  return tav::files::recipes(*fixture().program).file().index_stats(tav::data::kByName).page_reads;
}

bool run_list(Fixture& fx) {
  try {
    tav::app::call(*fx.program, "SHO_TAV");
    return true;
  } catch (const ScriptEnded&) {
    return false;
  }
}

// 200 movement keys, mostly Up and Down (inside the page and at its edges), with pages, ends and
// the first and last page mixed in.
std::vector<int> movement_keys() {
  std::vector<int> keys;
  uint32_t s = 12345;
  while (keys.size() < 200) {
    s = s * 1103515245u + 12345u;
    const uint32_t r = (s >> 16) % 100;
    if (r < 35)
      keys.push_back(k::kDown);
    else if (r < 60)
      keys.push_back(k::kUp);
    else if (r < 72)
      keys.push_back(k::kPgDn);
    else if (r < 84)
      keys.push_back(k::kPgUp);
    else if (r < 88)
      keys.push_back(k::kHome);
    else if (r < 92)
      keys.push_back(k::kEnd);
    else if (r < 96)
      keys.push_back(k::kCtrlPgDn);
    else
      keys.push_back(k::kCtrlPgUp);
  }
  return keys;
}

void BM_ListOpenClose(benchmark::State& state) {
  Fixture& fx = fixture();
  for (auto _ : state) {
    fx.term->push_key(k::kF5);
    if (!run_list(fx)) state.SkipWithError("the list did not close");
  }
}
BENCHMARK(BM_ListOpenClose)->Unit(benchmark::kMicrosecond);

void BM_ListSession(benchmark::State& state) {
  Fixture& fx = fixture();
  const std::vector<int> moves = movement_keys();
  const std::string search = "Smoky Plum";  // 10 letters: a search in the middle of the file
  size_t keys = 0, bytes = 0;
  uint64_t reads = 0;
  for (auto _ : state) {
    fx.term->reset_bytes_sent();
    const uint64_t reads_before = page_reads();
    for (int key : moves) {
      fx.term->push_key(key);
      fx.term->push_action([] {});
    }
    // Typed one letter at a time, so every letter runs its own search.
    for (char c : search) {
      fx.term->push_key(static_cast<unsigned char>(c));
      fx.term->push_action([] {});
    }
    fx.term->push_key(k::kF5);
    if (!run_list(fx)) state.SkipWithError("the list did not close");
    keys += moves.size() + search.size() + 1;
    bytes += fx.term->bytes_sent();
    reads += page_reads() - reads_before;
  }
  const double n = static_cast<double>(keys);
  state.counters["per_key"] =
      benchmark::Counter(n, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["bytes/key"] = static_cast<double>(bytes) / n;
  state.counters["reads/key"] = static_cast<double>(reads) / n;
}
BENCHMARK(BM_ListSession)->Unit(benchmark::kMillisecond);

// The bytes of one Down inside the page, and of one Down on the bottom row (a scroll).
void BM_ListMoveBytes(benchmark::State& state) {
  Fixture& fx = fixture();
  size_t bar = 0, scroll = 0, sessions = 0;
  for (auto _ : state) {
    size_t mark = 0;
    fx.term->push_action([&] { mark = fx.term->bytes_sent(); });
    fx.term->push_key(k::kDown);
    fx.term->push_action([&] { bar += fx.term->bytes_sent() - mark; });
    fx.term->push_key(k::kEnd);
    fx.term->push_action([&] { mark = fx.term->bytes_sent(); });
    fx.term->push_key(k::kDown);
    fx.term->push_action([&] { scroll += fx.term->bytes_sent() - mark; });
    fx.term->push_key(k::kF5);
    if (!run_list(fx)) state.SkipWithError("the list did not close");
    ++sessions;
  }
  const double s = static_cast<double>(sessions);
  state.counters["bar_bytes"] = static_cast<double>(bar) / s;
  state.counters["scroll_bytes"] = static_cast<double>(scroll) / s;
  if (static_cast<double>(bar) / s >= 200)
    state.SkipWithError("a highlight move sent 200 bytes or more");
}
BENCHMARK(BM_ListMoveBytes)->Unit(benchmark::kMicrosecond);

}  // namespace

// After the sessions above (the whole list over the bench collection: program, screens, store
// and key cache), the process's peak memory, against the 32 MiB target.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  const double mib = static_cast<double>(ru.ru_maxrss) / 1024.0;
  std::printf(
      "recipe list browsed over the collection: peak memory (max RSS) %.1f MiB (target < 32)\n",
      mib);
  return mib < 32.0 ? 0 : 1;
}
