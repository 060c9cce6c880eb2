// Rebuilding indexes from the data file with the run sorter, in bounded memory: the full rebuild
// of an open that must rebuild or of build_keys, the healing rebuild of a damaged index while
// the file is open, and the merge of a large bulk batch's key and companion entries
// (docs/file-format.md, "Rebuild" and "Bulk batches").
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "runtime/keyed/batch_keys.hpp"
#include "runtime/keyed/open_state.hpp"

namespace tav::keyed::detail {

// The memory a rebuild sorts in before it spills sorted runs (0: the default, 1 MiB).
void set_sort_budget(size_t bytes);

// Writes the indexes `which` names (by index number less one; empty: every index) afresh from
// every sound slot up to the end of the data file; the counts follow the slots. The damaged
// record slots found go to `damaged`; `dup` is set when a unique key met a value twice.
int rebuild_indexes(const Context& context, State& state, bool& dup, std::vector<uint32_t>& damaged,
                    std::vector<bool> which = {});
// rebuild_indexes of `which`, and of every index when the slots prove newer than the meta copy.
int rebuild_named_indexes(const Context& context, State& state, bool& dup,
                          std::vector<uint32_t>& damaged, const std::vector<bool>& which);
// Rebuilds index `index_number` (keys from 1, then the companion; 0: every index) while the
// file is open, after a checkpoint; a failure is final for this open.
int heal_indexes(State& state, size_t index_number);
// A bulk batch of more adds than this merges its index entries into new index files after its
// commit instead of inserting them, whose changed pages, and the sorted views of the entries,
// would stay in memory until the checkpoint (format::kCompanionBulkInserts, or what tests set).
uint32_t merged_bulk_adds();
void set_merged_bulk_adds(uint32_t adds);  // 0: the default

// The key entries of a committed bulk batch of more than merged_bulk_adds() adds (`keys`), each
// key's merged with its index's own into a new index file, leaving out the index's entries of
// the records in `dropped` (sorted: those the batch replaced); the caller checkpoints.
int merge_bulk_keys(State& state, const BatchKeys& keys, const std::vector<uint32_t>& dropped);
// The companion entries of a committed bulk batch (first .. last) merged with the index's own
// into a new companion index file, leaving out those of the records in `dropped`; the caller
// checkpoints.
int merge_bulk_companion(State& state, uint32_t first, uint32_t last,
                         const std::vector<uint32_t>& dropped);

}  // namespace tav::keyed::detail
