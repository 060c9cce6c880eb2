// A journal entry: one operation's fields and its new slot images, sealed by a checksum
// (docs/file-format.md, "Journal").
#pragma once

#include <cstdint>

namespace tav::keyed::codec {

struct Entry {
  uint64_t sequence = 0, file_id = 0;
  uint8_t operation = 0, batch = 0;
  uint32_t record = 0, slot_count = 0, free_head = 0, live = 0, batch_position = 0;
};

// The entry size for these slot sizes: header and both images, rounded up to a sector.
uint32_t entry_size_for(uint32_t slot_size, uint32_t memo_slot_size);

// Fills the entry's header and images (the memo image only when `memo_slot` is given) and its
// checksum over the first `body` bytes; the bytes after the images are left as they are.
void encode_entry(char* bytes, uint32_t body, const Entry& entry, const char* slot,
                  uint32_t slot_size, const char* memo_slot, uint32_t memo_slot_size);
Entry decode_entry(const char* bytes);
// Whether an entry's checksum (over `body` bytes) and magic hold: it was written whole.
bool entry_sealed(const char* bytes, uint32_t body);

}  // namespace tav::keyed::codec
