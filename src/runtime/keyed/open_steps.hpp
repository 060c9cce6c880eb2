// The numbered steps of the open (docs/file-format.md, "Opening and recovery"): steps 1 to 5 in
// open_steps.cpp, step 6 (the journal read back) in journal_reader.cpp, steps 7 to 9 and the
// open itself in recovery.cpp. Steps 1 to 7 only read; steps 8 and 9 write, and only once every
// file has proved to be this store's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/keyed/data_header.hpp"
#include "runtime/keyed/open_state.hpp"
#include "runtime/keyed/open_survey.hpp"

namespace tav::keyed::detail {

// What the steps learn and pass on.
struct Opening {
  const Context& context;
  State& state;
  codec::StoredHeader header = {};
  bool salvage = false;                   // a meta copy is damaged: counts come from the slots
  bool journal_missing = false;           // made afresh in step 9
  bool journal_old = false;               // an older version: replaced by a current one in step 9
  bool blank_newer_possible = false;      // meta copy B is blank: it may have been zeroed
  bool journal_after_checkpoint = false;  // entry 0 follows on from a later checkpoint
  std::vector<std::vector<char>> pending = {};  // journal entries to redo, in order
  // Entries of the batch in flight, dropped: [first, end) is wiped before anything is redone,
  // or the next open would find them sealed past the new checkpoint and take them for damage.
  uint32_t dropped_first = 0, dropped_end = 0;
  JournalLoss journal_loss = JournalLoss::kNone;  // what step 6 found of it
  bool saves_in_slots = false;  // the journal lost after saves: step 6 salvages from the slots
  bool zeroed_a = false, zeroed_b = false;  // blank meta copies taken for zeroed ones
  // build_keys with nothing to redo: the companion index, which is no key's, is rebuilt only
  // when it does not open at the checkpoint (missing, damaged header, another generation).
  bool keys_only = false;
  bool keep_companion = false;  // it opened at the checkpoint: left as it is
  Status failure = {};          // what the step that failed knew of it (see fail)
};

// Records the failure of a step: the file it concerns (by its extension: "JNL", "K01") and a
// short detail of what was wrong; gives the code back for the step to return.
int fail(Opening& opening, int code, std::string_view extension, std::string detail = {});

// Step 1: NAME.DAT opened (created empty for create_file) and locked.
int step1_open_and_lock(const Context& context, bool create, State& state);
// Step 2 for create_file: the companions and the header of an empty (or half made) data file.
int step2_create(Opening& opening);
// Step 2: the header page and the stored description.
int step2_read_header(Opening& opening);
// Step 3: the stored description against the declaration (47).
int step3_compare_description(Opening& opening);
// Step 4: the newest valid meta copy, or salvage.
int step4_read_meta(Opening& opening);
// Step 5: the memo file.
int step5_open_memo(Opening& opening);
// Step 6: the journal read back: the entries to redo, the batch in flight dropped.
int step6_read_journal_or_salvage(Opening& opening);
// For recover: the journal kept as NAME.JNL.bad, and the open salvages.
int keep_journal_copy(Opening& opening);

}  // namespace tav::keyed::detail
