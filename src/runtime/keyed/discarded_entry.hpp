// An entry of NAME.DAT.discarded: the copy of a damaged record's slots, as they were on disk,
// kept when the record is given up (docs/file-format.md, "Discarded slots").
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "runtime/keyed/decode_fault.hpp"

namespace tav::keyed::codec {

struct DiscardedEntry {
  uint64_t file_id = 0;
  uint32_t record = 0;
  int code = 0;                 // its damage: 36 (record slot) or 60 (memo slot)
  std::string slot, memo_slot;  // as they were on disk (shorter at a file's end)
};

std::string encode_discarded(const DiscardedEntry& entry);
// The entry at the start of `bytes` (`size` of them) and how many bytes it takes.
Fault decode_discarded(const char* bytes, size_t size, DiscardedEntry& out, size_t& length);

}  // namespace tav::keyed::codec
