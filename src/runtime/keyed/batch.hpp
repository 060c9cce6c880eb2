// Batches of an open file: many adds made durable by one commit. A batch that fits the journal
// keeps each add's entry until its commit writes them together; one that outgrows it goes bulk,
// its adds written at once as bulk slots past the slot count and committed by one bulk entry
// (docs/file-format.md, "Batches" and "Bulk batches").
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/keyed/index_changes.hpp"
#include "runtime/keyed/open_state.hpp"

namespace tav::keyed::detail {

void begin_batch(State& state);
// Drops the open batch's adds (its bulk slots, past the slot count, are handed out again).
void abandon_batch(State& state);
int commit_batch(State& state);

// An add to the open batch, checked as a single add is (`keys`, from new_record_keys): kept
// until the commit; once the batch holds a journal's worth, the batch goes bulk.
int add_to_batch(State& state, const std::vector<char>& record, const std::vector<char>& memo,
                 const NewKeys& keys);
// An add to a bulk batch: written now as a bulk slot past the slot count, named by the commit.
int add_to_bulk(State& state, const std::vector<char>& record, const std::vector<char>& memo,
                const NewKeys& keys);
// A rewrite of the current record inside the batch (the batch goes bulk).
int put_in_batch(State& state, const std::vector<char>& record, const std::vector<char>& memo);

uint32_t batch_size(const State& state);
KeyedFile::BatchMark batch_mark(const State& state);
int abandon_to(State& state, const KeyedFile::BatchMark& mark);
int rewrite_batch_add(State& state, uint32_t position, const std::vector<char>& record,
                      const std::vector<char>& memo);

}  // namespace tav::keyed::detail
