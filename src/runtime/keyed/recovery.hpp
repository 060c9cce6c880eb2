// The open: the numbered steps run in order (open_steps.hpp), then the recovery an unclean end
// calls for: the journal's entries redone onto the slots, their index changes replayed or the
// indexes rebuilt, and a new journal made (docs/file-format.md, "Opening and recovery").
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "runtime/keyed/errors.hpp"
#include "runtime/keyed/open_state.hpp"

namespace tav::keyed::detail {

// Opens (and, when needed, creates or recovers) the file. On success `out` holds the open state
// and the result is 0 or 40 (a rebuild met duplicates); on failure nothing stays open.
// `damaged` receives the record slots a rebuild found damaged, `failure` what went wrong where.
int open_files(const Context& context, bool create, bool rebuild, std::unique_ptr<State>& out,
               std::vector<uint32_t>& damaged, Status& failure);

}  // namespace tav::keyed::detail
