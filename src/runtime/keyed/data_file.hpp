// The data and memo files of an open keyed file: slot I/O, space, the meta copies and the full
// reads of the slots (docs/file-format.md, "Data file", "Slots", "Meta copies").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/keyed/open_state.hpp"

namespace tav::keyed::detail {

// Reads `length` bytes at `offset`: 0, an I/O code, or `short_code` when the file ends first.
int read_exact(FileServices& fs, int handle, uint64_t offset, void* buf, size_t length,
               int short_code);
// The store code of a failed write or sync (errno `err`).
int io(int err);
// Writes `bytes` to a new file at `path` (created exclusively, never through a link) and syncs
// it; `exists_code` when the name is taken. The handle stays open in `*handle` when given.
int write_new_file(FileServices& fs, const std::string& path, const void* bytes, size_t size,
                   int exists_code, int* handle = nullptr);
// Keeps `bytes` for inspection as a new file (as write_new_file) under the first free name of
// `path`, `path`.1, `path`.2 ...: a file kept before, or a link, of any of those names is never
// replaced. `kept` gets the path used. 0, or an I/O code.
int write_kept_file(FileServices& fs, const std::string& path, const void* bytes, size_t size,
                    std::string& kept);

// The next meta copy (with its list of kept deletions), checkpoint `ckpt`, synced.
int write_meta(State& state, uint64_t ckpt);

// Writes slot images to the data or memo file: the only way a slot is written once the file is
// open (the sound slots the reads keep are forgotten first). An errno, or 0.
int write_slots(State& state, int handle, uint64_t offset, const void* bytes, size_t size);
// Reads record `record_number`'s slot and memo slot and checks them: 0 for a sound live record,
// 35 outside the slots or deleted, 36 a damaged record slot, 60 a damaged memo slot, or an I/O
// code.
int read_slots(State& state, uint32_t record_number, std::vector<char>& slot,
               std::vector<char>& memo_slot);
// The memo slot of `record_number` as the memo file holds it (`memo` nullptr without a memo
// file).
int memo_on_disk(State& state, uint32_t record_number, std::vector<char>& memo_slot,
                 const char*& memo);
// Up to `length` bytes of a slot as they are on disk, unchecked.
int raw_slot(State& state, int handle, uint64_t offset, uint32_t length, std::string& bytes);
// The slot and memo slot of a kept deletion: 0 while they still hold it, else 36 or 60.
int read_kept_slots(State& state, const KeptDeletion& kept, std::vector<char>& slot,
                    std::vector<char>& memo_slot);

// Space for slot `record_number` in the data and memo files, reserved before the commit point.
int reserve_slot(State& state, uint32_t record_number);
// The slot a new record takes: the head of the free list (with reclaim), or a new one.
int choose_slot(State& state, bool reclaim, uint32_t free_head, uint32_t slot_count,
                uint32_t& record_number, uint32_t& next_free);

// Full reads of the data file. The record numbers they cover: every slot up to the file's end,
// at least the slot count.
int last_slot_in_file(State& state, uint32_t& last);
// `bytes` at `offset` into `buf`, zeros past the file's end.
int read_chunk(State& state, int handle, uint64_t offset, size_t bytes, std::vector<char>& buf);
// What a full read of the data file makes of slot `record`.
enum class SlotFinding {
  kPassOver,  // never written (reserved space), an uncommitted bulk slot, or, past a trusted slot
              // count, a write no commit reached (a bulk batch's, cut by a power cut)
  kDamaged,   // written once and failing its check: kept aside, never handed out again
  kSound,
};
SlotFinding judge_slot(const State& state, const char* slot, uint32_t record);
// Every damaged record (and, with `memos`, damaged memo slot of a sound live record) in record
// order; `live` counts the sound live records; state.damaged becomes the damaged record slots.
int scan_slots(State& state, bool memos, std::vector<KeyedFile::DamagedRecord>& out,
               uint32_t& live);
// The highest sequence any sound slot (not a bulk one) of the data file carries.
int newest_slot_sequence(State& state, uint64_t& newest);

}  // namespace tav::keyed::detail
