// Fuzz entries for the import readers: mealmaster, jsonld, html, mx2, mxp, recipeml, paprika,
// zip, cooklang, and any (through the detection of the format). Any bytes must give recipes or a
// parse error, never a crash, a hang, an overrun or a deep recursion; every recipe read is fitted
// into the record as an import would. MealMaster and JSON-LD are also read with --keep-going (a
// refused file gives no recipe), and each recipe they read is written back in its format, which
// must read again. Built with TAV_FUZZ_READER set, this is the libFuzzer target of that reader;
// without it, the corpus replay test calls fuzz_read itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "interchange/codec.hpp"
#include "interchange/recipe.hpp"

using namespace tav::interchange;

namespace {

// The MealMaster or JSON-LD reader on `bytes`, with and without keep_going, and each recipe it
// reads fitted, written back and read again.
void fuzz_own_format(Format format, std::string_view bytes) {
  const auto read = [format](std::string_view text, const ReadOptions& options) {
    return format == Format::kJson ? read_json(text, options) : read_mealmaster(text, options);
  };
  for (bool keep_going : {false, true}) {
    ReadOptions options;
    options.keep_going = keep_going;
    ParseResult r = read(bytes, options);
    if (!r.ok && !r.recipes.empty()) std::abort();  // a refused file gives nothing
    for (const SourceRecipe& s : r.recipes) {
      const FittedRecipe fitted = fit_recipe(s);
      const std::string text =
          format == Format::kJson ? write_json(fitted.stored) : write_mealmaster(fitted.stored);
      if (!read(text, {}).ok) std::abort();  // what the writer writes always reads
    }
  }
}

}  // namespace

void fuzz_read(std::string_view reader, std::string_view bytes) {
  if (reader == "mealmaster" || reader == "jsonld") {
    fuzz_own_format(reader == "jsonld" ? Format::kJson : Format::kMealMaster, bytes);
    return;
  }
  ParseResult r = reader == "html"       ? read_html(bytes)
                  : reader == "mx2"      ? read_mx2(bytes)
                  : reader == "mxp"      ? read_mxp(bytes)
                  : reader == "recipeml" ? read_recipeml(bytes)
                  : reader == "paprika"  ? read_paprika_recipe(bytes)
                  : reader == "zip"      ? read_zip(bytes)
                  : reader == "cooklang" ? read_cooklang(bytes, "Fuzzed")
                                         : read_any(bytes, "fuzzed.cook");
  for (const SourceRecipe& s : r.recipes) (void)fit_recipe(s);
}

#ifdef TAV_FUZZ_READER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_read(TAV_FUZZ_READER, std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
#endif
