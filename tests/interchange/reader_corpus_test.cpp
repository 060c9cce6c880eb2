// Replays the readers' fuzz corpora (tests/interchange/corpus/mealmaster and jsonld) through the
// fuzz entry, with a fixed set of byte flips, truncations and splices of each file: no input may
// crash, hang or overrun (the entry aborts when a refused file gives recipes, or when a recipe
// written back does not read).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "interchange/codec.hpp"

void fuzz_reader(tav::interchange::Format format, std::string_view bytes);

namespace {

using tav::interchange::Format;

std::vector<std::string> corpus(const char* dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(std::string(TAV_CORPUS_DIR) + dir)) {
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    out.push_back(ss.str());
  }
  return out;
}

TEST(ReaderCorpus, EveryInputAndItsVariantsAreReadWithoutFault) {
  std::mt19937_64 rng(21);
  for (auto [dir, format] :
       {std::pair{"mealmaster", Format::kMealMaster}, std::pair{"jsonld", Format::kJson}}) {
    SCOPED_TRACE(dir);
    const std::vector<std::string> inputs = corpus(dir);
    ASSERT_GE(inputs.size(), 5u);
    for (const std::string& s : inputs) {
      fuzz_reader(format, s);
      for (int i = 0; i < 40; ++i) {
        std::string v = s;
        const int flips = 1 + int(rng() % 4);
        for (int k = 0; k < flips && !v.empty(); ++k) v[rng() % v.size()] ^= char(1 + rng() % 255);
        if (i % 5 == 0) v.resize(rng() % (v.size() + 1));
        if (i % 7 == 0) v.insert(rng() % (v.size() + 1), inputs[rng() % inputs.size()]);
        fuzz_reader(format, v);
      }
    }
  }
}

}  // namespace
