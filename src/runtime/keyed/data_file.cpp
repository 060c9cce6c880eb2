#include "runtime/keyed/data_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "runtime/keyed/bytes.hpp"
#include "runtime/keyed/meta_copy.hpp"
#include "runtime/keyed/slot_codec.hpp"

namespace tav::keyed::detail {

using namespace codec;
using bytes::get32;
using bytes::get64;

int read_exact(FileServices& fs, int handle, uint64_t offset, void* buf, size_t length,
               int short_code) {
  size_t got = 0;
  if (int error = fs.read(handle, offset, buf, length, got))
    return code_for_errno(error, kReadFault);
  return got == length ? 0 : short_code;
}

int io(int err) {
  return code_for_errno(err, kWriteFault);
}

// Writes `bytes` to a new file at `path` (created exclusively, never through a link) and syncs
// it. `exists_code` is the result when the name is taken. The handle stays open in `handle`
// when it is not null.
int write_new_file(FileServices& fs, const std::string& path, const void* bytes, size_t size,
                   int exists_code, int* handle) {
  int header_bytes = -1;
  if (int error = fs.open(path, OpenMode::kCreateNew, header_bytes))
    return error == EEXIST ? exists_code : io(error);
  int error = fs.write(header_bytes, 0, bytes, size);
  if (error == 0) error = fs.sync_data(header_bytes);
  if (error != 0 || !handle) {
    fs.close(header_bytes);
    return io(error);
  }
  *handle = header_bytes;
  return 0;
}

int write_kept_file(FileServices& fs, const std::string& path, const void* bytes, size_t size,
                    std::string& kept) {
  constexpr unsigned kMostKept = 10000;  // a bound on the names tried, far beyond any real use
  for (unsigned n = 0; n < kMostKept; ++n) {
    kept = n == 0 ? path : path + "." + std::to_string(n);
    const int code = write_new_file(fs, kept, bytes, size, -1);
    if (code != -1) return code;
  }
  return io(EEXIST);
}

int write_meta(State& state, uint64_t ckpt) {
  unsigned char bytes[format::kSector];
  Meta meta{state.meta_seq + 1,
            ckpt,
            state.file_id,
            state.slot_count,
            state.free_head,
            state.live,
            uint32_t(state.damaged.size())};
  encode_meta(bytes, meta);
  uint64_t off = meta.sequence % 2 == 0 ? format::kMetaAOffset : format::kMetaBOffset;
  if (!state.kept.empty()) {  // the list that goes with this copy, durable before it
    std::vector<unsigned char> list(format::kKeptBytes);
    kept::encode(list.data(), meta.sequence, state.kept);
    if (int error =
            state.fs.write(state.dat, kept::offset_for(meta.sequence), list.data(), list.size()))
      return io(error);
    if (int error = state.fs.sync_data(state.dat)) return io(error);
  }
  if (int error = state.fs.write(state.dat, off, bytes, sizeof bytes)) return io(error);
  if (int error = state.fs.sync_data(state.dat)) return io(error);
  state.meta_seq = meta.sequence;
  state.ckpt = ckpt;
  state.damaged_written = meta.damaged;
  return 0;
}
// Writes slot images to the data or memo file (`handle`), forgetting first the sound slots the
// reads keep: the only way a slot is written once the file is open. An errno, or 0.
int write_slots(State& state, int handle, uint64_t offset, const void* bytes, size_t size) {
  for (SoundSlots& known : state.sound.known) known.record = 0;
  return state.fs.write(handle, offset, bytes, size);
}

namespace {

// Reads record r's slot and memo slot from the files and checks them (read_slots' contract).
int read_and_check_slots(State& state, uint32_t record_number, std::vector<char>& slot,
                         std::vector<char>& memo_slot) {
  slot.resize(state.slot_size);
  if (int code = read_exact(state.fs, state.dat, state.slot_off(record_number), slot.data(),
                            slot.size(), kInvalidDataFile))
    return code;
  if (!slot_ok(slot.data(), state.slot_size, record_number)) return kInvalidDataFile;
  if (uint8_t(slot[format::slot::kState]) != format::kSlotLive) return kRecordNotFound;
  memo_slot.resize(state.mslot_size);
  if (state.mslot_size) {
    if (int code = read_exact(state.fs, state.mem, state.mslot_off(record_number), memo_slot.data(),
                              memo_slot.size(), kInvalidMemoFile))
      return code == kInvalidDataFile ? kInvalidMemoFile : code;
    if (!slot_ok(memo_slot.data(), state.mslot_size, record_number) ||
        uint8_t(memo_slot[format::slot::kState]) != format::kSlotLive ||
        get64(memo_slot.data() + format::slot::kSequence) != memo_sequence(slot.data()))
      return kInvalidMemoFile;
  }
  return 0;
}

}  // namespace

// Reads record r's slot and memo slot into `slot` and `memo_slot` and checks them: 0 for a
// sound live record, 35 outside the slots or deleted, 36 a damaged record slot, 60 a damaged
// memo slot, or an I/O code. One of the last two sound records is copied, not read again.
int read_slots(State& state, uint32_t record_number, std::vector<char>& slot,
               std::vector<char>& memo_slot) {
  if (record_number < 1 || record_number > state.slot_count) return kRecordNotFound;
  for (const SoundSlots& known : state.sound.known) {
    if (known.record != record_number) continue;
    slot = known.slot;
    memo_slot = known.memo_slot;
    return 0;
  }
  if (int code = read_and_check_slots(state, record_number, slot, memo_slot)) return code;
  SoundSlots& known = state.sound.known[state.sound.next];
  state.sound.next = (state.sound.next + 1) % state.sound.known.size();
  known.record = record_number;
  known.slot = slot;
  known.memo_slot = memo_slot;
  return 0;
}

// The memo slot of `record_number` as the memo file holds it now; nullptr (taken as blanks)
// without a memo file.
int memo_on_disk(State& state, uint32_t record_number, std::vector<char>& memo_slot,
                 const char*& memo) {
  memo = nullptr;
  if (state.mem < 0) return 0;
  memo_slot.resize(state.mslot_size);
  if (int code = read_exact(state.fs, state.mem, state.mslot_off(record_number), memo_slot.data(),
                            memo_slot.size(), kInvalidMemoFile))
    return code;
  memo = memo_slot.data() + format::kSlotHeader;
  return 0;
}

// The companion entries a change takes out (the record before a put or delete) and puts in (the
// Reads up to `length` bytes of a slot as they are on disk, unchecked; `bytes` keeps what the file
// holds (less at its end).
int raw_slot(State& state, int handle, uint64_t offset, uint32_t length, std::string& bytes) {
  bytes.assign(length, '\0');
  size_t got = 0;
  if (handle >= 0)
    if (int error = state.fs.read(handle, offset, bytes.data(), length, got))
      return code_for_errno(error, kReadFault);
  bytes.resize(got);
  return 0;
}

// The slot and memo slot of a kept deletion, read and checked: 0 when the slot is still the
// deleted record (sound, state deleted) and the memo slot its memo (sound, live, with the record
// slot's sequence less the memo gap); 36 or 60 when either no longer holds it.
int read_kept_slots(State& state, const KeptDeletion& kept, std::vector<char>& slot,
                    std::vector<char>& memo_slot) {
  slot.resize(state.slot_size);
  memo_slot.resize(state.mslot_size);
  if (int code = read_exact(state.fs, state.dat, state.slot_off(kept.record), slot.data(),
                            slot.size(), kInvalidDataFile))
    return code;
  if (!slot_ok(slot.data(), state.slot_size, kept.record) ||
      uint8_t(slot[format::slot::kState]) != format::kSlotDeleted)
    return kInvalidDataFile;
  if (int code = read_exact(state.fs, state.mem, state.mslot_off(kept.record), memo_slot.data(),
                            memo_slot.size(), kInvalidMemoFile))
    return code == kInvalidDataFile ? kInvalidMemoFile : code;
  if (!slot_ok(memo_slot.data(), state.mslot_size, kept.record) ||
      uint8_t(memo_slot[format::slot::kState]) != format::kSlotLive ||
      get64(memo_slot.data() + format::slot::kSequence) !=
          get64(slot.data() + format::slot::kSequence) - kept.memo_gap)
    return kInvalidMemoFile;
  return 0;
}

// After a salvage the list of kept deletions is the one of the meta copy it started from, and
// the entries that changed it since may be gone (a lost journal) or not redone (their slots

// Space for slot r in the data and memo files, reserved before the commit point.
int reserve_slot(State& state, uint32_t record_number) {
  uint64_t want = uint64_t(record_number) + std::max<uint64_t>(16, record_number / 8);
  if (record_number > state.dat_alloc) {
    if (int error = state.fs.allocate(state.dat, state.slot_off(uint32_t(state.dat_alloc) + 1),
                                      (want - state.dat_alloc) * state.slot_size))
      return io(error);
    state.dat_alloc = want;
  }
  if (state.mslot_size && record_number > state.mem_alloc) {
    if (int error = state.fs.allocate(state.mem, state.mslot_off(uint32_t(state.mem_alloc) + 1),
                                      (want - state.mem_alloc) * state.mslot_size))
      return io(error);
    state.mem_alloc = want;
  }
  return 0;
}

// The commit point: the changes' journal entries, written together and synced once; then the
// The slot a new record takes, given the free list head and the slot count: with reclaim the
// head of the free list (and `next_free` becomes its successor), else a new slot at the end. A
// damaged free slot is never reused: the free list is given up (it only costs space).
int choose_slot(State& state, bool reclaim, uint32_t free_head, uint32_t slot_count,
                uint32_t& record_number, uint32_t& next_free) {
  next_free = free_head;
  if (reclaim && free_head != 0) {
    std::vector<char> old(state.slot_size);
    if (int code = read_exact(state.fs, state.dat, state.slot_off(free_head), old.data(),
                              old.size(), kInvalidDataFile))
      return code;
    const uint32_t next = get32(old.data() + format::kSlotHeader);
    if (slot_ok(old.data(), state.slot_size, free_head) &&
        uint8_t(old[format::slot::kState]) == format::kSlotDeleted && next <= slot_count &&
        next != free_head) {
      record_number = free_head;
      next_free = next;
      return 0;
    }
    next_free = 0;
  }
  if (slot_count >= format::kMaxSlots) return kDiskFull;
  record_number = slot_count + 1;
  return 0;
}

// The record numbers a full read of the data file covers: every slot up to its end, at least
// the slot count.
int last_slot_in_file(State& state, uint32_t& last) {
  uint64_t size = 0;
  if (int error = state.fs.size(state.dat, size)) return code_for_errno(error, kReadFault);
  const uint64_t in_file =
      size > format::kSlotsOffset ? (size - format::kSlotsOffset) / state.slot_size : 0;
  last = uint32_t(
      std::min<uint64_t>(format::kMaxSlots, std::max<uint64_t>(in_file, state.slot_count)));
  return 0;
}

// Reads `bytes` at `offset` of the file `handle` into `buf` (sized to hold them), zeros past the
// file's end.
int read_chunk(State& state, int handle, uint64_t offset, size_t bytes, std::vector<char>& buf) {
  size_t got = 0;
  if (int error = state.fs.read(handle, offset, buf.data(), bytes, got))
    return code_for_errno(error, kReadFault);
  std::fill(buf.begin() + std::ptrdiff_t(got), buf.end(), '\0');
  return 0;
}

SlotFinding judge_slot(const State& state, const char* slot, uint32_t record) {
  if (std::all_of(slot, slot + state.slot_size, [](char byte) { return byte == 0; }) ||
      uncommitted_bulk(state, slot, record))
    return SlotFinding::kPassOver;
  if (slot_ok(slot, state.slot_size, record)) return SlotFinding::kSound;
  return state.counts_trusted && record > state.slot_count ? SlotFinding::kPassOver
                                                           : SlotFinding::kDamaged;
}

// Reads every slot up to the end of the data file, as the rebuild does (never-written slots,
// uncommitted bulk slots and torn slots past the slot count are passed over), and lists the
// damaged records in `out`; with `memos`, the memo slot of each sound live record is checked
// too. `live` counts the sound live records. Only reads; state.damaged becomes the damaged
// record slots found.
int scan_slots(State& state, bool memos, std::vector<KeyedFile::DamagedRecord>& out,
               uint32_t& live) {
  live = 0;
  memos = memos && state.mslot_size != 0;
  uint32_t last = 0;
  if (int code = last_slot_in_file(state, last)) return code;
  const uint32_t chunk = std::max<uint32_t>(1, (64u << 10) / state.slot_size);
  std::vector<char> slots(size_t(chunk) * state.slot_size), memo_slots;
  if (memos) memo_slots.resize(size_t(chunk) * state.mslot_size);
  const uint32_t record_length = state.slot_size - format::kSlotHeader;
  const uint32_t memo_length = state.mslot_size ? state.mslot_size - format::kSlotHeader : 0;
  state.damaged.clear();
  for (uint32_t first = 1; first <= last; first += chunk) {
    const uint32_t count = std::min(chunk, last - first + 1);
    if (int code = read_chunk(state, state.dat, state.slot_off(first),
                              size_t(count) * state.slot_size, slots))
      return code;
    if (memos)
      if (int code = read_chunk(state, state.mem, state.mslot_off(first),
                                size_t(count) * state.mslot_size, memo_slots))
        return code;
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t record = first + i;
      const char* slot = slots.data() + size_t(i) * state.slot_size;
      const char* memo = memos ? memo_slots.data() + size_t(i) * state.mslot_size : nullptr;
      const SlotFinding finding = judge_slot(state, slot, record);
      if (finding == SlotFinding::kPassOver) continue;
      const bool sound = finding == SlotFinding::kSound;
      const bool is_live = uint8_t(slot[format::slot::kState]) == format::kSlotLive;
      int code = 0;
      if (!sound) {
        code = kInvalidDataFile;
        state.damaged.insert(record);
      } else if (memo && is_live &&
                 (!slot_ok(memo, state.mslot_size, record) ||
                  uint8_t(memo[format::slot::kState]) != format::kSlotLive ||
                  get64(memo + format::slot::kSequence) != memo_sequence(slot))) {
        code = kInvalidMemoFile;
      }
      if (code == 0) {
        live += is_live;
        continue;
      }
      KeyedFile::DamagedRecord damaged{record, code,
                                       std::string(slot + format::kSlotHeader, record_length),
                                       std::string(memo_length, ' ')};
      if (memo) damaged.memo_bytes.assign(memo + format::kSlotHeader, memo_length);
      out.push_back(std::move(damaged));
    }
  }
  return 0;
}

// The highest sequence any sound slot of the data file carries, up to the end of the file.
// Read only when the journal ends in an unreadable entry: recovery reads every slot then anyway.
int newest_slot_sequence(State& state, uint64_t& newest) {
  newest = 0;
  uint64_t size = 0;
  if (int error = state.fs.size(state.dat, size)) return code_for_errno(error, kReadFault);
  const uint64_t slots =
      size > format::kSlotsOffset ? (size - format::kSlotsOffset) / state.slot_size : 0;
  const uint32_t chunk = std::max<uint32_t>(1, (1u << 20) / state.slot_size);
  std::vector<char> buffer(size_t(chunk) * state.slot_size);
  for (uint64_t first = 1; first <= std::min<uint64_t>(slots, format::kMaxSlots); first += chunk) {
    const uint32_t count = uint32_t(std::min<uint64_t>(chunk, slots - first + 1));
    if (int code = read_exact(state.fs, state.dat, state.slot_off(uint32_t(first)), buffer.data(),
                              size_t(count) * state.slot_size, kInvalidDataFile))
      return code;
    for (uint32_t i = 0; i < count; ++i) {
      const char* slot = buffer.data() + size_t(i) * state.slot_size;
      // A bulk slot is written before its commit: it proves nothing about the entry.
      if (slot_ok(slot, state.slot_size, uint32_t(first + i)) &&
          !(uint8_t(slot[format::slot::kFlags]) & format::kSlotBulk))
        newest = std::max(newest, get64(slot + format::slot::kSequence));
    }
  }
  return 0;
}

}  // namespace tav::keyed::detail
