/*
 * Writes and reads back a small record that carries a file id under a magic and a CRC-32C.
 */
#include "runtime/keyed/creation_stub.hpp"

#include <cstring>

#include "runtime/keyed/bytes.hpp"
#include "runtime/keyed/crc32c.hpp"
#include "runtime/keyed/format.hpp"

namespace tav::keyed::codec {

void encode_creation_stub(unsigned char* bytes, uint64_t file_id) {
  std::memcpy(bytes + format::creation::kMagic, format::kCreationMagic, 8);
  bytes::put64(bytes + format::creation::kFileId, file_id);
  // Comes last because the sum covers the bytes before its own offset, which must already be in
  // place.
  bytes::put32(bytes + format::creation::kChecksum, crc32c(bytes, format::creation::kChecksum));
}

Fault decode_creation_stub(const unsigned char* bytes, size_t size, uint64_t& file_id) {
  if (size < format::creation::kBytes) return "short";
  if (std::memcmp(bytes, format::kCreationMagic, 8) != 0) return "magic";
  if (bytes::get32(bytes + format::creation::kChecksum) !=
      crc32c(bytes, format::creation::kChecksum))
    return "checksum";
  // Reached only once size, magic and checksum have passed; on a fault the caller's file_id stays
  // unchanged.
  file_id = bytes::get64(bytes + format::creation::kFileId);
  return {};
}

}  // namespace tav::keyed::codec
