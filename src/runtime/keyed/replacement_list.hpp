// The replacement list of a bulk batch that rewrites records: the numbers of the records it
// replaces, written as list slots after its new slots and synced with them, so that its one
// journal entry (kOpBulkReplace) can name any number of them. Until that entry is durable the
// records it replaces stay as they are; after it, each is deleted in list order, by the commit
// and, after an end before that was done, again by the open (docs/file-format.md, "Bulk batches
// that replace records").
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "runtime/keyed/decode_fault.hpp"
#include "runtime/keyed/file_services.hpp"
#include "runtime/keyed/open_state.hpp"

namespace tav::keyed::codec {

// Whether a journal operation commits a bulk batch (its new slots written before it).
bool bulk_operation(uint8_t operation);

// What a kOpBulkReplace entry says beyond the common fields, in its record slot image.
struct ReplaceFields {
  uint32_t replaced = 0;          // records in the list
  uint32_t free_head_before = 0;  // the free head the deletions start from
};
void encode_replace_fields(char* slot_image, uint32_t slot_size, const ReplaceFields& fields);
ReplaceFields decode_replace_fields(const char* entry);

// Record numbers one list slot holds, and the list slots `replaced` numbers take.
uint32_t list_slot_numbers(uint32_t slot_size);
uint32_t list_slots_for(uint32_t replaced, uint32_t slot_size);
// List slot at `place` holding `count` numbers (a live bulk slot flagged as a list, `sequence`).
void encode_list_slot(char* slot, uint32_t slot_size, uint32_t place, uint64_t sequence,
                      const uint32_t* numbers, uint32_t count);
// Appends the `count` numbers of the list slot at `place`; a fault when it is not a sound list
// slot of `sequence` or a number is 0 or not below `first_new` (the batch's first new slot).
Fault decode_list_slot(const char* slot, uint32_t slot_size, uint32_t place, uint64_t sequence,
                       uint32_t count, uint32_t first_new, std::vector<uint32_t>& numbers);

// The free deleted slot image a replaced record gets: the link to the next free slot (0 without
// reclaim), the entry's sequence.
void encode_replaced_slot(char* slot, uint32_t slot_size, uint32_t record, uint64_t sequence,
                          uint32_t link);
// The links the deletions give, in list order: each record links to the one deleted before it,
// the first to the free head before; without reclaim every link is 0.
uint32_t replaced_link(const std::vector<uint32_t>& list, size_t at, uint32_t free_head_before,
                       bool reclaim);

}  // namespace tav::keyed::codec

namespace tav::keyed::detail {

// The replacement list of the sealed kOpBulkReplace entry `entry` (its list slots read from the
// data file `dat`): 0, an I/O code, or 36 with `fault` saying which list slot failed.
int read_replacement_list(FileServices& fs, int dat, uint32_t slot_size, const char* entry,
                          std::vector<uint32_t>& list, std::string& fault);
// Writes the list slots of `list` from `first_place` on, with `sequence`; space reserved.
int write_replacement_list(State& state, uint32_t first_place, uint64_t sequence,
                           const std::vector<uint32_t>& list);
// Overwrites the list slots from `first_place` with zeros once the list is no longer needed (a
// checkpoint has passed its entry), so that nothing ever reads them again.
int clear_replacement_list(State& state, uint32_t first_place, uint32_t replaced);
// The deletions an entry's list makes: each listed record's slot written as a free deleted slot
// with `sequence`, linked in list order (the free head afterwards is the last listed record, with
// reclaim). `before`, when given, is handed each record's slot as it was first (read back);
// with `only_older`, a slot that does not hold a sound earlier operation is left as it is (a
// salvage). An I/O code, or what `before` returned.
int delete_replaced(State& state, const std::vector<uint32_t>& list, uint32_t free_head_before,
                    uint64_t sequence, bool reclaim, bool only_older,
                    const std::function<int(uint32_t record, const char* slot)>& before);

}  // namespace tav::keyed::detail
