// On-disk constants of the keyed file store. Every number here is described, with the layouts it
// belongs to, in docs/file-format.md; change both together.
#pragma once

#include <cstdint>

namespace tav::keyed::format {

// Every file is little-endian. Index entries keep their record number big-endian so that one
// unsigned byte comparison orders (key value, record number).
inline constexpr uint32_t kVersion = 1;
inline constexpr uint32_t kPageSize = 4096;  // header pages and index pages
inline constexpr uint32_t kSector = 512;     // meta copies, journal header and entries align to it

// Data file NAME.DAT.
inline constexpr char kDataMagic[8] = {'T', 'K', 'D', 'A', 'T', 'A', '0', '1'};
inline constexpr uint64_t kMetaAOffset = 4096;
inline constexpr uint64_t kMetaBOffset = 4608;
inline constexpr uint32_t kMetaMagic = 0x4154454Du;  // "META"
inline constexpr uint64_t kSlotsOffset = 8192;
inline constexpr uint32_t kSlotHeader = 16;  // crc32c, state, 3 zero bytes, sequence
inline constexpr uint8_t kSlotLive = 1;
inline constexpr uint8_t kSlotDeleted = 2;
inline constexpr uint32_t kMaxNameLength = 16;  // field, key, prefix, record and memo names
inline constexpr uint32_t kMaxKeyLength = 255;

// Header flag bits (data file) and key flag bits (data file and index header).
inline constexpr uint32_t kFlagReclaim = 1, kFlagMemo = 2, kFlagEncrypt = 4;
inline constexpr uint32_t kKeyCaseInsensitive = 1, kKeyUnique = 2, kKeyExcludeBlank = 4;
inline constexpr uint8_t kFieldText = 1;

// Memo file NAME.MEM.
inline constexpr char kMemoMagic[8] = {'T', 'K', 'M', 'E', 'M', 'O', '0', '1'};
inline constexpr uint64_t kMemoSlotsOffset = 4096;

// Index file NAME.Knn.
inline constexpr char kIndexMagic[8] = {'T', 'K', 'I', 'N', 'D', 'X', '0', '1'};
inline constexpr uint32_t kIndexHeaderBytes = 64;  // crc32c of bytes 0..63 at offset 64
inline constexpr uint32_t kPageHeader = 16;
inline constexpr uint8_t kPageLeaf = 1;
inline constexpr uint8_t kPageInternal = 2;
inline constexpr uint32_t kMaxHeight = 16;

// Journal NAME.JNL.
inline constexpr char kJournalMagic[8] = {'T', 'K', 'J', 'O', 'U', 'R', '0', '1'};
inline constexpr uint32_t kEntryMagic = 0x59544E45u;  // "ENTY"
inline constexpr uint32_t kEntryHeader = 48;
inline constexpr uint32_t kJournalBytes = 1u << 20;  // entries fill about 1 MiB, then a checkpoint
inline constexpr uint32_t kMaxJournalEntries = 1u << 16;
inline constexpr uint8_t kOpAdd = 1, kOpPut = 2, kOpDelete = 3;

}  // namespace tav::keyed::format
