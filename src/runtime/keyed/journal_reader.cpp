// Step 6 of the open: the journal read back. The run of entries that follows on from the
// checkpoint is what the open redoes; what ends it is told apart (a torn entry, the batch in
// flight, or damage), and a journal that is gone is told from one that was never written.
#include <algorithm>
#include <cerrno>
#include <string>

#include "runtime/keyed/bytes.hpp"
#include "runtime/keyed/data_file.hpp"
#include "runtime/keyed/journal_entry.hpp"
#include "runtime/keyed/journal_header.hpp"
#include "runtime/keyed/key_values.hpp"
#include "runtime/keyed/open_steps.hpp"
#include "runtime/keyed/replacement_list.hpp"
#include "runtime/keyed/slot_codec.hpp"

namespace tav::keyed::detail {

using namespace codec;
using bytes::get64;

namespace {

// Whether a sealed entry is one this file could have written after `slots` slots, with slot
// images that pass their own checks.
bool entry_consistent(const State& state, const char* bytes, const Entry& entry, uint32_t slots) {
  if (entry.file_id != state.file_id || entry.operation < format::kOpAdd ||
      entry.operation > format::kOpBulkReplace || entry.slot_count < slots ||
      entry.slot_count > format::kMaxSlots || entry.record < 1 || entry.record > entry.slot_count ||
      entry.free_head > entry.slot_count || entry.live > entry.slot_count)
    return false;
  if (entry.operation == format::kOpBulk)  // its slots are in the data file: record .. slot count
    return entry.record > slots && entry.live >= entry.slot_count - entry.record + 1;
  if (entry.operation == format::kOpBulkReplace) {  // and its list after them: the records it
    const ReplaceFields replace = decode_replace_fields(bytes);  // replaces, all below `record`
    return entry.record > slots && entry.live >= entry.slot_count - entry.record + 1 &&
           replace.replaced >= 1 && replace.replaced < entry.record &&
           replace.free_head_before < entry.record &&
           uint64_t(entry.slot_count) + list_slots_for(replace.replaced, state.slot_size) <=
               format::kMaxSlots;
  }
  const char* slot = bytes + format::entry::kSlot;
  if (!slot_ok(slot, state.slot_size, entry.record) ||
      (uint8_t(slot[format::slot::kState]) == format::kSlotLive) !=
          (entry.operation != format::kOpDelete))
    return false;
  if (memo_kept(slot)) return entry.operation == format::kOpPut && state.mslot_size != 0;
  return entry.operation == format::kOpDelete || state.mslot_size == 0 ||
         slot_ok(slot + state.slot_size, state.mslot_size, entry.record);
}

// Step 6, salvage: every sealed entry of this file, in sequence order; step 8 redoes each one
// newer than its slot. The batch holding the newest entry is left out when it is unfinished.
int step6_salvage_entries(Opening& opening, const std::vector<std::vector<char>>& sealed) {
  std::vector<std::pair<uint64_t, size_t>> order;
  for (size_t i = 0; i < sealed.size(); ++i)
    order.emplace_back(decode_entry(sealed[i].data()).sequence, i);
  std::sort(order.begin(), order.end());
  for (const auto& [sequence, index] : order) opening.pending.push_back(sealed[index]);
  while (!opening.pending.empty() &&
         uint8_t(opening.pending.back()[format::entry::kBatch]) == format::kBatchContinues)
    opening.pending.pop_back();
  return 0;
}

// After the run of entries: the slot after the last one they leave in use must not hold a
// later operation than the last entry (it would be an add whose entry the journal lost): 37.
int journal_covers_data(Opening& opening) {
  State& state = opening.state;
  uint32_t slots = state.slot_count;
  uint64_t last = state.ckpt;
  if (!opening.pending.empty()) {
    const Entry entry = decode_entry(opening.pending.back().data());
    slots = entry.slot_count;
    last = entry.sequence;
  }
  if (slots >= format::kMaxSlots) return 0;
  std::vector<char> slot(state.slot_size);
  size_t got = 0;
  if (int error =
          state.fs.read(state.dat, state.slot_off(slots + 1), slot.data(), slot.size(), got))
    return code_for_errno(error, kReadFault);
  if (got == slot.size() && slot_ok(slot.data(), state.slot_size, slots + 1) &&
      !(uint8_t(slot[format::slot::kFlags]) & format::kSlotBulk) &&  // an unfinished bulk batch's
      get64(slot.data() + format::slot::kSequence) > last)
    return fail(opening, kInvalidJournalFile, "JNL",
                "slot " + std::to_string(slots + 1) + " holds a save no entry names");
  return 0;
}

// A journal that is gone (missing, empty, or all zeros, as a file system may leave one after a
// crash) has nothing to redo, but the last use may have ended uncleanly after saves that only
// the journal accounted for. Their slots, written in place after their commit point, carry
// sequences past the checkpoint (a bulk slot is written before its commit and proves nothing).
// When any sound slot does, the open salvages: the meta copy's counts and free list no longer
// describe the file, so every sound slot counts, the indexes are rebuilt and the meta copy is
// written at the newest sequence; no slot written since the checkpoint is handed out again.
int step6_journal_lost(Opening& opening) {
  uint64_t newest = 0;
  if (int code = newest_slot_sequence(opening.state, newest)) return code;
  if (newest > opening.state.ckpt) {
    opening.salvage = true;
    opening.saves_in_slots = true;
    opening.state.free_head = 0;
  }
  return 0;
}

// Whether the whole journal file is zeros (an empty file included).
int journal_all_zeros(State& state, uint64_t size, bool& zeros) {
  zeros = true;
  std::vector<char> chunk(64u << 10);
  for (uint64_t at = 0; at < size && zeros; at += chunk.size()) {
    size_t got = 0;
    if (int error = state.fs.read(state.jnl, at, chunk.data(), chunk.size(), got))
      return code_for_errno(error, kReadFault);
    zeros = std::all_of(chunk.begin(), chunk.begin() + std::ptrdiff_t(got),
                        [](char byte) { return byte == 0; });
    if (got == 0) break;
  }
  return 0;
}

// Step 6. The journal. Missing: no entries, made afresh in step 9. Present: it must be this
// file's journal at its full length, else 37. Then the entries C+1, C+2, ... from entry 0 are
// the operations to redo. The first entry that does not continue them may be the one in flight
// at the end (torn, or a batch cut short): that is dropped. It is damage instead (37, nothing
// written) when it is sealed and new, or when its operation demonstrably went past its commit
// point, or when any later entry is sealed and new outside the batch in flight.
int step6_read_journal(Opening& opening) {
  State& state = opening.state;
  const std::string path = file_path(state.directory, opening.context.description.name, "JNL");
  if (int error = state.fs.open(path, OpenMode::kReadWriteNoFollow, state.jnl)) {
    state.jnl = -1;
    if (error == ENOENT) {
      opening.journal_missing = true;
      opening.journal_loss = JournalLoss::kMissing;
      return step6_journal_lost(opening);
    }
    return fail(opening, error == ELOOP ? kInvalidJournalFile : code_for_errno(error, kReadFault),
                "JNL", error == ELOOP ? "a symbolic link" : "");
  }
  unsigned char header[format::journal_header::kBytes];
  size_t got = 0;
  if (int error = state.fs.read(state.jnl, 0, header, sizeof header, got))
    return code_for_errno(error, kReadFault);
  uint64_t size = 0;
  if (int error = state.fs.size(state.jnl, size)) return code_for_errno(error, kReadFault);
  uint32_t capacity = 0, version = 0;
  const Fault fault =
      got != sizeof header
          ? "cut short"
          : decode_journal_header(header, state.entry_size, state.file_id, capacity, version);
  if (!fault.empty() || size != format::kSector + uint64_t(state.entry_size) * capacity) {
    bool zeros = false;
    if (int code = journal_all_zeros(state, size, zeros)) return code;
    if (zeros) {
      opening.journal_old = true;  // nothing in it: replaced by a new one in step 9
      opening.journal_loss = size == 0 ? JournalLoss::kEmpty : JournalLoss::kZeroed;
      return step6_journal_lost(opening);
    }
    if (!opening.context.recovery)
      return fail(opening, kInvalidJournalFile, "JNL",
                  fault.empty() ? "length" : "header: " + std::string(fault));
    // Recovering: the entries are read at their places whatever the header says; each proves
    // itself or not.
    capacity = size > format::kSector
                   ? uint32_t(std::min<uint64_t>(format::kMaxJournalEntries,
                                                 (size - format::kSector) / state.entry_size))
                   : 0;
    version = format::kJournalVersion;
  } else {
    state.capacity = capacity;
  }
  opening.journal_old = version < format::kJournalVersion || opening.context.recovery;
  const uint32_t body = state.entry_body();
  std::vector<char> bytes(state.entry_size);
  // Entries are read in order, a chunk of them per read: an open after a clean close looks at
  // every entry, and one read each cost most of the open.
  const uint32_t per_chunk = std::max<uint32_t>(1, (64u << 10) / state.entry_size);
  std::vector<char> chunk;
  uint32_t chunk_first = 0;
  auto read_entry = [&](uint32_t i) {
    if (chunk.empty() || i < chunk_first || i >= chunk_first + per_chunk) {
      chunk_first = i;
      chunk.resize(size_t(std::min(per_chunk, capacity - i)) * state.entry_size);
      if (int code =
              read_exact(state.fs, state.jnl, format::kSector + uint64_t(i) * state.entry_size,
                         chunk.data(), chunk.size(), kInvalidJournalFile)) {
        chunk.clear();
        return code;
      }
    }
    const char* entry = chunk.data() + size_t(i - chunk_first) * state.entry_size;
    std::copy(entry, entry + state.entry_size, bytes.begin());
    return 0;
  };
  if (opening.salvage) {
    std::vector<std::vector<char>> sealed;
    for (uint32_t i = 0; i < capacity; ++i) {
      if (int code = read_entry(i)) return code;
      const Entry entry = decode_entry(bytes.data());
      if (entry_sealed(bytes.data(), body) && entry_consistent(state, bytes.data(), entry, 0)) {
        sealed.push_back(bytes);
      } else if (opening.context.recovery &&
                 !std::all_of(bytes.begin(), bytes.end(), [](char byte) { return byte == 0; }) &&
                 !(entry.file_id == state.file_id && entry.sequence <= state.ckpt)) {
        opening.context.recovery->unproved.push_back(entry.record);  // as it reads
      }
    }
    return step6_salvage_entries(opening, sealed);
  }
  uint32_t slots = state.slot_count, index = 0;
  for (; index < capacity; ++index) {
    if (int code = read_entry(index)) return code;
    // The sequence first: an entry of an older round ends the run without its checksum.
    Entry entry = decode_entry(bytes.data());
    if (entry.sequence != state.ckpt + 1 + index || !entry_sealed(bytes.data(), body) ||
        !entry_consistent(state, bytes.data(), entry, slots))
      break;
    slots = entry.slot_count;
    opening.pending.push_back(bytes);
  }
  // The batch in flight: the unfinished batch the run ends with, or one starting at `index`.
  uint32_t batch_start = index;
  while (batch_start > 0 && uint8_t(opening.pending[batch_start - 1][format::entry::kBatch]) ==
                                format::kBatchContinues)
    --batch_start;
  if (index == capacity) {
    opening.dropped_first = batch_start;
    opening.dropped_end = index;
    opening.pending.resize(batch_start);
    return journal_covers_data(opening);
  }
  // Entry `index` ends the run. What is it?
  const bool blank = std::all_of(bytes.begin(), bytes.end(), [](char byte) { return byte == 0; });
  if (index == 0 && blank) {
    // A journal no commit has written since it was made, or one whose entries were lost.
    opening.journal_loss = JournalLoss::kNoEntries;
    if (int code = step6_journal_lost(opening)) return code;
  } else if (entry_sealed(bytes.data(), body)) {
    Entry entry = decode_entry(bytes.data());
    // Entry 0 sealed past C + 1: the journal follows on from a later checkpoint than the meta
    // copy read (with a blank copy B, the one that held it).
    opening.journal_after_checkpoint = index == 0 && entry.file_id == state.file_id &&
                                       entry.sequence > state.ckpt + 1 &&
                                       entry_consistent(state, bytes.data(), entry, 0);
    if (entry.file_id != state.file_id || entry.sequence > state.ckpt)
      return fail(opening, kInvalidJournalFile, "JNL",
                  "entry " + std::to_string(index) + ": sealed and not in the run");
  } else if (!blank) {
    // Torn or damaged? A slot carrying its sequence (or a later one) shows that its operation
    // went past the commit point, so it was acknowledged: damage.
    uint64_t newest = 0;
    if (int code = newest_slot_sequence(state, newest)) return code;
    if (newest > state.ckpt + index)
      return fail(opening, kInvalidJournalFile, "JNL",
                  "entry " + std::to_string(index) + ": damaged, and its save reached the slots");
  }
  for (uint32_t later = index + 1; later < capacity; ++later) {
    if (int code = read_entry(later)) return code;
    Entry entry = decode_entry(bytes.data());
    if (entry.file_id != state.file_id || entry.sequence <= state.ckpt) continue;  // an older round
    if (!entry_sealed(bytes.data(), body)) continue;
    const bool in_flight_batch = entry.sequence == state.ckpt + 1 + later &&
                                 entry.batch_position <= later &&
                                 later - entry.batch_position <= batch_start;
    if (!in_flight_batch)
      return fail(opening, kInvalidJournalFile, "JNL",
                  "entry " + std::to_string(later) + ": sealed past the end of the run");
    opening.dropped_end = later + 1;
  }
  opening.dropped_first = batch_start;
  opening.dropped_end = std::max(opening.dropped_end, index);
  opening.pending.resize(batch_start);
  return opening.salvage ? 0 : journal_covers_data(opening);
}

}  // namespace

// For recover: a copy of the journal as NAME.JNL.bad, or NAME.JNL.bad.1, .2 ... when a copy an
// earlier repair kept holds that name (a kept copy is never replaced), then the open salvages (step
// 6 takes every entry that proves itself) and step 9 makes a new journal.
int keep_journal_copy(Opening& opening) {
  State& state = opening.state;
  opening.salvage = true;
  state.free_head = 0;
  const std::string path = file_path(state.directory, opening.context.description.name, "JNL");
  int handle = -1;
  if (int error = state.fs.open(path, OpenMode::kReadWriteNoFollow, handle))
    return error == ENOENT ? 0 : error == ELOOP ? kInvalidJournalFile : io(error);
  uint64_t size = 0;
  std::string bytes;
  int error = state.fs.size(handle, size);
  size_t got = 0;
  if (error == 0) {
    bytes.resize(size);
    error = state.fs.read(handle, 0, bytes.data(), bytes.size(), got);
  }
  state.fs.close(handle);
  if (error) return code_for_errno(error, kReadFault);
  std::string kept;
  if (int failed = write_kept_file(state.fs, path + ".bad", bytes.data(), got, kept)) return failed;
  opening.context.recovery->kept_journal = kept.substr(kept.rfind('/') + 1);
  return 0;
}

// Step 6 as the open takes it: a journal that does not follow on from copy A (37) beside a
// blank copy B means that B, the newer copy, was zeroed; the open salvages then.
int step6_read_journal_or_salvage(Opening& opening) {
  State& state = opening.state;
  const int code = step6_read_journal(opening);
  if (code != kInvalidJournalFile || !opening.blank_newer_possible ||
      !opening.journal_after_checkpoint)
    return code;
  if (state.jnl >= 0) state.fs.close(state.jnl);
  state.jnl = -1;
  opening.pending.clear();
  opening.dropped_first = opening.dropped_end = 0;
  opening.journal_missing = opening.journal_old = false;
  opening.journal_loss = JournalLoss::kNone;
  opening.salvage = true;
  opening.zeroed_b = true;
  state.free_head = 0;
  return step6_read_journal(opening);
}

}  // namespace tav::keyed::detail
