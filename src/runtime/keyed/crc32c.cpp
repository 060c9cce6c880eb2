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
namespace {

// The instruction takes three cycles but can start one a cycle: three independent lanes of
// kLane bytes each run at once, and their results are joined. Lanes 1 and 2 start from 0; the
// checksum of the three lanes in a row is shift(c0, 2 kLane) ^ shift(c1, kLane) ^ c2, where
// shift(c, n) is the state after n zero bytes from state c (linear in c, so one table lookup
// per byte of c).
constexpr size_t kLane = 64;

struct ShiftTables {
  uint32_t by_lane[4][256], by_two_lanes[4][256];
};

__attribute__((target("sse4.2"))) uint32_t zeros(uint32_t c, size_t n) {
  uint64_t w = c;
  for (size_t i = 0; i < n; i += 8) w = __builtin_ia32_crc32di(w, 0);
  return uint32_t(w);
}

const ShiftTables& shift_tables() {
  static const ShiftTables tables = [] {
    ShiftTables t{};
    for (uint32_t k = 0; k < 4; ++k)
      for (uint32_t b = 0; b < 256; ++b) {
        t.by_lane[k][b] = zeros(b << (8 * k), kLane);
        t.by_two_lanes[k][b] = zeros(b << (8 * k), 2 * kLane);
      }
    return t;
  }();
  return tables;
}

inline uint32_t shift(const uint32_t (&t)[4][256], uint32_t c) {
  return t[0][c & 0xFF] ^ t[1][(c >> 8) & 0xFF] ^ t[2][(c >> 16) & 0xFF] ^ t[3][c >> 24];
}

}  // namespace

// The processor's CRC32C instruction (SSE 4.2), eight bytes a step: the same polynomial and the
// same results as the tables, several times faster on whole slots.
__attribute__((target("sse4.2"))) uint32_t crc32c_hardware(const unsigned char* b, size_t n,
                                                           uint32_t crc) {
  uint64_t c = ~crc;
  if (n >= 3 * kLane) {
    const ShiftTables& t = shift_tables();
    do {
      uint64_t c1 = 0, c2 = 0;
      for (size_t i = 0; i < kLane; i += 8) {
        uint64_t w0, w1, w2;
        std::memcpy(&w0, b + i, 8);
        std::memcpy(&w1, b + kLane + i, 8);
        std::memcpy(&w2, b + 2 * kLane + i, 8);
        c = __builtin_ia32_crc32di(c, w0);
        c1 = __builtin_ia32_crc32di(c1, w1);
        c2 = __builtin_ia32_crc32di(c2, w2);
      }
      c = shift(t.by_two_lanes, uint32_t(c)) ^ shift(t.by_lane, uint32_t(c1)) ^ uint32_t(c2);
      b += 3 * kLane;
      n -= 3 * kLane;
    } while (n >= 3 * kLane);
  }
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
