// Little-endian and big-endian field access for the store's on-disk layouts.
#pragma once

#include <cstdint>
#include <cstring>

namespace tav::keyed::bytes {

// Builds and splits integers byte by byte with shifts, so results do not depend on the host's byte
// order and pointers need no alignment. Plain names put the low byte first, the be forms the high
// byte: 258 is 2, 1, 0, 0 from put32 but 0, 0, 1, 2 from put32be. Nothing checks bounds, so the
// caller provides the full width.
inline uint32_t get32(const void* p) {
  const auto* b = static_cast<const unsigned char*>(p);
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}
inline uint64_t get64(const void* p) {
  const auto* b = static_cast<const unsigned char*>(p);
  return uint64_t(get32(b)) | uint64_t(get32(b + 4)) << 32;
}
inline uint16_t get16(const void* p) {
  const auto* b = static_cast<const unsigned char*>(p);
  return uint16_t(b[0] | b[1] << 8);
}
inline void put16(void* p, uint16_t v) {
  auto* b = static_cast<unsigned char*>(p);
  b[0] = uint8_t(v);
  b[1] = uint8_t(v >> 8);
}
inline void put32(void* p, uint32_t v) {
  auto* b = static_cast<unsigned char*>(p);
  for (int i = 0; i < 4; ++i) b[i] = uint8_t(v >> (8 * i));
}
inline void put64(void* p, uint64_t v) {
  auto* b = static_cast<unsigned char*>(p);
  for (int i = 0; i < 8; ++i) b[i] = uint8_t(v >> (8 * i));
}
inline uint32_t get32be(const void* p) {
  const auto* b = static_cast<const unsigned char*>(p);
  return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3]);
}
// High byte first makes bytewise comparison agree with numeric order.
inline void put32be(void* p, uint32_t v) {
  auto* b = static_cast<unsigned char*>(p);
  for (int i = 0; i < 4; ++i) b[i] = uint8_t(v >> (8 * (3 - i)));
}

}  // namespace tav::keyed::bytes
