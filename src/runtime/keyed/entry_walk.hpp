// Walking a key's entries in order together with the records they name, and the key values a
// description gives: so that a caller looks names up, compares and steps through an index
// without taking an entry apart or making a key value by hand.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "runtime/keyed/keyed_file.hpp"

namespace tav::keyed {

// The value of key `key` (from 1) for the record image `record` (the description's record
// length): its components' bytes cut or blank padded to the key's length, a-z raised for a
// case-blind key. An all-blank value of a key that leaves those out has no entry, but is given.
std::string key_value(const FileDescription& description, int key, std::span<const char> record);

// One step of a walk: the entry's key value and the number of the record it names, which the
// walk has read into the record and memo buffers and made current.
struct WalkedEntry {
  std::string_view value;
  uint32_t record;
};
using EntryVisitor = std::function<bool(const WalkedEntry&)>;

// Reads the records of key `key` (from 1) in the key's order, from the first entry whose value
// is not below `from` (a key value as key_value makes it; empty: from the first entry), and
// hands each to `visit` until it returns false or the entries end. A record whose slot fails its
// check is passed over as every read passes over it. The reading sequence moves with the walk.
// Codes: 0 (also when the entries ran out), 33 for a key the file does not have, and the codes
// of seek_key and next_record.
[[nodiscard]] int walk_entries(KeyedFile& file, int key, std::string_view from,
                               const EntryVisitor& visit);

// Whether an entry of unique key `key` holds `value` for a record other than the current one,
// whether or not that record can be read (a damaged record keeps its entries): duplicate_test
// with the value put in the record buffer's key fields, which are overwritten.
bool holds_value(KeyedFile& file, int key, std::string_view value);

}  // namespace tav::keyed
