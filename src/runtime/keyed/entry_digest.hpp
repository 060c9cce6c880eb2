// An order-independent digest of a multiset of index entries: the integrity check adds every
// entry the records call for to one digest and every entry an index holds to another, in
// whatever order each comes, and compares the two. Equal digests mean equal multisets but for a
// chance of about 2^-128 (two 64-bit sums of independently seeded hashes, and the count); two
// entries that differ within one eight-byte piece never hash alike. Memory stays constant, and
// nothing is sorted.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tav::keyed {

class EntryDigest {
 public:
  void add(const char* entry, size_t length);
  uint64_t count() const { return count_; }
  bool operator==(const EntryDigest&) const = default;

 private:
  uint64_t count_ = 0, sum_a_ = 0, sum_b_ = 0;
};

}  // namespace tav::keyed
