// The data file's header page: its fields and the stored description (docs/file-format.md,
// "Data file header" and "Stored description").
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "runtime/keyed/decode_fault.hpp"
#include "runtime/keyed/keyed_file.hpp"

namespace tav::keyed::codec {

// Whether this store can keep the description (names, lengths, fields, keys, and a stored
// description that fits the header page).
bool description_valid(const FileDescription& description);

// The header page (format::kPageSize bytes) of a data file of this description and id.
std::vector<unsigned char> encode_header(const FileDescription& description, uint64_t file_id);

// What a header page says of the file, as far as its files depend on it.
struct StoredHeader {
  uint64_t file_id = 0;
  uint32_t record_length = 0, memo_length = 0, flags = 0;
  std::vector<std::pair<uint32_t, uint32_t>> key_lengths;              // (length, flags)
  std::vector<std::vector<std::pair<uint32_t, uint32_t>>> key_fields;  // (offset, width)
};
// Reads and checks a header page (format::kPageSize bytes): the stored description must be well
// formed and fill its length exactly.
Fault decode_header(const char* page, StoredHeader& out);

// Whether the stored description matches the declaration in every point the files depend on.
bool same_description(const StoredHeader& stored, const FileDescription& description);

}  // namespace tav::keyed::codec
