#include "runtime/keyed/entry_walk.hpp"

#include "runtime/keyed/key_values.hpp"

namespace tav::keyed {
namespace {

// Puts `value` into the buffer's fields of key `key`, component after component (blanks past
// its end). True when the buffer then gives exactly that value, which a key whose components
// share a field, or a value not as the key makes it, may not.
bool place_value(KeyedFile& file, int key, std::string_view value) {
  const FileDescription& d = file.description();
  const KeyDesc& k = d.keys[size_t(key) - 1];
  std::span<char> record = file.record();
  size_t at = 0;
  for (const KeyComponent& component : k.components) {
    const FieldDesc& field = d.fields[component.field];
    for (uint32_t i = 0; i < field.width; ++i, ++at)
      record[field.offset + i] = at < value.size() ? value[at] : ' ';
  }
  return key_value(d, key, record) == value;
}

}  // namespace

std::string key_value(const FileDescription& description, int key, std::span<const char> record) {
  bool entry;
  return codec::key_value(description, size_t(key) - 1, record.data(), entry);
}

int walk_entries(KeyedFile& file, int key, std::string_view from, const EntryVisitor& visit) {
  if (key < 1 || size_t(key) > file.description().keys.size()) return kRecordNotAvailable;
  // Straight to the first entry not below `from` when the buffer can hold it; otherwise from
  // the first entry, passing over those below it.
  int code =
      !from.empty() && place_value(file, key, from) ? file.seek_key(key) : file.set_position(key);
  while (code == 0) {
    code = file.next_record();
    if (code == kRecordNotAvailable) return 0;
    if (code != 0) return code;
    const std::string value = key_value(file.description(), key, file.record());
    if (value < from) continue;
    if (!visit({value, file.record_pointer()})) return 0;
  }
  return code;
}

bool holds_value(KeyedFile& file, int key, std::string_view value) {
  if (key < 1 || size_t(key) > file.description().keys.size()) return false;
  place_value(file, key, value);
  return file.duplicate_test(key);
}

}  // namespace tav::keyed
