/*
 * Packs the raw bytes of a given-up record's slot and memo slot into one self-contained entry, and
 * unpacks it again. An entry is a fixed head, the two slots and a four-byte checksum over
 * everything before it. Because deletion.cpp appends entries to one file, the head carries both
 * slot lengths and decoding reports where the entry ends.
 */
#include "runtime/keyed/discarded_entry.hpp"

#include <cstring>

#include "runtime/keyed/bytes.hpp"
#include "runtime/keyed/crc32c.hpp"
#include "runtime/keyed/format.hpp"

namespace tav::keyed::codec {

std::string encode_discarded(const DiscardedEntry& entry) {
  std::string bytes(format::discarded::kSlots, '\0');
  std::memcpy(bytes.data() + format::discarded::kMagic, format::kDiscardedMagic, 8);
  bytes::put64(bytes.data() + format::discarded::kFileId, entry.file_id);
  bytes::put32(bytes.data() + format::discarded::kRecord, entry.record);
  bytes::put32(bytes.data() + format::discarded::kCode, uint32_t(entry.code));
  // Lengths come from the bytes actually held, which may be fewer than a full slot; without a memo
  // file the second is 0.
  bytes::put32(bytes.data() + format::discarded::kSlotLength, uint32_t(entry.slot.size()));
  bytes::put32(bytes.data() + format::discarded::kMemoSlotLength, uint32_t(entry.memo_slot.size()));
  bytes += entry.slot;
  bytes += entry.memo_slot;
  char checksum[4];
  bytes::put32(checksum, crc32c(bytes.data(), bytes.size()));
  bytes.append(checksum, 4);
  return bytes;
}

// `out` and `length` are set only once every check has passed, so a fault leaves both untouched.
Fault decode_discarded(const char* bytes, size_t size, DiscardedEntry& out, size_t& length) {
  if (size < format::discarded::kSlots) return "short";
  if (std::memcmp(bytes + format::discarded::kMagic, format::kDiscardedMagic, 8) != 0)
    return "magic";
  const uint32_t slot = bytes::get32(bytes + format::discarded::kSlotLength);
  const uint32_t memo_slot = bytes::get32(bytes + format::discarded::kMemoSlotLength);
  const size_t body = format::discarded::kSlots + size_t(slot) + memo_slot;
  // Must precede the checksum, which reads `body` bytes plus the four after them.
  if (body + 4 > size) return "short";
  if (bytes::get32(bytes + body) != crc32c(bytes, body)) return "checksum";
  out.file_id = bytes::get64(bytes + format::discarded::kFileId);
  out.record = bytes::get32(bytes + format::discarded::kRecord);
  out.code = int(bytes::get32(bytes + format::discarded::kCode));
  out.slot.assign(bytes + format::discarded::kSlots, slot);
  out.memo_slot.assign(bytes + format::discarded::kSlots + slot, memo_slot);
  // Slots of 100 and 60 bytes give the head's size plus 164, which is where a following entry
  // would start.
  length = body + 4;
  return {};
}

}  // namespace tav::keyed::codec
