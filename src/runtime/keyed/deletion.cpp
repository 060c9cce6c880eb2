#include "runtime/keyed/deletion.hpp"

#include <algorithm>
#include <cerrno>

#include "runtime/keyed/bytes.hpp"
#include "runtime/keyed/data_file.hpp"
#include "runtime/keyed/discarded_entry.hpp"
#include "runtime/keyed/index_changes.hpp"
#include "runtime/keyed/journal_writer.hpp"
#include "runtime/keyed/key_values.hpp"
#include "runtime/keyed/rebuild.hpp"
#include "runtime/keyed/slot_codec.hpp"

namespace tav::keyed::detail {

using namespace codec;
using bytes::put32;

namespace {

uint32_t g_kept_deletions = KeyedFile::kKeptDeletions;
static_assert(KeyedFile::kKeptDeletions == format::kept::kCapacity);

// Before a full list gives its oldest slot up: a listed slot that is no longer a sound deleted
// slot (changed by hand, or damaged) is taken off the list without being written, so that
// giving it up never writes over a record.
int drop_kept_not_deleted(State& state) {
  std::vector<char> slot(state.slot_size);
  while (state.kept.size() >= g_kept_deletions && !state.kept.empty()) {
    const uint32_t oldest = state.kept.front().record;
    if (int code = read_exact(state.fs, state.dat, state.slot_off(oldest), slot.data(), slot.size(),
                              kInvalidDataFile))
      return code;
    if (slot_ok(slot.data(), state.slot_size, oldest) &&
        uint8_t(slot[format::slot::kState]) == format::kSlotDeleted)
      return 0;
    state.kept.erase(state.kept.begin());
  }
  return 0;
}

// The change that gives the oldest kept deletion's slot to the free list (a free deleted slot:
// the link, zeros), first in the journal batch of the delete that finds the list full.
Change release_oldest_kept(State& state, bool reclaim, uint32_t& free_head) {
  char next[4];
  put32(next, reclaim ? free_head : 0);
  const uint32_t oldest = state.kept.front().record;
  Change change = make_change(state, format::kOpDelete, oldest, state.seq + 1, format::kSlotDeleted,
                              next, 4, nullptr);
  if (reclaim) free_head = oldest;
  change.entry.slot_count = state.slot_count;
  change.entry.free_head = free_head;
  change.entry.live = state.live;
  return change;
}

// The delete of the current record as operation `sequence`: kept (the record stays in its slot,
// off the free list, with the note saying when and which memo is its), or freed onto the list.
Change delete_change(State& state, bool keep, bool reclaim, uint64_t sequence,
                     const KeptDeletion& kept, uint32_t& free_head) {
  if (!keep) {
    char next[4];
    put32(next, reclaim ? free_head : 0);
    if (reclaim) free_head = kept.record;
    return make_change(state, format::kOpDelete, kept.record, sequence, format::kSlotDeleted, next,
                       4, nullptr);
  }
  Change change = make_change(state, format::kOpDelete, kept.record, sequence, format::kSlotDeleted,
                              state.current_image.data(), state.current_image.size(), nullptr);
  change.note.resize(format::kept_note::kBytes);
  kept::encode_note(change.note.data(), kept.time, kept.memo_gap);
  return change;
}

// The memo gap a kept delete of `record` as operation `sequence` records: how far before it the
// record's memo slot was written.
int memo_gap_of(State& state, uint32_t record, uint64_t sequence, uint32_t& memo_gap) {
  unsigned char header[format::kSlotHeader];
  if (int code = read_exact(state.fs, state.dat, state.slot_off(record), header, sizeof header,
                            kInvalidDataFile))
    return code;
  memo_gap = uint32_t(sequence - memo_sequence(reinterpret_cast<const char*>(header)));
  return 0;
}

// Appends one entry holding record `record`'s slots as they are on disk to NAME.DAT.discarded
// (made when missing, never through a symbolic link) and makes it durable: the file's sync, and
// the directory's when the file was made.
int keep_discarded_copy(State& state, uint32_t record, int code) {
  DiscardedEntry discarded{state.file_id, record, code, {}, {}};
  if (int failed =
          raw_slot(state, state.dat, state.slot_off(record), state.slot_size, discarded.slot))
    return failed;
  if (state.mslot_size)
    if (int failed = raw_slot(state, state.mem, state.mslot_off(record), state.mslot_size,
                              discarded.memo_slot))
      return failed;
  const std::string entry = encode_discarded(discarded);
  const std::string path = file_path(state.directory, state.description->name, "DAT.discarded");
  int handle = -1;
  bool made = false;
  int error = state.fs.open(path, OpenMode::kReadWriteNoFollow, handle);
  if (error == ENOENT) {
    error = state.fs.open(path, OpenMode::kCreateNew, handle);
    made = error == 0;
  }
  if (error) return io(error);
  uint64_t end = 0;
  error = state.fs.size(handle, end);
  if (!error) error = state.fs.write(handle, end, entry.data(), entry.size());
  if (!error) error = state.fs.sync_data(handle);
  state.fs.close(handle);
  if (!error && made) error = state.fs.sync_dir(state.directory);
  return error ? io(error) : 0;
}

// The kept deletion of `record`, or nullptr.
const KeptDeletion* kept_deletion(const State& state, uint32_t record) {
  for (const KeptDeletion& kept : state.kept)
    if (kept.record == record) return &kept;
  return nullptr;
}

}  // namespace

void set_kept_deletions(uint32_t n) {
  g_kept_deletions = std::min(n, KeyedFile::kKeptDeletions);
}

int delete_record(State& state, int64_t time) {
  const FileDescription& description = *state.description;
  const uint32_t record_number = state.current;
  std::vector<Change> changes;
  uint32_t free_head = state.free_head;
  // With a memo file the deleted record stays in its slot, kept off the free list (the note in
  // its entry says so). A full list of kept deletions first gives the oldest one's slot to the
  // free list, in the same journal batch.
  const bool keep = state.mslot_size >= format::kept_note::kBytes && g_kept_deletions > 0;
  if (keep)
    if (int code = drop_kept_not_deleted(state)) return code;
  const bool release = keep && state.kept.size() >= g_kept_deletions;
  if (release) changes.push_back(release_oldest_kept(state, description.reclaim, free_head));
  const uint64_t sequence = state.seq + 1 + changes.size();
  KeptDeletion kept{record_number, keep ? uint32_t(std::max<int64_t>(0, time)) : 0, 0};
  if (keep)
    if (int code = memo_gap_of(state, record_number, sequence, kept.memo_gap)) return code;
  changes.push_back(delete_change(state, keep, description.reclaim, sequence, kept, free_head));
  changes.back().entry.slot_count = state.slot_count;
  changes.back().entry.free_head = free_head;
  changes.back().entry.live = state.live - 1;
  changes.back().prior = state.current_image.data();
  if (int code = commit(state, changes)) return code;
  if (release) state.kept.erase(state.kept.begin());  // as recovery takes the entries
  if (keep) state.kept.push_back(kept);
  state.cursor.settled = false;  // the entries changed: end and start are worked out when asked
  state.current = 0;
  for (size_t key_index = 0; key_index < description.keys.size(); ++key_index) {
    bool entry;
    std::string value = key_value(description, key_index, state.current_image.data(), entry);
    if (entry)
      if (int code = state.idx[key_index]->erase(with_recno(value, record_number)))
        return state.health.final_failure(code);
  }
  return 0;
}

int discard_damaged(State& state, uint32_t record) {
  std::vector<char> slot, memo_slot;
  const int soundness = read_slots(state, record, slot, memo_slot);
  if (soundness == 0) return kRecordNotFound;
  if (soundness != kInvalidDataFile && soundness != kInvalidMemoFile) return soundness;
  // The live count the delete leaves: the sound live records (a damaged one is not counted).
  std::vector<KeyedFile::DamagedRecord> damaged;
  uint32_t live = 0;
  if (int code = scan_slots(state, true, damaged, live)) return code;
  if (int code = keep_discarded_copy(state, record, soundness)) return code;
  // Freed onto the list, never kept: its bytes are in the copy, and they did not prove sound.
  uint32_t free_head = state.free_head;
  std::vector<Change> changes;
  changes.push_back(delete_change(state, false, state.description->reclaim, state.seq + 1,
                                  {record, 0, 0}, free_head));
  changes.back().entry.slot_count = state.slot_count;
  changes.back().entry.free_head = free_head;
  changes.back().entry.live = live;
  // A sound record slot (its memo slot is the damaged one) has its key values in the indexes;
  // a damaged one's cannot be trusted: the entry names none, and the rebuild below (or, after a
  // crash, the open's) takes out whatever the indexes held for it.
  if (soundness == kInvalidMemoFile) changes.back().prior = slot.data() + format::kSlotHeader;
  if (int code = commit(state, changes)) return code;
  state.damaged.erase(record);
  // A damaged kept deletion is off the list now, as recovery takes a delete without a note.
  std::erase_if(state.kept, [record](const KeptDeletion& kept) { return kept.record == record; });
  if (state.current == record) state.current = 0;
  return heal_indexes(state, 0);
}

int read_deletion(State& state, uint32_t record, std::vector<char>& record_buffer,
                  std::vector<char>& memo_buffer) {
  const KeptDeletion* kept = kept_deletion(state, record);
  if (!kept) return kRecordNotFound;
  std::vector<char> slot, memo_slot;
  if (int code = read_kept_slots(state, *kept, slot, memo_slot)) return code;
  std::copy(slot.begin() + format::kSlotHeader, slot.end(), record_buffer.begin());
  std::copy(memo_slot.begin() + format::kSlotHeader, memo_slot.end(), memo_buffer.begin());
  state.current = 0;
  return 0;
}

int undelete_record(State& state, uint32_t record, const std::vector<char>& record_buffer,
                    const std::vector<char>& memo_buffer) {
  if (!kept_deletion(state, record)) return kRecordNotFound;
  const FileDescription& description = *state.description;
  const size_t nk = description.keys.size();
  std::vector<std::string> entries(nk);
  for (size_t key_index = 0; key_index < nk; ++key_index) {
    bool entry;
    std::string value = key_value(description, key_index, record_buffer.data(), entry);
    if (!entry) continue;
    if (description.keys[key_index].unique) {
      bool dup;
      if (int code = holds_other_healing(state, key_index, value, 0, dup)) return code;
      if (dup) return kDuplicateKey;
    }
    entries[key_index] = with_recno(std::move(value), record);
    if (int code = state.idx[key_index]->reserve(1)) return code;
  }
  std::vector<Change> changes;
  changes.push_back(make_change(state, format::kOpAdd, record, state.seq + 1, format::kSlotLive,
                                record_buffer.data(), record_buffer.size(), &memo_buffer));
  changes.back().entry.slot_count = state.slot_count;
  changes.back().entry.free_head = state.free_head;
  changes.back().entry.live = state.live + 1;
  if (int code = commit(state, changes)) return code;
  std::erase_if(state.kept, [record](const KeptDeletion& kept) { return kept.record == record; });
  state.cursor.settled = false;
  state.current = record;
  state.current_image = record_buffer;
  for (size_t key_index = 0; key_index < nk; ++key_index)
    if (!entries[key_index].empty())
      if (int code = state.idx[key_index]->insert(entries[key_index]))
        return state.health.final_failure(code);
  return 0;
}

}  // namespace tav::keyed::detail
