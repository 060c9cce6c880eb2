// How an open file keeps its companion index in step with the records: the changes a commit
// makes to it, a bulk batch's entries, and a redone operation's (companion_index.hpp derives the
// entries; docs/file-format.md, "Companion index").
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
// Recovery's insert of a redone operation's new values (entry slot image `slot`).
int replay_companion_add(State& state, uint32_t record, const char* slot);

}  // namespace tav::keyed::detail
