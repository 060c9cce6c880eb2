// The memo file's header (docs/file-format.md, "Memo file").
#pragma once

#include <cstdint>

#include "runtime/keyed/decode_fault.hpp"

namespace tav::keyed::codec {

// Fills format::memo_header::kBytes bytes.
void encode_memo_header(unsigned char* bytes, uint64_t file_id, uint32_t memo_length,
                        uint32_t memo_slot_size);
// Whether the header is the one of the memo file made for this data file and these lengths.
Fault check_memo_header(const unsigned char* bytes, uint64_t file_id, uint32_t memo_length,
                        uint32_t memo_slot_size);

}  // namespace tav::keyed::codec
