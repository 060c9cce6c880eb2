// The key indexes' side of an operation: whether a value of a unique key is taken, and the
// entries of a batch's adds, sorted and inserted with the room for them reserved first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/keyed/open_state.hpp"

namespace tav::keyed::detail {

// Whether a record other than `self` holds `value` in index `key_index` (from 0); a damaged
// index is healed once (it is derived data) and asked again.
int holds_other_healing(State& state, size_t key_index, const std::string& value, uint32_t self,
                        bool& duplicate);

// The key values of a new record image and which of them get an entry.
struct NewKeys {
  std::vector<std::string> values;
  std::vector<bool> has;
  // Each key's entry for the record taking `record_number` ("" for none).
  std::vector<std::string> entries(uint32_t record_number) const;
};
// Works them out for `record`: 40 when a unique one is taken in the file or, with `in_batch`,
// by an add of the open batch.
int new_record_keys(State& state, const char* record, bool in_batch, NewKeys& out);

// Each key's entries of a batch's adds, ascending (views into `keys`).
std::vector<std::vector<std::string_view>> sorted_entries(const BatchKeys& keys,
                                                          const FileDescription& description);
// Room in an index for a batch's entries (ascending), before its commit point.
int reserve_batch_pages(IndexFile& index, const std::vector<std::string_view>& sorted);
// Inserts a bulk batch's entries (sorted per key), having reserved the pages.
int insert_bulk_entries(State& state, const std::vector<std::vector<std::string_view>>& entries);

}  // namespace tav::keyed::detail
