// The index entries of an open batch's adds, held compactly: one fixed-length entry per add and
// key (and a byte that says whether the add has an entry for the key) in blocks of a fixed number
// of adds per key, and for each unique key an open-addressing table of the adds by key value, so
// that a batch of a million adds costs tens of bytes an add rather than hundreds. Growing takes a
// new block and never copies, so the batch never holds its entries twice over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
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
  // Each add's entry (length bytes) followed by its presence byte, kBlockAdds adds a block.
  static constexpr uint32_t kBlockShift = 14, kBlockAdds = 1u << kBlockShift;
  struct Key {
    uint32_t length = 0;
    bool unique = false;
    std::vector<std::unique_ptr<char[]>> blocks;
    std::vector<uint32_t> table;  // unique keys: add + 1 in its slot, 0 free
    uint32_t filled = 0;
    char* at(uint32_t add) const {
      return blocks[add >> kBlockShift].get() + size_t(add & (kBlockAdds - 1)) * (length + 1);
    }
    bool present(uint32_t add) const { return at(add)[length] != 0; }
  };
  std::string_view value_of(const Key& k, uint32_t add) const { return {k.at(add), k.length - 4}; }
  void insert(Key& k, uint32_t add);
  void rehash(Key& k, size_t slots);

  std::vector<Key> keys_;
  uint32_t count_ = 0;
};

}  // namespace tav::keyed
