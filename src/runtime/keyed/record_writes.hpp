// The single operations that add and rewrite records, each one journal commit: checked (unique
// keys), space and index room reserved, committed, then the indexes changed in memory.
#pragma once

#include <vector>

#include "runtime/keyed/index_changes.hpp"
#include "runtime/keyed/open_state.hpp"

namespace tav::keyed::detail {

// An add outside a batch (`keys` from new_record_keys); the record becomes current.
int add_single(State& state, const std::vector<char>& record, const std::vector<char>& memo,
               const NewKeys& keys);
// Rewrites the current record (outside a batch).
int put_record(State& state, const std::vector<char>& record, const std::vector<char>& memo);

}  // namespace tav::keyed::detail
