// The state of an open keyed file, shared by the parts of the store (data_file, journal_writer,
// recovery, rebuild, batch, cursor, record_writes, deletion). Not for callers outside
// src/runtime/keyed/.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "runtime/keyed/batch_keys.hpp"
#include "runtime/keyed/fault_recorder.hpp"
#include "runtime/keyed/file_services.hpp"
#include "runtime/keyed/format.hpp"
#include "runtime/keyed/index_file.hpp"
#include "runtime/keyed/journal_entry.hpp"
#include "runtime/keyed/kept_deletions.hpp"
#include "runtime/keyed/keyed_file.hpp"

namespace tav::keyed::detail {

// Where the reading sequence stands (cursor.cpp).
enum class Pos : uint8_t { kReset, kGap, kExact, kOn, kBeforeFirst, kAfterLast };

// One operation of a commit: its entry fields and its new slot images.
struct Change {
  codec::Entry entry;
  std::vector<char> slot, memo_slot;  // memo_slot empty: the memo slot is not written
  std::vector<char> note;             // a kept delete's note, where an add's memo image goes
  const char* prior = nullptr;        // the record before a put or delete (its key values)
};

// What a failed write leaves this open, and what may still be done (journal_writer.cpp keeps
// it). kSound: anything. Final: a sync, or a write or index change after a commit point,
// failed; the journal holds every commit up to the last sync, the other files may not. Reads
// go on; every write gives the code and writes nothing; the close skips its checkpoint; the
// next open recovers from the journal.
class WriteHealth {
 public:
  bool sound() const { return code_ == 0; }
  int code() const { return code_; }
  // Makes `code` the final failure of this open and gives it back.
  int final_failure(int code) {
    code_ = code;
    return code;
  }

 private:
  int code_ = 0;
};

// Where the journal stands between checkpoints (journal_writer.cpp).
struct JournalPosition {
  uint32_t next = 0;   // entries written since the checkpoint
  int save_locks = 0;  // SaveLock: how many hold the save lock now
};

// The last two records read_slots read and found sound, as they are on disk (data_file.cpp):
// the reading sequence steps back and forth between a record and its neighbour (the printout
// reads each recipe again after reading the next one ahead), and a copy spares the read and the
// checks. They stay true because this open holds the files' lock and every write of a slot goes
// through write_slots, which forgets them first.
struct SoundSlots {
  uint32_t record = 0;  // 0: none
  std::vector<char> slot, memo_slot;
};
struct SoundSlotCache {
  std::array<SoundSlots, 2> known;
  size_t next = 0;  // the one the next sound record replaces
};

// The reading sequence (cursor.cpp).
struct Cursor {
  int key = 0;  // 0: record order; 1..n: the indexes
  Pos pos = Pos::kReset;
  std::string entry;  // the entry the position is at or next to
  // Whether the next read forward / backward is known to find nothing: worked out by every
  // operation that moves the position, so that asking while reading in order reads nothing.
  // After an open or a change of the entries `settled` is false and they are worked out when
  // first asked: in record order that search passes over every deleted slot in a row, which
  // an add or a delete should not pay for.
  bool at_end = false, at_start = false;
  bool settled = true;
  std::string scratch;  // what the reads' searches find, kept to spare an allocation a row
  // The slot and memo slot of the record the reads last checked (find_sound, load): a read that
  // has just checked a record loads it from here instead of reading it again.
  std::vector<char> read_slot, read_memo_slot;
};

// The open batch, begin_batch .. commit_batch or abandon_batch (batch.cpp).
struct BatchState {
  enum class Phase {
    kClosed,     // no batch
    kInJournal,  // each add's journal entry is built in full in `changes`; nothing is written
    kBulk,       // grown beyond the journal: the adds take the slots bulk_first .. bulk_first +
                 // bulk_count - 1 past the slot count, written (through bulk_slots and
                 // bulk_memos, which hold the slots from bulk_buffered on) before the commit, all
                 // with sequence seq + 1
  };
  Phase phase = Phase::kClosed;
  bool open() const { return phase != Phase::kClosed; }
  bool bulk() const { return phase == Phase::kBulk; }
  std::vector<Change> changes;
  BatchKeys keys;  // per add: the entry of each key, and the unique keys' values
  uint32_t slot_count = 0, free_head = 0, live = 0;  // the counters after the adds so far
  uint32_t bulk_first = 0, bulk_count = 0, bulk_buffered = 0;
  // A write of the bulk slots failed: no commit names them, the commit fails with this code, and
  // what may still be done is to abandon the batch.
  int bulk_failure = 0;
  std::vector<char> bulk_slots, bulk_memos;
  // Records a bulk batch rewrites, in order: their new images are bulk slots, and the commit's
  // replacement list names these, which its entry then deletes. `replacing` marks them by number.
  std::vector<uint32_t> replaced;
  std::vector<bool> replacing;
  // The adds that rewrite_batch_add replaced: position and image before (record, then memo),
  // for abandon_to to put back.
  std::vector<std::pair<uint32_t, std::vector<char>>> rewritten;
};

// The companion index's share of the journal entries an open redid after an unclean end
// (recovery.cpp, companion_upkeep.cpp). The open does not insert it, as nothing on the way to
// the first page reads the companion index: it is inserted before anything reads or changes
// that index, and at the latest by the next checkpoint. Until then the journal holds the entries
// it comes from, so an end before loses nothing: the next open redoes them again.
struct CompanionBacklog {
  std::vector<std::string> entries;                      // the redone operations' new entries
  std::vector<std::pair<uint32_t, uint32_t>> bulk_adds;  // redone bulk batches' adds, first, last
  // The final failure that kept it out, part of it perhaps inserted: the index answers nothing
  // more this open (the journal still holds it all for the next).
  int failure = 0;
  bool empty() const { return entries.empty() && bulk_adds.empty(); }
};

struct OpenState {
  explicit OpenState(FileServices& services)
      : recorder(services,
                 [this] {
                   return SlotLayout{slot_size, mslot_size, entry_size};
                 }),
        fs(recorder) {}
  ~OpenState() {
    idx.clear();
    for (int handle : {dat, mem, jnl})
      if (handle >= 0) fs.close(handle);
  }
  // Every file call of the open goes through `recorder`, which notes where each fault was met
  // for the status of the operation that meets it (KeyedFile::outcome forgets them after).
  FaultRecorder recorder;
  FileServices& fs;
  std::string directory;  // where the companion files are: the data file's real directory
  const FileDescription* description = nullptr;
  std::function<void(uint32_t record, int code)> on_damage;  // a damaged slot met
  std::function<void(bool done)> on_rebuild;                 // an index rebuild begins, ends
  const KeyedFile::RebuildProgress* progress = nullptr;      // the program's, for that rebuild
  // The files and the layout their header gives (open_steps.cpp; fixed for the open).
  int dat = -1, mem = -1, jnl = -1;
  uint64_t file_id = 0;
  uint32_t slot_size = 0, mslot_size = 0, entry_size = 0, capacity = 0;
  // The data file's counts, as the meta copy keeps them (data_file.cpp writes them, a commit
  // moves them, recovery and rebuild work them out).
  uint64_t meta_seq = 0, ckpt = 0, seq = 0;  // checkpointed sequence C and last sequence S
  uint32_t slot_count = 0, free_head = 0, live = 0;
  std::vector<KeptDeletion> kept;         // deletions that can be brought back, oldest first
  uint64_t dat_alloc = 0, mem_alloc = 0;  // slots with space reserved
  // False while a salvage rebuilds: the counts are not trusted, every sound slot counts.
  bool counts_trusted = true;
  // The record slots found damaged (by a rebuild, a scan or a read), and how many the meta copy
  // last said: the open scans the slots to name them again while that is not 0.
  std::set<uint32_t> damaged;
  uint32_t damaged_written = 0;
  JournalPosition journal;
  WriteHealth health;
  std::vector<std::unique_ptr<IndexFile>> idx;  // the keys' indexes, then the companion
  CompanionBacklog companion_backlog;
  // The current record: its number (0: none) and its image as the file holds it.
  uint32_t current = 0;
  std::vector<char> current_image;
  SoundSlotCache sound;
  Cursor cursor;
  BatchState batch;

  uint64_t slot_off(uint32_t record) const {
    return format::kSlotsOffset + uint64_t(record - 1) * slot_size;
  }
  uint64_t mslot_off(uint32_t record) const {
    return format::kMemoSlotsOffset + uint64_t(record - 1) * mslot_size;
  }
  uint32_t entry_len(int key) const { return key == 0 ? 4 : idx[key - 1]->entry_length(); }
  uint32_t entry_body() const { return format::kEntryHeader + slot_size + mslot_size; }
};

using State = OpenState;

// What an open or a rebuild works from: the caller's description, directory and file services.
struct Context {
  const FileDescription& description;
  const std::string& directory;  // the directory the caller named (where NAME.DAT is looked for)
  FileServices& fs;
  const KeyedFile::RebuildProgress* progress;  // or nullptr
  KeyedFile::Recovery* recovery = nullptr;     // KeyedFile::recover's, or nullptr
};

// Whether the slot image of `record` is a bulk slot that no commit has taken: written by a bulk
// batch past the slot count, which its commit would have raised. Such a slot is not a record
// (its batch never committed, or is still open) and its place is handed out again. Only while
// the counts are trusted; a salvage counts every sound slot.
// A slot of a replacement list (a bulk slot flagged as a list) past the slot count is never a
// record, in a salvage too.
inline bool uncommitted_bulk(const State& state, const char* slot, uint32_t record) {
  const uint8_t flags = uint8_t(slot[format::slot::kFlags]);
  if (!(flags & format::kSlotBulk)) return false;
  if (flags == (format::kSlotBulk | format::kSlotList)) return record > state.slot_count;
  return state.counts_trusted && record > state.slot_count;
}

}  // namespace tav::keyed::detail
