/*
 * Writes the journal's header and decides on reading whether one fits the given file id and entry
 * size. Decoding returns a word for the first check that fails, or an empty fault when all hold,
 * and the reader puts that word in its error message.
 */
#include "runtime/keyed/journal_header.hpp"

#include <cstring>

#include "runtime/keyed/bytes.hpp"
#include "runtime/keyed/crc32c.hpp"
#include "runtime/keyed/format.hpp"

namespace tav::keyed::codec {

using bytes::get32;
using bytes::get64;

void encode_journal_header(unsigned char* bytes, uint32_t entry_size, uint32_t capacity,
                           uint64_t file_id) {
  std::memcpy(bytes + format::journal_header::kMagic, format::kJournalMagic, 8);
  bytes::put32(bytes + format::journal_header::kVersion, format::kJournalVersion);
  bytes::put32(bytes + format::journal_header::kEntrySize, entry_size);
  bytes::put32(bytes + format::journal_header::kCapacity, capacity);
  bytes::put64(bytes + format::journal_header::kFileId, file_id);
  // Written after the other fields because it sums the bytes from the start up to its own place.
  bytes::put32(bytes + format::journal_header::kChecksum,
               crc32c(bytes, format::journal_header::kChecksum));
}

Fault decode_journal_header(const unsigned char* bytes, uint32_t entry_size, uint64_t file_id,
                            uint32_t& capacity, uint32_t& version) {
  // Both outputs are set before any check, so after a fault they are unproved; when recovering,
  // the reader replaces them.
  capacity = get32(bytes + format::journal_header::kCapacity);
  version = get32(bytes + format::journal_header::kVersion);
  if (std::memcmp(bytes + format::journal_header::kMagic, format::kJournalMagic, 8) != 0)
    return "magic";
  if (get32(bytes + format::journal_header::kChecksum) !=
      crc32c(bytes, format::journal_header::kChecksum))
    return "checksum";
  // Older versions from 1 up pass; the reader then flags the journal as old.
  if (version < 1 || version > format::kJournalVersion) return "version";
  if (get32(bytes + format::journal_header::kEntrySize) != entry_size) return "entry size";
  if (capacity < 1 || capacity > format::kMaxJournalEntries) return "capacity";
  if (get64(bytes + format::journal_header::kFileId) != file_id) return "file id";
  return {};
}

}  // namespace tav::keyed::codec
