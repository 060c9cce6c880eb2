#include "runtime/keyed/index_changes.hpp"

#include <algorithm>

#include "runtime/keyed/key_values.hpp"
#include "runtime/keyed/rebuild.hpp"

namespace tav::keyed::detail {

using namespace codec;

namespace {

// Whether a record other than `self` holds `value` of the index `key_index`.
int holds_other(State& state, size_t key_index, const std::string& value, uint32_t self,
                bool& duplicate) {
  duplicate = false;
  IndexFile& index = *state.idx[key_index];
  std::string first;
  bool found;
  if (int code = index.first_ge(with_recno(value, 0), first, found)) return code;
  if (!found || first.compare(0, value.size(), value) != 0) return 0;
  if (recno_of(first) != self) {
    duplicate = true;
    return 0;
  }
  std::string second;
  if (int code = index.first_gt(first, second, found)) return code;
  duplicate = found && second.compare(0, value.size(), value) == 0;
  return 0;
}

}  // namespace

// holds_other, healing a damaged index once (the index is derived data) before trying again.
int holds_other_healing(State& state, size_t key_index, const std::string& value, uint32_t self,
                        bool& duplicate) {
  int code = holds_other(state, key_index, value, self, duplicate);
  if (code != kInvalidKeyFile) return code;
  if (int healing = heal_indexes(state, key_index + 1)) return healing;
  return holds_other(state, key_index, value, self, duplicate);
}

std::vector<std::string> NewKeys::entries(uint32_t record_number) const {
  std::vector<std::string> out(values.size());
  for (size_t key_index = 0; key_index < values.size(); ++key_index)
    if (has[key_index]) out[key_index] = with_recno(values[key_index], record_number);
  return out;
}

int new_record_keys(State& state, const char* record, bool in_batch, NewKeys& out) {
  const FileDescription& description = *state.description;
  const size_t nk = description.keys.size();
  out.values.assign(nk, {});
  out.has.assign(nk, false);
  for (size_t key_index = 0; key_index < nk; ++key_index) {
    bool entry = false;
    out.values[key_index] = key_value(description, key_index, record, entry);
    out.has[key_index] = entry;
    if (!entry || !description.keys[key_index].unique) continue;
    bool duplicate = false;
    if (int code = holds_other_healing(state, key_index, out.values[key_index], 0, duplicate))
      return code;
    if (!duplicate && in_batch)
      duplicate = state.batch.keys.find(key_index, out.values[key_index]) != BatchKeys::kNone;
    if (duplicate) return kDuplicateKey;
  }
  return 0;
}

// Each key's entries of a batch's adds, ascending (views into `keys`).
std::vector<std::vector<std::string_view>> sorted_entries(const BatchKeys& keys,
                                                          const FileDescription& description) {
  std::vector<std::vector<std::string_view>> entries(description.keys.size());
  for (size_t key_index = 0; key_index < entries.size(); ++key_index) {
    entries[key_index].reserve(keys.size());  // taken once: growing would copy it
    for (uint32_t add = 0; add < keys.size(); ++add)
      if (std::string_view entry = keys.entry(add, key_index); !entry.empty())
        entries[key_index].push_back(entry);
    std::sort(entries[key_index].begin(), entries[key_index].end());
  }
  return entries;
}

// Room in an index for a batch's entries (ascending), before its commit point: the tighter of
// the bound for the tree they make and the bound from the leaves they go to (IndexFile).
int reserve_batch_pages(IndexFile& index, const std::vector<std::string_view>& sorted) {
  const int code = index.reserve_for(sorted);
  // A page that cannot be read leaves the leaves unknown: the bound for the tree serves.
  if (code == kInvalidKeyFile || code == kReadFault) return index.reserve_many(sorted.size());
  return code;
}

// Inserts a bulk batch's index entries (sorted per key, so that each insert starts from the
// leaf of the one before), having reserved the pages.
int insert_bulk_entries(State& state, const std::vector<std::vector<std::string_view>>& entries) {
  for (size_t key_index = 0; key_index < entries.size(); ++key_index) {
    IndexFile& index = *state.idx[key_index];
    if (int code = reserve_batch_pages(index, entries[key_index])) return code;
    for (std::string_view entry : entries[key_index])
      if (int code = index.insert(entry)) return code;
  }
  return 0;
}

}  // namespace tav::keyed::detail
