/*
 * Turns journal entries into bytes and back, with a checksum as their seal. Encoding writes the
 * fields and slot images first and the seal last. Reading is split in two: decoding takes whatever
 * bytes it gets, and a separate check proves the seal. That check must be given the same `body`
 * length as the encoding.
 */
#include "runtime/keyed/journal_entry.hpp"

#include <cstring>

#include "runtime/keyed/bytes.hpp"
#include "runtime/keyed/crc32c.hpp"
#include "runtime/keyed/format.hpp"

namespace tav::keyed::codec {

using bytes::get32;
using bytes::get64;
using bytes::put32;
using bytes::put64;

uint32_t entry_size_for(uint32_t slot_size, uint32_t memo_slot_size) {
  // Adding kSector - 1 before the integer division rounds up: a sum one byte over a sector takes
  // two sectors, an exact multiple stays as it is.
  return (format::kEntryHeader + slot_size + memo_slot_size + format::kSector - 1) /
         format::kSector * format::kSector;
}

void encode_entry(char* bytes, uint32_t body, const Entry& entry, const char* slot,
                  uint32_t slot_size, const char* memo_slot, uint32_t memo_slot_size) {
  put32(bytes + format::entry::kMagic, format::kEntryMagic);
  put64(bytes + format::entry::kSequence, entry.sequence);
  put64(bytes + format::entry::kFileId, entry.file_id);
  bytes[format::entry::kOperation] = char(entry.operation);
  bytes[format::entry::kBatch] = char(entry.batch);
  put32(bytes + format::entry::kRecord, entry.record);
  put32(bytes + format::entry::kSlotCount, entry.slot_count);
  put32(bytes + format::entry::kFreeHead, entry.free_head);
  put32(bytes + format::entry::kLive, entry.live);
  put32(bytes + format::entry::kBatchPosition, entry.batch_position);
  std::memcpy(bytes + format::entry::kSlot, slot, slot_size);
  // Without a memo image these bytes keep what the buffer held; commit passes a zeroed one.
  if (memo_slot) std::memcpy(bytes + format::entry::kSlot + slot_size, memo_slot, memo_slot_size);
  // Goes last, as it sums everything from the magic up to `body`: changing a byte there afterwards
  // breaks the seal.
  put32(bytes + format::entry::kChecksum,
        crc32c(bytes + format::entry::kMagic, body - format::entry::kMagic));
}

bool entry_sealed(const char* bytes, uint32_t body) {
  return get32(bytes + format::entry::kChecksum) ==
             crc32c(bytes + format::entry::kMagic, body - format::entry::kMagic) &&
         get32(bytes + format::entry::kMagic) == format::kEntryMagic;
}

// Checks nothing, so the reader can compare the sequence before paying for a checksum.
Entry decode_entry(const char* bytes) {
  Entry entry;
  entry.sequence = get64(bytes + format::entry::kSequence);
  entry.file_id = get64(bytes + format::entry::kFileId);
  entry.operation = uint8_t(bytes[format::entry::kOperation]);
  entry.batch = uint8_t(bytes[format::entry::kBatch]);
  entry.record = get32(bytes + format::entry::kRecord);
  entry.slot_count = get32(bytes + format::entry::kSlotCount);
  entry.free_head = get32(bytes + format::entry::kFreeHead);
  entry.live = get32(bytes + format::entry::kLive);
  entry.batch_position = get32(bytes + format::entry::kBatchPosition);
  return entry;
}

}  // namespace tav::keyed::codec
