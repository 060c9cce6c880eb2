// Walking a key's entries with their records, the key values a description gives, and the test
// for a value whose record cannot be read.
#include "runtime/keyed/entry_walk.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "keyed/keyed_test_util.hpp"

namespace tav::keyed::test {
namespace {

using Walked = std::vector<std::pair<std::string, uint32_t>>;  // clipped value, record

class EntryWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(f_.create_file(), 0);
    // Records 1 to 4, out of name order; two share the tag "red".
    for (auto [name, tag] :
         {std::pair{"cherry", "red"}, {"Apple", "grn"}, {"date", "brn"}, {"banana", "red"}}) {
      f_.clear_record();
      put_field(f_.record(), 0, 10, name);
      put_field(f_.record(), 10, 4, tag);
      ASSERT_EQ(f_.add_record(), 0);
    }
  }
  // The walk of `key` from `from`, stopping after `most` entries; checks that the buffer holds
  // each entry's record as it is visited.
  Walked walk(int key, std::string_view from, size_t most = 100) {
    Walked out;
    const int code = walk_entries(f_, key, from, [&](const WalkedEntry& e) {
      EXPECT_EQ(f_.record_pointer(), e.record);
      EXPECT_EQ(key_value(f_.description(), key, f_.record()), e.value);
      out.emplace_back(clip(e.value), e.record);
      return out.size() < most;
    });
    EXPECT_EQ(code, 0);
    return out;
  }
  std::string value_of(std::string_view name) {
    std::string record(24, ' ');
    put_field(record, 0, 10, name);
    return key_value(f_.description(), 1, record);
  }

  MemFileServices fs_;
  KeyedFile f_{small_description(), "/m", fs_};
};

TEST_F(EntryWalk, VisitsTheEntriesInKeyOrderFromTheFirstNotBelowTheValue) {
  const Walked all = {{"APPLE", 2}, {"BANANA", 4}, {"CHERRY", 1}, {"DATE", 3}};
  EXPECT_EQ(walk(1, ""), all);
  EXPECT_EQ(walk(1, value_of("banana")), Walked(all.begin() + 1, all.end()));
  EXPECT_EQ(walk(1, value_of("bz")), Walked(all.begin() + 2, all.end()));
  EXPECT_EQ(walk(1, "BZ"), Walked(all.begin() + 2, all.end()));  // a value cut short
  EXPECT_EQ(walk(1, value_of("zucchini")), Walked{});
  EXPECT_EQ(walk(1, "", 1), Walked{all.front()});  // the visitor stops the walk
  // An exact-case key with a shared value: its entries by value, then record number.
  EXPECT_EQ(walk(2, "red"), (Walked{{"red", 1}, {"red", 4}}));
  for (int key : {0, 3}) EXPECT_EQ(walk_entries(f_, key, "", nullptr), kRecordNotAvailable);
}

TEST_F(EntryWalk, KeyValuesAreCutPaddedAndRaisedAsTheKeySays) {
  const std::string accented =
      "Cr\x8a"
      "me";  // code page 437 e-grave: not a-z
  EXPECT_EQ(value_of(accented),
            "CR\x8a"
            "ME     ");
  EXPECT_EQ(value_of("elderberries"), "ELDERBERRI");
  EXPECT_EQ(value_of(""), std::string(10, ' '));  // a blank value is given all the same
  std::string record(24, ' ');
  put_field(record, 10, 4, "Tag");
  EXPECT_EQ(key_value(f_.description(), 2, record), "Tag ");  // exact case
}

TEST_F(EntryWalk, ADamagedRecordIsPassedOverYetItsValueIsHeld) {
  ASSERT_EQ(f_.close_file(), 0);
  const size_t slot = format::kSlotHeader + 24;
  std::string data = fs_.contents("/m/T.DAT");
  data[format::kSlotsOffset + 3 * slot + 20] ^= 0x55;  // record 4, banana
  fs_.set_contents("/m/T.DAT", data);
  std::vector<uint32_t> reported;
  f_.set_damage_handler([&](const KeyedFile::DamageNotice& n) {
    if (n.kind == KeyedFile::DamageNotice::kDamagedSlot) reported.push_back(n.record);
  });
  ASSERT_EQ(f_.open_file(), 0);
  EXPECT_EQ(walk(1, value_of("banana")), (Walked{{"CHERRY", 1}, {"DATE", 3}}));
  EXPECT_EQ(reported, std::vector<uint32_t>{4});
  EXPECT_TRUE(holds_value(f_, 1, value_of("banana")));
  EXPECT_FALSE(holds_value(f_, 1, value_of("bz")));
}

}  // namespace
}  // namespace tav::keyed::test
