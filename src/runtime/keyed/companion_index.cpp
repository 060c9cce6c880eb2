/*
 * Turns a record and its memo into the sorted entries of the companion index, applies the
 * difference between two such lists to the index, and searches it by prefix. An entry is a value
 * cut or blank padded to a fixed length, then the record number in four big-endian bytes, so byte
 * order sorts by value first and by record within a value. The change step needs that order to
 * compare its lists as sorted sets, and the search needs it to stop at the first entry without the
 * prefix.
 */
#include "runtime/keyed/companion_index.hpp"

#include <algorithm>
#include <compare>
#include <cstring>
#include <span>

#include "runtime/keyed/bytes.hpp"
#include "runtime/keyed/format.hpp"

namespace tav::keyed {

IndexParams companion_params(const FileDescription& description, uint64_t file_id) {
  return {description.companion.value_length, format::kKeyCompanion,
          uint32_t(description.keys.size() + 1), file_id};
}

namespace {

// Values of at most 16 bytes as two big-endian integers, whose order is the bytes' order: a
// record's values sort and lose their repeats without a string comparison.
struct ShortValue {
  // The defaulted comparison goes by declaration order, so `high`, the first eight bytes, must
  // stay before `low`.
  uint64_t high, low;
  auto operator<=>(const ShortValue&) const = default;
};

// Needs a length of at most 16. With length 4, "ab" becomes 61 62 20 20 and twelve zero bytes; the
// swap puts the first byte in the most significant place of `high`.
ShortValue short_value(const std::string& value, size_t length) {
  char bytes[16];
  std::memset(bytes, ' ', length);
  std::memset(bytes + length, 0, sizeof bytes - length);
  value.copy(bytes, std::min(value.size(), length));
  uint64_t high, low;
  std::memcpy(&high, bytes, 8);
  std::memcpy(&low, bytes + 8, 8);
  return {__builtin_bswap64(high), __builtin_bswap64(low)};
}

}  // namespace

void each_companion_entry(const FileDescription& description, const char* record, const char* memo,
                          uint32_t record_number,
                          const std::function<void(const char* entry)>& take) {
  const CompanionDesc& companion = description.companion;
  const size_t length = companion.value_length;
  const std::string blank_memo(memo ? 0 : description.memo_length, ' ');
  // Kept from one record to the next: a record's values are mostly too short to allocate.
  thread_local std::vector<std::string> values;
  values.clear();
  companion.values(std::span<const char>(record, description.record_length),
                   std::span<const char>(memo ? memo : blank_memo.data(), description.memo_length),
                   values);
  // One buffer serves all entries: the record number is written once and only the value bytes
  // change, so `take` must copy what it keeps.
  std::string entry(length + 4, '\0');
  bytes::put32be(entry.data() + length, record_number);
  if (length <= 16) {
    thread_local std::vector<ShortValue> sorted;
    sorted.clear();
    for (const std::string& value : values) sorted.push_back(short_value(value, length));
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    for (const ShortValue& value : sorted) {
      char bytes[16];
      const uint64_t high = __builtin_bswap64(value.high), low = __builtin_bswap64(value.low);
      std::memcpy(bytes, &high, 8);
      std::memcpy(bytes + 8, &low, 8);
      std::memcpy(entry.data(), bytes, length);
      take(entry.data());
    }
    return;
  }
  // Cutting can make two different values equal, so repeats are removed only after this.
  for (std::string& value : values) value.resize(length, ' ');
  // Values given in order mostly stay in order cut and padded to the value length.
  if (!std::is_sorted(values.begin(), values.end())) std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  for (const std::string& value : values) {
    value.copy(entry.data(), length);
    take(entry.data());
  }
}

std::vector<std::string> companion_entries(const FileDescription& description, const char* record,
                                           const char* memo, uint32_t record_number) {
  std::vector<std::string> entries;
  const size_t length = description.companion.value_length + 4;
  each_companion_entry(description, record, memo, record_number,
                       [&](const char* entry) { entries.emplace_back(entry, length); });
  return entries;
}

int apply_companion_change(IndexFile& index, const std::vector<std::string>& before,
                           const std::vector<std::string>& after) {
  std::vector<std::string> gone, added;
  // With a, b before and b, c after, a is erased, c inserted and b left untouched.
  std::set_difference(before.begin(), before.end(), after.begin(), after.end(),
                      std::back_inserter(gone));
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                      std::back_inserter(added));
  for (const std::string& entry : gone)
    if (int code = index.erase(entry, false)) return code;
  for (const std::string& entry : added)
    if (int code = index.insert(entry)) return code;
  return 0;
}

int companion_search(IndexFile& index, std::string prefix, size_t limit,
                     std::vector<uint32_t>& records, bool& complete) {
  records.clear();
  complete = true;
  const size_t value_length = index.entry_length() - 4;
  if (prefix.size() > value_length) prefix.resize(value_length);
  // The zero fill gives the lowest entry the prefix can have: for "ab" and a value length of 8,
  // "ab" and ten zero bytes.
  std::string from = prefix + std::string(index.entry_length() - prefix.size(), '\0'), entry;
  bool found = false;
  if (int code = index.first_ge(from, entry, found)) return code;
  for (size_t taken = 0; found && entry.compare(0, prefix.size(), prefix) == 0; ++taken) {
    // Tested only once a further match is found, so exactly `limit` matches still count as
    // complete. The limit counts entries, not distinct records.
    if (taken == limit) {
      complete = false;
      break;
    }
    records.push_back(bytes::get32be(entry.data() + value_length));
    from.swap(entry);
    if (int code = index.first_gt(from, entry, found)) return code;
  }
  // Matches arrive in value order, and one record may match through several values.
  std::sort(records.begin(), records.end());
  records.erase(std::unique(records.begin(), records.end()), records.end());
  return 0;
}

}  // namespace tav::keyed
