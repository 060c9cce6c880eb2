// Replays the fuzz corpus (tests/keyed/corpus) through the fuzz entry, and a fixed set of
// byte flips and truncations of each corpus file: no input may crash, hang or overrun.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

std::vector<std::string> corpus() {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(TAV_CORPUS_DIR)) {
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    out.push_back(ss.str());
  }
  return out;
}

void run(const std::string& s) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

TEST(FuzzCorpus, ReplaysEveryInput) {
  auto inputs = corpus();
  ASSERT_GE(inputs.size(), 5u);
  for (const std::string& s : inputs) run(s);
}

TEST(FuzzCorpus, FlippedAndTruncatedVariants) {
  std::mt19937_64 rng(42);
  for (const std::string& s : corpus()) {
    for (int i = 0; i < 60; ++i) {
      std::string v = s;
      int flips = 1 + int(rng() % 4);
      for (int k = 0; k < flips && !v.empty(); ++k) v[rng() % v.size()] ^= char(1 + rng() % 255);
      if (i % 5 == 0) v.resize(rng() % (v.size() + 1));
      run(v);
    }
  }
}

}  // namespace
