/*
 * Writes and checks the fixed header that ties a memo file to its data file. Both functions use
 * the same field offsets, and the checksum covers the bytes from the start up to its own field.
 * The check compares with the values the caller expects and hands none back.
 */
#include "runtime/keyed/memo_header.hpp"

#include <cstring>

#include "runtime/keyed/bytes.hpp"
#include "runtime/keyed/crc32c.hpp"
#include "runtime/keyed/format.hpp"

namespace tav::keyed::codec {

using bytes::get32;
using bytes::get64;

void encode_memo_header(unsigned char* bytes, uint64_t file_id, uint32_t memo_length,
                        uint32_t memo_slot_size) {
  std::memcpy(bytes + format::memo_header::kMagic, format::kMemoMagic, 8);
  bytes::put32(bytes + format::memo_header::kVersion, format::kVersion);
  bytes::put32(bytes + format::memo_header::kPageSize, format::kPageSize);
  bytes::put64(bytes + format::memo_header::kFileId, file_id);
  bytes::put32(bytes + format::memo_header::kMemoLength, memo_length);
  bytes::put32(bytes + format::memo_header::kMemoSlotSize, memo_slot_size);
  // Must come last, as it sums the fields written above. kChecksum serves both as the field's
  // offset and as the number of bytes summed.
  bytes::put32(bytes + format::memo_header::kChecksum,
               crc32c(bytes, format::memo_header::kChecksum));
}

Fault check_memo_header(const unsigned char* bytes, uint64_t file_id, uint32_t memo_length,
                        uint32_t memo_slot_size) {
  if (std::memcmp(bytes + format::memo_header::kMagic, format::kMemoMagic, 8) != 0) return "magic";
  // Checked before the fields, so that a later answer such as "file id" means an intact header
  // that belongs elsewhere, not a flipped bit. The first mismatch is the one named.
  if (get32(bytes + format::memo_header::kChecksum) !=
      crc32c(bytes, format::memo_header::kChecksum))
    return "checksum";
  if (get32(bytes + format::memo_header::kVersion) != format::kVersion) return "version";
  if (get32(bytes + format::memo_header::kPageSize) != format::kPageSize) return "page size";
  if (get64(bytes + format::memo_header::kFileId) != file_id) return "file id";
  if (get32(bytes + format::memo_header::kMemoLength) != memo_length) return "memo length";
  if (get32(bytes + format::memo_header::kMemoSlotSize) != memo_slot_size) return "memo slot size";
  return {};
}

}  // namespace tav::keyed::codec
