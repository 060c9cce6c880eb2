// Fuzz entries for the interchange readers, one per format (TAV_FUZZ_FORMAT: 0 MealMaster,
// 1 JSON-LD): any bytes, in any of the encodings, must give recipes or an error, never a crash,
// a hang or an overrun. Each recipe read is fitted into the record and written back in the same
// format, and that text must read again. The corpus replay test calls fuzz_reader directly.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "interchange/codec.hpp"

using namespace tav::interchange;

void fuzz_reader(Format format, std::string_view bytes) {
  // The reader on its own and behind the encoding detection, with and without --keep-going.
  ParseResult direct = format == Format::kJson ? read_json(bytes) : read_mealmaster(bytes);
  for (bool keep_going : {false, true}) {
    ReadOptions options;
    options.keep_going = keep_going;
    ParseResult any = read_any(bytes, options);
    if (!any.ok && !any.recipes.empty()) std::abort();  // a refused file gives nothing
  }
  for (const SourceRecipe& r : direct.recipes) {
    const FittedRecipe fitted = fit_recipe(r);
    const std::string text =
        format == Format::kJson ? write_json(fitted.stored) : write_mealmaster(fitted.stored);
    ParseResult back = format == Format::kJson ? read_json(text) : read_mealmaster(text);
    if (!back.ok) std::abort();  // what the writer writes always reads
  }
}

#ifdef TAV_FUZZ_FORMAT
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_reader(Format(TAV_FUZZ_FORMAT), std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
#endif
