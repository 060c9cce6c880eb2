/*
 * Builds file names, index parameters and index entries from a file's description. Key indexes
 * come first and the companion index takes the number after the last key, so loops over
 * index_count can treat them alike. An index entry is made by passing the result of key_value to
 * with_recno.
 */
#include "runtime/keyed/key_values.hpp"

#include "runtime/keyed/bytes.hpp"
#include "runtime/keyed/companion_index.hpp"
#include "runtime/keyed/format.hpp"

namespace tav::keyed::codec {

std::string file_path(const std::string& dir, const std::string& name, const std::string& ext) {
  return (dir.empty() ? std::string(".") : dir) + "/" + name + "." + ext;
}

std::string index_ext(size_t key) {
  // Two digits, so 7 gives "K07"; the key must stay below 100.
  return std::string("K") + char('0' + key / 10) + char('0' + key % 10);
}

size_t index_count(const FileDescription& description) {
  return description.keys.size() + (description.companion.value_length ? 1 : 0);
}

uint32_t key_flags(const KeyDesc& key) {
  return (key.case_insensitive ? format::kKeyCaseInsensitive : 0) |
         (key.unique ? format::kKeyUnique : 0) | (key.exclude_blank ? format::kKeyExcludeBlank : 0);
}

IndexParams params_for(const FileDescription& description, size_t key_index, uint64_t file_id) {
  // Must come first: this index is one past the end of keys.
  if (key_index == description.keys.size()) return companion_params(description, file_id);
  return {description.keys[key_index].length, key_flags(description.keys[key_index]),
          uint32_t(key_index + 1), file_id};
}

std::string key_value(const FileDescription& description, size_t key_index, const char* record,
                      bool& entry) {
  const KeyDesc& key = description.keys[key_index];
  std::string value;
  for (const KeyComponent& component : key.components) {
    const FieldDesc& field = description.fields[component.field];
    value.append(record + field.offset, field.width);
  }
  value.resize(key.length, ' ');
  // Folds only ASCII a to z, leaving other bytes as they are.
  if (key.case_insensitive)
    for (char& ch : value)
      if (ch >= 'a' && ch <= 'z') ch = char(ch - 'a' + 'A');
  // The value is returned even when entry is false, so callers must test entry.
  entry = !(key.exclude_blank && value.find_first_not_of(' ') == std::string::npos);
  return value;
}

std::string with_recno(std::string value, uint32_t record_number) {
  char bytes[4];
  // Big-endian makes bytewise order follow record number among equal keys: 255 ends in 00 FF and
  // sorts before 256, ending in 01 00.
  bytes::put32be(bytes, record_number);
  value.append(bytes, 4);
  return value;
}

// The entry must hold at least four bytes.
uint32_t recno_of(const std::string& entry) {
  return bytes::get32be(entry.data() + entry.size() - 4);
}

}  // namespace tav::keyed::codec
