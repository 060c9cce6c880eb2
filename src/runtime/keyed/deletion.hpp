// Deletes, and what they keep: a deleted record stays in its slot, on the list of kept
// deletions, until it is brought back or its slot is given to the free list; and a damaged
// record given up with a durable copy of its bytes (docs/file-format.md, "Kept deletions" and
// "Discarded slots").
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/keyed/open_state.hpp"

namespace tav::keyed::detail {

// How many deletions are kept (at most KeyedFile::kKeptDeletions).
void set_kept_deletions(uint32_t n);

// Deletes the current record (outside a batch) as at `time`.
int delete_record(State& state, int64_t time);
// Gives up damaged record `record`: its copy kept, its slot freed, the indexes rebuilt.
int discard_damaged(State& state, uint32_t record);
// Reads kept deletion `record` into the buffers (none current).
int read_deletion(State& state, uint32_t record, std::vector<char>& record_buffer,
                  std::vector<char>& memo_buffer);
// Brings kept deletion `record` back with the buffers' content, as an add into its own slot.
int undelete_record(State& state, uint32_t record, const std::vector<char>& record_buffer,
                    const std::vector<char>& memo_buffer);

}  // namespace tav::keyed::detail
