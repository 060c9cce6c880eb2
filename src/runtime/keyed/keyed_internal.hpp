// The store's own codecs and open steps, shared with the store's tools that read the files
// without opening them for use: the integrity check (keyed_check.cpp). Not for callers outside
// src/runtime/keyed/. Formats: docs/file-format.md.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/keyed/file_services.hpp"
#include "runtime/keyed/index_file.hpp"
#include "runtime/keyed/kept_deletions.hpp"
#include "runtime/keyed/keyed_file.hpp"

namespace tav::keyed::detail {

// A meta copy's fields (docs/file-format.md, "Meta copies").
struct Meta {
  uint64_t sequence = 0, checkpoint = 0, file_id = 0;
  uint32_t slot_count = 0, free_head = 0, live = 0;
  uint32_t damaged = 0;  // record slots known to be damaged: the open names them
};
// kBlank: never written (all zeros); kDamaged: anything else that fails the checks.
enum class MetaState { kValid, kBlank, kDamaged };

// A journal entry's fields (docs/file-format.md, "Journal").
struct Entry {
  uint64_t sequence = 0, file_id = 0;
  uint8_t operation = 0, batch = 0;
  uint32_t record = 0, slot_count = 0, free_head = 0, live = 0, batch_position = 0;
};

}  // namespace tav::keyed::detail

namespace tav::keyed::codec {

using detail::Entry;
using detail::Meta;
using detail::MetaState;

// "DIR/NAME.EXT", and the extension of key `key` (from 1): "K01".
std::string file_path(const std::string& dir, const std::string& name, const std::string& ext);
std::string index_ext(size_t key);

MetaState decode_meta(const unsigned char* bytes, uint64_t file_id, Meta& meta);

// A record or memo slot: its checksum with its record number and a known state.
bool slot_ok(const char* slot, uint32_t size, uint32_t recno);
// The sequence the memo slot of a sound record slot must carry.
uint64_t memo_sequence(const char* slot);

Entry decode_entry(const char* bytes);
// Whether an entry's checksum (over `body` bytes) and magic hold: it was written whole.
bool entry_sealed(const char* bytes, uint32_t body);
// The journal entry size for these slot sizes.
uint32_t entry_size_for(uint32_t slot_size, uint32_t memo_slot_size);

// The key value of key `key_index` (from 0) of a record image; `entry` false when it gets none.
std::string key_value(const FileDescription& description, size_t key_index, const char* record,
                      bool& entry);
// An index entry: the key value followed by the big-endian record number.
std::string with_recno(std::string value, uint32_t record_number);
IndexParams params_for(const FileDescription& description, size_t key_index, uint64_t file_id);

// What became of the journal, as step 6 finds it: present with entries (kNone), or lost:
// missing, an empty file, a file of zeros, or a header with no entry written after it (as a new
// journal is, and one whose entries were lost).
enum class JournalLoss { kNone, kMissing, kEmpty, kZeroed, kNoEntries };

// What the open would find: steps 1 to 6 of the open, which only read. The data file is opened
// and locked as an open does; the handles of the files the steps opened are handed over in
// dat, mem and jnl (-1 when not open), and the caller closes them (the lock goes with dat).
struct Survey {
  int dat = -1, mem = -1, jnl = -1;
  int code = 0;  // what the open would give at those steps: 0, or the code of the first failure
  int step = 0;  // the step that failed (1 to 6), 0 when none did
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

}  // namespace tav::keyed::codec
