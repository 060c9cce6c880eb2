// How an open file keeps its companion index in step with the records: the changes a commit
// makes to it, a bulk batch's entries, and the redone operations' after an unclean end, kept
// until first needed (companion_index.hpp derives the entries; docs/file-format.md, "Companion
// index").
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "runtime/keyed/open_state.hpp"

namespace tav::keyed::detail {

// The companion index, or nullptr when the file has none.
IndexFile* companion_index(State& state);

// The entries each change takes out (the record before a put or delete) and puts in, worked out
// before the changes are written (the memo slot a change replaces is still on disk then); room
// for them is reserved.
struct CompanionChange {
  std::vector<std::string> before, after;
};
int companion_changes(State& state, const std::vector<Change>& changes,
                      std::vector<CompanionChange>& out);

// The companion entries of a bulk batch's adds (first .. last), read back from their slots a
// chunk at a time: handed to `take`, then `chunk_done` after each chunk.
int each_bulk_companion_entry(State& state, uint32_t first, uint32_t last,
                              const std::function<int(const char* entry)>& take,
                              const std::function<int()>& chunk_done);
// Inserts them, unless the batch is so large that they are merged in (merge_bulk_companion).
int companion_bulk_inserts(State& state, uint32_t first, uint32_t last);
// Recovery's share of the companion index (entry slot image `slot`; a bulk batch's adds first ..
// last): kept in the state's backlog, not inserted.
int defer_companion_add(State& state, uint32_t record, const char* slot);
void defer_companion_bulk_adds(State& state, uint32_t first, uint32_t last);
// Inserts the backlog, if any: called before anything reads or changes the companion index, and
// by every checkpoint. 0, or the failure (final for this open) that kept it out, then and at
// every call after.
int catch_up_companion(State& state);

}  // namespace tav::keyed::detail
