/*
 * Turns a file's declared description into the header page of its data file, and reads such a page
 * back with its structure checked. encode_header lays out the fixed fields, a variable-length
 * stored description and one checksum over both. decode_header goes the other way, proving each
 * length and count before it is used to reach further bytes. same_description then compares what
 * was decoded with a declaration, so flags and key parts must be derived alike on both sides.
 * encode_header checks nothing itself: the description must already have passed description_valid,
 * or the stored bytes could overrun the page.
 */
#include "runtime/keyed/data_header.hpp"

#include <cstring>

#include "runtime/keyed/bytes.hpp"
#include "runtime/keyed/crc32c.hpp"
#include "runtime/keyed/format.hpp"
#include "runtime/keyed/key_values.hpp"

namespace tav::keyed::codec {

using bytes::get32;
using bytes::get64;
using bytes::put32;
using bytes::put64;

namespace {

// Cuts or pads with spaces to exactly 16 bytes, so the parts after a name sit at fixed distances:
// "ID" becomes those two letters and 14 spaces.
std::string name16(const std::string& text) {
  std::string out = text.substr(0, 16);
  out.resize(16, ' ');
  return out;
}

// Used both when the page is written and when a declaration is compared with it, so a flag added
// here changes which existing files match.
uint32_t file_flags(const FileDescription& description) {
  return (description.reclaim ? format::kFlagReclaim : 0) |
         (description.memo_length ? format::kFlagMemo : 0) |
         (description.encrypt ? format::kFlagEncrypt : 0);
}

// The stored description: see docs/file-format.md, "Stored description".
std::string serialize(const FileDescription& description) {
  // Layout in bytes: 48 for the three names, 28 for each field, 28 for each key and 12 for each
  // key component. One field and one key with one component take 48 + 28 + 28 + 12 = 116.
  // decode_header walks by these same sizes, so both must change together.
  std::string out =
      name16(description.prefix) + name16(description.record_name) + name16(description.memo_name);
  unsigned char bytes[12];
  for (const FieldDesc& field : description.fields) {
    out += char(field.type);
    // Fills the type out to four bytes, which puts the name at 4, the offset at 20 and the width
    // at 24 within the field's 28 bytes.
    out.append(3, '\0');
    out += name16(field.name);
    put32(bytes, field.offset);
    put32(bytes + 4, field.width);
    out.append(reinterpret_cast<char*>(bytes), 8);
  }
  for (const KeyDesc& key : description.keys) {
    out += name16(key.name);
    put32(bytes, key.length);
    put32(bytes + 4, key_flags(key));
    put32(bytes + 8, uint32_t(key.components.size()));
    out.append(reinterpret_cast<char*>(bytes), 12);
    for (const KeyComponent& component : key.components) {
      const FieldDesc& field = description.fields[component.field];
      // Field numbers are stored from 1, so field index 0 is written as 1 and decode_header
      // refuses a stored 0. The field's offset and width are repeated beside it, which lets a key
      // be compared without looking its fields up.
      put32(bytes, component.field + 1);
      put32(bytes + 4, field.offset);
      put32(bytes + 8, field.width);
      out.append(reinterpret_cast<char*>(bytes), 12);
    }
  }
  return out;
}

}  // namespace

bool description_valid(const FileDescription& description) {
  auto name_ok = [](const std::string& name) { return name.size() <= format::kMaxNameLength; };
  // A companion counts as one more key towards the limit of 99: 98 keys with a companion pass, 99
  // keys with one do not. A companion with a value length must also come with its values.
  if (description.name.empty() || description.name.find('/') != std::string::npos ||
      !name_ok(description.prefix) || !name_ok(description.record_name) ||
      !name_ok(description.memo_name) || description.record_length == 0 ||
      description.record_length > format::kMaxRecordLength ||
      description.memo_length > format::kMaxRecordLength || description.encrypt ||
      description.keys.size() + (description.companion.value_length ? 1 : 0) > 99 ||
      description.companion.value_length > format::kMaxKeyLength ||
      (description.companion.value_length && !description.companion.values))
    return false;
  // The sum is taken in 64 bits, since a large offset plus a width could wrap in 32 bits and seem
  // to fit the record.
  for (const FieldDesc& field : description.fields)
    if (!name_ok(field.name) || field.type != FieldType::kText || field.width == 0 ||
        uint64_t(field.offset) + field.width > description.record_length)
      return false;
  for (const KeyDesc& key : description.keys) {
    if (!name_ok(key.name) || key.length == 0 || key.length > format::kMaxKeyLength ||
        key.components.empty())
      return false;
    for (const KeyComponent& component : key.components)
      if (component.field >= description.fields.size()) return false;
  }
  // Must come last: serialize indexes the fields by each component's number, which is known to be
  // in range only after the loop above.
  return serialize(description).size() <= format::kDescriptionRoom;
}

std::vector<unsigned char> encode_header(const FileDescription& description, uint64_t file_id) {
  // Starts as zeros, so whatever the header and the stored description leave unused in the page
  // has a fixed content.
  std::vector<unsigned char> page(format::kPageSize, 0);
  const std::string stored = serialize(description);
  const uint32_t slot_size = format::kSlotHeader + description.record_length;
  const uint32_t memo_slot_size =
      description.memo_length ? format::kSlotHeader + description.memo_length : 0;
  unsigned char* header_bytes = page.data();
  std::memcpy(header_bytes + format::header::kMagic, format::kDataMagic, 8);
  put32(header_bytes + format::header::kVersion, format::kVersion);
  put32(header_bytes + format::header::kPageSize, format::kPageSize);
  put64(header_bytes + format::header::kFileId, file_id);
  put32(header_bytes + format::header::kRecordLength, description.record_length);
  put32(header_bytes + format::header::kMemoLength, description.memo_length);
  put32(header_bytes + format::header::kFlags, file_flags(description));
  put32(header_bytes + format::header::kFieldCount, uint32_t(description.fields.size()));
  put32(header_bytes + format::header::kKeyCount, uint32_t(description.keys.size()));
  put32(header_bytes + format::header::kSlotSize, slot_size);
  put32(header_bytes + format::header::kMemoSlotSize, memo_slot_size);
  put32(header_bytes + format::header::kDescriptionLength, uint32_t(stored.size()));
  std::memcpy(header_bytes + format::header::kDescription, stored.data(), stored.size());
  // Computed after the other fields are in place: first over the bytes ahead of the checksum
  // field, then carried on over the stored description. The checksum's own bytes are left out.
  put32(header_bytes + format::header::kChecksum,
        crc32c(header_bytes + format::header::kDescription, stored.size(),
               crc32c(header_bytes, format::header::kChecksum)));
  return page;
}

// Returns the first fault found. Key lengths and key fields are appended to `out` while walking,
// so it must start empty, and after a fault it may be partly filled.
Fault decode_header(const char* page, StoredHeader& out) {
  const uint32_t described = get32(page + format::header::kDescriptionLength);
  if (std::memcmp(page + format::header::kMagic, format::kDataMagic, 8) != 0) return "magic";
  if (get32(page + format::header::kVersion) != format::kVersion) return "version";
  if (get32(page + format::header::kPageSize) != format::kPageSize) return "page size";
  // Bounds the length before the checksum reads that many bytes; the length itself is not yet
  // proven at this point.
  if (described > format::kDescriptionRoom) return "description length";
  if (get32(page + format::header::kChecksum) != crc32c(page + format::header::kDescription,
                                                        described,
                                                        crc32c(page, format::header::kChecksum)))
    return "checksum";
  const uint32_t record_length = get32(page + format::header::kRecordLength);
  const uint32_t memo_length = get32(page + format::header::kMemoLength);
  const uint32_t flags = get32(page + format::header::kFlags);
  const uint32_t field_count = get32(page + format::header::kFieldCount);
  const uint32_t key_count = get32(page + format::header::kKeyCount);
  if (record_length == 0 || record_length > format::kMaxRecordLength) return "record length";
  if (memo_length > format::kMaxRecordLength) return "memo length";
  if (get32(page + format::header::kSlotSize) != format::kSlotHeader + record_length)
    return "slot size";
  if (get32(page + format::header::kMemoSlotSize) !=
      (memo_length ? format::kSlotHeader + memo_length : 0))
    return "memo slot size";
  // The flag and the length state the same fact twice, and a page where they disagree is refused.
  if (bool(flags & format::kFlagMemo) != (memo_length != 0)) return "memo flag";
  // Keeps the 32-bit products in the field loop small. The 48 bytes of names are not counted yet:
  // with 200 bytes described, 7 fields pass here (200 / 28), but 48 + 7 * 28 = 244 is refused just
  // below.
  if (field_count > described / 28) return "field count";
  if (key_count > 99) return "key count";
  // Walk the description: it must be well formed and fill its length exactly.
  const char* stored = page + format::header::kDescription;
  size_t at = 48 + size_t(field_count) * 28;
  if (at > described) return "field count";
  for (uint32_t i = 0; i < field_count; ++i) {
    const char* field = stored + 48 + i * 28;
    if (uint8_t(field[0]) != format::kFieldText) return "field type";
    if (uint64_t(get32(field + 20)) + get32(field + 24) > record_length) return "field extent";
  }
  for (uint32_t key = 0; key < key_count; ++key) {
    if (at + 28 > described) return "key count";
    const uint32_t components = get32(stored + at + 24);
    out.key_lengths.emplace_back(get32(stored + at + 16), get32(stored + at + 20));
    at += 28;
    // Dividing what is left avoids a product that could overflow: with 40 bytes left, at most 3
    // components of 12 bytes are accepted, so the loop stays inside the description.
    if (components == 0 || components > (described - at) / 12) return "key components";
    out.key_fields.emplace_back();
    for (uint32_t i = 0; i < components; ++i, at += 12) {
      const uint32_t field = get32(stored + at), offset = get32(stored + at + 4),
                     width = get32(stored + at + 8);
      if (field < 1 || field > field_count) return "key field";
      if (uint64_t(offset) + width > record_length) return "key field extent";
      out.key_fields.back().emplace_back(offset, width);
    }
  }
  // Bytes left over after the last key mean the counts and the length disagree, even though the
  // checksum held.
  if (at != described) return "description length";
  out.file_id = get64(page + format::header::kFileId);
  out.record_length = record_length;
  out.memo_length = memo_length;
  out.flags = flags;
  return {};
}

// Whether the stored description matches the declaration in every point the files depend on.
bool same_description(const StoredHeader& stored, const FileDescription& description) {
  // Names and the number of fields are not compared: renaming a field, or declaring another that
  // no key uses, still matches as long as the record length stays the same.
  if (stored.record_length != description.record_length ||
      stored.key_lengths.size() != description.keys.size() ||
      stored.memo_length != description.memo_length || stored.flags != file_flags(description))
    return false;
  for (size_t key = 0; key < description.keys.size(); ++key) {
    const KeyDesc& declared = description.keys[key];
    if (stored.key_lengths[key] != std::make_pair(declared.length, key_flags(declared)) ||
        stored.key_fields[key].size() != declared.components.size())
      return false;
    // Components are compared in order, by offset and width, so the same parts in a different
    // order make a different key.
    for (size_t i = 0; i < declared.components.size(); ++i) {
      const FieldDesc& field = description.fields[declared.components[i].field];
      if (stored.key_fields[key][i] != std::make_pair(field.offset, field.width)) return false;
    }
  }
  return true;
}

}  // namespace tav::keyed::codec
