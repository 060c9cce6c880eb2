/*
 * Turns a Meta into a sector and back. encode_meta lays out the fields and sums them last;
 * decode_meta first sets apart a copy that was never written, then lets check_meta test identity,
 * checksum and ranges.
 */
#include "runtime/keyed/meta_copy.hpp"

#include <algorithm>
#include <cstring>

#include "runtime/keyed/bytes.hpp"
#include "runtime/keyed/crc32c.hpp"
#include "runtime/keyed/format.hpp"

namespace tav::keyed::codec {

using bytes::get32;
using bytes::get64;
using bytes::put32;
using bytes::put64;

void encode_meta(unsigned char* bytes, const Meta& meta) {
  // Clears the whole sector, so the bytes no field covers are zeros rather than what the buffer
  // held before.
  std::memset(bytes, 0, format::kSector);
  put32(bytes + format::meta::kMagic, format::kMetaMagic);
  put64(bytes + format::meta::kSequence, meta.sequence);
  put64(bytes + format::meta::kCheckpoint, meta.checkpoint);
  put64(bytes + format::meta::kFileId, meta.file_id);
  put32(bytes + format::meta::kSlotCount, meta.slot_count);
  put32(bytes + format::meta::kFreeHead, meta.free_head);
  put32(bytes + format::meta::kLive, meta.live);
  put32(bytes + format::meta::kDamaged, meta.damaged);
  put32(bytes + format::meta::kChecksum,
        crc32c(bytes + format::meta::kSequence, format::meta::kBytes - format::meta::kSequence));
}

namespace {
// A failure of magic, checksum or file id leaves `meta` untouched, but a range failure comes after
// it is filled: use it only when the state is kValid.
Fault check_meta(const unsigned char* bytes, uint64_t file_id, Meta& meta) {
  if (get32(bytes + format::meta::kMagic) != format::kMetaMagic) return "magic";
  if (get32(bytes + format::meta::kChecksum) !=
      crc32c(bytes + format::meta::kSequence, format::meta::kBytes - format::meta::kSequence))
    return "checksum";
  if (get64(bytes + format::meta::kFileId) != file_id) return "file id";
  meta.sequence = get64(bytes + format::meta::kSequence);
  meta.checkpoint = get64(bytes + format::meta::kCheckpoint);
  meta.file_id = file_id;
  meta.slot_count = get32(bytes + format::meta::kSlotCount);
  meta.free_head = get32(bytes + format::meta::kFreeHead);
  meta.live = get32(bytes + format::meta::kLive);
  meta.damaged = get32(bytes + format::meta::kDamaged);
  if (meta.slot_count > format::kMaxSlots) return "slot count";
  // Slots are numbered from 1, so with a slot count of 10 a free head of 10 passes and 11 fails.
  if (meta.free_head > meta.slot_count) return "free head";
  if (meta.live > meta.slot_count) return "live count";
  return {};
}
}  // namespace

MetaState decode_meta(const unsigned char* bytes, uint64_t file_id, Meta& meta, Fault* fault) {
  // Tested first so that an unwritten copy is not put through the checks as a damaged one. A blank
  // copy leaves both `meta` and `fault` as they were.
  if (std::all_of(bytes, bytes + format::meta::kBytes,
                  [](unsigned char byte) { return byte == 0; }))
    return MetaState::kBlank;
  const Fault found = check_meta(bytes, file_id, meta);
  if (fault) *fault = found;
  return found.empty() ? MetaState::kValid : MetaState::kDamaged;
}

}  // namespace tav::keyed::codec
