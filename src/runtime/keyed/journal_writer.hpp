// The journal as an open file writes it: the commit point (entries appended and synced once,
// then the slots written in place) and the checkpoint that lets the journal start again
// (docs/file-format.md, "Commit" and "Checkpoint").
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/keyed/open_state.hpp"

namespace tav::keyed::detail {

// The entries between checkpoints of a journal of this entry size (set_journal_entries, or about
// 1 MiB of entries and at least 8).
uint32_t journal_capacity(uint32_t entry_size);
void set_journal_entries(uint32_t entries);
// A new journal's bytes: its header and `capacity` zeroed entries.
std::vector<unsigned char> journal_image(uint64_t file_id, uint32_t entry_size, uint32_t capacity);

// The change of one operation: its entry fields (the counts are the caller's) and its new slot
// images (the memo image only with `memo`).
Change make_change(State& state, uint8_t operation, uint32_t record_number, uint64_t sequence,
                   uint8_t slot_state, const char* data, size_t size, const std::vector<char>* memo,
                   uint16_t memo_age = 0);
// The commit point: the changes' entries written together and synced once, then the images
// written to the data and memo files and the companion index changed. 0 once the changes are
// durable; several changes form one batch that recovery redoes whole or not at all.
int commit(State& state, std::vector<Change>& changes);
// The companion index's backlog inserted, the index pages written, the data and memo files
// synced, then the meta copy: the journal starts again.
int checkpoint(State& state);

}  // namespace tav::keyed::detail
