// The creation stub: what a data file whose creation has begun but not ended holds at offset 0
// (docs/file-format.md, "Creation"), so that a creation cut short is taken up again by the next.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/keyed/decode_fault.hpp"

namespace tav::keyed::codec {

// Fills format::creation::kBytes bytes.
void encode_creation_stub(unsigned char* bytes, uint64_t file_id);
// The file id of the stub in the first `size` bytes of a data file; a fault when they are not a
// stub (a data file's header, or anything else).
Fault decode_creation_stub(const unsigned char* bytes, size_t size, uint64_t& file_id);

}  // namespace tav::keyed::codec
