// Replays the import readers' fuzz corpus (tests/interchange/corpus/READER/) through their fuzz
// entry, and a fixed set of byte flips and truncations of each file: no input may crash, hang
// or overrun.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

void fuzz_read(std::string_view reader, std::string_view bytes);

namespace {

namespace fs = std::filesystem;

TEST(ReaderCorpus, EveryReaderReplaysItsSeedsAndTheirVariants) {
  std::mt19937_64 rng(23);
  size_t readers = 0;
  for (const auto& dir : fs::directory_iterator(TAV_CORPUS_DIR)) {
    std::string reader = dir.path().filename();
    size_t seeds = 0;
    for (const auto& e : fs::directory_iterator(dir.path())) {
      std::ifstream in(e.path(), std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      const std::string s = ss.str();
      SCOPED_TRACE(e.path().string());
      fuzz_read(reader, s);
      for (int i = 0; i < 40; ++i) {
        std::string v = s;
        int flips = 1 + int(rng() % 4);
        for (int k = 0; k < flips && !v.empty(); ++k) v[rng() % v.size()] ^= char(1 + rng() % 255);
        if (i % 5 == 0) v.resize(rng() % (v.size() + 1));
        fuzz_read(reader, v);
      }
      ++seeds;
    }
    EXPECT_GE(seeds, 2u) << reader;
    ++readers;
  }
  EXPECT_EQ(readers, 8u);
}

}  // namespace
