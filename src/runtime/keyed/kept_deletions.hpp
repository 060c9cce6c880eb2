// The list of kept deletions: the deleted records whose slots still hold them, so that they can
// be brought back, oldest first. Kept in the data file beside the meta copies and through the
// journal's delete entries; layout in docs/file-format.md, "Kept deletions".
#pragma once

#include <cstdint>
#include <vector>

namespace tav::keyed {

struct KeptDeletion {
  uint32_t record = 0;
  uint32_t time = 0;      // when it was deleted: seconds since 1970
  uint32_t memo_gap = 0;  // the delete's sequence less the sequence its memo slot carries
  bool operator==(const KeptDeletion&) const = default;
};

namespace kept {

// The copy of the list that goes with the meta copy of this meta sequence.
uint64_t offset_for(uint64_t meta_sequence);
// Fills `area` (format::kKeptBytes) with the list, tagged with the meta sequence it goes with.
void encode(unsigned char* area, uint64_t meta_sequence, const std::vector<KeptDeletion>& list);
// The list in `area` when it is sound and tagged with `meta_sequence`, every record within
// `slot_count` and none twice; otherwise empty (never written, or written with another meta
// copy, as when a build that keeps no deletions wrote the file last).
std::vector<KeptDeletion> decode(const unsigned char* area, uint64_t meta_sequence,
                                 uint32_t slot_count);

// The note of a kept delete's journal entry (format::kept_note::kBytes at `note`).
void encode_note(char* note, uint32_t time, uint32_t memo_gap);
bool decode_note(const char* note, uint32_t& time, uint32_t& memo_gap);

// What a journal entry (its bytes: header and images) does to the list: a delete with a note
// adds its record as the newest; any other delete, and an add, of a listed record takes it off.
void apply(std::vector<KeptDeletion>& list, const char* entry, uint32_t slot_size,
           uint32_t memo_slot_size);

}  // namespace kept
}  // namespace tav::keyed
