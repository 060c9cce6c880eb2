// On-disk constants of the keyed file store. Every number here is described, with the layouts it
// belongs to, in docs/file-format.md; change both together.
#pragma once

#include <cstdint>

namespace tav::keyed::format {

// Every file is little-endian. Index entries keep their record number big-endian so that one
// unsigned byte comparison orders (key value, record number).
inline constexpr uint32_t kVersion = 1;  // data, memo and index files
// 2: entries carry the batch flag; 3: and the record's key values before the operation; 4: the
// bulk entry (kOpBulk). 1 to 3 are read too.
inline constexpr uint32_t kJournalVersion = 4;
inline constexpr uint32_t kPageSize = 4096;  // header pages and index pages
inline constexpr uint32_t kSector = 512;     // meta copies, journal header and entries align to it

// Data file NAME.DAT.
inline constexpr char kDataMagic[8] = {'T', 'K', 'D', 'A', 'T', 'A', '0', '1'};
inline constexpr uint64_t kMetaAOffset = 4096;
inline constexpr uint64_t kMetaBOffset = 4608;
inline constexpr uint32_t kMetaMagic = 0x4154454Du;  // "META"
inline constexpr uint64_t kSlotsOffset = 8192;
inline constexpr uint32_t kSlotHeader = 16;  // crc32c, state, flags, memo age, sequence
inline constexpr uint8_t kSlotLive = 1;
inline constexpr uint8_t kSlotDeleted = 2;
inline constexpr uint32_t kMaxNameLength = 16;  // field, key, prefix, record and memo names
inline constexpr uint32_t kMaxKeyLength = 255;
inline constexpr uint32_t kMaxSlots = 0x7FFFFFFFu;      // record numbers 1 .. kMaxSlots
inline constexpr uint32_t kMaxRecordLength = 1u << 20;  // record and memo lengths

// Data file header fields (offsets from 0).
namespace header {
inline constexpr uint32_t kMagic = 0, kVersion = 8, kPageSize = 12, kFileId = 16,
                          kRecordLength = 24, kMemoLength = 28, kFlags = 32, kFieldCount = 36,
                          kKeyCount = 40, kSlotSize = 44, kMemoSlotSize = 48,
                          kDescriptionLength = 52, kChecksum = 56, kDescription = 64;
}  // namespace header
// The stored description's room: the rest of the header page.
inline constexpr uint32_t kDescriptionRoom = kPageSize - header::kDescription;
// A data file whose creation has begun but not ended holds only this stub at offset 0: magic,
// the file id its companions are being made with, checksum of bytes 0..15.
inline constexpr char kCreationMagic[8] = {'T', 'K', 'I', 'N', 'I', 'T', '0', '1'};
namespace creation {
inline constexpr uint32_t kMagic = 0, kFileId = 8, kChecksum = 16, kBytes = 20;
}  // namespace creation
// An entry of NAME.DAT.discarded, the copies of damaged slots given up by discard_damaged:
// magic, the data file's id, record number, its damage code (36, 60), the lengths of the two
// slot copies; then the record slot and memo slot as they were on disk, then the CRC-32C of
// everything before it in the entry.
inline constexpr char kDiscardedMagic[8] = {'T', 'K', 'D', 'I', 'S', 'C', '0', '1'};
namespace discarded {
inline constexpr uint32_t kMagic = 0, kFileId = 8, kRecord = 16, kCode = 20, kSlotLength = 24,
                          kMemoSlotLength = 28, kSlots = 32;
}  // namespace discarded
// Meta copy fields.
namespace meta {
inline constexpr uint32_t kMagic = 0, kChecksum = 4, kSequence = 8, kCheckpoint = 16, kFileId = 24,
                          kSlotCount = 32, kFreeHead = 36, kLive = 40, kDamaged = 44, kBytes = 48;
}  // namespace meta
// Record and memo slot fields.
namespace slot {
inline constexpr uint32_t kChecksum = 0, kState = 4, kFlags = 5, kMemoAge = 6, kSequence = 8,
                          kData = 16;
}  // namespace slot
// A record slot's memo age (u16 at kMemoAge): how many operations before this slot the record's
// memo slot was written, so that the memo slot carries this slot's sequence minus the age. 0
// when both were written together; a put that leaves the memo as it was keeps the memo slot and
// gives the record slot an age, up to this bound (beyond it the memo slot is written again).
inline constexpr uint32_t kMaxMemoAge = 0xFFFF;
// Slot flag bits (byte 5, covered by the checksum). A bulk slot was written by a bulk batch before
// its commit: it counts only once a bulk entry has taken it within the slot count.
inline constexpr uint8_t kSlotBulk = 1;
// With kSlotBulk: a slot of the replacement list a bulk batch writes after its new slots (the
// numbers of the records it replaces, below). Never a record, wherever it lies.
inline constexpr uint8_t kSlotList = 2;

// Header flag bits (data file) and key flag bits (data file and index header).
inline constexpr uint32_t kFlagReclaim = 1, kFlagMemo = 2, kFlagEncrypt = 4;
inline constexpr uint32_t kKeyCaseInsensitive = 1, kKeyUnique = 2, kKeyExcludeBlank = 4;
// Index header only: the index is the file's companion index (many entries a record).
inline constexpr uint32_t kKeyCompanion = 8;
// A bulk batch of more adds than this merges its companion entries into a new companion index
// file after its commit instead of inserting them one by one (whose changed pages would stay in
// memory until the next checkpoint); recovery of such a batch rebuilds.
inline constexpr uint32_t kCompanionBulkInserts = 10000;
inline constexpr uint8_t kFieldText = 1;

// The list of kept deletions (the deleted records that can still be brought back), one copy
// paired with each meta copy: the one at kKeptAOffset goes with meta copy A (even meta
// sequences), kKeptBOffset with B. Oldest deletion first.
inline constexpr uint64_t kKeptAOffset = 5120;
inline constexpr uint64_t kKeptBOffset = 6656;
inline constexpr uint32_t kKeptBytes = 1536;
inline constexpr uint32_t kKeptMagic = 0x5450454Bu;  // "KEPT"
namespace kept {
inline constexpr uint32_t kMagic = 0, kChecksum = 4, kMetaSequence = 8, kCount = 16, kEntries = 24,
                          kEntryBytes = 12;  // per deletion: u32 record, u32 time, u32 memo gap
inline constexpr uint32_t kCapacity = (kKeptBytes - kEntries) / kEntryBytes;  // 126
}  // namespace kept
// A kept delete's journal entry carries, where an add's memo slot image goes, this note: the
// magic kKeptMagic, u32 time of the deletion, u32 memo gap (the delete's sequence less the memo
// slot's).
namespace kept_note {
inline constexpr uint32_t kMagic = 0, kTime = 4, kMemoGap = 8, kBytes = 12;
}  // namespace kept_note

// Memo file NAME.MEM.
inline constexpr char kMemoMagic[8] = {'T', 'K', 'M', 'E', 'M', 'O', '0', '1'};
inline constexpr uint64_t kMemoSlotsOffset = 4096;
namespace memo_header {
inline constexpr uint32_t kMagic = 0, kVersion = 8, kPageSize = 12, kFileId = 16, kMemoLength = 24,
                          kMemoSlotSize = 28, kChecksum = 32, kBytes = 36;
}  // namespace memo_header

// Index file NAME.Knn.
inline constexpr char kIndexMagic[8] = {'T', 'K', 'I', 'N', 'D', 'X', '0', '1'};
inline constexpr uint32_t kIndexHeaderBytes = 64;  // crc32c of bytes 0..63 at offset 64
inline constexpr uint32_t kPageHeader = 16;
inline constexpr uint8_t kPageLeaf = 1;
inline constexpr uint8_t kPageInternal = 2;
inline constexpr uint32_t kMaxHeight = 16;
namespace index_header {
inline constexpr uint32_t kMagic = 0, kVersion = 8, kPageSize = 12, kKeyLength = 16, kKeyFlags = 20,
                          kKeyNumber = 24, kRoot = 28, kHeight = 32, kPageCount = 36, kFileId = 40,
                          kGeneration = 48, kEntryCount = 56, kChecksum = 64;
}  // namespace index_header
namespace page {
inline constexpr uint32_t kChecksum = 0, kNumber = 4, kKind = 8, kLevel = 9, kCount = 10,
                          kEntries = 16;
}  // namespace page

// Journal NAME.JNL.
inline constexpr char kJournalMagic[8] = {'T', 'K', 'J', 'O', 'U', 'R', '0', '1'};
inline constexpr uint32_t kEntryMagic = 0x59544E45u;  // "ENTY"
inline constexpr uint32_t kEntryHeader = 48;
inline constexpr uint32_t kJournalBytes = 1u << 20;  // entries fill about 1 MiB, then a checkpoint
inline constexpr uint32_t kMaxJournalEntries = 1u << 16;
inline constexpr uint8_t kOpAdd = 1, kOpPut = 2, kOpDelete = 3;
// Journal version 4: one entry commits a bulk batch, the adds written beforehand (synced) as
// bulk slots record .. slot count with the entry's sequence; the entry's slot images are zeros.
inline constexpr uint8_t kOpBulk = 4;
// A bulk entry that also replaces records: their numbers are in the replacement list, list slots
// written and synced with the bulk slots, at slot count + 1 on; once the entry is durable each
// listed record is deleted (a free deleted slot, the entry's sequence), in list order. The
// entry's record slot image holds the list's length and the free head before the batch.
inline constexpr uint8_t kOpBulkReplace = 5;
namespace replace_entry {
inline constexpr uint32_t kReplaced = 0, kFreeHeadBefore = 4;  // from entry::kSlot
}  // namespace replace_entry
namespace journal_header {
inline constexpr uint32_t kMagic = 0, kVersion = 8, kEntrySize = 12, kCapacity = 16, kFileId = 24,
                          kChecksum = 32, kBytes = 36;
}  // namespace journal_header
namespace entry {
inline constexpr uint32_t kChecksum = 0, kMagic = 4, kSequence = 8, kFileId = 16, kOperation = 24,
                          kBatch = 25, kRecord = 28, kSlotCount = 32, kFreeHead = 36, kLive = 40,
                          kBatchPosition = 44, kSlot = 48;
}  // namespace entry
// Journal version 2: entry byte 25 is 1 when more entries of the same batch follow, 0 on the
// entry that ends its batch (and on every entry outside a batch); the u32 at 44 is the entry's
// place in its batch, from 0.
inline constexpr uint8_t kBatchContinues = 1;
// Journal version 3: in the padding after an entry's images (from entry::kSlot + slot size +
// memo slot size, when the padding has room for them all) the key values of the record before
// the operation, so that recovery can make the operation's index changes without a rebuild:
// a checksum of the rest, the magic "PRIO", the entry's sequence, then for each key a byte (1:
// the record had an entry in that index, 0: it had none, or it is an add) and the key value.
namespace prior_keys {
inline constexpr uint32_t kChecksum = 0, kMagic = 4, kSequence = 8, kKeys = 16;
}  // namespace prior_keys
inline constexpr uint32_t kPriorKeysMagic = 0x4F495250u;  // "PRIO"

}  // namespace tav::keyed::format
