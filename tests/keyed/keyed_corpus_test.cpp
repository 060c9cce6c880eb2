// Replays the fuzz corpus (tests/keyed/corpus) through the fuzz entry, and a fixed set of
// byte flips and truncations of each corpus file: no input may crash, hang or overrun.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "support/corpus_replay.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

std::vector<std::string> corpus() {
  std::vector<std::string> out;
  for (auto& [path, bytes] : tav::testing::corpus_files(TAV_CORPUS_DIR))
    out.push_back(std::move(bytes));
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
  for (const std::string& s : corpus()) tav::testing::run_variants(s, rng, 60, run);
}

}  // namespace
