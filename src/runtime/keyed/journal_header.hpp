// The journal's header (docs/file-format.md, "Journal").
#pragma once

#include <cstdint>

#include "runtime/keyed/decode_fault.hpp"

namespace tav::keyed::codec {

// Fills format::journal_header::kBytes bytes.
void encode_journal_header(unsigned char* bytes, uint32_t entry_size, uint32_t capacity,
                           uint64_t file_id);
// The capacity and version of a journal header made for this file and entry size; a fault when
// it is not one.
Fault decode_journal_header(const unsigned char* bytes, uint32_t entry_size, uint64_t file_id,
                            uint32_t& capacity, uint32_t& version);

}  // namespace tav::keyed::codec
