// Replays the key decoder's fuzz corpus (tests/platform/corpus/) through its fuzz entry, and a
// fixed set of byte flips and truncations of each session: no input may crash, overrun or leave
// the decoder answering against what it did (the entry aborts on any of those).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>

#include "support/corpus_replay.hpp"

void fuzz_key_decoder(std::string_view input);

namespace {

TEST(KeyDecoderCorpus, ReplaysTheSeedsAndTheirVariants) {
  std::mt19937_64 rng(29);
  const auto seeds = tav::testing::corpus_files(TAV_KEY_CORPUS_DIR);
  EXPECT_GE(seeds.size(), 8u);
  for (const auto& [path, bytes] : seeds) {
    SCOPED_TRACE(path.string());
    fuzz_key_decoder(bytes);
    tav::testing::run_variants(bytes, rng, 200, fuzz_key_decoder);
  }
}

}  // namespace
