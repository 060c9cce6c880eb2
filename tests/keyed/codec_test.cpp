// The on-disk codecs one by one: each structure encoded and decoded back, and each way it can
// be damaged refused with the check that names it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "runtime/keyed/bytes.hpp"
#include "runtime/keyed/crc32c.hpp"
#include "runtime/keyed/creation_stub.hpp"
#include "runtime/keyed/data_header.hpp"
#include "runtime/keyed/discarded_entry.hpp"
#include "runtime/keyed/format.hpp"
#include "runtime/keyed/index_pages.hpp"
#include "runtime/keyed/journal_entry.hpp"
#include "runtime/keyed/journal_header.hpp"
#include "runtime/keyed/key_values.hpp"
#include "runtime/keyed/memo_header.hpp"
#include "runtime/keyed/meta_copy.hpp"
#include "runtime/keyed/prior_keys.hpp"
#include "runtime/keyed/replacement_list.hpp"
#include "runtime/keyed/slot_codec.hpp"

namespace tav::keyed::codec {
namespace {

using bytes::get32;
using bytes::put32;
using bytes::put64;

// A file of two fields and two keys (a unique case-blind name, a category that leaves blanks
// out), with a memo.
FileDescription description() {
  // The values here are shared by the tests below, which state offsets, key values and flags
  // worked out from them, so a change here has to be followed through their expected numbers.
  FileDescription d;
  d.name = "T";
  d.prefix = "P";
  d.record_name = "REC";
  d.memo_name = "MEMO";
  d.record_length = 24;
  // The two fields fill the record with no gap: 0 + 16 = 16, where CAT starts, and 16 + 8 = 24,
  // the record length. Widening CAT by one byte therefore already runs past the record.
  d.fields = {{"NAME", 0, 16}, {"CAT", 16, 8}};
  // The name key keeps 10 of the 16 bytes of its field, so cutting a value to the key length can
  // be seen. The last braces hold positions in the field list, not offsets in the record.
  d.keys = {{"BYNAME", 10, true, true, false, {{0}}}, {"BYCAT", 8, false, false, true, {{1}}}};
  d.memo_length = 40;
  d.create = true;
  d.reclaim = true;
  d.encrypt = false;
  return d;
}

// One damage and the fault it must give.
template <typename Bytes>
struct Damage {
  // The exact text the decoder must return. Comparing the text, and not just that decoding failed,
  // shows which check refused the bytes and so also fixes the order of the checks.
  const char* fault;
  // Changes a copy of sound bytes in place. A change that leaves the checksum stale can only reach
  // the checks made before or by the checksum; to reach a later one it must seal the bytes again.
  std::function<void(Bytes&)> apply;
};

TEST(SlotCodec, RoundTripAndEachDamage) {
  // Room for the slot header and exactly the eight bytes of payload written below, so the payload
  // ends where the slot ends.
  const uint32_t size = format::kSlotHeader + 8;
  std::vector<char> slot(size);
  // Sealed for record number 7, with sequence 100 and a memo age of 3; the checks below rely on
  // these numbers.
  make_slot(slot.data(), size, 7, format::kSlotLive, 100, "ABCDEFGH", 8, format::kSlotBulk, 3);
  EXPECT_EQ(slot_fault(slot.data(), size, 7), "");
  EXPECT_EQ(std::string(slot.data() + format::kSlotHeader, 8), "ABCDEFGH");
  EXPECT_EQ(uint8_t(slot[format::slot::kFlags]), format::kSlotBulk);
  EXPECT_EQ(memo_sequence(slot.data()), 97u);  // its sequence less the memo age
  EXPECT_TRUE(memo_kept(slot.data()));
  // The record number is in the checksum: a slot moved to another place is not sound there.
  EXPECT_EQ(slot_fault(slot.data(), size, 8), "checksum");
  const Damage<std::vector<char>> damages[] = {
      {"checksum", [](std::vector<char>& s) { s[format::kSlotHeader + 2] ^= 1; }},
      {"checksum", [](std::vector<char>& s) { s[format::slot::kSequence] ^= 1; }},
      {"state",
       [&](std::vector<char>& s) {  // sealed again, with a state no writer gives
         // With a stale checksum this slot would be refused as "checksum" and the state check
         // would not be reached, so the two steps after this one seal it again.
         s[format::slot::kState] = 3;
         unsigned char recno[4];
         put32(recno, 7);
         // The checksum stands in the slot's first four bytes and covers the rest. It continues
         // from the sum of the record number's four bytes, so it has to be sealed with 7, the
         // number the slot is read under.
         put32(s.data(), crc32c(s.data() + 4, size - 4, crc32c(recno, 4)));
       }},
  };
  for (const auto& damage : damages) {
    std::vector<char> damaged = slot;
    damage.apply(damaged);
    // The undamaged slot is copied for each case, so one damage does not carry over into the next
    // and the fault found belongs to this damage alone.
    EXPECT_EQ(slot_fault(damaged.data(), size, 7), damage.fault);
    EXPECT_FALSE(slot_ok(damaged.data(), size, 7));
  }
}

// A replacement list slot (three numbers in a slot that holds four) and the entry fields that
// name the list; each way a list slot can be wrong is refused with its check.
TEST(ReplacementListCodec, RoundTripAndEachDamage) {
  const uint32_t size = format::kSlotHeader + 16;
  // A number takes four bytes, so the 16 bytes behind the header hold 4. The slots needed round
  // up: 8 numbers fill two slots, while a ninth needs a third.
  EXPECT_EQ(list_slot_numbers(size), 4u);
  EXPECT_EQ(list_slots_for(8, size), 2u);
  EXPECT_EQ(list_slots_for(9, size), 3u);
  const uint32_t numbers[] = {9, 3, 4};
  std::vector<char> slot(size);
  // Sealed for place 21 and batch sequence 50. The numbers are deliberately not in ascending
  // order, as the list order has a meaning of its own and must survive the reading.
  encode_list_slot(slot.data(), size, 21, 50, numbers, 3);
  std::vector<uint32_t> read;
  // The reader is told to expect 3 numbers, so the unused fourth place does not end up in the
  // result. The 20 is the batch's first new slot, which the listed numbers must lie below.
  EXPECT_EQ(decode_list_slot(slot.data(), size, 21, 50, 3, 20, read), "");
  EXPECT_EQ(read, std::vector<uint32_t>(numbers, numbers + 3));
  struct Case {
    const char* fault;
    // The place, sequence and limit given to the decoder. Three of the cases damage nothing or
    // leave the fault to these arguments, since sound bytes read in the wrong context must be
    // refused too.
    uint32_t place;
    uint64_t sequence;
    uint32_t first_new;
    std::function<void(std::vector<char>&)> apply;
  };
  const Case cases[] = {
      {"checksum", 22, 50, 20, {}},  // another place
      {"checksum", 21, 50, 20, [](std::vector<char>& s) { s[format::kSlotHeader] ^= 1; }},
      {"sequence", 21, 51, 20, {}},      // another batch's
      {"record number", 21, 50, 9, {}},  // 9 is not below the batch's first new slot
      {"not a list slot", 21, 50, 20,
       [&](std::vector<char>& s) {
         // A properly sealed live slot with the right place and sequence: the checksum and
         // sequence checks pass, and only the kind of slot is left to refuse it.
         make_slot(s.data(), size, 21, format::kSlotLive, 50, "", 0, format::kSlotBulk);
       }},
  };
  for (const Case& c : cases) {
    std::vector<char> damaged = slot;
    // A case that differs only in its arguments has an empty function here, and calling an empty
    // std::function throws.
    if (c.apply) c.apply(damaged);
    read.clear();
    EXPECT_EQ(decode_list_slot(damaged.data(), size, c.place, c.sequence, 3, c.first_new, read),
              c.fault);
  }
  // The entry's own fields, in its record slot image.
  std::vector<char> entry(format::entry::kSlot + size, 'x');
  // The encoder takes the start of the record slot image inside the entry, while the decoder takes
  // the start of the entry itself. The entry is filled with 'x' beforehand, so the values read
  // back cannot come from zeroed memory.
  encode_replace_fields(entry.data() + format::entry::kSlot, size, {1000, 17});
  const ReplaceFields fields = decode_replace_fields(entry.data());
  EXPECT_EQ(fields.replaced, 1000u);
  EXPECT_EQ(fields.free_head_before, 17u);
  // The deletions link in list order, the first to the free head before them.
  const std::vector<uint32_t> list = {9, 3, 4};
  // For the list 9, 3, 4 and a free head of 17, slot 9 links to 17, slot 3 to 9 and slot 4 to 3,
  // giving the chain 4, 3, 9, 17. With the last argument false no chain is built and the link is
  // 0.
  EXPECT_EQ(replaced_link(list, 0, 17, true), 17u);
  EXPECT_EQ(replaced_link(list, 2, 17, true), 3u);
  EXPECT_EQ(replaced_link(list, 2, 17, false), 0u);
  EXPECT_TRUE(bulk_operation(format::kOpBulk) && bulk_operation(format::kOpBulkReplace));
  EXPECT_FALSE(bulk_operation(format::kOpDelete));
}

TEST(MetaCodec, RoundTripBlankAndEachDamage) {
  // The free head (12) and live count (40) both fit the 50 slots. The damages below use 51, one
  // past that number, so that the range checks have something to refuse.
  const Meta meta{9, 8, 0x1122334455667788u, 50, 12, 40, 2};
  unsigned char bytes[format::kSector];
  encode_meta(bytes, meta);
  Meta read;
  Fault fault;
  ASSERT_EQ(decode_meta(bytes, meta.file_id, read, &fault), MetaState::kValid);
  EXPECT_EQ(fault, "");
  EXPECT_EQ(read.sequence, 9u);
  EXPECT_EQ(read.checkpoint, 8u);
  EXPECT_EQ(read.slot_count, 50u);
  EXPECT_EQ(read.free_head, 12u);
  EXPECT_EQ(read.live, 40u);
  EXPECT_EQ(read.damaged, 2u);
  unsigned char blank[format::kSector] = {};
  // A sector of zeros is reported as blank, a state of its own apart from damaged. The fault
  // argument can be left out, as here.
  EXPECT_EQ(decode_meta(blank, meta.file_id, read), MetaState::kBlank);

  // Sets one field and seals the copy again. The checksum covers the bytes from the sequence up to
  // the end of the structure, so without the new seal the range checks would be hidden behind
  // "checksum".
  auto sealed = [](uint32_t field, uint32_t value) {
    return [=](unsigned char* b) {
      put32(b + field, value);
      put32(b + format::meta::kChecksum,
            crc32c(b + format::meta::kSequence, format::meta::kBytes - format::meta::kSequence));
    };
  };
  const Damage<unsigned char*> damages[] = {
      {"magic", [](unsigned char* b) { b[format::meta::kMagic] ^= 1; }},
      {"checksum", [](unsigned char* b) { b[format::meta::kLive] ^= 1; }},
      {"slot count", sealed(format::meta::kSlotCount, format::kMaxSlots + 1)},
      {"free head", sealed(format::meta::kFreeHead, 51)},
      {"live count", sealed(format::meta::kLive, 51)},
  };
  for (const auto& damage : damages) {
    unsigned char damaged[format::kSector];
    std::memcpy(damaged, bytes, sizeof bytes);
    // The damage takes a reference to a pointer, which an array cannot bind to, so a named pointer
    // to the copy is passed.
    unsigned char* at = damaged;
    damage.apply(at);
    EXPECT_EQ(decode_meta(damaged, meta.file_id, read, &fault), MetaState::kDamaged)
        << damage.fault;
    EXPECT_EQ(fault, damage.fault);
  }
  EXPECT_EQ(decode_meta(bytes, meta.file_id + 1, read, &fault), MetaState::kDamaged);
  EXPECT_EQ(fault, "file id");  // a copy of another file's
}

TEST(DataHeaderCodec, RoundTripAndTheDeclarationItMatches) {
  const FileDescription d = description();
  ASSERT_TRUE(description_valid(d));
  const std::vector<unsigned char> page = encode_header(d, 42);
  ASSERT_EQ(page.size(), format::kPageSize);
  StoredHeader header;
  ASSERT_EQ(decode_header(reinterpret_cast<const char*>(page.data()), header), "");
  EXPECT_EQ(header.file_id, 42u);
  EXPECT_EQ(header.record_length, 24u);
  EXPECT_EQ(header.memo_length, 40u);
  // The memo flag follows from the memo length being set, as the description has no separate
  // switch for it; reclaim comes from its own member.
  EXPECT_EQ(header.flags, format::kFlagReclaim | format::kFlagMemo);
  ASSERT_EQ(header.key_lengths.size(), 2u);
  // The stored key no longer names a field by position: component 1 of the description has become
  // the offset and width of CAT, 16 and 8.
  EXPECT_EQ(header.key_fields[1], (std::vector<std::pair<uint32_t, uint32_t>>{{16, 8}}));
  EXPECT_TRUE(same_description(header, d));
  // Each point the files depend on: another value is another file.
  const std::function<void(FileDescription&)> changes[] = {
      [](FileDescription& x) { x.record_length = 25; },
      [](FileDescription& x) { x.memo_length = 0; },
      [](FileDescription& x) { x.reclaim = false; },
      [](FileDescription& x) { x.keys[0].length = 11; },
      [](FileDescription& x) { x.keys[1].unique = true; },
      [](FileDescription& x) { x.fields[1].offset = 15; },
      [](FileDescription& x) { x.keys.pop_back(); },
  };
  // The stored header stays the same and one point of the declaration changes at a time, so a
  // match here means that this very point is not being compared.
  for (const auto& change : changes) {
    FileDescription other = d;
    change(other);
    EXPECT_FALSE(same_description(header, other));
  }
  FileDescription renamed = d;  // names are not what the files depend on
  renamed.fields[0].name = "TITLE";
  EXPECT_TRUE(same_description(header, renamed));
}

TEST(DataHeaderCodec, EachDamageNamesItsCheck) {
  const std::vector<unsigned char> page = encode_header(description(), 42);
  // The length of the description as encoded. It locates the last covered byte below and gives a
  // starting point for lengths and counts that are too large.
  const uint32_t described = get32(page.data() + format::header::kDescriptionLength);
  // Sets a u32 and seals the page again, so that the check behind the checksum is reached.
  auto sealed = [](uint32_t at, uint32_t value) {
    return [=](std::vector<unsigned char>& p) {
      put32(p.data() + at, value);
      // A length past the page is refused before the checksum is read: sealed over the room.
      const uint32_t length =
          std::min(get32(p.data() + format::header::kDescriptionLength), format::kDescriptionRoom);
      // The sum runs over the header up to the checksum field and continues over the description,
      // skipping the checksum itself. The order of the two calls matters: the inner result is the
      // seed of the outer one.
      put32(p.data() + format::header::kChecksum,
            crc32c(p.data() + format::header::kDescription, length,
                   crc32c(p.data(), format::header::kChecksum)));
    };
  };
  const uint32_t desc = format::header::kDescription;
  // The description has 48 bytes ahead of its field entries, and a field entry takes 28, so the
  // second one starts 76 bytes in.
  const uint32_t field1 = desc + 48 + 28;  // the second field's entry
  // Behind both field entries: 48 + 2 * 28 = 104 bytes into the description. Adding a field to the
  // shared description would move this place.
  const uint32_t key0 = desc + 48 + 2 * 28;
  // "description length" appears twice for different reasons. The first is larger than the room in
  // the page and is refused before the checksum; the last is sealed and fits the page, but leaves
  // four bytes over behind the last key. The field width of 9 fails because 16 + 9 = 25 passes the
  // 24 byte record.
  const Damage<std::vector<unsigned char>> damages[] = {
      {"magic", [](std::vector<unsigned char>& p) { p[0] = 'X'; }},
      {"version", sealed(format::header::kVersion, 2)},
      {"page size", sealed(format::header::kPageSize, 8192)},
      {"description length", sealed(format::header::kDescriptionLength, format::kPageSize)},
      {"checksum", [&](std::vector<unsigned char>& p) { p[desc + described - 1] ^= 1; }},
      {"record length", sealed(format::header::kRecordLength, 0)},
      {"memo length", sealed(format::header::kMemoLength, format::kMaxRecordLength + 1)},
      {"slot size", sealed(format::header::kSlotSize, 41)},
      {"memo slot size", sealed(format::header::kMemoSlotSize, 0)},
      {"memo flag", sealed(format::header::kFlags, format::kFlagReclaim)},
      {"field count", sealed(format::header::kFieldCount, described)},
      {"key count", sealed(format::header::kKeyCount, 100)},
      {"key count", sealed(format::header::kKeyCount, 3)},  // more keys than the description holds
      {"field type",
       [&](std::vector<unsigned char>& p) {
         // Only one byte has to change, but the helper sets four. It is therefore called with the
         // version the page already has, which changes nothing and leaves just the new seal.
         p[field1] = 2;
         sealed(format::header::kVersion, format::kVersion)(p);
       }},
      {"field extent", sealed(field1 + 24, 9)},
      {"key components", sealed(key0 + 24, 0)},
      {"key field", sealed(key0 + 28, 3)},
      {"key field extent", sealed(key0 + 28 + 8, 30)},
      {"description length", sealed(format::header::kDescriptionLength, described + 4)},
  };
  for (const auto& damage : damages) {
    std::vector<unsigned char> damaged = page;
    damage.apply(damaged);
    StoredHeader header;
    EXPECT_EQ(decode_header(reinterpret_cast<const char*>(damaged.data()), header), damage.fault);
  }
}

TEST(DataHeaderCodec, DescriptionsTheStoreCannotKeep) {
  const std::function<void(FileDescription&)> invalid[] = {
      [](FileDescription& d) { d.name.clear(); },
      [](FileDescription& d) { d.name = "A/B"; },
      [](FileDescription& d) { d.prefix = std::string(17, 'P'); },
      [](FileDescription& d) { d.record_length = 0; },
      [](FileDescription& d) { d.memo_length = format::kMaxRecordLength + 1; },
      [](FileDescription& d) { d.encrypt = true; },
      [](FileDescription& d) { d.fields[1].width = 9; },  // past the record
      [](FileDescription& d) { d.keys[0].length = 256; },
      [](FileDescription& d) { d.keys[0].components.clear(); },
      [](FileDescription& d) { d.keys[0].components = {{2}}; },
      [](FileDescription& d) { d.companion.value_length = 8; },  // no way to derive values
      [](FileDescription& d) {  // a stored description past the header page
        // These fields are valid one by one, lying inside the record, so only their total can be
        // refused: 200 entries of 28 bytes add 5600 bytes to the description.
        for (int i = 0; i < 200; ++i) d.fields.push_back({"F", 0, 1});
      },
  };
  for (const auto& change : invalid) {
    FileDescription d = description();
    // One change is made to a fresh copy of a description that is valid as it stands, so the
    // refusal comes from that change.
    change(d);
    EXPECT_FALSE(description_valid(d));
  }
}

TEST(CreationStubCodec, RoundTripAndEachDamage) {
  unsigned char stub[format::creation::kBytes];
  encode_creation_stub(stub, 77);
  uint64_t id = 0;
  EXPECT_EQ(decode_creation_stub(stub, sizeof stub, id), "");
  EXPECT_EQ(id, 77u);
  // One byte less than a whole stub is refused by its length, before its contents are judged.
  EXPECT_EQ(decode_creation_stub(stub, sizeof stub - 1, id), "short");
  unsigned char other[format::creation::kBytes];
  std::memcpy(other, stub, sizeof stub);
  other[format::creation::kFileId] ^= 1;
  EXPECT_EQ(decode_creation_stub(other, sizeof other, id), "checksum");
  // A data file's header is not a stub.
  const std::vector<unsigned char> page = encode_header(description(), 77);
  // The page has the same file id and is long enough to be a stub, so the magic alone must tell
  // the two apart.
  EXPECT_EQ(decode_creation_stub(page.data(), page.size(), id), "magic");
}

TEST(MemoHeaderCodec, RoundTripAndEachDamage) {
  unsigned char bytes[format::memo_header::kBytes];
  encode_memo_header(bytes, 5, 40, 56);
  EXPECT_EQ(check_memo_header(bytes, 5, 40, 56), "");
  EXPECT_EQ(check_memo_header(bytes, 6, 40, 56), "file id");
  // Both the memo length and the slot size differ here, and the length is the one named, so it is
  // checked first. The next line changes the slot size alone to reach its own check.
  EXPECT_EQ(check_memo_header(bytes, 5, 41, 57), "memo length");
  EXPECT_EQ(check_memo_header(bytes, 5, 40, 57), "memo slot size");
  auto sealed = [](uint32_t at, uint32_t value) {
    return [=](unsigned char* b) {
      put32(b + at, value);
      // Here the checksum stands behind the bytes it covers: the sum runs from the start of the
      // header up to the checksum field.
      put32(b + format::memo_header::kChecksum, crc32c(b, format::memo_header::kChecksum));
    };
  };
  const Damage<unsigned char*> damages[] = {
      {"magic", [](unsigned char* b) { b[format::memo_header::kMagic] ^= 1; }},
      {"checksum", [](unsigned char* b) { b[format::memo_header::kMemoLength] ^= 1; }},
      {"version", sealed(format::memo_header::kVersion, 2)},
      {"page size", sealed(format::memo_header::kPageSize, 512)},
  };
  for (const auto& damage : damages) {
    unsigned char damaged[format::memo_header::kBytes];
    std::memcpy(damaged, bytes, sizeof bytes);
    unsigned char* at = damaged;
    damage.apply(at);
    EXPECT_EQ(check_memo_header(damaged, 5, 40, 56), damage.fault);
  }
}

TEST(JournalHeaderCodec, RoundTripAndEachDamage) {
  unsigned char bytes[format::journal_header::kBytes];
  // Entry size 1024, capacity 100 and file id 5. The reader must already know the entry size and
  // the file id and has them checked, while the capacity and version are handed back to it.
  encode_journal_header(bytes, 1024, 100, 5);
  uint32_t capacity = 0, version = 0;
  EXPECT_EQ(decode_journal_header(bytes, 1024, 5, capacity, version), "");
  EXPECT_EQ(capacity, 100u);
  EXPECT_EQ(version, format::kJournalVersion);
  EXPECT_EQ(decode_journal_header(bytes, 1536, 5, capacity, version), "entry size");
  EXPECT_EQ(decode_journal_header(bytes, 1024, 6, capacity, version), "file id");
  auto sealed = [](uint32_t at, uint32_t value) {
    return [=](unsigned char* b) {
      put32(b + at, value);
      put32(b + format::journal_header::kChecksum, crc32c(b, format::journal_header::kChecksum));
    };
  };
  // Version and capacity are tried on both sides of their range, 0 and one past the largest,
  // sealed so that the range check and not the checksum refuses them.
  const Damage<unsigned char*> damages[] = {
      {"magic", [](unsigned char* b) { b[format::journal_header::kMagic + 7] ^= 1; }},
      {"checksum", [](unsigned char* b) { b[format::journal_header::kCapacity] ^= 1; }},
      {"version", sealed(format::journal_header::kVersion, 0)},
      {"version", sealed(format::journal_header::kVersion, format::kJournalVersion + 1)},
      {"capacity", sealed(format::journal_header::kCapacity, 0)},
      {"capacity", sealed(format::journal_header::kCapacity, format::kMaxJournalEntries + 1)},
  };
  for (const auto& damage : damages) {
    unsigned char damaged[format::journal_header::kBytes];
    std::memcpy(damaged, bytes, sizeof bytes);
    unsigned char* at = damaged;
    damage.apply(at);
    EXPECT_EQ(decode_journal_header(damaged, 1024, 5, capacity, version), damage.fault);
  }
  // Older versions are read too.
  unsigned char old[format::journal_header::kBytes];
  std::memcpy(old, bytes, sizeof bytes);
  // Version 1 passes where 0 did not, and is handed back as found, so that a caller can tell an
  // older journal from a current one.
  sealed(format::journal_header::kVersion, 1)(old);
  EXPECT_EQ(decode_journal_header(old, 1024, 5, capacity, version), "");
  EXPECT_EQ(version, 1u);
}

TEST(JournalEntryCodec, RoundTripAndSeal) {
  // The entry header takes 48 bytes, so the body here is 48 + 40 + 56 = 144 bytes, rounded up to
  // one 512 byte sector.
  EXPECT_EQ(entry_size_for(40, 56), 512u);
  EXPECT_EQ(entry_size_for(400, 100), 1024u);  // 548 bytes round up to two sectors
  EXPECT_EQ(entry_size_for(464, 0), 512u);     // exactly one sector
  const uint32_t slot_size = 40, memo_slot_size = 56;
  const uint32_t body = format::kEntryHeader + slot_size + memo_slot_size;
  // The numbers in the entry differ from one another, so two fields exchanged between encoder and
  // decoder would show in the reads below.
  const Entry entry{12, 99, format::kOpPut, format::kBatchContinues, 3, 10, 4, 8, 2};
  std::vector<char> slot(slot_size, 's'), memo_slot(memo_slot_size, 'm');
  std::vector<char> bytes(entry_size_for(slot_size, memo_slot_size), 0);
  encode_entry(bytes.data(), body, entry, slot.data(), slot_size, memo_slot.data(), memo_slot_size);
  ASSERT_TRUE(entry_sealed(bytes.data(), body));
  const Entry read = decode_entry(bytes.data());
  EXPECT_EQ(read.sequence, 12u);
  EXPECT_EQ(read.file_id, 99u);
  EXPECT_EQ(read.operation, format::kOpPut);
  EXPECT_EQ(read.batch, format::kBatchContinues);
  EXPECT_EQ(read.record, 3u);
  EXPECT_EQ(read.slot_count, 10u);
  EXPECT_EQ(read.free_head, 4u);
  EXPECT_EQ(read.live, 8u);
  EXPECT_EQ(read.batch_position, 2u);
  // The memo slot image follows the record slot image directly, with no gap; recovery of either
  // depends on the slot size being the same for writing and reading.
  EXPECT_EQ(bytes[format::entry::kSlot + slot_size], 'm');
  // Torn anywhere in the body, or not an entry at all: not sealed. The padding is not covered.
  for (uint32_t at : {0u, uint32_t(format::entry::kSequence), format::entry::kSlot, body - 1}) {
    std::vector<char> torn = bytes;
    torn[at] ^= 1;
    EXPECT_FALSE(entry_sealed(torn.data(), body)) << at;
  }
  std::vector<char> other = bytes;
  put32(other.data() + format::entry::kMagic, 0);
  // The checksum is made to match again, which leaves the missing magic as the only reason to
  // refuse the entry.
  put32(other.data(), crc32c(other.data() + format::entry::kMagic, body - format::entry::kMagic));
  EXPECT_FALSE(entry_sealed(other.data(), body));
  std::vector<char> padding = bytes;
  // The first byte behind the body. That space can hold the prior keys, which carry a checksum of
  // their own, so the entry's seal must not depend on it.
  padding[body] ^= 1;
  EXPECT_TRUE(entry_sealed(padding.data(), body));
}

TEST(PriorKeysCodec, RoundTripAndEachDamage) {
  const FileDescription d = description();
  const uint32_t body = format::kEntryHeader + 40 + 56, entry_size = 512;
  // The prior keys are stored in the padding behind the 144 byte body, so they have to fit in what
  // is left of the 512 byte entry.
  ASSERT_LE(body + prior_keys_size(d), entry_size);
  std::string record = "Bread soup      " + std::string(8, ' ');
  std::vector<char> bytes(entry_size, 0);
  encode_prior_keys(d, entry_size, body, bytes.data(), 30, record.data());
  std::vector<std::string> prior;
  ASSERT_EQ(decode_prior_keys(d, entry_size, body, bytes.data(), 30, prior), "");
  // The name key raised to capitals and cut to its length; the blank category has no entry.
  EXPECT_EQ(prior, (std::vector<std::string>{"BREAD SOUP", ""}));
  std::vector<char> add(entry_size, 0);
  // No earlier record is given, as for a record being added: the area is still written and sealed,
  // and reads back with an empty value for each of the two keys.
  encode_prior_keys(d, entry_size, body, add.data(), 31, nullptr);
  ASSERT_EQ(decode_prior_keys(d, entry_size, body, add.data(), 31, prior), "");
  EXPECT_EQ(prior, (std::vector<std::string>{"", ""}));

  // An area sealed for entry 30 is sound in itself but must not be taken for that of entry 29,
  // whose sequence is the one asked for.
  EXPECT_EQ(decode_prior_keys(d, entry_size, body, bytes.data(), 29, prior), "sequence");
  EXPECT_EQ(decode_prior_keys(d, body + 4, body, bytes.data(), 30, prior), "no room");
  std::vector<char> none(entry_size, 0);  // an older journal's padding
  // Zeros fail on the checksum, not the magic, so the checksum is checked first. That is why the
  // magic and entry flag damages below have to be sealed again.
  EXPECT_EQ(decode_prior_keys(d, entry_size, body, none.data(), 30, prior), "checksum");
  const uint32_t size = prior_keys_size(d);
  auto reseal = [&](std::vector<char>& b) {
    char* area = b.data() + body;
    // The area's checksum is in its first four bytes and covers the rest, from the magic to the
    // end of the size computed for this description.
    put32(area, crc32c(area + format::prior_keys::kMagic, size - format::prior_keys::kMagic));
  };
  const Damage<std::vector<char>> damages[] = {
      {"checksum", [&](std::vector<char>& b) { b[body + format::prior_keys::kKeys + 1] ^= 1; }},
      {"magic",
       [&](std::vector<char>& b) {
         b[body + format::prior_keys::kMagic] ^= 1;
         reseal(b);
       }},
      {"entry flag",
       [&](std::vector<char>& b) {
         b[body + format::prior_keys::kKeys] = 2;
         reseal(b);
       }},
  };
  for (const auto& damage : damages) {
    std::vector<char> damaged = bytes;
    damage.apply(damaged);
    EXPECT_EQ(decode_prior_keys(d, entry_size, body, damaged.data(), 30, prior), damage.fault);
  }
}

TEST(DiscardedEntryCodec, RoundTripAndEachDamage) {
  const DiscardedEntry entry{8, 3, kInvalidMemoFile, std::string(40, 'r'), std::string(20, 'm')};
  // Four bytes follow the entry, as another entry would. The decoder must find the end by itself
  // and report it, so that a reader can step from one entry to the next.
  const std::string bytes = encode_discarded(entry) + "next";
  DiscardedEntry read;
  size_t length = 0;
  ASSERT_EQ(decode_discarded(bytes.data(), bytes.size(), read, length), "");
  EXPECT_EQ(length, bytes.size() - 4);
  EXPECT_EQ(read.file_id, 8u);
  EXPECT_EQ(read.record, 3u);
  EXPECT_EQ(read.code, kInvalidMemoFile);
  EXPECT_EQ(read.slot, entry.slot);
  EXPECT_EQ(read.memo_slot, entry.memo_slot);
  // Two ways of being cut: here the fixed part ahead of the slots is incomplete, and in the next
  // line it is whole but the last byte of the memo slot is missing.
  EXPECT_EQ(decode_discarded(bytes.data(), format::discarded::kSlots - 1, read, length), "short");
  EXPECT_EQ(decode_discarded(bytes.data(), length - 1, read, length), "short");
  std::string damaged = bytes;
  damaged[0] ^= 1;
  EXPECT_EQ(decode_discarded(damaged.data(), damaged.size(), read, length), "magic");
  damaged = bytes;
  // Six bytes into the record slot image, so the checksum is shown to cover the saved slots and
  // not only the fields ahead of them.
  damaged[format::discarded::kSlots + 5] ^= 1;
  EXPECT_EQ(decode_discarded(damaged.data(), damaged.size(), read, length), "checksum");
}

TEST(IndexPagesCodec, HeaderRoundTripAndEachDamage) {
  const IndexParams params{10, format::kKeyUnique, 1, 77};
  std::vector<unsigned char> page(format::kPageSize);
  encode_index_header(page.data(), params, {3, 2, 5, 9, 40});
  // Exactly the five pages the header counts. One byte less, as tried below, means that the last
  // page is incomplete.
  const uint64_t size = 5 * format::kPageSize;
  IndexHeader header;
  ASSERT_EQ(decode_index_header(page.data(), params, size, header), "");
  EXPECT_EQ(header.root, 3u);
  EXPECT_EQ(header.height, 2u);
  EXPECT_EQ(header.pages, 5u);
  EXPECT_EQ(header.generation, 9u);
  EXPECT_EQ(header.entries, 40u);
  EXPECT_EQ(decode_index_header(page.data(), params, size - 1, header), "page count");  // cut
  const IndexParams others[] = {{11, format::kKeyUnique, 1, 77},
                                {10, 0, 1, 77},
                                {10, format::kKeyUnique, 2, 77},
                                {10, format::kKeyUnique, 1, 78}};
  // Paired by position with the parameters above, each of which differs from the encoded ones in a
  // single member; the two lists must be kept in the same order.
  const char* faults[] = {"key length", "key flags", "key number", "file id"};
  for (size_t i = 0; i < 4; ++i)
    EXPECT_EQ(decode_index_header(page.data(), others[i], size, header), faults[i]);
  auto sealed = [](uint32_t at, uint32_t value) {
    return [=](std::vector<unsigned char>& p) {
      put32(p.data() + at, value);
      // The header's checksum covers only its own first bytes, not the whole page as an index
      // page's does. The two root damages below are the edges for a five page file: 5 is past the
      // last page and 0 is refused as well.
      put32(p.data() + format::index_header::kChecksum,
            crc32c(p.data(), format::kIndexHeaderBytes));
    };
  };
  const Damage<std::vector<unsigned char>> damages[] = {
      {"magic", [](std::vector<unsigned char>& p) { p[1] ^= 1; }},
      {"checksum", [](std::vector<unsigned char>& p) { p[format::index_header::kRoot] ^= 1; }},
      {"version", sealed(format::index_header::kVersion, 2)},
      {"page size", sealed(format::index_header::kPageSize, 512)},
      {"page count", sealed(format::index_header::kPageCount, 1)},
      {"root", sealed(format::index_header::kRoot, 5)},
      {"root", sealed(format::index_header::kRoot, 0)},
      {"height", sealed(format::index_header::kHeight, 0)},
      {"height", sealed(format::index_header::kHeight, format::kMaxHeight + 1)},
  };
  for (const auto& damage : damages) {
    std::vector<unsigned char> damaged = page;
    damage.apply(damaged);
    EXPECT_EQ(decode_index_header(damaged.data(), params, size, header), damage.fault);
  }
}

TEST(IndexPagesCodec, PageChecks) {
  const uint32_t length = 8;  // entry length
  // A leaf holding two entries in order, and an internal page of two children around one key.
  auto leaf = [&](const char* first, const char* second) {
    std::vector<unsigned char> page(format::kPageSize, 0);
    page[format::page::kKind] = format::kPageLeaf;
    bytes::put16(page.data() + format::page::kCount, 2);
    std::memcpy(page.data() + format::page::kEntries, first, length);
    std::memcpy(page.data() + format::page::kEntries + length, second, length);
    // The page is sealed for number 2, which the checks must then pass too; the same bytes read as
    // another page would be refused.
    seal_page(page.data(), 2);
    return page;
  };
  std::vector<unsigned char> internal(format::kPageSize, 0);
  internal[format::page::kKind] = format::kPageInternal;
  internal[format::page::kLevel] = 1;
  // The count is of keys, not children: one key stands between two children, laid out as child 2,
  // the key's eight bytes, child 3.
  bytes::put16(internal.data() + format::page::kCount, 1);
  put32(internal.data() + format::page::kEntries, 2);
  std::memcpy(internal.data() + format::page::kEntries + 4, "MMMMMMMM", length);
  put32(internal.data() + format::page::kEntries + 4 + length, 3);
  seal_page(internal.data(), 1);
  EXPECT_EQ(check_page(leaf("AAAAAAAA", "BBBBBBBB").data(), 2, length, 2, 4), "");
  EXPECT_EQ(check_page(internal.data(), 1, length, 2, 4), "");
  EXPECT_EQ(check_page(internal.data(), 2, length, 2, 4), "page number");  // read at another place
  EXPECT_EQ(check_page(internal.data(), 1, length, 1, 4), "level");        // above the root
  // With only three pages the highest page number is 2, so child 3 points outside the file. The
  // page itself is unchanged and passes with four.
  EXPECT_EQ(check_page(internal.data(), 1, length, 2, 3), "child");        // past the file
  EXPECT_EQ(check_page(leaf("BBBBBBBB", "AAAAAAAA").data(), 2, length, 2, 4), "order");
  // Equal neighbours are refused as well as reversed ones. Index entries end in the record number,
  // so two records with the same key value still make different entries.
  EXPECT_EQ(check_page(leaf("AAAAAAAA", "AAAAAAAA").data(), 2, length, 2, 4), "order");
  auto resealed = [&](std::vector<unsigned char> page, uint32_t at, uint8_t value) {
    page[at] = value;
    seal_page(page.data(), 2);
    return page;
  };
  const std::vector<unsigned char> sound = leaf("AAAAAAAA", "BBBBBBBB");
  EXPECT_EQ(check_page(resealed(sound, format::page::kKind, 3).data(), 2, length, 2, 4), "kind");
  EXPECT_EQ(check_page(resealed(sound, format::page::kLevel, 1).data(), 2, length, 2, 4), "level");
  EXPECT_EQ(check_page(resealed(sound, format::page::kCount + 1, 0xFF).data(), 2, length, 2, 4),
            "count");
  std::vector<unsigned char> torn = sound;
  // The last byte of the page lies far behind the two entries, so the checksum covers the unused
  // space too.
  torn[format::kPageSize - 1] ^= 1;
  EXPECT_EQ(check_page(torn.data(), 2, length, 2, 4), "checksum");
}

TEST(KeyValues, ValuesEntriesAndNames) {
  const FileDescription d = description();
  bool entry = false;
  const std::string record = "apple pie, deep dish    ";
  // The name field holds "apple pie, deep " and the key keeps its first 10 bytes, raised to
  // capitals. The category key below is not case-blind, so "dish" stays in small letters with its
  // blanks.
  EXPECT_EQ(key_value(d, 0, record.data(), entry), "APPLE PIE,");
  EXPECT_TRUE(entry);
  EXPECT_EQ(key_value(d, 1, record.data(), entry), "dish    ");
  EXPECT_TRUE(entry);
  const std::string blank_category = "apple           " + std::string(8, ' ');
  // The value is still returned for a blank category; it is the flag that says whether it belongs
  // in the index, so a caller must look at both.
  EXPECT_EQ(key_value(d, 1, blank_category.data(), entry), std::string(8, ' '));
  EXPECT_FALSE(entry);  // left out of its index
  // Entries order by value, then by record number.
  const std::string low = with_recno("ABC", 0x0102), high = with_recno("ABC", 0x0201);
  EXPECT_LT(low, high);
  EXPECT_LT(with_recno("ABC", 0xFFFF), with_recno("ABD", 1));
  EXPECT_EQ(recno_of(high), 0x0201u);
  EXPECT_EQ(file_path("", "T", "DAT"), "./T.DAT");
  EXPECT_EQ(file_path("/d", "T", index_ext(12)), "/d/T.K12");
  EXPECT_EQ(index_count(d), 2u);
  EXPECT_EQ(params_for(d, 0, 5).key_flags, format::kKeyCaseInsensitive | format::kKeyUnique);
  // Keys are numbered from 1 in the index files but by position from 0 in the description, so the
  // key at position 1 has number 2.
  EXPECT_EQ(params_for(d, 1, 5).key_number, 2u);
}

}  // namespace
}  // namespace tav::keyed::codec
