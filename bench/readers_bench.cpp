// The import readers on large inputs: a saved web page of 2.5 MB and of 200 MB (its recipe in
// a JSON-LD block at the top, then markup), a MasterCook MX2 file of 100,000 recipes, a JSON-LD
// recipe whose instructions are one string of 2 MB and of 100 MB, and a Windows-1252 MealMaster
// file of 10,000 and of 200,000 recipes (converted to UTF-8 as it is read). Besides the time,
// `peak_rss_growth_mb` is how much the process's peak resident size grew while the reader ran
// (the input is made before): it must stay the same from the small input to the large one for
// the pages (parsed in pieces, no tree), the long string (kept to its first 64 KiB) and the
// converted file (spooled to a temporary file a megabyte at a time).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <string>

#include "interchange/codec.hpp"

namespace {

using namespace tav::interchange;

long peak_rss_kb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

std::string page_of(size_t bytes) {
  std::string page =
      "<!DOCTYPE html><html><head><meta charset=utf-8><script type=\"application/ld+json\">"
      "{\"@type\": \"Recipe\", \"name\": \"Big Page\", \"recipeIngredient\": [\"1 egg\"]}"
      "</script></head><body>\n";
  const std::string block =
      "<div class=\"c\"><p>Some <b>text</b> of the page &amp; more.</p>"
      "<ul><li>item</li><li>item <a href=\"/x\">link</a></li></ul></div>\n";
  page.reserve(bytes + block.size() + 16);  // built in place: no second copy raises the peak
  while (page.size() < bytes) page += block;
  page += "</body></html>\n";
  return page;
}

void BM_ReadPage(benchmark::State& state) {
  const std::string page = page_of(size_t(state.range(0)) << 10);
  long before = peak_rss_kb();
  for (auto _ : state) {
    ParseResult r = read_html(page);
    if (r.recipes.size() != 1) state.SkipWithError("the page's recipe was not read");
    benchmark::DoNotOptimize(r);
  }
  state.counters["peak_rss_growth_mb"] = double(peak_rss_kb() - before) / 1024;
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(page.size()));
}
// 2.5 MB first, so that the 200 MB page's growth is not hidden by the smaller one's.
BENCHMARK(BM_ReadPage)->Arg(2560)->Arg(200 << 10)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ReadMx2(benchmark::State& state) {
  std::string file = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<mx2 source=\"bench\">\n";
  for (int k = 0; k < state.range(0); ++k)
    file += "<RcpE name=\"Recipe " + std::to_string(k) +
            "\"><Serv qty=\"4\"/><TTim elapsed=\"1:05\"/>"
            "<IngR name=\"flour\" unit=\"cups\" qty=\"2\"><IPrp>sifted</IPrp></IngR>"
            "<IngR name=\"eggs\" qty=\"3\"/><IngR name=\"milk\" unit=\"ml\" qty=\"250\"/>"
            "<DirS><DirT>Mix the flour and the eggs.</DirT><DirT>Add the milk, stir and "
            "bake.</DirT></DirS></RcpE>\n";
  file += "</mx2>\n";
  for (auto _ : state) {
    ParseResult r = read_mx2(file);
    if (r.recipes.size() != size_t(state.range(0))) state.SkipWithError("recipes missing");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(file.size()));
}
BENCHMARK(BM_ReadMx2)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ReadLongJsonString(benchmark::State& state) {
  const std::string step = "Stir the pot well and let it simmer for a while. ";
  std::string file = R"([{"@type": "Recipe", "name": "Long Soup", "recipeInstructions": ")";
  const size_t bytes = size_t(state.range(0)) << 20;
  file.reserve(bytes + step.size() + 8);
  while (file.size() < bytes) file += step;
  file += "\"}]\n";
  long before = peak_rss_kb();
  for (auto _ : state) {
    ParseResult r = read_json(file);
    if (r.recipes.size() != 1 || r.recipes[0].notes.empty())
      state.SkipWithError("the recipe, or what was not read of it, is missing");
    benchmark::DoNotOptimize(r);
  }
  state.counters["peak_rss_growth_mb"] = double(peak_rss_kb() - before) / 1024;
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(file.size()));
}
BENCHMARK(BM_ReadLongJsonString)->Arg(2)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ReadWindows1252(benchmark::State& state) {
  auto recipe = [](int k) {
    return "MMMMM----- Meal-Master format\n\n      Title: Cr\xE8me br\xFBl\xE9"
           "e " +
           std::to_string(k) +
           "\n Categories: Desserts\n   Servings: 4\n\n      2 c  cr\xE8me fra\xEE"
           "che\n"
           "      4    egg yolks\n\n  Whisk the yolks with the sugar, add the cream and bake at "
           "150\xB0 for 40 minutes.\n\nMMMMM\n\n";
  };
  std::string file;
  file.reserve(size_t(state.range(0)) * (recipe(0).size() + 8));  // no second copy in the peak
  for (int k = 0; k < state.range(0); ++k) file += recipe(k);
  long before = peak_rss_kb();
  for (auto _ : state) {
    size_t recipes = 0;
    ReadOptions options;
    options.recipes = [&](std::vector<SourceRecipe>& stretch) { recipes += stretch.size(); };
    ParseResult r = read_any(file, "bench.mmf", options);
    if (recipes != size_t(state.range(0)) || r.encoding != Encoding::kCp1252)
      state.SkipWithError("recipes missing, or not read as Windows-1252");
    benchmark::DoNotOptimize(r);
  }
  state.counters["peak_rss_growth_mb"] = double(peak_rss_kb() - before) / 1024;
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(file.size()));
}
BENCHMARK(BM_ReadWindows1252)
    ->Arg(10000)
    ->Arg(200000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
