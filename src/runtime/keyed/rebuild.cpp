#include "runtime/keyed/rebuild.hpp"

#include <algorithm>
#include <cstring>
#include <functional>

#include "runtime/keyed/bytes.hpp"
#include "runtime/keyed/companion_index.hpp"
#include "runtime/keyed/companion_upkeep.hpp"
#include "runtime/keyed/data_file.hpp"
#include "runtime/keyed/journal_writer.hpp"
#include "runtime/keyed/key_values.hpp"
#include "runtime/keyed/run_sorter.hpp"
#include "runtime/keyed/slot_codec.hpp"

namespace tav::keyed::detail {

namespace {
uint32_t g_merged_bulk_adds = 0;  // 0: format::kCompanionBulkInserts
}

uint32_t merged_bulk_adds() {
  return g_merged_bulk_adds ? g_merged_bulk_adds : format::kCompanionBulkInserts;
}

void set_merged_bulk_adds(uint32_t adds) {
  g_merged_bulk_adds = adds;
}

using namespace codec;
using bytes::get64;

namespace {
// Memory for sorting the index entries of a rebuild, shared by the keys; beyond it sorted runs
// go to NAME.Knn.srt and are merged from there.
constexpr size_t kSortBudget = 1u << 20;
size_t g_sort_budget = kSortBudget;
}  // namespace

void set_sort_budget(size_t bytes) {
  g_sort_budget = bytes ? bytes : kSortBudget;
}

// Writes the indexes `which` names (by index number less one; empty: every index) afresh from
// the data file (NAME.Knn.new, synced, renamed, directory synced); the others are left as they
// are. Every slot up to the end of the data file whose checksum holds is read, whatever the
// counts say: a live slot beyond the slot count raises it, and the live count is the number of
// live slots found. A damaged slot is left out and left as it is (its number goes to
// `damaged`). dup is set when a unique key met a value twice.
int rebuild_indexes(const Context& context, State& state, bool& dup, std::vector<uint32_t>& damaged,
                    std::vector<bool> which) {
  const FileDescription& description = context.description;
  const size_t nk = description.keys.size(), ni = index_count(description);
  which.resize(ni, which.empty());
  const bool companion = ni > nk && which[nk];
  const size_t rebuilt = size_t(std::count(which.begin(), which.end(), true));
  uint32_t last = 0;
  if (int code = last_slot_in_file(state, last)) return code;
  // Work: each slot read, then each entry written to its index (a slot's share per index).
  const uint64_t total = uint64_t(last) * (1 + rebuilt);
  uint64_t done = 0;
  auto report = [&](uint64_t more) {
    done = std::min(total, done + more);
    if (context.progress && *context.progress) (*context.progress)(done, total);
  };
  report(0);
  std::vector<std::unique_ptr<RunSorter>> sorters;
  // The keys share the sort budget; the companion, with many entries a record, has sixteen
  // times as much of its own (16 MiB by default), which keeps its runs few.
  for (size_t key_index = 0; key_index < ni; ++key_index)
    sorters.push_back(
        !which[key_index]
            ? nullptr
            : std::make_unique<RunSorter>(
                  state.fs,
                  file_path(state.directory, description.name, index_ext(key_index + 1)) + ".srt",
                  params_for(description, key_index, 0).key_length + 4,
                  key_index < nk ? std::max<size_t>(1, g_sort_budget / nk) : 16 * g_sort_budget));
  const uint32_t chunk = std::max<uint32_t>(1, (64u << 10) / state.slot_size);
  std::vector<char> buf(size_t(chunk) * state.slot_size);
  // The companion's values come from the memo too: its slots are read alongside.
  std::vector<char> memo_buf(companion && state.mem >= 0 ? size_t(chunk) * state.mslot_size : 0);
  uint64_t companion_entries_added = 0;
  uint32_t live = 0, highest = 0;
  uint64_t newest = 0;
  const size_t first_damaged = damaged.size();
  for (uint32_t first = 1; first <= last; first += chunk) {
    const uint32_t count = std::min(chunk, last - first + 1);
    if (int code = read_chunk(state, state.dat, state.slot_off(first),
                              size_t(count) * state.slot_size, buf))
      return code;
    if (!memo_buf.empty())
      if (int code = read_chunk(state, state.mem, state.mslot_off(first),
                                size_t(count) * state.mslot_size, memo_buf))
        return code;
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t record = first + i;
      const char* slot = buf.data() + size_t(i) * state.slot_size;
      const SlotFinding finding = judge_slot(state, slot, record);
      if (finding == SlotFinding::kPassOver) continue;
      highest = record;  // a slot once written, damaged or not, is never handed out again
      if (finding == SlotFinding::kDamaged) {
        damaged.push_back(record);
        continue;
      }
      newest = std::max(newest, get64(slot + format::slot::kSequence));
      if (uint8_t(slot[format::slot::kState]) != format::kSlotLive) continue;
      ++live;
      for (size_t key_index = 0; key_index < nk; ++key_index) {
        if (!sorters[key_index]) continue;
        bool entry;
        std::string value = key_value(description, key_index, slot + format::kSlotHeader, entry);
        if (!entry) continue;
        if (int code = sorters[key_index]->add(with_recno(std::move(value), record).data()))
          return code;
      }
      if (companion) {
        const char* memo_slot =
            memo_buf.empty() ? nullptr : memo_buf.data() + size_t(i) * state.mslot_size;
        const bool memo_sound = memo_slot && slot_ok(memo_slot, state.mslot_size, record) &&
                                get64(memo_slot + format::slot::kSequence) == memo_sequence(slot);
        int code = 0;
        each_companion_entry(description, slot + format::kSlotHeader,
                             memo_sound ? memo_slot + format::kSlotHeader : nullptr, record,
                             [&](const char* entry) {
                               if (code == 0) code = sorters[nk]->add(entry);
                               ++companion_entries_added;
                             });
        if (code) return code;
      }
    }
    report(count);
  }
  std::vector<char>().swap(buf);  // not needed by the merges and the bulk loads
  std::vector<char>().swap(memo_buf);
  state.damaged.clear();  // the rebuild has read every slot: these are all there are
  for (size_t i = first_damaged; i < damaged.size(); ++i) state.damaged.insert(damaged[i]);
  state.slot_count = std::max(state.slot_count, highest);
  state.live = live;
  state.seq = std::max(state.seq, newest);  // only above it when the meta copies were lost
  state.dat_alloc = std::max<uint64_t>(state.dat_alloc, state.slot_count);
  for (size_t key_index = 0; key_index < ni; ++key_index) {
    if (!sorters[key_index]) continue;
    RunSorter& sorter = *sorters[key_index];
    if (int code = sorter.finish()) return code;
    const size_t len = params_for(description, key_index, 0).key_length + 4;
    const bool unique = key_index < nk && description.keys[key_index].unique;
    // A key's index has at most one entry a slot; the companion's share is spread over its
    // entries.
    const uint64_t per_step =
        key_index < nk || companion_entries_added == 0
            ? 16384
            : std::max<uint64_t>(1, 16384 * uint64_t(last) / companion_entries_added);
    std::string previous;  // the value of the entry given last
    uint64_t given = 0;
    auto source = [&](const char*& entry_bytes) {
      for (;;) {
        if (int code = sorter.next(entry_bytes)) return code;
        if (entry_bytes && ++given % 16384 == 0) report(per_step);
        if (!entry_bytes || !unique) return 0;
        if (!previous.empty() && std::memcmp(previous.data(), entry_bytes, len - 4) == 0) {
          dup = true;  // the lower record number keeps the value
          continue;
        }
        previous.assign(entry_bytes, len - 4);
        return 0;
      }
    };
    const std::string path = file_path(state.directory, description.name, index_ext(key_index + 1));
    // The temporary name is the store's own: a leftover of a cut rebuild is removed first.
    if (int error = state.fs.remove(path + ".new")) return io(error);
    if (int error =
            IndexFile::build(state.fs, path + ".new",
                             params_for(description, key_index, state.file_id), state.seq, source))
      return error;
    sorters[key_index].reset();
    if (int error = state.fs.rename(path + ".new", path)) return io(error);
    report(last - std::min<uint64_t>(last, given / 16384 * per_step));  // the rest of its share
  }
  if (rebuilt)
    if (int error = state.fs.sync_dir(state.directory)) return io(error);
  return 0;
}

// rebuild_indexes of the indexes `which` names; when the slots prove newer than the meta copy
// (its sequence rises), the indexes left as they were no longer match the checkpoint and are
// rebuilt too.
int rebuild_named_indexes(const Context& context, State& state, bool& dup,
                          std::vector<uint32_t>& damaged, const std::vector<bool>& which) {
  const uint64_t sequence = state.seq;
  const size_t first_damaged = damaged.size();
  if (int code = rebuild_indexes(context, state, dup, damaged, which)) return code;
  if (state.seq == sequence || std::find(which.begin(), which.end(), false) == which.end())
    return 0;
  damaged.resize(first_damaged);
  return rebuild_indexes(context, state, dup, damaged);
}

// Rebuilds index `index_number` (keys from 1, then the companion; 0: every index) in place from
// the data file while the file is open (one of its pages failed its checks: the index is derived
// data).
// Checkpoints first, so that the rebuilt index matches the meta copy as the others do.
int heal_indexes(State& state, size_t index_number) {
  if (!state.health.sound()) return state.health.code();
  if (state.batch.open())
    return kInvalidKeyFile;  // the open batch's adds were checked on the old one
  if (state.on_rebuild) state.on_rebuild(false);
  int code = checkpoint(state);
  for (auto& index : state.idx) index->close();
  const uint32_t slots = state.slot_count, live = state.live;
  bool duplicates = false;
  std::vector<uint32_t> damaged;
  const std::string unused;
  std::vector<bool> which(state.idx.size(), index_number == 0);
  if (index_number >= 1 && index_number <= which.size()) which[index_number - 1] = true;
  if (code == 0)
    code = rebuild_named_indexes({*state.description, unused, state.fs, state.progress}, state,
                                 duplicates, damaged, which);
  if (code == 0 && (state.slot_count != slots || state.live != live || state.seq != state.ckpt ||
                    state.damaged.size() != state.damaged_written))
    code = write_meta(state, state.seq);
  for (auto& index : state.idx)
    if (code == 0) code = index->open(state.ckpt, true, kKeyFileMustBeRebuilt);
  if (state.on_rebuild) state.on_rebuild(true);
  if (code != 0) return state.health.final_failure(code);
  if (state.on_damage)
    for (uint32_t record : damaged) state.on_damage(record, kInvalidDataFile);
  return 0;
}

// The entries of index `key_index` (keys from 0, then the companion) of a committed bulk batch
// too large for them to wait in memory as changed pages: `feed` hands them to the sort (bounded
// memory, its runs in NAME.Knn.srt), and they are merged with the index's own entries into a new
// index file, written whole (NAME.Knn.new, synced, renamed). The index's own entries of the
// records in `dropped` (sorted: those the batch replaced) are left out. The caller checkpoints
// every index afterwards; the data file is not read again.
//
// Until the meta copy names the batch's sequence, the new file's generation matches no
// checkpoint: an end in between leaves the journal's batch to redo, and the open rebuilds the
// index it finds out of step, as for any unclean end (the sort's runs and a half-written new file
// are never read; the next sort or merge of the index removes them).
int merge_bulk_index(State& state, size_t key_index, size_t budget,
                     const std::vector<uint32_t>& dropped,
                     const std::function<int(RunSorter&)>& feed) {
  IndexFile& index = *state.idx[key_index];
  const FileDescription& description = *state.description;
  const std::string path = file_path(state.directory, description.name, index_ext(key_index + 1));
  const uint32_t length = index.entry_length();
  RunSorter sorter(state.fs, path + ".srt", length, budget);
  if (int code = feed(sorter)) return code;
  if (int code = sorter.finish()) return code;
  // Both sides in ascending order; an entry on both (the index may hold a stale one) goes once.
  std::string own(length, '\0'), given;
  bool own_left = false, advance_own = false, advance_new = false;
  const char* fresh = nullptr;
  auto dropped_own = [&] {
    return own_left && std::binary_search(dropped.begin(), dropped.end(),
                                          bytes::get32be(own.data() + length - 4));
  };
  auto next_own = [&] {
    do {
      given.swap(own);
      if (int code = index.first_gt(given, own, own_left)) return code;
    } while (dropped_own());
    return 0;
  };
  if (int code = index.first_ge(own, own, own_left)) return code;
  if (dropped_own())
    if (int code = next_own()) return code;
  if (int code = sorter.next(fresh)) return code;
  auto source = [&](const char*& entry) {
    if (advance_own)
      if (int code = next_own()) return code;
    if (advance_new)
      if (int code = sorter.next(fresh)) return code;
    const int order = !own_left ? 1 : !fresh ? -1 : std::memcmp(own.data(), fresh, length);
    advance_own = own_left && order <= 0;
    advance_new = fresh && order >= 0;
    entry = !own_left && !fresh ? nullptr : order <= 0 ? own.data() : fresh;
    return 0;
  };
  if (int error = state.fs.remove(path + ".new")) return io(error);
  if (int code =
          IndexFile::build(state.fs, path + ".new",
                           params_for(description, key_index, state.file_id), state.seq, source))
    return code;
  index.close();  // its changed pages are in the new file
  if (int error = state.fs.rename(path + ".new", path)) return io(error);
  if (int error = state.fs.sync_dir(state.directory)) return io(error);
  return index.open(state.seq, true, kKeyFileMustBeRebuilt);
}

int merge_bulk_keys(State& state, const BatchKeys& keys, const std::vector<uint32_t>& dropped) {
  const size_t nk = state.description->keys.size();
  for (size_t key_index = 0; key_index < nk; ++key_index) {
    auto feed = [&](RunSorter& sorter) {
      for (uint32_t add = 0; add < keys.size(); ++add)
        if (std::string_view entry = keys.entry(add, key_index); !entry.empty())
          if (int code = sorter.add(entry.data())) return code;
      return 0;
    };
    // The keys share the sort budget, as a rebuild's do.
    if (int code = merge_bulk_index(state, key_index, std::max<size_t>(1, g_sort_budget / nk),
                                    dropped, feed))
      return code;
  }
  return 0;
}

int merge_bulk_companion(State& state, uint32_t first, uint32_t last,
                         const std::vector<uint32_t>& dropped) {
  auto feed = [&](RunSorter& sorter) {
    return each_bulk_companion_entry(
        state, first, last, [&](const char* entry) { return sorter.add(entry); }, [] { return 0; });
  };
  return merge_bulk_index(state, state.description->keys.size(), 16 * g_sort_budget, dropped, feed);
}
}  // namespace tav::keyed::detail
