/*
 * Converts the list of kept deletions to and from its checksummed area in the data file, and
 * replays journal entries onto it. A reader starts from what decode returns, then passes the
 * journal's later entries to apply in sequence order, since the last entry for a record decides
 * whether it stays listed. The time and memo gap of a delete travel in a note inside its journal
 * entry.
 */
#include "runtime/keyed/kept_deletions.hpp"

#include <algorithm>
#include <cstring>
#include <set>

#include "runtime/keyed/bytes.hpp"
#include "runtime/keyed/crc32c.hpp"
#include "runtime/keyed/format.hpp"

namespace tav::keyed::kept {

using bytes::get32;
using bytes::get64;
using bytes::put32;
using bytes::put64;

// Consecutive sequences alternate between the two areas: 6 goes to A and 7 to B, so writing 7
// leaves the list of 6 intact.
uint64_t offset_for(uint64_t meta_sequence) {
  return meta_sequence % 2 == 0 ? format::kKeptAOffset : format::kKeptBOffset;
}

namespace {
// The count sets how many bytes are read, so callers must bound it by kCapacity first.
uint32_t checksum(const unsigned char* area, uint32_t count) {
  return crc32c(
      area + format::kept::kMetaSequence,
      format::kept::kEntries - format::kept::kMetaSequence + count * format::kept::kEntryBytes);
}
}  // namespace

void encode(unsigned char* area, uint64_t meta_sequence, const std::vector<KeptDeletion>& list) {
  std::memset(area, 0, format::kKeptBytes);
  const uint32_t count = uint32_t(std::min<size_t>(list.size(), format::kept::kCapacity));
  put32(area + format::kept::kMagic, format::kKeptMagic);
  put64(area + format::kept::kMetaSequence, meta_sequence);
  put32(area + format::kept::kCount, count);
  for (uint32_t i = 0; i < count; ++i) {
    unsigned char* at = area + format::kept::kEntries + i * format::kept::kEntryBytes;
    put32(at, list[i].record);
    put32(at + 4, list[i].time);
    put32(at + 8, list[i].memo_gap);
  }
  // Comes last because it covers the sequence and entries written above.
  put32(area + format::kept::kChecksum, checksum(area, count));
}

std::vector<KeptDeletion> decode(const unsigned char* area, uint64_t meta_sequence,
                                 uint32_t slot_count) {
  const uint32_t count = get32(area + format::kept::kCount);
  // The count is tested before the checksum, which would otherwise read past the area on a damaged
  // count.
  if (get32(area + format::kept::kMagic) != format::kKeptMagic ||
      get64(area + format::kept::kMetaSequence) != meta_sequence ||
      count > format::kept::kCapacity ||
      get32(area + format::kept::kChecksum) != checksum(area, count))
    return {};
  std::vector<KeptDeletion> list;
  std::set<uint32_t> seen;
  for (uint32_t i = 0; i < count; ++i) {
    const unsigned char* at = area + format::kept::kEntries + i * format::kept::kEntryBytes;
    KeptDeletion kept{get32(at), get32(at + 4), get32(at + 8)};
    // One record out of range or repeated rejects the whole list, not just that entry.
    if (kept.record < 1 || kept.record > slot_count || !seen.insert(kept.record).second) return {};
    list.push_back(kept);
  }
  return list;
}

void encode_note(char* note, uint32_t time, uint32_t memo_gap) {
  put32(note + format::kept_note::kMagic, format::kKeptMagic);
  put32(note + format::kept_note::kTime, time);
  put32(note + format::kept_note::kMemoGap, memo_gap);
}

// On false, both outputs keep their earlier values.
bool decode_note(const char* note, uint32_t& time, uint32_t& memo_gap) {
  if (get32(note + format::kept_note::kMagic) != format::kKeptMagic) return false;
  time = get32(note + format::kept_note::kTime);
  memo_gap = get32(note + format::kept_note::kMemoGap);
  return true;
}

void apply(std::vector<KeptDeletion>& list, const char* entry, uint32_t slot_size,
           uint32_t memo_slot_size) {
  const uint8_t operation = uint8_t(entry[format::entry::kOperation]);
  if (operation != format::kOpDelete && operation != format::kOpAdd) return;
  const uint32_t record = get32(entry + format::entry::kRecord);
  // Erasing first keeps each record listed once and moves a repeated delete to the end: with 4, 9
  // listed, a noted delete of 4 gives 9, 4.
  std::erase_if(list, [record](const KeptDeletion& kept) { return kept.record == record; });
  uint32_t time = 0, memo_gap = 0;
  // The note sits where the memo slot image would be, so memo slots smaller than a note cannot
  // carry one and the delete only unlists.
  if (operation == format::kOpDelete && memo_slot_size >= format::kept_note::kBytes &&
      decode_note(entry + format::entry::kSlot + slot_size, time, memo_gap))
    list.push_back({record, time, memo_gap});
}

}  // namespace tav::keyed::kept
