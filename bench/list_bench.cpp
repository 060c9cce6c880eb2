// The recipe list on a 100,000-recipe file, driven through the headless terminal: opening and
// closing, a session of 200 mixed movement keys and a 10-letter locator search, and the bytes a
// single highlight move and a one-line scroll send to the terminal.
//
// The file is built once per run: the records are added through the store on in-memory file
// services (no sync per add), then the files are written to a temporary directory and the list
// works on them through the real file services. Counters:
//   per_key      time per key (open and close included in the session)
//   bytes/key    bytes the ANSI writer would send per key
//   reads/key    index pages read per key (the cache of 0.25 serves most of them)
//   bar_bytes    one Down inside the page (must stay under 200)
//   scroll_bytes one Down on the bottom row (reads one recipe, scrolls one line)
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/procedures.hpp"
#include "app/program.hpp"
#include "data/recipes.hpp"
#include "runtime/keyed/keyed_file.hpp"
#include "runtime/keyed/mem_file_services.hpp"
#include "runtime/platform/clock.hpp"
#include "runtime/platform/headless_terminal.hpp"
#include "runtime/platform/keys.hpp"
#include "screens/recipe_list.hpp"

namespace {

namespace k = tav::keys;

constexpr int kRecipes = 100000;

// A headless terminal whose script mixes keys and probes; a poll for a waiting key sees only
// keys, so each key is worked through completely before the probe after it runs.
class ScriptTerminal : public tav::platform::HeadlessTerminal {
 public:
  void key(int key) { script_.push_back({key, {}}); }
  void probe(std::function<void()> f) { script_.push_back({0, std::move(f)}); }
  tav::platform::Input read_input(int timeout_ms) override {
    using tav::platform::Input;
    using tav::platform::InputKind;
    if (timeout_ms != 0) {
      while (!script_.empty() && script_.front().probe) {
        auto f = std::move(script_.front().probe);
        script_.pop_front();
        f();
      }
    }
    if (script_.empty() || script_.front().probe)
      return timeout_ms == 0 ? Input{} : Input{InputKind::kTerminate, 0};
    const int key = script_.front().key;
    script_.pop_front();
    return Input{InputKind::kKey, key};
  }

 private:
  struct Entry {
    int key;
    std::function<void()> probe;
  };
  std::deque<Entry> script_;
};

// Deterministic, varied names: "<adjective> <dish> <number>", unique by the number.
std::string recipe_name(uint32_t i) {
  static const char* kAdj[] = {"Golden", "Spicy",  "Creamy", "Smoky",  "Sweet",  "Crispy",
                               "Tangy",  "Hearty", "Zesty",  "Rustic", "Mellow", "Fiery"};
  static const char* kDish[] = {"Bean Stew", "Apple Tart",  "Onion Soup", "Plum Cake",
                                "Fish Pie",  "Corn Bread",  "Lamb Roast", "Rice Bowl",
                                "Pear Flan", "Leek Quiche", "Nut Loaf",   "Fig Jam"};
  uint32_t h = i * 2654435761u;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s %s %06u", kAdj[(h >> 8) % 12], kDish[(h >> 16) % 12], i);
  return buf;
}

struct Fixture {
  std::string dir;
  std::unique_ptr<ScriptTerminal> term;
  std::unique_ptr<tav::platform::FixedClock> clock;
  std::unique_ptr<tav::app::Program> program;
};

struct ScriptEnded {};

Fixture& fixture() {
  static Fixture* f = [] {
    auto* fx = new Fixture;
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/tav_list_bench_XXXXXX";
    fx->dir = mkdtemp(tmpl.data()) ? tmpl : std::string(".");
    {
      // Build in memory, then write the files out.
      tav::keyed::MemFileServices mem;
      tav::data::RecipeFile rf(fx->dir, mem);
      rf.file().create_file();
      for (uint32_t i = 1; i <= kRecipes; ++i) {
        rf.file().clear_record();
        tav::text::assign(rf.name(), recipe_name(i));
        rf.file().add_record();
        if (tav::keyed::error_code() != 0) {
          std::fprintf(stderr, "seeding failed at %u: %.*s\n", i,
                       static_cast<int>(tav::keyed::error_text().size()),
                       tav::keyed::error_text().data());
          std::exit(1);
        }
      }
      rf.file().close_file();
      for (const char* ext : {"DAT", "K01", "MEM", "JNL"}) {
        const std::string path = fx->dir + "/TAVORIN." + ext;
        if (!mem.exists(path)) continue;
        std::ofstream out(path, std::ios::binary);
        const std::string bytes = mem.contents(path);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      }
    }
    fx->term = std::make_unique<ScriptTerminal>();
    fx->clock = std::make_unique<tav::platform::FixedClock>(tav::platform::LocalTime{});
    fx->program = std::make_unique<tav::app::Program>(*fx->term, *fx->clock, fx->dir);
    fx->program->keyboard.set_terminate_handler([] { throw ScriptEnded{}; });
    tav::screens::register_recipe_list(*fx->program);
    tav::data::recipes(*fx->program).file().open_file();
    if (tav::keyed::error_code() != 0) {
      std::fprintf(stderr, "open failed: %d\n", tav::keyed::error_code());
      std::exit(1);
    }
    return fx;
  }();
  return *f;
}

uint64_t page_reads() {
  return tav::data::recipes(*fixture().program).file().index_stats(tav::data::kByName).page_reads;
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
    fx.term->key(k::kF5);
    if (!run_list(fx)) state.SkipWithError("the list did not close");
  }
}
BENCHMARK(BM_ListOpenClose)->Unit(benchmark::kMicrosecond);

void BM_ListSession(benchmark::State& state) {
  Fixture& fx = fixture();
  const std::vector<int> moves = movement_keys();
  const std::string search = recipe_name(kRecipes / 2).substr(0, 10);
  size_t keys = 0, bytes = 0;
  uint64_t reads = 0;
  for (auto _ : state) {
    fx.term->reset_bytes_sent();
    const uint64_t reads_before = page_reads();
    for (int key : moves) {
      fx.term->key(key);
      fx.term->probe([] {});
    }
    // Typed one letter at a time, so every letter runs its own search.
    for (char c : search) {
      fx.term->key(static_cast<unsigned char>(c));
      fx.term->probe([] {});
    }
    fx.term->key(k::kF5);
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
    fx.term->probe([&] { mark = fx.term->bytes_sent(); });
    fx.term->key(k::kDown);
    fx.term->probe([&] { bar += fx.term->bytes_sent() - mark; });
    fx.term->key(k::kEnd);
    fx.term->probe([&] { mark = fx.term->bytes_sent(); });
    fx.term->key(k::kDown);
    fx.term->probe([&] { scroll += fx.term->bytes_sent() - mark; });
    fx.term->key(k::kF5);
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

BENCHMARK_MAIN();
