// Replays the key decoder's fuzz corpus (tests/platform/corpus/) through its fuzz entry, and a
// fixed set of byte flips and truncations of each session: no input may crash, overrun or leave
// the decoder answering against what it did (the entry aborts on any of those).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

void fuzz_key_decoder(std::string_view input);

namespace {

namespace fs = std::filesystem;

TEST(KeyDecoderCorpus, ReplaysTheSeedsAndTheirVariants) {
  std::mt19937_64 rng(29);
  size_t seeds = 0;
  for (const auto& e : fs::directory_iterator(TAV_KEY_CORPUS_DIR)) {
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string s = ss.str();
    SCOPED_TRACE(e.path().string());
    fuzz_key_decoder(s);
    for (int i = 0; i < 200; ++i) {
      std::string v = s;
      const int flips = 1 + int(rng() % 4);
      for (int k = 0; k < flips && !v.empty(); ++k) v[rng() % v.size()] ^= char(1 + rng() % 255);
      if (i % 5 == 0) v.resize(rng() % (v.size() + 1));
      fuzz_key_decoder(v);
    }
    ++seeds;
  }
  EXPECT_GE(seeds, 8u);
}

}  // namespace
