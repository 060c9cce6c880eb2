#include "runtime/keyed/cursor.hpp"

#include <algorithm>
#include <cstring>

#include "runtime/keyed/bytes.hpp"
#include "runtime/keyed/data_file.hpp"
#include "runtime/keyed/key_values.hpp"
#include "runtime/keyed/rebuild.hpp"
#include "runtime/keyed/slot_codec.hpp"

namespace tav::keyed::detail {

using namespace codec;
using bytes::get32be;

namespace {

// Searches the sequence of `key` (0: record order) next to `entry`.
int find(State& state, int key, bool forward, bool inclusive, const std::string& entry,
         std::string& out, bool& found) {
  found = false;
  if (key > 0) {
    IndexFile& index = *state.idx[size_t(key) - 1];
    if (forward)
      return inclusive ? index.first_ge(entry, out, found) : index.first_gt(entry, out, found);
    return inclusive ? index.last_le(entry, out, found) : index.last_lt(entry, out, found);
  }
  // Record order: step through the slots, skipping deleted ones. A damaged slot counts as a
  // record here; find_sound passes over it.
  uint64_t from = get32be(entry.data());
  std::vector<char> slot(state.slot_size);
  const int64_t last = state.slot_count;
  const int64_t step = forward ? 1 : -1;
  int64_t record = forward ? std::max<int64_t>(1, inclusive ? from : from + 1)
                           : std::min<int64_t>(last, inclusive ? from : (from ? from - 1 : 0));
  for (; record >= 1 && record <= last; record += step) {
    if (int code = read_exact(state.fs, state.dat, state.slot_off(uint32_t(record)), slot.data(),
                              slot.size(), kInvalidDataFile))
      return code;
    if (!slot_ok(slot.data(), state.slot_size, uint32_t(record)) ||
        uint8_t(slot[4]) == format::kSlotLive) {
      out = with_recno({}, uint32_t(record));
      found = true;
      return 0;
    }
  }
  return 0;
}

// find for the reading sequence: passes over damaged record and memo slots (each reported) and
// heals a damaged index (once per call) before searching again.
// On success with found, state.cursor.read_slot and state.cursor.read_memo_slot hold the found
// record's slots.
int find_sound(State& state, int key, bool forward, bool inclusive, const std::string& from,
               std::string& out, bool& found) {
  bool healed = false;
  const std::string* at = &from;
  std::string passed;  // the last damaged entry passed over
  for (;;) {
    int code = find(state, key, forward, inclusive, *at, out, found);
    if (code == kInvalidKeyFile && key > 0 && !healed) {
      if (int healing = heal_indexes(state, size_t(key))) return healing;
      healed = true;
      continue;
    }
    if (code != 0 || !found) return code;
    const uint32_t record = recno_of(out);
    int soundness = read_slots(state, record, state.cursor.read_slot, state.cursor.read_memo_slot);
    if (soundness == 0) return 0;
    if (soundness == kRecordNotFound && key > 0) {  // the index names a record that is not there
      if (healed) return kInvalidKeyFile;
      if (int healing = heal_indexes(state, size_t(key))) return healing;
      healed = true;
      continue;
    }
    if (soundness != kInvalidDataFile && soundness != kInvalidMemoFile) return soundness;
    if (soundness == kInvalidDataFile) state.damaged.insert(record);
    if (state.on_damage) state.on_damage(record, soundness);
    passed = out;  // go on past it
    at = &passed;
    inclusive = false;
  }
}

// The entry the next read in this direction would give.
// With `sound` false the index alone answers: no slot is read, and a damaged record the read
// would pass over still counts as an entry.
int target(State& state, bool forward, std::string& out, bool& found, bool sound = true) {
  found = false;
  // The search from `from` in `direction` (forward when true), with or without the slot checks.
  auto search = [&](bool direction, bool inclusive, const std::string& from) {
    const int key = state.cursor.key;
    return sound ? find_sound(state, key, direction, inclusive, from, out, found)
                 : find(state, key, direction, inclusive, from, out, found);
  };
  // From an end of the sequence: the search from the lowest (highest) entry there can be.
  auto from_end = [&](bool first) {
    return first ? search(true, true, std::string(state.entry_len(state.cursor.key), '\0'))
                 : search(false, true, std::string(state.entry_len(state.cursor.key), '\xff'));
  };
  switch (state.cursor.pos) {
    case Pos::kReset:
      return from_end(forward);
    case Pos::kBeforeFirst:
      return forward ? from_end(true) : 0;
    case Pos::kAfterLast:
      return forward ? 0 : from_end(false);
    case Pos::kGap:
      return search(forward, forward, state.cursor.entry);
    case Pos::kExact:
      return search(forward, true, state.cursor.entry);
    case Pos::kOn:
      return search(forward, false, state.cursor.entry);
  }
  return 0;
}

// After a failed search: neither end is known to be reached, and asking does not search again
// (the read that follows reports the failure).
void forget_ends(State& state) {
  state.cursor.at_end = state.cursor.at_start = false;
  state.cursor.settled = true;
}

// What the index search just made knows of the entries beside the one it found.
bool hit_has_after(State& state) {
  return state.cursor.key > 0 && state.idx[size_t(state.cursor.key) - 1]->hit_has_after();
}
bool hit_has_before(State& state) {
  return state.cursor.key > 0 && state.idx[size_t(state.cursor.key) - 1]->hit_has_before();
}

// Makes the record whose checked slots state.cursor.read_slot and state.cursor.read_memo_slot hold
// the current one, in the buffers.
void take(State& state, uint32_t record_number, std::vector<char>& record,
          std::vector<char>& memo) {
  std::memcpy(record.data(), state.cursor.read_slot.data() + format::kSlotHeader, record.size());
  if (state.mslot_size)
    std::memcpy(memo.data(), state.cursor.read_memo_slot.data() + format::kSlotHeader, memo.size());
  state.current = record_number;
  state.current_image = record;
}

}  // namespace

// Works out state.cursor.at_end and state.cursor.at_start for the position now held, from the index
// alone. A failed search leaves the flag false: the read that follows reports the failure (or heals
// the index).
void settle(State& state, bool entry_after, bool entry_before) {
  state.cursor.settled = true;
  std::string& entry = state.cursor.scratch;
  bool found = false;
  state.cursor.at_end = !entry_after && target(state, true, entry, found, false) == 0 && !found;
  state.cursor.at_start = !entry_before && target(state, false, entry, found, false) == 0 && !found;
}

// Reads record `record_number` into the buffers and makes it current.
int load(State& state, uint32_t record_number, std::vector<char>& record, std::vector<char>& memo) {
  state.current = 0;
  if (int code =
          read_slots(state, record_number, state.cursor.read_slot, state.cursor.read_memo_slot))
    return code;
  take(state, record_number, record, memo);
  return 0;
}

void set_position(State& state, int key) {
  state.cursor.key = key;
  state.cursor.pos = Pos::kReset;
  state.cursor.entry.clear();
  settle(state);
}

int seek(State& state, int key, uint32_t record_number, const std::vector<char>& record) {
  state.cursor.key = key;
  std::string sought;  // the entry looked for: key value (none for key 0) and record number
  size_t value_length = 0;
  if (key == 0) {
    sought = with_recno({}, record_number);
  } else {
    bool entry;
    sought = with_recno(key_value(*state.description, size_t(key) - 1, record.data(), entry),
                        record_number);
    value_length = sought.size() - 4;
  }
  state.cursor.pos = Pos::kGap;
  state.cursor.entry = sought;
  std::string hit;
  bool found;
  if (int code = find_sound(state, key, true, true, sought, hit, found)) {
    forget_ends(state);
    return code;
  }
  bool exact = found && (key == 0 || record_number != 0
                             ? hit == sought
                             : hit.compare(0, value_length, sought, 0, value_length) == 0);
  if (exact) {
    state.cursor.pos = Pos::kExact;
    state.cursor.entry = hit;
  }
  // Found: the next read forward gives it; backward, it again (exact) or the one before it.
  settle(state, found, exact || (found && hit_has_before(state)));
  return 0;
}

int read_step(State& state, bool forward, std::vector<char>& record, std::vector<char>& memo) {
  std::string& entry = state.cursor.scratch;
  bool found;
  if (int code = target(state, forward, entry, found)) {
    state.current = 0;
    forget_ends(state);
    return code;
  }
  if (!found) {
    state.cursor.pos = forward ? Pos::kAfterLast : Pos::kBeforeFirst;
    state.current = 0;
    settle(state);
    return kRecordNotAvailable;
  }
  state.cursor.pos = Pos::kOn;
  state.cursor.entry.swap(entry);
  settle(state, hit_has_after(state), hit_has_before(state));
  // target checked the record's slots (find_sound) and settle reads none: they are still there.
  take(state, recno_of(state.cursor.entry), record, memo);
  return 0;
}

int skip(State& state, int count) {
  bool forward = count > 0;
  const int64_t steps = count < 0 ? -int64_t(count) : int64_t(count);
  for (int64_t step = 0; step < steps; ++step) {
    std::string entry;
    bool found;
    if (int code = target(state, forward, entry, found)) {
      forget_ends(state);
      return code;
    }
    if (found) {
      state.cursor.pos = Pos::kOn;
      state.cursor.entry = entry;
      continue;
    }
    Pos edge = forward ? Pos::kAfterLast : Pos::kBeforeFirst;
    if (state.cursor.pos == edge) {
      settle(state);
      return kRecordNotAvailable;
    }
    state.cursor.pos = edge;
  }
  settle(state);
  return 0;
}

}  // namespace tav::keyed::detail
