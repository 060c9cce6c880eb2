/*
 * Lays the prior key values into the padding of a journal entry and reads them back. Both
 * directions take the area's length from the key descriptions alone and walk the keys in the same
 * order, so an area can be read only with the description it was written with. The writer seals
 * the area with a checksum, and the reader hands out values only after checksum, magic and
 * sequence have matched.
 */
#include "runtime/keyed/prior_keys.hpp"

#include <cstring>

#include "runtime/keyed/bytes.hpp"
#include "runtime/keyed/crc32c.hpp"
#include "runtime/keyed/format.hpp"
#include "runtime/keyed/key_values.hpp"

namespace tav::keyed::codec {

using bytes::get32;
using bytes::get64;

uint32_t prior_keys_size(const FileDescription& description) {
  // Each key takes one flag byte and its full length, entry or not: keys of 10 and 4 bytes add 11
  // + 5 = 16.
  uint32_t bytes = format::prior_keys::kKeys;
  for (const KeyDesc& key : description.keys) bytes += 1 + key.length;
  return bytes;
}

void encode_prior_keys(const FileDescription& description, uint32_t entry_size, uint32_t body,
                       char* bytes, uint64_t sequence, const char* prior) {
  const uint32_t size = prior_keys_size(description);
  // Widened to 64 bits so that the sum cannot wrap and pass as fitting.
  if (uint64_t(body) + size > entry_size) return;
  char* area = bytes + body;
  bytes::put32(area + format::prior_keys::kMagic, format::kPriorKeysMagic);
  bytes::put64(area + format::prior_keys::kSequence, sequence);
  char* at = area + format::prior_keys::kKeys;
  for (size_t key_index = 0; key_index < description.keys.size(); ++key_index) {
    bool entry = false;
    // For an add, the flag stays 0 and blanks fill the key's place, keeping the later keys at
    // their fixed offsets.
    std::string value = prior ? key_value(description, key_index, prior, entry)
                              : std::string(description.keys[key_index].length, ' ');
    *at = char(entry ? 1 : 0);
    std::memcpy(at + 1, value.data(), value.size());
    at += 1 + description.keys[key_index].length;
  }
  // Computed last, since it covers everything from the magic to the last key.
  bytes::put32(area + format::prior_keys::kChecksum,
               crc32c(area + format::prior_keys::kMagic, size - format::prior_keys::kMagic));
}

Fault decode_prior_keys(const FileDescription& description, uint32_t entry_size, uint32_t body,
                        const char* bytes, uint64_t sequence, std::vector<std::string>& out) {
  const uint32_t size = prior_keys_size(description);
  if (uint64_t(body) + size > entry_size) return "no room";
  const char* area = bytes + body;
  if (get32(area + format::prior_keys::kChecksum) !=
      crc32c(area + format::prior_keys::kMagic, size - format::prior_keys::kMagic))
    return "checksum";
  if (get32(area + format::prior_keys::kMagic) != format::kPriorKeysMagic) return "magic";
  // An area left by another entry can have a sound checksum; its sequence gives it away.
  if (get64(area + format::prior_keys::kSequence) != sequence) return "sequence";
  out.clear();
  const char* at = area + format::prior_keys::kKeys;
  for (const KeyDesc& key : description.keys) {
    // Unsigned, because a flag byte of 0xFF could otherwise compare as -1 and pass.
    if (uint8_t(*at) > 1) return "entry flag";
    out.push_back(*at ? std::string(at + 1, key.length) : std::string());
    at += 1 + key.length;
  }
  return {};
}

}  // namespace tav::keyed::codec
