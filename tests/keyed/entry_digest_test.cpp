// The index check's multiset digest: the same entries in any order give the same digest; every
// way the records' entries and an index's may differ gives another.
#include "runtime/keyed/entry_digest.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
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

// A change within one eight-byte piece of an entry shows whatever the other pieces hold, even
// pieces chosen to cancel a hash's fixed masks (here the masks of a multiplying hash, whose
// product with them is zero and so forgets every byte taken before).
TEST(EntryDigest, AChangeInOnePieceShowsWhateverTheOthersHold) {
  auto with_rest = [](const char* head, uint64_t second, uint64_t fourth) {
    std::string bytes(34, ' ');
    std::memcpy(bytes.data(), head, 8);
    std::memcpy(bytes.data() + 8, &second, 8);
    std::memcpy(bytes.data() + 24, &fourth, 8);
    return bytes;
  };
  const std::pair<uint64_t, uint64_t> rests[] = {{0, 0},
                                                 {~0ull, ~0ull},
                                                 {0x2020202020202020u, 0x2020202020202020u},
                                                 {0x082EFA98EC4E6C89u, 0xBE5466CF34E90C6Cu}};
  for (const auto& [second, fourth] : rests) {
    SCOPED_TRACE(second);
    EXPECT_NE(digest_of({with_rest("apple   ", second, fourth)}),
              digest_of({with_rest("pears   ", second, fourth)}));
  }
}

}  // namespace
}  // namespace tav::keyed
