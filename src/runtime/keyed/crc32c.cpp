#include "runtime/keyed/crc32c.hpp"

#include <array>
#include <bit>
#include <cstring>

namespace tav::keyed {

static_assert(std::endian::native == std::endian::little,
              "the slicing tables read words little-endian");
namespace {

// Slicing-by-8 tables for the reflected polynomial 0x82F63B78.
struct Tables {
  std::array<std::array<uint32_t, 256>, 8> t{};
  Tables() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
      t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i)
      for (int s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
  }
};

const Tables& tables() {
  static const Tables tb;
  return tb;
}

}  // namespace

#if defined(__x86_64__)
// The processor's CRC32C instruction (SSE 4.2), eight bytes a step: the same polynomial and the
// same results as the tables, several times faster on whole slots.
__attribute__((target("sse4.2"))) uint32_t crc32c_hardware(const unsigned char* b, size_t n,
                                                           uint32_t crc) {
  uint64_t c = ~crc;
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, b, 8);
    c = __builtin_ia32_crc32di(c, w);
    b += 8;
    n -= 8;
  }
  uint32_t c32 = uint32_t(c);
  while (n--) c32 = __builtin_ia32_crc32qi(c32, *b++);
  return ~c32;
}

bool have_hardware() {
  static const bool yes = __builtin_cpu_supports("sse4.2");
  return yes;
}
#endif

uint32_t crc32c_tables(const void* p, size_t n, uint32_t crc) {
  const auto& t = tables().t;
  auto b = static_cast<const unsigned char*>(p);
  uint32_t c = ~crc;
  while (n >= 8) {
    uint32_t lo, hi;
    std::memcpy(&lo, b, 4);
    std::memcpy(&hi, b + 4, 4);
    lo ^= c;
    c = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
        t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
    b += 8;
    n -= 8;
  }
  while (n--) c = (c >> 8) ^ t[0][(c ^ *b++) & 0xFF];
  return ~c;
}

uint32_t crc32c(const void* p, size_t n, uint32_t crc) {
#if defined(__x86_64__)
  if (have_hardware()) return crc32c_hardware(static_cast<const unsigned char*>(p), n, crc);
#endif
  return crc32c_tables(p, n, crc);
}

}  // namespace tav::keyed
