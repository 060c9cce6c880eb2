// Fuzz entries for the import readers: html, mx2, mxp, recipeml, paprika, zip, cooklang, and any
// (through the detection of the format). Any bytes must give recipes or a parse error, never a
// crash, a hang, an overrun or a deep recursion; every recipe read is fitted into the record as
// an import would. Built with TAV_FUZZ_READER set, this is the libFuzzer target of that reader;
// without it, the corpus replay test calls fuzz_read itself.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "interchange/codec.hpp"
#include "interchange/recipe.hpp"

using namespace tav::interchange;

void fuzz_read(std::string_view reader, std::string_view bytes) {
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
