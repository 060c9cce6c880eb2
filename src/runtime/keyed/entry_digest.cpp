#include "runtime/keyed/entry_digest.hpp"

#include <algorithm>
#include <cstring>

namespace tav::keyed {
namespace {

// A bijective mix of 64 bits whose every output bit depends on every input bit.
uint64_t mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9u;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBu;
  return x ^ (x >> 31);
}

// The full 128-bit product of two words, folded to 64 bits.
uint64_t folded_product(uint64_t a, uint64_t b) {
  const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
}

uint64_t word_at(const char* bytes, size_t n) {  // n bytes (at most 8), filled with zeros
  uint64_t word = 0;
  std::memcpy(&word, bytes, n);
  return word;
}

}  // namespace

void EntryDigest::add(const char* entry, size_t length) {
  // The entry's bytes sixteen at a time (the last piece filled with zeros), each piece
  // multiplied into two states of different seeds, the length folded in at the start; each state
  // mixed once more at the end, so that a change of any byte changes both results throughout.
  uint64_t a = 0x243F6A8885A308D3u ^ length, b = 0x13198A2E03707344u ^ length;
  auto round = [&](uint64_t low, uint64_t high) {
    a = folded_product(low ^ a ^ 0xA4093822299F31D0u, high ^ 0x082EFA98EC4E6C89u);
    b = folded_product(low ^ b ^ 0x452821E638D01377u, high ^ 0xBE5466CF34E90C6Cu);
  };
  size_t at = 0;
  for (; at + 16 <= length; at += 16) round(word_at(entry + at, 8), word_at(entry + at + 8, 8));
  if (at < length) {
    const size_t rest = length - at;
    round(word_at(entry + at, std::min<size_t>(rest, 8)),
          rest > 8 ? word_at(entry + at + 8, rest - 8) : 0);
  }
  ++count_;
  sum_a_ += mix(a);
  sum_b_ += mix(b);
}

}  // namespace tav::keyed
