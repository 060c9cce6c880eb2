/*
 * Builds slot images and verifies them with one shared checksum. It mixes in the record number, so
 * a slot that is intact but read as another record's fails the check too.
 */
#include "runtime/keyed/slot_codec.hpp"

#include <cstring>

#include "runtime/keyed/bytes.hpp"
#include "runtime/keyed/crc32c.hpp"
#include "runtime/keyed/format.hpp"

namespace tav::keyed::codec {

using bytes::get16;
using bytes::get32;
using bytes::get64;
using bytes::put16;
using bytes::put32;
using bytes::put64;

namespace {
uint32_t slot_checksum(const char* slot, uint32_t size, uint32_t recno) {
  unsigned char recno_bytes[4];
  put32(recno_bytes, recno);
  // The CRC of the record number is the starting value for the slot bytes. The range begins at
  // kState, which keeps the stored checksum out of its own calculation.
  return crc32c(slot + format::slot::kState, size - format::slot::kState, crc32c(recno_bytes, 4));
}
}  // namespace

void make_slot(char* slot, uint32_t size, uint32_t recno, uint8_t state, uint64_t seq,
               const char* data, size_t length, uint8_t flags, uint16_t memo_age) {
  std::memset(slot, 0, size);
  slot[format::slot::kState] = char(state);
  slot[format::slot::kFlags] = char(flags);
  put16(slot + format::slot::kMemoAge, memo_age);
  put64(slot + format::slot::kSequence, seq);
  if (length) std::memcpy(slot + format::kSlotHeader, data, length);
  // Must come last: it covers the fields, the data and the zero padding written above.
  put32(slot + format::slot::kChecksum, slot_checksum(slot, size, recno));
}

Fault slot_fault(const char* slot, uint32_t size, uint32_t recno) {
  if (get32(slot + format::slot::kChecksum) != slot_checksum(slot, size, recno)) return "checksum";
  const uint8_t state = uint8_t(slot[format::slot::kState]);
  if (state != format::kSlotLive && state != format::kSlotDeleted) return "state";
  return {};
}

bool slot_ok(const char* slot, uint32_t size, uint32_t recno) {
  return slot_fault(slot, size, recno).empty();
}

uint64_t memo_sequence(const char* slot) {
  // A slot with sequence 90 and memo age 3 expects 87 in its memo slot; with age 0 it expects 90.
  return get64(slot + format::slot::kSequence) - get16(slot + format::slot::kMemoAge);
}

bool memo_kept(const char* slot) {
  return get16(slot + format::slot::kMemoAge) != 0;
}

}  // namespace tav::keyed::codec
