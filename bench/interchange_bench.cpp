// Import and export of TAV_BENCH_RECIPES recipes (default 100,000; targets at 100,000: import
// under 3 s, export under 1 s), on two
// collections: the benchmark collection every benchmark uses (realistic names, ingredients and
// instructions), and a worst case with every field filled with random code page 437 text (mostly
// characters that take two or three bytes in UTF-8). The import is the whole path of `tavorin
// import`: parsing, fitting, the duplicate check and the store's one batch commit, into an empty
// collection in the bench data directory; the replace imports the same file again with
// --replace into the collection the import made; the export includes its read-back check.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>

#include "bench/bench_data.hpp"
#include "interchange/collection.hpp"
#include "tests/interchange/random_recipes.hpp"

namespace tav::bench {
namespace {

enum Collection { kRealistic, kEveryFieldFilled };

const std::vector<interchange::StoredRecipe>& recipes(int which) {
  static std::vector<interchange::StoredRecipe> realistic = [] {
    std::vector<interchange::StoredRecipe> out;
    for (Recipe& r : make_recipes(recipe_count()))
      out.push_back({std::move(r.record), std::move(r.memo)});
    return out;
  }();
  static std::vector<interchange::StoredRecipe> filled = [] {
    std::mt19937_64 rng(100000);
    std::vector<interchange::StoredRecipe> out;
    for (uint32_t n = 1; n <= recipe_count(); ++n)
      out.push_back(interchange::test::random_recipe(rng, n));
    return out;
  }();
  return which == kRealistic ? realistic : filled;
}

const char* label(int collection, interchange::Format f) {
  static const char* names[2][2] = {{"realistic mealmaster", "realistic json"},
                                    {"every field filled mealmaster", "every field filled json"}};
  return names[collection][int(f)];
}

std::string file_text(int collection, interchange::Format f) {
  std::string out = f == interchange::Format::kJson ? "[\n" : "";
  bool first = true;
  for (const auto& r : recipes(collection)) {
    if (f == interchange::Format::kJson && !first) out += ",\n";
    out += interchange::write_recipe(r, f);
    first = false;
  }
  if (f == interchange::Format::kJson) out += "\n]\n";
  return out;
}

std::string fresh_dir(const char* name) {
  std::string dir = data_dir() + "/" + name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

void BM_Import(benchmark::State& state) {
  auto format = interchange::Format(state.range(0));
  int collection = int(state.range(1));
  std::string text = file_text(collection, format);
  for (auto _ : state) {
    state.PauseTiming();
    std::string dir = fresh_dir("import");
    {
      data::RecipeFile rf(dir);
      const int created = rf.file().create_file();
      state.ResumeTiming();
      interchange::Report rep =
          interchange::import_recipes(rf, {{"bench", text}}, interchange::Duplicates::kSkip);
      const int closed = rf.file().close_file();
      state.PauseTiming();
      if (created || closed || rep.done != recipe_count() || rep.store_error)
        state.SkipWithError("import incomplete");
    }
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
  state.SetLabel(label(collection, format));
  state.counters["recipes"] = recipe_count();
}

// The same file imported again with --replace into the collection its plain import made (not
// timed): every recipe replaced, in one commit.
void BM_ImportReplace(benchmark::State& state) {
  const std::string text = file_text(kRealistic, interchange::Format::kMealMaster);
  for (auto _ : state) {
    state.PauseTiming();
    std::string dir = fresh_dir("import-replace");
    {
      data::RecipeFile rf(dir);
      const int created = rf.file().create_file();
      interchange::Report first =
          interchange::import_recipes(rf, {{"bench", text}}, interchange::Duplicates::kSkip);
      state.ResumeTiming();
      interchange::Report rep =
          interchange::import_recipes(rf, {{"bench", text}}, interchange::Duplicates::kReplace);
      const int closed = rf.file().close_file();
      state.PauseTiming();
      if (created || closed || first.done != recipe_count() || rep.done != recipe_count() ||
          rep.store_error || rf.file().open_file() != 0 ||
          rf.file().record_count() != recipe_count())
        state.SkipWithError("replace incomplete");
    }
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
  state.SetLabel("realistic mealmaster, every recipe replaced");
  state.counters["recipes"] = recipe_count();
}

void BM_Export(benchmark::State& state) {
  auto format = interchange::Format(state.range(0));
  int collection = int(state.range(1));
  static std::string dirs[2];
  std::string& dir = dirs[collection];
  if (dir.empty()) {
    dir = fresh_dir(collection == kRealistic ? "export-realistic" : "export-filled");
    data::RecipeFile rf(dir);
    if (rf.file().create_file() != 0) {
      state.SkipWithError("cannot create the export collection");
      return;
    }
    interchange::import_recipes(rf, {{"bench", file_text(collection, interchange::Format::kJson)}},
                                interchange::Duplicates::kSkip);
  }
  data::RecipeFile rf(dir);
  if (rf.file().open_file() != 0) {
    state.SkipWithError("cannot open the export collection");
    return;
  }
  for (auto _ : state) {
    std::FILE* out = std::fopen("/dev/null", "wb");
    interchange::Report rep = interchange::export_recipes(rf, format, out);
    std::fclose(out);
    if (rep.done != recipe_count() || rep.shortened)
      state.SkipWithError("export incomplete or inexact");
  }
  state.SetLabel(label(collection, format));
  state.counters["recipes"] = recipe_count();
}

BENCHMARK(BM_Import)
    ->ArgsProduct({{0, 1}, {kRealistic, kEveryFieldFilled}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

BENCHMARK(BM_ImportReplace)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Export)
    ->ArgsProduct({{0, 1}, {kRealistic, kEveryFieldFilled}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

// With TAV_BENCH_WRITE_FILES=DIR, writes the realistic collection as DIR/import-N.mmf and
// DIR/import-N.json (N the recipe count) for timing the real binary, and runs no benchmark.
bool write_files() {
  const char* dir = getenv("TAV_BENCH_WRITE_FILES");
  if (!dir || !*dir) return false;
  for (auto format : {interchange::Format::kMealMaster, interchange::Format::kJson}) {
    const std::string path = std::string(dir) + "/import-" + std::to_string(recipe_count()) +
                             (format == interchange::Format::kJson ? ".json" : ".mmf");
    const std::string text = file_text(kRealistic, format);
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (!out || std::fwrite(text.data(), 1, text.size(), out) != text.size() ||
        std::fclose(out) != 0) {
      std::fprintf(stderr, "%s: cannot be written\n", path.c_str());
      std::exit(1);
    }
    std::printf("%s: %zu bytes\n", path.c_str(), text.size());
  }
  return true;
}

}  // namespace
}  // namespace tav::bench

int main(int argc, char** argv) {
  if (tav::bench::write_files()) return 0;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
