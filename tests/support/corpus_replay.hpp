// Replaying a fuzz corpus in an ordinary test: the seed files of a corpus folder, and a fixed
// set of byte flips and truncations of a seed, the same on every run.
#pragma once

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace tav::testing {

// Each file of `dir`: its path and its bytes.
inline std::vector<std::pair<std::filesystem::path, std::string>> corpus_files(
    const std::filesystem::path& dir) {
  std::vector<std::pair<std::filesystem::path, std::string>> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    out.emplace_back(e.path(), ss.str());
  }
  return out;
}

// Hands `run` `count` variants of `seed`: each with one to four bytes flipped, every fifth also
// cut at a random length. `rng` carries on from seed to seed.
template <typename Run>
void run_variants(const std::string& seed, std::mt19937_64& rng, int count, Run run) {
  for (int i = 0; i < count; ++i) {
    std::string v = seed;
    const int flips = 1 + int(rng() % 4);
    for (int k = 0; k < flips && !v.empty(); ++k) v[rng() % v.size()] ^= char(1 + rng() % 255);
    if (i % 5 == 0) v.resize(rng() % (v.size() + 1));
    run(v);
  }
}

}  // namespace tav::testing
