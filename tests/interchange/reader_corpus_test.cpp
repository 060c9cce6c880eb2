// Replays the import readers' fuzz corpus (tests/interchange/corpus/READER/) through their fuzz
// entry, and a fixed set of byte flips and truncations of each file: no input may crash, hang
// or overrun.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

#include "support/corpus_replay.hpp"

void fuzz_read(std::string_view reader, std::string_view bytes);

namespace {

namespace fs = std::filesystem;

TEST(ReaderCorpus, EveryReaderReplaysItsSeedsAndTheirVariants) {
  std::mt19937_64 rng(23);
  size_t readers = 0;
  for (const auto& dir : fs::directory_iterator(TAV_CORPUS_DIR)) {
    const std::string reader = dir.path().filename();
    const auto seeds = tav::testing::corpus_files(dir.path());
    for (const auto& [path, bytes] : seeds) {
      SCOPED_TRACE(path.string());
      fuzz_read(reader, bytes);
      tav::testing::run_variants(bytes, rng, 40,
                                 [&](const std::string& v) { fuzz_read(reader, v); });
    }
    EXPECT_GE(seeds.size(), 2u) << reader;
    ++readers;
  }
  EXPECT_EQ(readers, 10u);
}

}  // namespace
