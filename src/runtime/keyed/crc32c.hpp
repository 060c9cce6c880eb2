// CRC-32C (Castagnoli, reflected, initial value and final xor 0xFFFFFFFF): the checksum of every
// header, slot, index page and journal entry of the keyed store.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tav::keyed {

// crc32c of n bytes at p, continuing from a previous result `crc` (0 to start).
// Uses the processor's CRC32C instruction where there is one.
uint32_t crc32c(const void* p, size_t n, uint32_t crc = 0);
// The same from tables alone, on any processor.
uint32_t crc32c_tables(const void* p, size_t n, uint32_t crc = 0);

}  // namespace tav::keyed
