/*
 * Keeps the list of records that a bulk replace deletes, and deletes them. The list lies in data
 * file slots directly after the last slot the journal entry counts, while the entry itself carries
 * only the number of replaced records and the earlier free head. Recovery reads the list back with
 * read_replacement_list, checks every slot of it, and passes it to delete_replaced. The order of
 * the list matters throughout, because each deleted slot links to the record listed before it.
 */
#include "runtime/keyed/replacement_list.hpp"

#include <algorithm>
#include <string>

#include "runtime/keyed/bytes.hpp"
#include "runtime/keyed/data_file.hpp"
#include "runtime/keyed/errors.hpp"
#include "runtime/keyed/format.hpp"
#include "runtime/keyed/journal_entry.hpp"
#include "runtime/keyed/slot_codec.hpp"

namespace tav::keyed::codec {

using bytes::get32;
using bytes::get64;
using bytes::put32;

bool bulk_operation(uint8_t operation) {
  return operation == format::kOpBulk || operation == format::kOpBulkReplace;
}

// The two numbers take the place of a slot image in the entry; the rest of that space is zeroed so
// that no old bytes are left in it.
void encode_replace_fields(char* slot_image, uint32_t slot_size, const ReplaceFields& fields) {
  std::fill(slot_image, slot_image + slot_size, '\0');
  put32(slot_image + format::replace_entry::kReplaced, fields.replaced);
  put32(slot_image + format::replace_entry::kFreeHeadBefore, fields.free_head_before);
}

// Takes the whole entry, unlike the encoder, which is given the slot image inside it.
ReplaceFields decode_replace_fields(const char* entry) {
  const char* image = entry + format::entry::kSlot;
  return {get32(image + format::replace_entry::kReplaced),
          get32(image + format::replace_entry::kFreeHeadBefore)};
}

// Each number takes 4 bytes: 102 bytes after the header hold 25 numbers and leave 2 bytes unused.
// The slot must have room for at least one, since list_slots_for divides by this result.
uint32_t list_slot_numbers(uint32_t slot_size) {
  return (slot_size - format::kSlotHeader) / 4;
}

// Rounds up: at 25 numbers a slot, 50 records need 2 slots, 51 need 3, and none need 0.
uint32_t list_slots_for(uint32_t replaced, uint32_t slot_size) {
  const uint32_t per_slot = list_slot_numbers(slot_size);
  return (replaced + per_slot - 1) / per_slot;
}

// The count may not exceed list_slot_numbers. The list flag tells these slots from the records of
// the same bulk operation, and the decoder accepts only this exact pair of flags.
void encode_list_slot(char* slot, uint32_t slot_size, uint32_t place, uint64_t sequence,
                      const uint32_t* numbers, uint32_t count) {
  std::vector<char> data(size_t(count) * 4);
  for (uint32_t i = 0; i < count; ++i) put32(data.data() + size_t(i) * 4, numbers[i]);
  make_slot(slot, slot_size, place, format::kSlotLive, sequence, data.data(), data.size(),
            format::kSlotBulk | format::kSlotList);
}

// An empty result means the slot is good. The checksum comes first because the other fields mean
// nothing until it holds. Numbers are appended as they are checked, so a failure can leave some of
// this slot's numbers in the list.
Fault decode_list_slot(const char* slot, uint32_t slot_size, uint32_t place, uint64_t sequence,
                       uint32_t count, uint32_t first_new, std::vector<uint32_t>& numbers) {
  if (!slot_ok(slot, slot_size, place)) return "checksum";
  if (uint8_t(slot[format::slot::kFlags]) != (format::kSlotBulk | format::kSlotList) ||
      uint8_t(slot[format::slot::kState]) != format::kSlotLive)
    return "not a list slot";
  if (get64(slot + format::slot::kSequence) != sequence) return "sequence";
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t record = get32(slot + format::kSlotHeader + size_t(i) * 4);
    // Only records older than the bulk's own can be replaced: with the first new record at 101,
    // the numbers 1 to 100 pass.
    if (record == 0 || record >= first_new) return "record number";
    numbers.push_back(record);
  }
  return {};
}

// The data of a deleted slot is just the 4-byte link to the next free record.
void encode_replaced_slot(char* slot, uint32_t slot_size, uint32_t record, uint64_t sequence,
                          uint32_t link) {
  char next[4];
  put32(next, link);
  make_slot(slot, slot_size, record, format::kSlotDeleted, sequence, next, sizeof next);
}

// For the list 7, 3, 9 and an earlier free head of 5, 7 links to 5, 3 to 7 and 9 to 3, so the
// chain from 9 runs 9, 3, 7, 5. Without reclaim nothing is chained and the link is 0.
uint32_t replaced_link(const std::vector<uint32_t>& list, size_t at, uint32_t free_head_before,
                       bool reclaim) {
  if (!reclaim) return 0;
  return at == 0 ? free_head_before : list[at - 1];
}

}  // namespace tav::keyed::codec

namespace tav::keyed::detail {

using namespace codec;

// On failure the list may be partly filled, so the caller must go by the result code; `fault`
// names the slot and the reason.
int read_replacement_list(FileServices& fs, int dat, uint32_t slot_size, const char* entry,
                          std::vector<uint32_t>& list, std::string& fault) {
  const Entry fields = decode_entry(entry);
  const ReplaceFields replace = decode_replace_fields(entry);
  const uint32_t per_slot = list_slot_numbers(slot_size);
  list.clear();
  list.reserve(replace.replaced);
  std::vector<char> slot(slot_size);
  for (uint32_t at = 0; at < list_slots_for(replace.replaced, slot_size); ++at) {
    // With slot_count 120 the list starts at slot 121. Slot numbers start at 1, hence the place -
    // 1 in the offset.
    const uint32_t place = fields.slot_count + 1 + at;
    if (int code = read_exact(fs, dat, format::kSlotsOffset + uint64_t(place - 1) * slot_size,
                              slot.data(), slot.size(), kInvalidDataFile)) {
      fault = "replacement list slot " + std::to_string(place) + ": cut short";
      return code;
    }
    // The last slot may be partly filled: 51 records at 25 a slot are read as 25, 25 and 1.
    const uint32_t count = std::min(per_slot, replace.replaced - at * per_slot);
    if (Fault why = decode_list_slot(slot.data(), slot_size, place, fields.sequence, count,
                                     fields.record, list);
        !why.empty()) {
      fault = "replacement list slot " + std::to_string(place) + ": " + std::string(why);
      return kInvalidDataFile;
    }
  }
  return 0;
}

int write_replacement_list(State& state, uint32_t first_place, uint64_t sequence,
                           const std::vector<uint32_t>& list) {
  const uint32_t per_slot = list_slot_numbers(state.slot_size);
  const uint32_t slots = list_slots_for(uint32_t(list.size()), state.slot_size);
  if (slots == 0) return 0;
  // Added in 64 bits, so a first place near the top of the range cannot wrap round and pass the
  // check.
  if (uint64_t(first_place) + slots - 1 > format::kMaxSlots) return kDiskFull;
  if (int code = reserve_slot(state, first_place + slots - 1)) return code;
  std::vector<char> bytes(size_t(slots) * state.slot_size);
  for (uint32_t at = 0; at < slots; ++at) {
    const uint32_t count = std::min<uint32_t>(per_slot, uint32_t(list.size()) - at * per_slot);
    encode_list_slot(bytes.data() + size_t(at) * state.slot_size, state.slot_size, first_place + at,
                     sequence, list.data() + size_t(at) * per_slot, count);
  }
  return io(write_slots(state, state.dat, state.slot_off(first_place), bytes.data(), bytes.size()));
}

// `replaced` must be the count the list was written with, since the number of slots to clear is
// worked out from it.
int clear_replacement_list(State& state, uint32_t first_place, uint32_t replaced) {
  const uint32_t slots = list_slots_for(replaced, state.slot_size);
  if (slots == 0) return 0;
  std::vector<char> zeros(size_t(slots) * state.slot_size, 0);
  return io(write_slots(state, state.dat, state.slot_off(first_place), zeros.data(), zeros.size()));
}

// `before` sees each slot as it was, because a chunk is written only after all its records have
// been read. An error stops the work with earlier chunks already written.
int delete_replaced(State& state, const std::vector<uint32_t>& list, uint32_t free_head_before,
                    uint64_t sequence, bool reclaim, bool only_older,
                    const std::function<int(uint32_t record, const char* slot)>& before) {
  const bool read_first = only_older || before;
  // A chunk of the list at a time: its images sorted by record number, so that neighbouring
  // records (an import replacing the collection in its own order) go out in one write.
  const size_t chunk = std::max<size_t>(1, (1u << 20) / state.slot_size);
  std::vector<char> images, old(state.slot_size);
  std::vector<std::pair<uint32_t, size_t>> order;
  for (size_t from = 0; from < list.size(); from += chunk) {
    const size_t end = std::min(list.size(), from + chunk);
    images.assign((end - from) * state.slot_size, 0);
    order.clear();
    for (size_t at = from; at < end; ++at) {
      const uint32_t record = list[at];
      if (read_first) {
        if (int code = read_exact(state.fs, state.dat, state.slot_off(record), old.data(),
                                  old.size(), kInvalidDataFile))
          return code;
        // Skips a slot that fails its check or already holds this operation or a later one. The
        // other links are unaffected, as they come from places in the list and not from what is
        // written.
        if (only_older && !(slot_ok(old.data(), state.slot_size, record) &&
                            get64(old.data() + format::slot::kSequence) < sequence))
          continue;
        if (before)
          if (int code = before(record, old.data())) return code;
      }
      const size_t place = at - from;
      encode_replaced_slot(images.data() + place * state.slot_size, state.slot_size, record,
                           sequence, replaced_link(list, at, free_head_before, reclaim));
      order.emplace_back(record, place);
    }
    // Sorting changes only the order of writing; the links were set from the list's order, and
    // `place` still leads to each image.
    std::sort(order.begin(), order.end());
    std::vector<char> run;
    for (size_t i = 0; i < order.size();) {
      // A run ends at the first gap: records 4, 5, 6 and 9 go out as one write of three slots and
      // one of a single slot.
      size_t j = i + 1;
      while (j < order.size() && order[j].first == order[j - 1].first + 1) ++j;
      run.resize((j - i) * state.slot_size);
      for (size_t k = i; k < j; ++k)
        std::copy_n(images.data() + order[k].second * state.slot_size, state.slot_size,
                    run.data() + (k - i) * state.slot_size);
      if (int error =
              write_slots(state, state.dat, state.slot_off(order[i].first), run.data(), run.size()))
        return io(error);
      i = j;
    }
  }
  return 0;
}

}  // namespace tav::keyed::detail
