/*
 * Keeps each add's entries at a place computed from its add number, and finds unique values by
 * hash. reset comes first, since the lengths it sets size every later copy. push then writes the
 * entry and insert hashes it into its unique key's table, from which find gives back an add
 * number. The tables hold add numbers rather than values, so probing and rehashing read the values
 * from the blocks.
 */
#include "runtime/keyed/batch_keys.hpp"

#include <cstring>
#include <functional>

#include "runtime/keyed/bytes.hpp"

namespace tav::keyed {

void BatchKeys::reset(const std::vector<uint32_t>& entry_lengths, const std::vector<bool>& unique) {
  keys_.clear();
  keys_.resize(entry_lengths.size());
  for (size_t k = 0; k < keys_.size(); ++k) {
    keys_[k].length = entry_lengths[k];
    keys_[k].unique = unique[k];
  }
  count_ = 0;
}

void BatchKeys::clear() {
  std::vector<Key>().swap(keys_);
  count_ = 0;
}

void BatchKeys::push(const std::vector<std::string>& entries) {
  const uint32_t add = count_++;
  for (size_t key = 0; key < keys_.size(); ++key) {
    Key& k = keys_[key];
    // True when add is a multiple of 16384 and its block is not there yet: add 16383 still fits
    // block 0, add 16384 opens block 1.
    if ((add >> kBlockShift) == k.blocks.size())
      k.blocks.push_back(
          std::make_unique_for_overwrite<char[]>(size_t(kBlockAdds) * (k.length + 1)));
    char* at = k.at(add);
    at[k.length] = entries[key].empty() ? 0 : 1;
    if (entries[key].empty()) continue;
    std::memcpy(at, entries[key].data(), k.length);
    if (k.unique) insert(k, add);
  }
}

void BatchKeys::set(uint32_t add, const std::vector<std::string>& entries) {
  for (size_t key = 0; key < keys_.size(); ++key) {
    Key& k = keys_[key];
    if (k.unique) continue;  // its value, hence its entry, stays
    char* at = k.at(add);
    at[k.length] = entries[key].empty() ? 0 : 1;
    if (!entries[key].empty()) std::memcpy(at, entries[key].data(), k.length);
  }
}

void BatchKeys::renumber(uint32_t add, uint32_t record_number) {
  // The number is the entry's last 4 bytes, outside the hashed value, so the tables stay valid.
  for (Key& k : keys_)
    if (k.present(add)) bytes::put32be(k.at(add) + k.length - 4, record_number);
}

void BatchKeys::truncate(uint32_t adds) {
  if (adds >= count_) return;
  count_ = adds;
  for (Key& k : keys_) {
    // Rounds up, so 16385 adds keep two blocks and 0 keep none.
    k.blocks.resize((size_t(adds) + kBlockAdds - 1) >> kBlockShift);
    if (!k.unique) continue;
    // Taking back is rare (a file that fails part way): the table is made again.
    std::fill(k.table.begin(), k.table.end(), 0u);
    k.filled = 0;
    for (uint32_t add = 0; add < adds; ++add)
      if (k.present(add)) insert(k, add);
  }
}

std::string_view BatchKeys::entry(uint32_t add, size_t key) const {
  const Key& k = keys_[key];
  if (!k.present(add)) return {};
  return {k.at(add), k.length};
}

uint32_t BatchKeys::find(size_t key, std::string_view value) const {
  const Key& k = keys_[key];
  if (k.table.empty()) return kNone;
  const size_t mask = k.table.size() - 1;
  // Ends at a free slot, which insert guarantees by keeping tables at most half full.
  for (size_t slot = std::hash<std::string_view>()(value) & mask;; slot = (slot + 1) & mask) {
    const uint32_t held = k.table[slot];
    if (held == 0) return kNone;
    if (value_of(k, held - 1) == value) return held - 1;
  }
}

void BatchKeys::insert(Key& k, uint32_t add) {
  // Starts at 64 slots and doubles: the 33rd entry needs 66 > 64, so the table grows to 128. Sizes
  // stay powers of two, which the mask relies on.
  if (size_t(k.filled + 1) * 2 > k.table.size())
    rehash(k, std::max<size_t>(64, k.table.size() * 2));
  const size_t mask = k.table.size() - 1;
  size_t slot = std::hash<std::string_view>()(value_of(k, add)) & mask;
  while (k.table[slot] != 0) slot = (slot + 1) & mask;
  k.table[slot] = add + 1;
  ++k.filled;
}

void BatchKeys::rehash(Key& k, size_t slots) {
  std::vector<uint32_t> old = std::move(k.table);
  k.table.assign(slots, 0u);
  const size_t mask = slots - 1;
  // Every held add must be placed afresh, as the wider mask changes its home slot.
  for (uint32_t held : old) {
    if (held == 0) continue;
    size_t slot = std::hash<std::string_view>()(value_of(k, held - 1)) & mask;
    while (k.table[slot] != 0) slot = (slot + 1) & mask;
    k.table[slot] = held;
  }
}

}  // namespace tav::keyed
