// A meta copy: the counts and the checkpoint of the data file, written alternately at two places
// (docs/file-format.md, "Meta copies").
#pragma once

#include <cstdint>

#include "runtime/keyed/decode_fault.hpp"

namespace tav::keyed::codec {

struct Meta {
  uint64_t sequence = 0, checkpoint = 0, file_id = 0;
  uint32_t slot_count = 0, free_head = 0, live = 0;
  uint32_t damaged = 0;  // record slots known to be damaged: the open names them
};
// kBlank: never written (all zeros, as copy B after the creation); kDamaged: anything else that
// fails the checks, a copy of another file included.
enum class MetaState { kValid, kBlank, kDamaged };

// Fills format::kSector bytes.
void encode_meta(unsigned char* bytes, const Meta& meta);
// Reads format::meta::kBytes bytes of the file `file_id`; `fault` (when given) says what a
// damaged copy failed.
MetaState decode_meta(const unsigned char* bytes, uint64_t file_id, Meta& meta,
                      Fault* fault = nullptr);

}  // namespace tav::keyed::codec
