#include "runtime/keyed/journal_writer.hpp"

#include <algorithm>

#include "runtime/keyed/companion_index.hpp"
#include "runtime/keyed/companion_upkeep.hpp"
#include "runtime/keyed/data_file.hpp"
#include "runtime/keyed/journal_header.hpp"
#include "runtime/keyed/prior_keys.hpp"
#include "runtime/keyed/replacement_list.hpp"
#include "runtime/keyed/slot_codec.hpp"

namespace tav::keyed::detail {

using namespace codec;

namespace {

uint32_t g_journal_entries = 0;

// The save lock on the journal, held while a commit or a checkpoint writes: a backup reading the
// files meanwhile waits for it before it copies the journal, so that it never copies half of a
// save (docs/file-format.md, "Backup while in use"). A failure to take it only costs that
// guarantee: the backup compares the checkpoints and checks its copy anyway.
class SaveLock {
 public:
  explicit SaveLock(State& state) : state_(state) {
    if (state_.journal.save_locks++ == 0 && state_.jnl >= 0)
      ignore_code(state_.fs.hold(state_.jnl));
  }
  ~SaveLock() {
    if (--state_.journal.save_locks == 0 && state_.jnl >= 0)
      ignore_code(state_.fs.release(state_.jnl));
  }
  SaveLock(const SaveLock&) = delete;
  SaveLock& operator=(const SaveLock&) = delete;

 private:
  State& state_;
};

}  // namespace

uint32_t journal_capacity(uint32_t entry_size) {
  if (g_journal_entries) return g_journal_entries;
  return std::max<uint32_t>(8, format::kJournalBytes / entry_size);
}

void set_journal_entries(uint32_t entries) {
  g_journal_entries = std::min<uint32_t>(entries, format::kMaxJournalEntries);
}

std::vector<unsigned char> journal_image(uint64_t file_id, uint32_t entry_size, uint32_t capacity) {
  std::vector<unsigned char> bytes(format::kSector + size_t(entry_size) * capacity, 0);
  encode_journal_header(bytes.data(), entry_size, capacity, file_id);
  return bytes;
}

Change make_change(State& state, uint8_t operation, uint32_t record_number, uint64_t sequence,
                   uint8_t slot_state, const char* data, size_t size, const std::vector<char>* memo,
                   uint16_t memo_age) {
  Change change;
  change.entry.operation = operation;
  change.entry.record = record_number;
  change.slot.resize(state.slot_size);
  make_slot(change.slot.data(), state.slot_size, record_number, slot_state, sequence, data, size, 0,
            memo_age);
  if (memo && state.mslot_size) {
    change.memo_slot.resize(state.mslot_size);
    make_slot(change.memo_slot.data(), state.mslot_size, record_number, format::kSlotLive, sequence,
              memo->data(), memo->size());
  }
  return change;
}

int checkpoint(State& state) {
  SaveLock save_lock(state);
  if (int code = catch_up_companion(state)) return code;  // its pages go down with the rest
  if (state.seq != state.ckpt) {
    for (auto& index : state.idx)
      if (int code = index->checkpoint(state.seq)) return state.health.final_failure(code);
    if (state.mem >= 0)
      if (int error = state.fs.sync_data(state.mem)) return state.health.final_failure(io(error));
    if (int error = state.fs.sync_data(state.dat)) return state.health.final_failure(io(error));
    if (int code = write_meta(state, state.seq)) return state.health.final_failure(code);
  } else if (state.damaged.size() != state.damaged_written) {
    if (int code = write_meta(state, state.ckpt)) return state.health.final_failure(code);
  }
  state.journal.next = 0;
  return 0;
}

// The commit point: the changes' journal entries, written together and synced once; then the
// images go to the data and memo files. Returns 0 once the changes are durable. Several changes
// form one batch: recovery redoes all of them or none.
int commit(State& state, std::vector<Change>& changes) {
  if (changes.size() > state.capacity) return kSubscriptOutOfRange;
  SaveLock save_lock(state);
  if (state.journal.next + changes.size() > state.capacity)
    if (int code = checkpoint(state)) return code;
  std::vector<CompanionChange> companion;
  if (int code = companion_changes(state, changes, companion)) return code;
  const uint32_t body = state.entry_body();
  std::vector<char> bytes(size_t(state.entry_size) * changes.size(), 0);
  for (size_t i = 0; i < changes.size(); ++i) {
    Change& change = changes[i];
    change.entry.sequence = state.seq + 1 + i;
    change.entry.file_id = state.file_id;
    change.entry.batch = i + 1 < changes.size() ? format::kBatchContinues : 0;
    change.entry.batch_position = uint32_t(i);
    std::vector<char> note;
    if (!change.note.empty()) {  // where the memo image goes; the memo slot is not written
      note.assign(state.mslot_size, 0);
      std::copy(change.note.begin(), change.note.end(), note.begin());
    }
    const char* memo_image = !change.memo_slot.empty() ? change.memo_slot.data()
                             : note.empty()            ? nullptr
                                                       : note.data();
    encode_entry(bytes.data() + i * state.entry_size, body, change.entry, change.slot.data(),
                 state.slot_size, memo_image, state.mslot_size);
    if (state.description)
      encode_prior_keys(*state.description, state.entry_size, body,
                        bytes.data() + i * state.entry_size, change.entry.sequence, change.prior);
  }
  if (int code = state.fs.write(state.jnl,
                                format::kSector + uint64_t(state.journal.next) * state.entry_size,
                                bytes.data(), bytes.size()))
    return io(code);  // nothing committed; the next operation writes these entries again
  if (int code = state.fs.sync_data(state.jnl)) return state.health.final_failure(io(code));
  state.journal.next += uint32_t(changes.size());
  state.seq += changes.size();
  const Entry& last = changes.back().entry;
  state.slot_count = last.slot_count;
  state.free_head = last.free_head;
  state.live = last.live;
  for (const Change& change : changes) {
    if (bulk_operation(change.entry.operation)) continue;  // its slots are written and synced
    const uint32_t record_number = change.entry.record;
    if (int code = write_slots(state, state.dat, state.slot_off(record_number), change.slot.data(),
                               change.slot.size()))
      return state.health.final_failure(io(code));
    if (!change.memo_slot.empty())
      if (int code = write_slots(state, state.mem, state.mslot_off(record_number),
                                 change.memo_slot.data(), change.memo_slot.size()))
        return state.health.final_failure(io(code));
  }
  // The companion index follows in memory, as the key indexes do after the commit returns.
  for (size_t i = 0; i < companion.size(); ++i) {
    const Entry& entry = changes[i].entry;
    int code = bulk_operation(entry.operation)
                   ? companion_bulk_inserts(state, entry.record, entry.slot_count)
                   : apply_companion_change(*companion_index(state), companion[i].before,
                                            companion[i].after);
    if (code) return state.health.final_failure(code);
  }
  return 0;
}

}  // namespace tav::keyed::detail
