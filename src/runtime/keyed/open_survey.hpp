// What the open would find, for the store's tools that read the files without opening them for
// use: the integrity check (keyed_check.cpp). Not for callers outside src/runtime/keyed/.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/keyed/file_services.hpp"
#include "runtime/keyed/kept_deletions.hpp"
#include "runtime/keyed/keyed_file.hpp"

namespace tav::keyed::detail {

// What became of the journal, as step 6 finds it: present with entries (kNone), or lost:
// missing, an empty file, a file of zeros, or a header with no entry written after it (as a new
// journal is, and one whose entries were lost).
enum class JournalLoss { kNone, kMissing, kEmpty, kZeroed, kNoEntries };

// Steps 1 to 6 of the open, which only read. The data file is opened and locked as an open does;
// the handles of the files the steps opened are handed over in dat, mem and jnl (-1 when not
// open), and the caller closes them (the lock goes with dat).
struct Survey {
  int dat = -1, mem = -1, jnl = -1;
  int code = 0;    // what the open would give at those steps: 0, or the code of the first failure
  Status failure;  // that failure in full: its code, the file it concerns, what was wrong
  int step = 0;    // the step that failed (1 to 6), 0 when none did
  bool salvage = false;          // a meta copy failed its checks: the counts come from the slots
  bool journal_missing = false;  // the open makes a new journal
  JournalLoss journal_loss = JournalLoss::kNone;
  bool saves_in_slots = false;  // the journal lost, and slots carry saves after the checkpoint
  bool zeroed_a = false, zeroed_b = false;  // blank meta copies the open takes for zeroed ones
  uint32_t damaged = 0;   // record slots the meta copy counts damaged: the open names them
  std::string directory;  // where the companion files are
  uint64_t file_id = 0, checkpoint = 0;
  uint32_t slot_size = 0, memo_slot_size = 0;
  uint32_t slot_count = 0, free_head = 0, live = 0;  // the newest valid meta copy's
  std::vector<KeptDeletion> kept;                    // the list that goes with it
  uint32_t entry_body = 0;                           // bytes of an entry its checksum covers
  std::vector<std::vector<char>> pending;            // entries the open redoes, in order
};
Survey survey_open(const FileDescription& description, const std::string& directory,
                   FileServices& fs);

}  // namespace tav::keyed::detail
