// The import readers on large inputs: a saved web page of 2.5 MB and of 200 MB (its recipe in
// a JSON-LD block at the top, then markup), and a MasterCook MX2 file of 100,000 recipes. Besides
// the time, `peak_rss_growth_mb` is how much the process's peak resident size grew while the
// reader ran (the input is made before): the page readers' must stay the same from 2.5 MB to
// 200 MB, since they parse in pieces and keep no tree.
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

}  // namespace

BENCHMARK_MAIN();
