#include "runtime/keyed/batch.hpp"

#include <algorithm>
#include <cstring>

#include "runtime/keyed/bytes.hpp"
#include "runtime/keyed/companion_index.hpp"
#include "runtime/keyed/companion_upkeep.hpp"
#include "runtime/keyed/data_file.hpp"
#include "runtime/keyed/journal_writer.hpp"
#include "runtime/keyed/key_values.hpp"
#include "runtime/keyed/rebuild.hpp"
#include "runtime/keyed/replacement_list.hpp"
#include "runtime/keyed/slot_codec.hpp"

namespace tav::keyed::detail {

using namespace codec;
using bytes::get64;

namespace {

// ---- bulk batches -------------------------------------------------------------------------
//
// A batch that outgrows the journal goes bulk: its adds are written at once, as bulk slots with
// sequence S + 1, into the slots after the slot count (never the free list), and the commit is
// one journal entry (kOpBulk) naming them, written after the slots are synced. Until that entry
// is synced the slot count does not reach them, so nothing reads them, and an open or a rebuild
// passes over them (uncommitted_bulk) and hands their places out again.

constexpr size_t kBulkBuffer = 1u << 20;  // slot images gathered before one write

// Writes the gathered slot images; a failure is kept for the commit, which then fails.
int bulk_flush(State& state) {
  if (state.batch.bulk_failure || state.batch.bulk_slots.empty()) return state.batch.bulk_failure;
  int error = write_slots(state, state.dat, state.slot_off(state.batch.bulk_buffered),
                          state.batch.bulk_slots.data(), state.batch.bulk_slots.size());
  if (error == 0 && !state.batch.bulk_memos.empty())
    error = write_slots(state, state.mem, state.mslot_off(state.batch.bulk_buffered),
                        state.batch.bulk_memos.data(), state.batch.bulk_memos.size());
  // The commit syncs them: the disk may start on them now, while the batch goes on.
  if (error == 0) {
    state.fs.start_writeback(state.dat, state.slot_off(state.batch.bulk_buffered),
                             state.batch.bulk_slots.size());
    if (!state.batch.bulk_memos.empty())
      state.fs.start_writeback(state.mem, state.mslot_off(state.batch.bulk_buffered),
                               state.batch.bulk_memos.size());
  }
  state.batch.bulk_slots.clear();
  state.batch.bulk_memos.clear();
  state.batch.bulk_buffered = state.batch.bulk_first + state.batch.bulk_count;
  return state.batch.bulk_failure = io(error);
}

// The next bulk slot for a record and memo image: space reserved, images gathered. Sets the
// number it takes.
int bulk_add(State& state, const char* record, const char* memo, uint32_t& record_number) {
  if (state.batch.bulk_failure) return state.batch.bulk_failure;
  if (uint64_t(state.batch.bulk_first) + state.batch.bulk_count > format::kMaxSlots)
    return kDiskFull;
  record_number = state.batch.bulk_first + state.batch.bulk_count;
  if (int code = reserve_slot(state, record_number)) return code;
  const uint64_t sequence = state.seq + 1;
  const uint32_t record_length = state.slot_size - format::kSlotHeader;
  state.batch.bulk_slots.resize(state.batch.bulk_slots.size() + state.slot_size);
  make_slot(state.batch.bulk_slots.data() + state.batch.bulk_slots.size() - state.slot_size,
            state.slot_size, record_number, format::kSlotLive, sequence, record, record_length,
            format::kSlotBulk);
  if (state.mslot_size) {
    state.batch.bulk_memos.resize(state.batch.bulk_memos.size() + state.mslot_size);
    make_slot(state.batch.bulk_memos.data() + state.batch.bulk_memos.size() - state.mslot_size,
              state.mslot_size, record_number, format::kSlotLive, sequence, memo,
              state.mslot_size - format::kSlotHeader, format::kSlotBulk);
  }
  ++state.batch.bulk_count;
  if (state.batch.bulk_slots.size() >= kBulkBuffer) return bulk_flush(state);
  return 0;
}

// Turns the open batch bulk: the adds kept so far move to bulk slots (new numbers, so their
// index entries are made again).
int bulk_begin(State& state) {
  state.batch.phase = BatchState::Phase::kBulk;
  state.batch.bulk_first = state.batch.bulk_buffered = state.slot_count + 1;
  state.batch.bulk_count = 0;
  state.batch.bulk_failure = 0;
  std::vector<Change> kept = std::move(state.batch.changes);
  state.batch.changes.clear();
  for (size_t i = 0; i < kept.size(); ++i) {
    uint32_t record_number = 0;
    const char* memo = kept[i].memo_slot.empty() ? nullptr : kept[i].memo_slot.data();
    if (int code = bulk_add(state, kept[i].slot.data() + format::kSlotHeader,
                            memo ? memo + format::kSlotHeader : nullptr, record_number))
      return code;
    state.batch.keys.renumber(uint32_t(i), record_number);
  }
  return 0;
}

void bulk_reset(State& state) {
  state.batch.bulk_first = state.batch.bulk_count = state.batch.bulk_buffered = 0;
  state.batch.bulk_failure = 0;
  std::vector<char>().swap(state.batch.bulk_slots);
  std::vector<char>().swap(state.batch.bulk_memos);
  std::vector<uint32_t>().swap(state.batch.replaced);
  std::vector<bool>().swap(state.batch.replacing);
  state.batch.rewritten.clear();
}

// The entries a replaced record takes out of the indexes kept in memory, from its slot as it was
// (read back before its deletion) and its memo slot, which the deletion leaves as it is.
int erase_replaced_entries(State& state, uint32_t record, const char* slot) {
  const FileDescription& description = *state.description;
  const char* image = slot + format::kSlotHeader;
  for (size_t key_index = 0; key_index < description.keys.size(); ++key_index) {
    bool has = false;
    std::string value = key_value(description, key_index, image, has);
    if (has)
      if (int code = state.idx[key_index]->erase(with_recno(value, record))) return code;
  }
  IndexFile* companion = companion_index(state);
  if (!companion) return 0;
  std::vector<char> memo_slot;
  const char* memo = nullptr;
  if (int code = memo_on_disk(state, record, memo_slot, memo)) return code;
  return apply_companion_change(*companion, companion_entries(description, image, memo, record),
                                {});
}

// The commit of a bulk batch: the slots (and the replacement list) synced, then the one entry
// naming them, synced (the commit point), then the records it replaces deleted and the index
// entries made. `keys` holds each add's index entries; those of a batch of more than
// merged_bulk_adds() adds are left to the caller to merge in, and so is taking out the entries of
// the records it replaced.
int bulk_commit(State& state, const FileDescription& description, const BatchKeys& keys) {
  if (int code = bulk_flush(state)) return code;
  const bool merged = keys.size() > merged_bulk_adds();
  std::vector<std::vector<std::string_view>> entries =
      merged ? std::vector<std::vector<std::string_view>>(description.keys.size())
             : sorted_entries(keys, description);
  for (size_t key_index = 0; key_index < entries.size(); ++key_index) {
    if (int code = reserve_batch_pages(*state.idx[key_index], entries[key_index])) return code;
  }
  const std::vector<uint32_t>& replaced = state.batch.replaced;
  const uint32_t slot_count = state.batch.bulk_first + state.batch.bulk_count - 1;
  const uint64_t sequence = state.seq + 1;
  if (int code = write_replacement_list(state, slot_count + 1, sequence, replaced)) return code;
  // Before the entry: the slots must be on disk, or the entry would name what is not there. A
  // failed sync may have dropped pages: final, like a failed commit.
  if (state.mem >= 0)
    if (int error = state.fs.sync_data(state.mem)) return state.health.final_failure(io(error));
  if (int error = state.fs.sync_data(state.dat)) return state.health.final_failure(io(error));
  // One entry, whatever the batch replaces: the list says which records.
  const bool reclaim = description.reclaim;
  std::vector<Change> changes(1);
  Entry& entry = changes[0].entry;
  entry.operation = replaced.empty() ? format::kOpBulk : format::kOpBulkReplace;
  entry.record = state.batch.bulk_first;
  entry.slot_count = slot_count;
  entry.free_head = reclaim && !replaced.empty() ? replaced.back() : state.free_head;
  entry.live = state.live + state.batch.bulk_count - uint32_t(replaced.size());
  changes[0].slot.assign(state.slot_size, 0);
  const uint32_t free_head_before = state.free_head;
  if (!replaced.empty())
    encode_replace_fields(changes[0].slot.data(), state.slot_size,
                          {uint32_t(replaced.size()), free_head_before});
  if (int code = commit(state, changes)) return code;
  std::function<int(uint32_t, const char*)> erase;
  if (!merged)
    erase = [&](uint32_t record, const char* slot) {
      return erase_replaced_entries(state, record, slot);
    };
  if (int code =
          delete_replaced(state, replaced, free_head_before, sequence, reclaim, false, erase))
    return state.health.final_failure(code);
  if (int code = insert_bulk_entries(state, entries)) return state.health.final_failure(code);
  return 0;
}

// A rewrite of the current record inside a batch: the batch goes bulk, the new image takes a
// bulk slot (a new number), and the commit's replacement list names the old record, which its
// entry deletes. The checks are a put's; a record is rewritten at most once in a batch (33 for a
// second time).
int bulk_put(State& state, const FileDescription& description, const std::vector<char>& record,
             const std::vector<char>& memo) {
  if (!state.health.sound()) return state.health.code();
  const uint32_t old = state.current;
  if (old < state.batch.replacing.size() && state.batch.replacing[old]) return kRecordNotAvailable;
  const size_t nk = description.keys.size();
  std::vector<std::string> values(nk), entries(nk);
  std::vector<bool> has(nk);
  for (size_t key_index = 0; key_index < nk; ++key_index) {
    bool entry = false;
    values[key_index] = key_value(description, key_index, record.data(), entry);
    has[key_index] = entry;
    if (!entry || !description.keys[key_index].unique) continue;
    bool duplicate = false;
    if (int code = holds_other_healing(state, key_index, values[key_index], old, duplicate))
      return code;
    if (duplicate || state.batch.keys.find(key_index, values[key_index]) != BatchKeys::kNone)
      return kDuplicateKey;
  }
  if (!state.batch.bulk())
    if (int code = bulk_begin(state)) return code;
  uint32_t record_number = 0;
  if (int code = bulk_add(state, record.data(), memo.data(), record_number)) return code;
  for (size_t key_index = 0; key_index < nk; ++key_index)
    if (has[key_index]) entries[key_index] = with_recno(values[key_index], record_number);
  state.batch.keys.push(entries);
  state.batch.replaced.push_back(old);
  if (old >= state.batch.replacing.size()) state.batch.replacing.resize(state.slot_count + 1);
  state.batch.replacing[old] = true;
  state.current = 0;
  return 0;
}

// ---- taking back part of a batch ----------------------------------------------------------

// The slot and memo slot images of add `position` of the open batch: where a bulk batch still
// gathers them (held), or read from the data and memo files (written). `held` says which.
int batch_add_slots(State& state, uint32_t position, std::vector<char>& slot,
                    std::vector<char>& memo_slot, bool& held) {
  const uint32_t number = state.batch.bulk_first + position;
  held = number >= state.batch.bulk_buffered;
  if (held) {
    const size_t at = number - state.batch.bulk_buffered;
    const char* s = state.batch.bulk_slots.data() + at * state.slot_size;
    slot.assign(s, s + state.slot_size);
    if (state.mslot_size) {
      const char* m = state.batch.bulk_memos.data() + at * state.mslot_size;
      memo_slot.assign(m, m + state.mslot_size);
    }
    return 0;
  }
  slot.resize(state.slot_size);
  if (int code = read_exact(state.fs, state.dat, state.slot_off(number), slot.data(), slot.size(),
                            kInvalidDataFile))
    return code;
  memo_slot.resize(state.mslot_size);
  if (state.mslot_size)
    return read_exact(state.fs, state.mem, state.mslot_off(number), memo_slot.data(),
                      memo_slot.size(), kInvalidMemoFile);
  return 0;
}

// Puts `record` (and `memo`) in the place of add `position`: in its journal entry, in the bulk
// buffer, or over its bulk slots on disk (no commit names them yet).
int set_batch_add(State& state, uint32_t position, const char* record, size_t record_length,
                  const char* memo, size_t memo_length) {
  if (!state.batch.bulk()) {
    Change& change = state.batch.changes[position];
    const uint64_t sequence = get64(change.slot.data() + format::slot::kSequence);
    make_slot(change.slot.data(), state.slot_size, change.entry.record, format::kSlotLive, sequence,
              record, record_length);
    if (!change.memo_slot.empty())
      make_slot(change.memo_slot.data(), state.mslot_size, change.entry.record, format::kSlotLive,
                sequence, memo, memo_length);
    return 0;
  }
  const uint32_t number = state.batch.bulk_first + position;
  const uint64_t sequence = state.seq + 1;
  std::vector<char> slot(state.slot_size), memo_slot(state.mslot_size);
  make_slot(slot.data(), state.slot_size, number, format::kSlotLive, sequence, record,
            record_length, format::kSlotBulk);
  if (state.mslot_size)
    make_slot(memo_slot.data(), state.mslot_size, number, format::kSlotLive, sequence, memo,
              memo_length, format::kSlotBulk);
  if (number >= state.batch.bulk_buffered) {
    const size_t at = number - state.batch.bulk_buffered;
    std::memcpy(state.batch.bulk_slots.data() + at * state.slot_size, slot.data(), slot.size());
    if (state.mslot_size)
      std::memcpy(state.batch.bulk_memos.data() + at * state.mslot_size, memo_slot.data(),
                  memo_slot.size());
    return 0;
  }
  int error = state.fs.write(state.dat, state.slot_off(number), slot.data(), slot.size());
  if (error == 0 && state.mslot_size)
    error = state.fs.write(state.mem, state.mslot_off(number), memo_slot.data(), memo_slot.size());
  if (error) state.batch.bulk_failure = io(error);
  return state.batch.bulk_failure;
}

// Clears the bulk slots `from` .. `end` - 1 already written (their adds were taken back), so
// that no later open takes them for records: a slot of zeros is reserved space.
int clear_bulk_slots(State& state, uint32_t from, uint32_t end) {
  const uint32_t per_write = uint32_t(std::max<size_t>(1, kBulkBuffer / state.slot_size));
  std::vector<char> zeros(size_t(std::min(per_write, end - from)) *
                          std::max(state.slot_size, state.mslot_size));
  for (uint32_t at = from; at < end; at += per_write) {
    const uint32_t n = std::min(per_write, end - at);
    int error =
        state.fs.write(state.dat, state.slot_off(at), zeros.data(), size_t(n) * state.slot_size);
    if (error == 0 && state.mslot_size)
      error = state.fs.write(state.mem, state.mslot_off(at), zeros.data(),
                             size_t(n) * state.mslot_size);
    if (error) return state.batch.bulk_failure = io(error);
  }
  return 0;
}

// Drops the adds from `adds` on: their entries, their unique values and their slots.
int drop_batch_adds(State& state, uint32_t adds) {
  state.batch.keys.truncate(adds);
  if (!state.batch.bulk()) {
    state.batch.changes.resize(adds);
    return 0;
  }
  const uint32_t end = state.batch.bulk_first + adds, held_from = state.batch.bulk_buffered;
  state.batch.bulk_count = adds;
  if (end >= held_from) {
    state.batch.bulk_slots.resize(size_t(end - held_from) * state.slot_size);
    state.batch.bulk_memos.resize(size_t(end - held_from) * state.mslot_size);
    return 0;
  }
  state.batch.bulk_slots.clear();
  state.batch.bulk_memos.clear();
  state.batch.bulk_buffered = end;
  return clear_bulk_slots(state, end, held_from);
}

}  // namespace

void begin_batch(State& state) {
  state.batch.phase = BatchState::Phase::kInJournal;
  state.batch.changes.clear();
  std::vector<uint32_t> lengths;
  std::vector<bool> unique;
  for (const KeyDesc& key : state.description->keys) {
    lengths.push_back(key.length + 4);
    unique.push_back(key.unique);
  }
  state.batch.keys.reset(lengths, unique);
  state.batch.slot_count = state.slot_count;
  state.batch.free_head = state.free_head;
  state.batch.live = state.live;
  bulk_reset(state);
  state.current = 0;
}

void abandon_batch(State& state) {
  state.batch.phase = BatchState::Phase::kClosed;
  state.batch.changes.clear();
  state.batch.keys.clear();
  bulk_reset(state);  // its slots, past the slot count, are handed out again
}

namespace {

// The commit of a bulk batch, and then, for one too large for its entries to wait in memory,
// each index merged into a new file (the keys let go before the companion's merge; the entries
// of the records it replaced left out), then one checkpoint of every index. A batch that replaced
// records checkpoints too, so that its replacement list is never needed again, and then clears
// the list. A failure after the commit point leaves the batch durable: the next open brings the
// files to it.
int commit_bulk_batch(State& state, BatchKeys& keys) {
  const uint32_t adds = state.batch.bulk_count;
  std::vector<uint32_t> replaced = state.batch.replaced;
  int code =
      !state.health.sound() ? state.health.code() : bulk_commit(state, *state.description, keys);
  abandon_batch(state);          // closes the batch
  state.cursor.settled = false;  // the entries changed: end and start are worked out when asked
  if (code != 0) return code;
  const bool merged = keys.size() > merged_bulk_adds();
  std::sort(replaced.begin(), replaced.end());
  if (merged) {
    code = merge_bulk_keys(state, keys, replaced);
    keys.clear();
    if (code == 0 && companion_index(state) && adds > merged_bulk_adds())
      code = merge_bulk_companion(state, state.slot_count - adds + 1, state.slot_count, replaced);
  }
  if (code == 0 && (merged || !replaced.empty())) code = checkpoint(state);
  if (code == 0)
    code = clear_replacement_list(state, state.slot_count + 1, uint32_t(replaced.size()));
  if (code) state.health.final_failure(code);
  return code;
}

}  // namespace

int commit_batch(State& state) {
  std::vector<Change> changes = std::move(state.batch.changes);
  BatchKeys keys = std::move(state.batch.keys);
  if (state.batch.bulk()) return commit_bulk_batch(state, keys);
  abandon_batch(state);  // closes the batch
  if (!state.health.sound()) return state.health.code();
  if (changes.empty()) return 0;
  const FileDescription& description = *state.description;
  const size_t nk = description.keys.size();
  uint32_t highest = 0;
  for (const Change& change : changes) highest = std::max(highest, change.entry.record);
  if (int code = reserve_slot(state, highest)) return code;
  const std::vector<std::vector<std::string_view>> sorted = sorted_entries(keys, description);
  for (size_t key_index = 0; key_index < nk; ++key_index)
    if (int code = reserve_batch_pages(*state.idx[key_index], sorted[key_index])) return code;
  if (int code = commit(state, changes)) return code;
  state.cursor.settled = false;  // the entries changed: end and start are worked out when asked
  for (uint32_t add = 0; add < keys.size(); ++add)
    for (size_t key_index = 0; key_index < nk; ++key_index)
      if (std::string_view entry = keys.entry(add, key_index); !entry.empty())
        if (int code = state.idx[key_index]->insert(entry)) return state.health.final_failure(code);
  return 0;
}

int add_to_bulk(State& state, const std::vector<char>& record, const std::vector<char>& memo,
                const NewKeys& keys) {
  uint32_t record_number = 0;
  if (int code = bulk_add(state, record.data(), memo.data(), record_number)) return code;
  state.batch.keys.push(keys.entries(record_number));
  return 0;
}

int add_to_batch(State& state, const std::vector<char>& record, const std::vector<char>& memo,
                 const NewKeys& keys) {
  if (state.batch.changes.size() >= state.capacity) {  // a journal's worth: the batch goes bulk
    if (int code = bulk_begin(state)) return code;
    return add_to_bulk(state, record, memo, keys);
  }
  uint32_t record_number = 0, next_free = 0;
  if (int code = choose_slot(state, state.description->reclaim, state.batch.free_head,
                             state.batch.slot_count, record_number, next_free))
    return code;
  // Kept until commit_batch; nothing is written yet.
  Change change =
      make_change(state, format::kOpAdd, record_number, state.seq + 1 + state.batch.changes.size(),
                  format::kSlotLive, record.data(), record.size(), &memo);
  change.entry.slot_count = std::max(state.batch.slot_count, record_number);
  change.entry.free_head = next_free;
  change.entry.live = state.batch.live + 1;
  state.batch.slot_count = change.entry.slot_count;
  state.batch.free_head = next_free;
  state.batch.live = change.entry.live;
  state.batch.changes.push_back(std::move(change));
  state.batch.keys.push(keys.entries(record_number));
  return 0;
}

int put_in_batch(State& state, const std::vector<char>& record, const std::vector<char>& memo) {
  return bulk_put(state, *state.description, record, memo);
}

uint32_t batch_size(const State& state) {
  if (!state.batch.open()) return 0;
  return state.batch.bulk() ? state.batch.bulk_count : uint32_t(state.batch.changes.size());
}

KeyedFile::BatchMark batch_mark(const State& state) {
  KeyedFile::BatchMark mark;
  if (!state.batch.open()) return mark;
  mark.adds = uint32_t(state.batch.keys.size());
  mark.slot_count = state.batch.slot_count;
  mark.free_head = state.batch.free_head;
  mark.live = state.batch.live;
  mark.replaced = state.batch.replaced.size();
  mark.rewritten = state.batch.rewritten.size();
  return mark;
}

int abandon_to(State& state, const KeyedFile::BatchMark& mark) {
  if (mark.adds > state.batch.keys.size() || mark.replaced > state.batch.replaced.size() ||
      mark.rewritten > state.batch.rewritten.size())
    return kRecordNotAvailable;
  // Rewrites undone newest first, so that an add rewritten twice gets its first image back.
  while (state.batch.rewritten.size() > mark.rewritten) {
    const auto& [position, image] = state.batch.rewritten.back();
    if (position < mark.adds) {
      const size_t record_length = state.description->record_length;
      if (int code = set_batch_add(state, position, image.data(), record_length,
                                   image.data() + record_length, image.size() - record_length))
        return code;
    }
    state.batch.rewritten.pop_back();
  }
  for (size_t at = mark.replaced; at < state.batch.replaced.size(); ++at)
    state.batch.replacing[state.batch.replaced[at]] = false;
  state.batch.replaced.resize(mark.replaced);
  if (int code = drop_batch_adds(state, mark.adds)) return code;
  if (!state.batch.bulk()) {
    state.batch.slot_count = mark.slot_count;
    state.batch.free_head = mark.free_head;
    state.batch.live = mark.live;
  }
  return 0;
}

int rewrite_batch_add(State& state, uint32_t position, const std::vector<char>& record,
                      const std::vector<char>& memo) {
  if (!state.health.sound()) return state.health.code();
  const FileDescription& description = *state.description;
  std::vector<char> slot, memo_slot;
  if (!state.batch.bulk()) {
    slot = state.batch.changes[position].slot;
    memo_slot = state.batch.changes[position].memo_slot;
  } else {
    bool held = false;
    if (int code = batch_add_slots(state, position, slot, memo_slot, held)) return code;
  }
  const uint32_t number = state.batch.bulk() ? state.batch.bulk_first + position
                                             : state.batch.changes[position].entry.record;
  const char* old = slot.data() + format::kSlotHeader;
  for (size_t key_index = 0; key_index < description.keys.size(); ++key_index) {
    bool had = false, has = false;
    const std::string before = key_value(description, key_index, old, had);
    const std::string now = key_value(description, key_index, record.data(), has);
    if (description.keys[key_index].unique && (had != has || before != now))
      return kRecordNotAvailable;
  }
  std::vector<char> image(old, old + record.size());
  if (state.mslot_size && !memo_slot.empty())
    image.insert(image.end(), memo_slot.begin() + format::kSlotHeader,
                 memo_slot.begin() + format::kSlotHeader + memo.size());
  if (int code =
          set_batch_add(state, position, record.data(), record.size(), memo.data(), memo.size()))
    return code;
  std::vector<std::string> entries(description.keys.size());
  for (size_t key_index = 0; key_index < description.keys.size(); ++key_index) {
    bool has = false;
    std::string now = key_value(description, key_index, record.data(), has);
    if (has) entries[key_index] = with_recno(std::move(now), number);
  }
  state.batch.keys.set(position, entries);
  state.batch.rewritten.emplace_back(position, std::move(image));
  return 0;
}

}  // namespace tav::keyed::detail
