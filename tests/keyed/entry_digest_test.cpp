// The index check's multiset digest: the same entries in any order give the same digest; every
// way the records' entries and an index's may differ gives another.
#include "runtime/keyed/entry_digest.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/keyed/bytes.hpp"

namespace tav::keyed {
namespace {

// An index entry: the value blank padded to `width`, then the record number big-endian.
std::string entry(std::string value, uint32_t record, size_t width = 12) {
  value.resize(width, ' ');
  char number[4];
  bytes::put32be(number, record);
  return value + std::string(number, 4);
}

EntryDigest digest_of(const std::vector<std::string>& entries) {
  EntryDigest digest;
  for (const std::string& e : entries) digest.add(e.data(), e.size());
  return digest;
}

TEST(EntryDigest, OrderDoesNotCount) {
  for (size_t width : {6u, 12u, 30u}) {  // entries of 10, 16 and 34 bytes
    SCOPED_TRACE(width);
    const std::vector<std::string> sorted = {entry("apple", 1, width), entry("apple", 7, width),
                                             entry("bread", 2, width), entry("cup", 1, width)};
    const std::vector<std::string> shuffled = {sorted[2], sorted[0], sorted[3], sorted[1]};
    EXPECT_EQ(digest_of(sorted), digest_of(shuffled));
    EXPECT_EQ(digest_of(sorted).count(), 4u);
  }
}

TEST(EntryDigest, EveryDifferenceShows) {
  const std::vector<std::string> records = {entry("apple", 1), entry("bread", 2),
                                            entry("cupcakes1234", 3)};
  struct Case {
    const char* title;
    std::vector<std::string> index;
  };
  const Case cases[] = {
      {"an entry missing", {records[0], records[1]}},
      {"an entry more", {records[0], records[1], records[2], entry("dough", 4)}},
      {"one byte of a value changed", {entry("applf", 1), records[1], records[2]}},
      {"the last byte of a long value changed", {records[0], records[1], entry("cupcakes1235", 3)}},
      {"a record number changed", {entry("apple", 5), records[1], records[2]}},
      {"two record numbers swapped", {entry("apple", 2), entry("bread", 1), records[2]}},
      {"an entry twice in place of another", {records[0], records[0], records[2]}},
      {"an entry of the records' swapped for an old one",
       {records[0], records[1], entry("cup", 3)}},
  };
  const EntryDigest wanted = digest_of(records);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_NE(digest_of(c.index), wanted);
  }
}

}  // namespace
}  // namespace tav::keyed
