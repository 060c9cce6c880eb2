/*
 * Adds a record or rewrites the current one, each through one call of commit. Both functions do
 * the steps that may be refused first: choosing a slot, finding duplicates, reserving room. An
 * error up to and including commit therefore returns with the current record and its image as they
 * were. Once commit has succeeded the operation stands, so an index that then fails is reported
 * through state.health.final_failure and nothing is undone.
 */
#include "runtime/keyed/record_writes.hpp"

#include <algorithm>
#include <cstring>

#include "runtime/keyed/data_file.hpp"
#include "runtime/keyed/journal_writer.hpp"
#include "runtime/keyed/key_values.hpp"
#include "runtime/keyed/slot_codec.hpp"

namespace tav::keyed::detail {

using namespace codec;

namespace {

// The memo age a put of record `record_number` with `memo` as sequence `sequence` gives its
// record slot: when the memo slot on disk is sound, belongs to the record slot on disk and holds
// `memo` already, the put leaves it as it is (age: the operations since it was written, within
// the bound); otherwise 0, and the put writes the memo slot too.
int kept_memo_age(State& state, uint32_t record_number, const std::vector<char>& memo,
                  uint64_t sequence, uint16_t& memo_age) {
  // Age 0 also tells put_record to write the memo slot, so it is set before the early returns.
  memo_age = 0;
  if (!state.mslot_size) return 0;
  std::vector<char> slot, memo_slot;
  int code = read_slots(state, record_number, slot, memo_slot);
  if (code == kInvalidDataFile || code == kInvalidMemoFile) return 0;  // written anew
  if (code) return code;
  // With the memo written as sequence 100, a put as sequence 105 gets age 5. The bound checked
  // next keeps the age within its 16-bit field.
  const uint64_t age = sequence - memo_sequence(slot.data());
  if (age > format::kMaxMemoAge ||
      std::memcmp(memo_slot.data() + format::kSlotHeader, memo.data(), memo.size()) != 0)
    return 0;
  memo_age = uint16_t(age);
  return 0;
}

}  // namespace

// No duplicate check is made here. The index entries contain the record number, so they can be
// formed only once the slot is chosen.
int add_single(State& state, const std::vector<char>& record, const std::vector<char>& memo,
               const NewKeys& keys) {
  uint32_t record_number = 0, next_free = 0;
  if (int code = choose_slot(state, state.description->reclaim, state.free_head, state.slot_count,
                             record_number, next_free))
    return code;
  Change change = make_change(state, format::kOpAdd, record_number, state.seq + 1,
                              format::kSlotLive, record.data(), record.size(), &memo);
  // With 10 slots, reusing slot 4 keeps the count at 10, while taking slot 11 raises it to 11.
  change.entry.slot_count = std::max(state.slot_count, record_number);
  change.entry.free_head = next_free;
  change.entry.live = state.live + 1;
  const std::vector<std::string> entries = keys.entries(record_number);
  if (int code = reserve_slot(state, record_number)) return code;
  // An empty entry means that the record has no entry under that key. The insert loop below skips
  // the same ones, so each insert has its room reserved before the commit.
  for (size_t key_index = 0; key_index < entries.size(); ++key_index)
    if (!entries[key_index].empty())
      if (int code = state.idx[key_index]->reserve(1)) return code;
  std::vector<Change> changes;
  changes.push_back(std::move(change));
  if (int code = commit(state, changes)) return code;
  state.cursor.settled = false;  // the entries changed: end and start are worked out when asked
  state.current = record_number;
  state.current_image = record;
  for (size_t key_index = 0; key_index < entries.size(); ++key_index)
    if (!entries[key_index].empty())
      if (int code = state.idx[key_index]->insert(entries[key_index]))
        return state.health.final_failure(code);
  return 0;
}

int put_record(State& state, const std::vector<char>& record, const std::vector<char>& memo) {
  const FileDescription& description = *state.description;
  const uint32_t record_number = state.current;
  const size_t nk = description.keys.size();
  std::vector<std::string> olds(nk), news(nk);
  std::vector<bool> had(nk), has(nk), changed(nk);
  for (size_t key_index = 0; key_index < nk; ++key_index) {
    bool e1, e2;
    olds[key_index] = key_value(description, key_index, state.current_image.data(), e1);
    news[key_index] = key_value(description, key_index, record.data(), e2);
    had[key_index] = e1;
    has[key_index] = e2;
    // The flags are compared as well as the text, so a key that gains or loses its value counts as
    // changed even if both strings are equal.
    changed[key_index] = e1 != e2 || olds[key_index] != news[key_index];
    if (changed[key_index] && e2 && description.keys[key_index].unique) {
      bool dup;
      if (int code = holds_other_healing(state, key_index, news[key_index], record_number, dup))
        return code;
      if (dup) return kDuplicateKey;
    }
    if (changed[key_index] && e2)
      if (int code = state.idx[key_index]->reserve(1)) return code;
  }
  uint16_t memo_age = 0;
  if (int code = kept_memo_age(state, record_number, memo, state.seq + 1, memo_age)) return code;
  std::vector<Change> changes;
  // A kept memo is passed as null with its age; a memo to be written is passed with age 0.
  changes.push_back(make_change(state, format::kOpPut, record_number, state.seq + 1,
                                format::kSlotLive, record.data(), record.size(),
                                memo_age ? nullptr : &memo, memo_age));
  // A put neither takes nor frees a slot, so the counts and the free chain go into the entry
  // unchanged.
  changes.back().entry.slot_count = state.slot_count;
  changes.back().entry.free_head = state.free_head;
  changes.back().entry.live = state.live;
  // This points at the image before the put, so current_image may be replaced only after commit
  // returns.
  changes.back().prior = state.current_image.data();
  if (int code = commit(state, changes)) return code;
  state.cursor.settled = false;  // the entries changed: end and start are worked out when asked
  state.current_image = record;
  for (size_t key_index = 0; key_index < nk; ++key_index) {
    if (!changed[key_index]) continue;
    // The old entry is found by the old value and the record number together, which is why olds
    // was taken before current_image changed.
    if (had[key_index])
      if (int code = state.idx[key_index]->erase(with_recno(olds[key_index], record_number)))
        return state.health.final_failure(code);
    if (has[key_index])
      if (int code = state.idx[key_index]->insert(with_recno(news[key_index], record_number)))
        return state.health.final_failure(code);
  }
  return 0;
}

}  // namespace tav::keyed::detail
