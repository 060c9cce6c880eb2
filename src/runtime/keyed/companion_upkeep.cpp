#include "runtime/keyed/companion_upkeep.hpp"

#include <algorithm>
#include <utility>

#include "runtime/keyed/companion_index.hpp"
#include "runtime/keyed/data_file.hpp"
#include "runtime/keyed/parallel.hpp"
#include "runtime/keyed/rebuild.hpp"
#include "runtime/keyed/replacement_list.hpp"
#include "runtime/keyed/slot_codec.hpp"

namespace tav::keyed::detail {

using namespace codec;

// The companion index, or nullptr when the file has none.
IndexFile* companion_index(State& state) {
  const FileDescription* description = state.description;
  if (!description || !description->companion.value_length) return nullptr;
  return state.idx[description->keys.size()].get();
}

int companion_changes(State& state, const std::vector<Change>& changes,
                      std::vector<CompanionChange>& out) {
  IndexFile* index = companion_index(state);
  out.assign(index ? changes.size() : 0, {});
  if (!index) return 0;
  if (int code = catch_up_companion(state)) return code;
  uint32_t inserts = 0;
  std::vector<char> memo_slot;
  for (size_t i = 0; i < changes.size(); ++i) {
    const Change& change = changes[i];
    if (bulk_operation(change.entry.operation)) continue;  // after the commit, from its slots
    const uint32_t record = change.entry.record;
    const char* memo = nullptr;
    if (change.prior || change.memo_slot.empty())
      if (int code = memo_on_disk(state, record, memo_slot, memo)) return code;
    if (change.prior)
      out[i].before = companion_entries(*state.description, change.prior, memo, record);
    if (uint8_t(change.slot[format::slot::kState]) != format::kSlotLive) continue;
    if (!change.memo_slot.empty()) memo = change.memo_slot.data() + format::kSlotHeader;
    out[i].after = companion_entries(*state.description, change.slot.data() + format::kSlotHeader,
                                     memo, record);
    // Room for the entries the change adds (a put keeps most of its words).
    for (const std::string& entry : out[i].after)
      inserts += !std::binary_search(out[i].before.begin(), out[i].before.end(), entry);
  }
  return index->reserve(inserts);
}

// Hands the companion entries of a bulk batch's adds (first .. last) to `take` (valid for the
// call), read back from the data and memo files a chunk of slots at a time; `chunk_done` follows
// each chunk's entries. A chunk's records are split over a few threads, each gathering its
// part's entries, which are then handed over in record order on this one.
int each_bulk_companion_entry(State& state, uint32_t first, uint32_t last,
                              const std::function<int(const char* entry)>& take,
                              const std::function<int()>& chunk_done) {
  const uint32_t chunk = std::max<uint32_t>(1, (4u << 20) / state.slot_size);
  const size_t length = state.description->companion.value_length + 4;
  std::vector<char> slots(size_t(chunk) * state.slot_size),
      memos(state.mem >= 0 ? size_t(chunk) * state.mslot_size : 0);
  std::vector<std::vector<char>> found(parallel_threads());
  for (uint64_t at = first; at <= last; at += chunk) {
    const uint32_t count = uint32_t(std::min<uint64_t>(chunk, last - at + 1));
    if (int code = read_exact(state.fs, state.dat, state.slot_off(uint32_t(at)), slots.data(),
                              size_t(count) * state.slot_size, kInvalidDataFile))
      return code;
    if (!memos.empty())
      if (int code = read_exact(state.fs, state.mem, state.mslot_off(uint32_t(at)), memos.data(),
                                size_t(count) * state.mslot_size, kInvalidMemoFile))
        return code;
    const size_t parts = count < 512 ? 1 : found.size();
    in_parallel(parts, [&](size_t part) {
      std::vector<char>& entries = found[part];
      entries.clear();
      for (size_t i = count * part / parts; i < count * (part + 1) / parts; ++i) {
        const char* slot = slots.data() + i * state.slot_size;
        if (uint8_t(slot[format::slot::kState]) != format::kSlotLive) continue;
        const char* memo =
            memos.empty() ? nullptr : memos.data() + i * state.mslot_size + format::kSlotHeader;
        each_companion_entry(
            *state.description, slot + format::kSlotHeader, memo, uint32_t(at + i),
            [&](const char* entry) { entries.insert(entries.end(), entry, entry + length); });
      }
    });
    for (size_t part = 0; part < parts; ++part)
      for (size_t e = 0; e < found[part].size(); e += length)
        if (int code = take(found[part].data() + e)) return code;
    if (int code = chunk_done()) return code;
  }
  return 0;
}

// Inserts the companion entries of a bulk batch's adds (first .. last), each chunk's sorted (so
// that each insert starts from the leaf of the one before); unless the batch is so large that
// the caller merges them in instead (merge_bulk_companion).
int companion_bulk_inserts(State& state, uint32_t first, uint32_t last) {
  IndexFile* index = companion_index(state);
  if (!index || last - first + 1 > merged_bulk_adds()) return 0;
  const size_t length = index->entry_length();
  std::vector<std::string> entries;
  return each_bulk_companion_entry(
      state, first, last,
      [&](const char* entry) {
        entries.emplace_back(entry, length);
        return 0;
      },
      [&] {
        std::sort(entries.begin(), entries.end());
        if (int code = index->reserve_many(entries.size())) return code;
        for (const std::string& entry : entries)
          if (int code = index->insert(entry)) return code;
        entries.clear();
        return 0;
      });
}

// Step 8R for the companion index: a redone operation's new values go into the backlog. The
// record's values before it are not known (the journal carries the key values only), so they
// stay: the index may then name a record for a value it no longer holds, which its callers
// check. A put that kept its memo takes the memo slot on disk, which step 8 has brought up to
// date.
int defer_companion_add(State& state, uint32_t record, const char* slot) {
  if (!companion_index(state)) return 0;
  std::vector<char> memo_slot;
  const char* memo = nullptr;
  if (memo_kept(slot)) {
    if (int code = memo_on_disk(state, record, memo_slot, memo)) return code;
  } else if (state.mslot_size) {
    memo = slot + state.slot_size + format::kSlotHeader;  // the entry's memo image follows
  }
  std::vector<std::string> entries =
      companion_entries(*state.description, slot + format::kSlotHeader, memo, record);
  std::vector<std::string>& backlog = state.companion_backlog.entries;
  backlog.insert(backlog.end(), std::make_move_iterator(entries.begin()),
                 std::make_move_iterator(entries.end()));
  return 0;
}

void defer_companion_bulk_adds(State& state, uint32_t first, uint32_t last) {
  if (companion_index(state)) state.companion_backlog.bulk_adds.emplace_back(first, last);
}

namespace {

// The backlog's entries in ascending order (each insert then starts from the leaf of the one
// before, and a leaf many of them share is read once), then the bulk batches' adds.
int insert_backlog(State& state, IndexFile& index, CompanionBacklog& backlog) {
  std::vector<std::string>& entries = backlog.entries;
  std::sort(entries.begin(), entries.end());
  entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
  if (int code = index.reserve(uint32_t(entries.size()))) return code;
  for (const std::string& entry : entries)
    if (int code = index.insert(entry)) return code;
  for (const auto& [first, last] : backlog.bulk_adds)
    if (int code = companion_bulk_inserts(state, first, last)) return code;
  return 0;
}

}  // namespace

// The backlog leaves the state before it goes in, so that the heal below (whose checkpoint
// comes back here) finds it empty. An index that fails its checks is rebuilt from the data
// file, which holds every redone slot. Any other failure is final: the close then skips its
// checkpoint, and the next open redoes the journal again; until then every use of the index,
// which may hold only part of the backlog, gives that failure.
int catch_up_companion(State& state) {
  if (state.companion_backlog.failure) return state.companion_backlog.failure;
  if (state.companion_backlog.empty()) return 0;
  CompanionBacklog backlog = std::exchange(state.companion_backlog, {});
  int code = insert_backlog(state, *companion_index(state), backlog);
  if (code == kInvalidKeyFile) code = heal_indexes(state, state.description->keys.size() + 1);
  if (code) state.companion_backlog.failure = state.health.final_failure(code);
  return code;
}

}  // namespace tav::keyed::detail
