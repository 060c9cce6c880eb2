#include "runtime/keyed/entry_digest.hpp"

#include <algorithm>
#include <cstring>

namespace tav::keyed {
namespace {

// Two bijective mixes of 64 bits, each output bit depending on every input bit; their
// multipliers differ, so that the two states below go their own ways.
uint64_t mix_a(uint64_t x) {
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9u;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBu;
  return x ^ (x >> 31);
}

uint64_t mix_b(uint64_t x) {
  x ^= x >> 33;
  x *= 0xFF51AFD7ED558CCDu;
  x ^= x >> 33;
  x *= 0xC4CEB9FE1A85EC53u;
  return x ^ (x >> 33);
}

uint64_t word_at(const char* bytes, size_t n) {  // n bytes (at most 8), filled with zeros
  uint64_t word = 0;
  std::memcpy(&word, bytes, n);
  return word;
}

}  // namespace

void EntryDigest::add(const char* entry, size_t length) {
  // The entry's bytes eight at a time (the last piece filled with zeros), each taken into two
  // states of different seeds, the length folded in at the start. Each step is a bijection of
  // the state and of the piece alike, so no piece's bytes are ever lost: two entries of one
  // length that differ in a single piece always differ in both states.
  uint64_t a = 0x243F6A8885A308D3u ^ length, b = 0x13198A2E03707344u ^ length;
  for (size_t at = 0; at < length; at += 8) {
    const uint64_t piece = word_at(entry + at, std::min<size_t>(length - at, 8));
    a = mix_a(a ^ piece);
    b = mix_b(b + piece);
  }
  ++count_;
  sum_a_ += a;
  sum_b_ += b;
}

}  // namespace tav::keyed
