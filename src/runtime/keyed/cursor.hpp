// The reading sequence of an open file: a position in record order (key 0) or in an index, and
// the reads that move it, passing over damaged records and healing a damaged index on the way.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/keyed/open_state.hpp"

namespace tav::keyed::detail {

// Reads record `record_number` into the buffers and makes it current (read_slots' codes).
int load(State& state, uint32_t record_number, std::vector<char>& record, std::vector<char>& memo);
// Starts the sequence of `key` afresh.
void set_position(State& state, int key);
// Positions at the first entry not below (the key value of `record`, `record_number`).
int seek(State& state, int key, uint32_t record_number, const std::vector<char>& record);
// Reads the next entry forward or backward into the buffers and makes it current; 33 past the
// end.
int read_step(State& state, bool forward, std::vector<char>& record, std::vector<char>& memo);
// Moves `count` entries without reading (backwards when negative).
int skip(State& state, int count);
// Works out state.cursor.at_end and state.cursor.at_start for the position now held, from the index
// alone; an entry known to be after / before the position spares that search.
void settle(State& state, bool entry_after = false, bool entry_before = false);

}  // namespace tav::keyed::detail
