// The index entries of an open batch's adds, held compactly: one fixed-length entry per add and
// key in one array per key (a byte says whether the add has an entry for the key), and for each
// unique key an open-addressing table of the adds by key value, so that a batch of a million
// adds costs tens of bytes an add rather than hundreds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tav::keyed {

class BatchKeys {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  // Empties it for keys whose entries are `entry_lengths` long (value and 4-byte record number).
  void reset(const std::vector<uint32_t>& entry_lengths, const std::vector<bool>& unique);
  void clear();  // and lets the memory go
  uint32_t size() const { return count_; }

  // Appends an add: entries[k] is its entry of key k, or empty for none.
  void push(const std::vector<std::string>& entries);
  // Replaces the entries of add `add` (the values of unique keys stay as they were).
  void set(uint32_t add, const std::vector<std::string>& entries);
  // Gives add `add` the record number `record_number` in each of its entries.
  void renumber(uint32_t add, uint32_t record_number);
  // Drops the adds from `adds` on.
  void truncate(uint32_t adds);

  // Add `add`'s entry of key `key`; empty for none.
  std::string_view entry(uint32_t add, size_t key) const;
  // The add whose value of unique key `key` is `value` (an entry without its record number),
  // or kNone.
  uint32_t find(size_t key, std::string_view value) const;

 private:
  struct Key {
    uint32_t length = 0;
    bool unique = false;
    std::vector<char> entries;    // count_ * length bytes
    std::vector<char> present;    // one byte an add
    std::vector<uint32_t> table;  // unique keys: add + 1 in its slot, 0 free
    uint32_t filled = 0;
  };
  std::string_view value_of(const Key& k, uint32_t add) const {
    return {k.entries.data() + size_t(add) * k.length, k.length - 4};
  }
  void insert(Key& k, uint32_t add);
  void rehash(Key& k, size_t slots);

  std::vector<Key> keys_;
  uint32_t count_ = 0;
};

}  // namespace tav::keyed
