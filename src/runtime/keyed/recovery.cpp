#include "runtime/keyed/recovery.hpp"

#include <algorithm>

#include "runtime/keyed/bytes.hpp"
#include "runtime/keyed/companion_upkeep.hpp"
#include "runtime/keyed/data_file.hpp"
#include "runtime/keyed/index_changes.hpp"
#include "runtime/keyed/journal_entry.hpp"
#include "runtime/keyed/journal_writer.hpp"
#include "runtime/keyed/key_values.hpp"
#include "runtime/keyed/open_steps.hpp"
#include "runtime/keyed/prior_keys.hpp"
#include "runtime/keyed/rebuild.hpp"
#include "runtime/keyed/replacement_list.hpp"
#include "runtime/keyed/slot_codec.hpp"
#include "runtime/keyed/store_status.hpp"

namespace tav::keyed::detail {

using namespace codec;
using bytes::get64;

namespace {

// After a salvage the list of kept deletions is the one of the meta copy it started from, and
// the entries that changed it since may be gone (a lost journal) or not redone (their slots
// held them already): a record it names may have been brought back, or given up and taken by
// an add. Only the deletions whose slots still hold them stay listed; the others are live
// records or free space, and giving such a slot up later would write over a record.
int keep_deletions_the_slots_hold(State& state) {
  std::vector<char> slot, memo_slot;
  std::vector<KeptDeletion> holding;
  for (const KeptDeletion& kept : state.kept) {
    const int code = read_kept_slots(state, kept, slot, memo_slot);
    if (code == 0)
      holding.push_back(kept);
    else if (code != kInvalidDataFile && code != kInvalidMemoFile)
      return code;
  }
  state.kept = std::move(holding);
  return 0;
}

// Step 7. Without entries to redo, each index must match the checkpoint exactly: missing 46,
// anything wrong (a link included) 38.
int step7_open_indexes(Opening& opening, bool need_rebuild) {
  State& state = opening.state;
  const FileDescription& description = opening.context.description;
  for (size_t key = 0; key < index_count(description); ++key)
    state.idx.push_back(std::make_unique<IndexFile>(
        state.fs, file_path(state.directory, description.name, index_ext(key + 1)),
        params_for(description, key, state.file_id)));
  if (need_rebuild) {
    if (opening.keys_only && index_count(description) > description.keys.size())
      opening.keep_companion = state.idx.back()->open(state.ckpt, true, kKeyFileMustBeRebuilt) == 0;
    return 0;
  }
  for (size_t key = 0; key < state.idx.size(); ++key)
    if (int code = state.idx[key]->open(state.ckpt, true, kKeyFileMustBeRebuilt))
      return fail(opening, code, index_ext(key + 1),
                  code == kKeyFileMustBeRebuilt ? "missing"
                  : code == kInvalidKeyFile     ? "unusable"
                                                : "");
  return 0;
}

// Step 7, an index unusable (38): it holds nothing the data file does not, so every such index
// is moved aside as NAME.Knn.bad (kept for inspection; when that name is taken by one kept
// before, NAME.Knn.bad.1, .2 ...) and the open reports 46, as for a missing index: the caller
// rebuilds at once, with its message. The kept name is claimed by a new empty file first, so
// the move never replaces a kept file (a crash between leaves that empty file behind).
int step7_set_aside_bad_indexes(Opening& opening) {
  State& state = opening.state;
  const FileDescription& description = opening.context.description;
  std::string first = "K01", moved;  // the first index set aside, and where it went
  for (size_t key = 0; key < state.idx.size(); ++key) {
    const int code = state.idx[key]->open(state.ckpt, true, kKeyFileMustBeRebuilt);
    state.idx[key]->close();
    if (code != kInvalidKeyFile) continue;
    const std::string path = file_path(state.directory, description.name, index_ext(key + 1));
    std::string kept;
    if (int failed = write_kept_file(state.fs, path + ".bad", "", 0, kept)) return failed;
    if (int error = state.fs.rename(path, kept)) return io(error);
    if (moved.empty()) {
      first = index_ext(key + 1);
      moved = kept.substr(kept.rfind('/') + 1);
    }
  }
  if (!moved.empty())
    if (int error = state.fs.sync_dir(state.directory)) return io(error);
  return fail(opening, kKeyFileMustBeRebuilt, first,
              moved.empty() ? "unusable" : "unusable, set aside as " + moved);
}

// Step 8 for a bulk entry that replaces records: the deletions its replacement list calls for,
// made again (each writes the same image; in a salvage only over a slot holding an earlier
// operation). A list that fails its checks cannot be redone: 36, nothing more written. A salvage
// passes over such a list instead: it reads older entries too, and the list of one a checkpoint
// has passed is cleared or written over, its deletions already in the slots.
int redo_replacements(Opening& opening, const char* entry) {
  State& state = opening.state;
  std::vector<uint32_t> list;
  std::string fault;
  if (int code = read_replacement_list(state.fs, state.dat, state.slot_size, entry, list, fault))
    return opening.salvage ? 0 : fail(opening, code, "DAT", fault);
  std::vector<uint32_t> sorted = list;
  std::sort(sorted.begin(), sorted.end());
  std::erase_if(state.kept, [&](const KeptDeletion& kept) {
    return std::binary_search(sorted.begin(), sorted.end(), kept.record);
  });
  const ReplaceFields replace = decode_replace_fields(entry);
  return delete_replaced(state, list, replace.free_head_before, decode_entry(entry).sequence,
                         opening.context.description.reclaim, opening.salvage, {});
}

// Step 8. Redo the journal entries (in salvage only those newer than their slot); with
// `need_rebuild`, sync, rebuild every index from the data file, and write the meta copy when
// anything changed. Without it (step 8R follows) the slots are written as a commit writes them,
// unsynced: the journal, durable already, still holds them, and the meta copy stays at the
// checkpoint until the next checkpoint syncs the data and memo files first.
int step8_recover(Opening& opening, bool need_rebuild, bool& duplicates,
                  std::vector<uint32_t>& damaged) {
  State& state = opening.state;
  FileServices& fs = state.fs;
  for (const std::vector<char>& bytes : opening.pending) {
    const Entry entry = decode_entry(bytes.data());
    if (bulk_operation(entry.operation)) {  // its slots were synced before its commit
      if (entry.operation == format::kOpBulkReplace)
        if (int code = redo_replacements(opening, bytes.data())) return code;
      state.seq = std::max(state.seq, entry.sequence);
      state.slot_count = std::max(state.slot_count, entry.slot_count);
      if (!opening.salvage) {
        state.free_head = entry.free_head;
        state.live = entry.live;
      }
      continue;
    }
    if (opening.salvage) {  // redo only onto a slot never written or holding an earlier operation
      std::vector<char> slot(state.slot_size, 0);
      size_t got = 0;
      if (int error =
              fs.read(state.dat, state.slot_off(entry.record), slot.data(), slot.size(), got))
        return code_for_errno(error, kReadFault);
      const bool blank = std::all_of(slot.begin(), slot.end(), [](char byte) { return byte == 0; });
      if (!blank && !(slot_ok(slot.data(), state.slot_size, entry.record) &&
                      get64(slot.data() + format::slot::kSequence) < entry.sequence)) {
        // The slot holds this operation or a later one: the entry still changed the list of
        // kept deletions (the open keeps only those the slots hold, after the rebuild).
        kept::apply(state.kept, bytes.data(), state.slot_size, state.mslot_size);
        continue;
      }
    }
    if (int error = write_slots(state, state.dat, state.slot_off(entry.record),
                                bytes.data() + format::entry::kSlot, state.slot_size))
      return io(error);
    if (entry.operation != format::kOpDelete && state.mslot_size &&
        !memo_kept(bytes.data() + format::entry::kSlot))
      if (int error =
              write_slots(state, state.mem, state.mslot_off(entry.record),
                          bytes.data() + format::entry::kSlot + state.slot_size, state.mslot_size))
        return io(error);
    kept::apply(state.kept, bytes.data(), state.slot_size, state.mslot_size);
    state.seq = std::max(state.seq, entry.sequence);
    state.slot_count = std::max(state.slot_count, entry.slot_count);
    if (!opening.salvage) {
      state.slot_count = entry.slot_count;
      state.free_head = entry.free_head;
      state.live = entry.live;
    }
  }
  if (!opening.pending.empty()) {
    if (need_rebuild) {
      if (state.mem >= 0)
        if (int error = fs.sync_data(state.mem)) return io(error);
      if (int error = fs.sync_data(state.dat)) return io(error);
    }
    state.dat_alloc = std::max<uint64_t>(state.dat_alloc, state.slot_count);
    state.mem_alloc = std::max<uint64_t>(state.mem_alloc, state.slot_count);
  }
  if (!need_rebuild) return 0;
  for (auto& index : state.idx) index->close();
  const uint32_t slots = state.slot_count, live = state.live;
  const uint64_t sequence = state.seq;
  state.counts_trusted = !opening.salvage;
  std::vector<bool> which(state.idx.size(), true);
  if (opening.keep_companion && !opening.salvage && opening.pending.empty()) which.back() = false;
  int rebuilt = rebuild_named_indexes(opening.context, state, duplicates, damaged, which);
  state.counts_trusted = true;
  if (rebuilt) return rebuilt;
  if (opening.salvage && state.mem >= 0)
    if (int code = keep_deletions_the_slots_hold(state)) return code;
  if (state.mem >= 0 && state.slot_count > state.mem_alloc) return kInvalidMemoFile;
  if (!opening.pending.empty() || opening.salvage || state.slot_count != slots ||
      state.live != live || state.seq != sequence || state.seq != state.ckpt ||
      state.damaged.size() != state.damaged_written) {
    if (int code = write_meta(state, state.seq)) return code;
    if (opening.salvage)  // the damaged copy is the one just written; write the other too
      if (int code = write_meta(state, state.seq)) return code;
  }
  for (auto& index : state.idx)
    if (int code = index->open(state.ckpt, true, kKeyFileMustBeRebuilt)) return code;
  return 0;
}

// Whether step 8R can do: a version 3 journal whose every entry to redo carries its prior key
// values. A bulk entry that replaced records takes the rebuild: the replaced records' values are
// not in the journal, and the rebuild's checkpoint is what lets its list go.
bool entries_carry_prior_keys(const Opening& opening) {
  if (opening.journal_old || opening.pending.empty()) return false;
  const State& state = opening.state;
  std::vector<std::string> prior;
  for (const std::vector<char>& bytes : opening.pending)
    if (uint8_t(bytes[format::entry::kOperation]) == format::kOpBulkReplace ||
        !decode_prior_keys(opening.context.description, state.entry_size, state.entry_body(),
                           bytes.data(), decode_entry(bytes.data()).sequence, prior)
             .empty())
      return false;
  return true;
}

// The index entries of the live slots first .. last of the data file, read in chunks, per key;
// false when a slot fails its check or was not written with `sequence` as a bulk slot (the
// caller rebuilds then).
int bulk_slot_entries(State& state, const FileDescription& description, uint32_t first,
                      uint32_t last, uint64_t sequence,
                      std::vector<std::vector<std::string>>& entries) {
  entries.assign(description.keys.size(), {});
  const uint32_t chunk = std::max<uint32_t>(1, (1u << 20) / state.slot_size);
  std::vector<char> buffer(size_t(chunk) * state.slot_size);
  for (uint64_t at = first; at <= last; at += chunk) {
    const uint32_t count = uint32_t(std::min<uint64_t>(chunk, last - at + 1));
    if (int code = read_exact(state.fs, state.dat, state.slot_off(uint32_t(at)), buffer.data(),
                              size_t(count) * state.slot_size, kInvalidDataFile))
      return code;
    for (uint32_t i = 0; i < count; ++i) {
      const char* slot = buffer.data() + size_t(i) * state.slot_size;
      const uint32_t record = uint32_t(at + i);
      if (!slot_ok(slot, state.slot_size, record) ||
          uint8_t(slot[format::slot::kState]) != format::kSlotLive ||
          !(uint8_t(slot[format::slot::kFlags]) & format::kSlotBulk) ||
          get64(slot + format::slot::kSequence) != sequence)
        return kInvalidDataFile;
      for (size_t key_index = 0; key_index < description.keys.size(); ++key_index) {
        bool has = false;
        std::string value = key_value(description, key_index, slot + format::kSlotHeader, has);
        if (has) entries[key_index].push_back(with_recno(std::move(value), record));
      }
    }
  }
  for (auto& key_entries : entries) std::sort(key_entries.begin(), key_entries.end());
  return 0;
}

// Step 8R, after step 8 redid the entries' slots: each entry's index changes, made to the
// checkpoint's key indexes (the prior key values out, the new ones in); the companion index's
// are kept in its backlog until first needed (companion_upkeep.hpp), since showing the first
// page does not read that index. Nothing is written to the index files: the changed pages stay
// in memory as a running session keeps them between checkpoints, the files keep the
// checkpoint's tree, and the meta copy stays at the checkpoint.
// The journal goes on after the entries redone, so the next checkpoint (journal full, or the
// close) writes it all; until then an end at any point leaves the same journal to redo again.
int step8r_replay_index_changes(Opening& opening) {
  State& state = opening.state;
  const FileDescription& description = opening.context.description;
  std::vector<std::string> prior;
  for (const std::vector<char>& bytes : opening.pending) {
    const Entry entry = decode_entry(bytes.data());
    if (!decode_prior_keys(description, state.entry_size, state.entry_body(), bytes.data(),
                           entry.sequence, prior)
             .empty())
      return kInvalidJournalFile;
    if (entry.operation == format::kOpBulk) {  // the adds' entries, from their synced slots
      std::vector<std::vector<std::string>> entries;
      if (int code = bulk_slot_entries(state, description, entry.record, entry.slot_count,
                                       entry.sequence, entries))
        return code;
      std::vector<std::vector<std::string_view>> views(entries.size());
      for (size_t key_index = 0; key_index < entries.size(); ++key_index)
        views[key_index].assign(entries[key_index].begin(), entries[key_index].end());
      if (int code = insert_bulk_entries(state, views)) return code;
      if (companion_index(state) && entry.slot_count - entry.record + 1 > merged_bulk_adds())
        return kInvalidKeyFile;  // too many to keep in memory: the open rebuilds instead
      defer_companion_bulk_adds(state, entry.record, entry.slot_count);
      continue;
    }
    const char* slot = bytes.data() + format::entry::kSlot;
    const bool live = uint8_t(slot[format::slot::kState]) == format::kSlotLive;
    if (live)
      if (int code = defer_companion_add(state, entry.record, slot)) return code;
    for (size_t key_index = 0; key_index < description.keys.size(); ++key_index) {
      bool has = false;
      std::string now =
          live ? key_value(description, key_index, slot + format::kSlotHeader, has) : std::string();
      if (!has) now.clear();
      if (prior[key_index] == now) continue;
      IndexFile& index = *state.idx[key_index];
      if (!prior[key_index].empty())
        if (int code = index.erase(with_recno(prior[key_index], entry.record))) return code;
      if (!now.empty()) {
        if (int code = index.reserve(1)) return code;
        if (int code = index.insert(with_recno(now, entry.record))) return code;
      }
    }
  }
  return 0;
}

// Step 8, first: the sealed entries of the batch in flight, which recovery drops, are wiped
// (zeros, synced) before anything is redone. Left sealed, they would be taken for damage once a
// checkpoint moves past them; and after step 8R, whose journal goes on from the entries redone,
// the next commit's entries would join them into a run that redoes the dropped batch. The sync
// is needed for the second case: a commit's sync could make its entry durable and not the zeros.
int step8_wipe_dropped_entries(Opening& opening) {
  State& state = opening.state;
  if (opening.dropped_end <= opening.dropped_first || state.jnl < 0) return 0;
  std::vector<char> zeros(size_t(opening.dropped_end - opening.dropped_first) * state.entry_size,
                          0);
  if (int error = state.fs.write(
          state.jnl, format::kSector + uint64_t(opening.dropped_first) * state.entry_size,
          zeros.data(), zeros.size()))
    return io(error);
  if (int error = state.fs.sync_data(state.jnl)) return io(error);
  return 0;
}

// Step 9. A missing journal is made; a version 1 or 2 journal (its entries redone by now) is
// replaced by a version 3 one under a temporary name, renamed over it.
int step9_make_journal(Opening& opening) {
  State& state = opening.state;
  if (!opening.journal_missing && !opening.journal_old) return 0;
  const std::string path = file_path(state.directory, opening.context.description.name, "JNL");
  if (!opening.journal_missing && state.seq != state.ckpt)
    if (int code = write_meta(state, state.seq))
      return code;  // the old entries are no longer needed
  std::vector<unsigned char> image = journal_image(state.file_id, state.entry_size, state.capacity);
  if (state.jnl >= 0) state.fs.close(state.jnl);
  state.jnl = -1;
  if (opening.journal_missing) {
    if (int code = write_new_file(state.fs, path, image.data(), image.size(), kInvalidJournalFile,
                                  &state.jnl))
      return code;
  } else {
    if (int error = state.fs.remove(path + ".new")) return io(error);
    if (int code = write_new_file(state.fs, path + ".new", image.data(), image.size(),
                                  kInvalidJournalFile))
      return code;
    if (int error = state.fs.rename(path + ".new", path)) return io(error);
    if (int error = state.fs.open(path, OpenMode::kReadWriteNoFollow, state.jnl)) {
      state.jnl = -1;
      return io(error);
    }
  }
  if (int error = state.fs.sync_dir(state.directory)) return io(error);
  return 0;
}

// The steps in order, and the recovery they call for: 0 or 40 (a rebuild met duplicates) when
// the file is open.
int run_open(Opening& opening, bool create, bool rebuild, std::vector<uint32_t>& damaged) {
  const Context& context = opening.context;
  State& state = opening.state;
  if (int code = step1_open_and_lock(context, create, state)) return code;
  if (create)
    if (int code = step2_create(opening)) return code;
  if (int code = step2_read_header(opening)) return code;
  if (int code = step3_compare_description(opening)) return code;
  if (int code = step4_read_meta(opening)) return code;
  if (int code = step5_open_memo(opening)) return code;
  for (int handle : {state.dat, state.mem})  // their slots are rewritten in place
    if (handle >= 0) ignore_code(state.fs.advise_in_place_writes(handle));
  if (context.recovery)
    if (int code = keep_journal_copy(opening)) return code;
  if (int code = step6_read_journal_or_salvage(opening)) return code;
  if (context.recovery)  // the entries newer than the checkpoint that proved themselves
    context.recovery->redone = size_t(std::count_if(
        opening.pending.begin(), opening.pending.end(),
        [&](const auto& bytes) { return decode_entry(bytes.data()).sequence > state.ckpt; }));
  bool need_rebuild = rebuild || opening.salvage || !opening.pending.empty();
  // After an unclean end, when every entry carries its prior key values and the indexes are
  // the checkpoint's, only the entries' changes are made (step 8R), not a rebuild.
  bool replay = false;
  if (need_rebuild && !rebuild && !opening.salvage && entries_carry_prior_keys(opening)) {
    replay = step7_open_indexes(opening, false) == 0;
    if (!replay) {
      state.idx.clear();
      opening.failure = {};  // only a trial: the open goes on to rebuild
    }
  }
  if (replay) need_rebuild = false;
  opening.keys_only = rebuild && !opening.salvage && opening.pending.empty();
  if (!replay)
    if (int code = step7_open_indexes(opening, need_rebuild)) {
      if (code != kInvalidKeyFile) return code;
      return step7_set_aside_bad_indexes(opening);
    }
  bool duplicates = false;
  if (!opening.salvage)
    if (int code = step8_wipe_dropped_entries(opening)) return code;
  if (int code = step8_recover(opening, need_rebuild, duplicates, damaged)) return code;
  if (replay && step8r_replay_index_changes(opening) != 0) {
    // Anything unexpected (an entry the index lacks, a write that failed): rebuild after all.
    for (auto& index : state.idx) index->close();
    state.companion_backlog = {};  // the rebuild takes every entry from the data file
    replay = false;
    need_rebuild = true;
    if (int code = step8_recover(opening, true, duplicates, damaged)) return code;
  }
  if (int code = step9_make_journal(opening)) return code;
  // Damaged record slots named before (the meta copy's count) are named again, until a scan
  // finds them sound or deleted; a rebuild has just named them itself.
  if (!need_rebuild && state.damaged_written != 0) {
    std::vector<KeyedFile::DamagedRecord> found;
    uint32_t live = 0;
    if (int code = scan_slots(state, false, found, live)) return code;
    for (const KeyedFile::DamagedRecord& record : found) damaged.push_back(record.record);
  }
  // After step 8R the checkpoint is still C and the entries redone are the session's: the next
  // commit follows the last of them (over the torn entry or the wiped batch, if any).
  state.journal.next = replay ? uint32_t(opening.pending.size()) : 0;
  state.current_image.assign(context.description.record_length, ' ');
  return duplicates ? kDuplicateKey : 0;
}

}  // namespace

int open_files(const Context& context, bool create, bool rebuild, std::unique_ptr<State>& out,
               std::vector<uint32_t>& damaged, Status& failure) {
  auto state = std::make_unique<State>(context.fs);
  state->description = &context.description;
  Opening opening{context, *state};
  const int code = run_open(opening, create, rebuild, damaged);
  if (code == 0 || code == kDuplicateKey) {
    failure = status_for(context.description.name, code);
    out = std::move(state);
  } else {
    // An I/O fault by the file it was met in; else what the step that failed said.
    const IoFault* fault = state->recorder.fault_for(code);
    failure = fault                          ? status_of(*fault)
              : opening.failure.code == code ? opening.failure
                                             : status_for(context.description.name, code);
  }
  return code;
}

Survey survey_open(const FileDescription& description, const std::string& directory,
                   FileServices& fs) {
  Context context{description, directory, fs, nullptr};
  State state(fs);
  Opening opening{context, state};
  Survey out;
  using Step = int (*)(Opening&);
  const Step steps[] = {step2_read_header, step3_compare_description, step4_read_meta,
                        step5_open_memo, step6_read_journal_or_salvage};
  out.code = step1_open_and_lock(context, false, state);
  out.step = out.code ? 1 : 0;
  for (int i = 0; out.code == 0 && i < 5; ++i)
    if ((out.code = steps[i](opening)) != 0) out.step = i + 2;
  out.failure =
      opening.failure.code == out.code ? opening.failure : status_for(description.name, out.code);
  out.salvage = opening.salvage;
  out.journal_missing = opening.journal_missing;
  out.journal_loss = opening.journal_loss;
  out.saves_in_slots = opening.saves_in_slots;
  out.zeroed_a = opening.zeroed_a;
  out.zeroed_b = opening.zeroed_b;
  out.damaged = state.damaged_written;
  out.directory = state.directory;
  out.file_id = state.file_id;
  out.checkpoint = state.ckpt;
  out.slot_size = state.slot_size;
  out.memo_slot_size = state.mslot_size;
  out.slot_count = state.slot_count;
  out.free_head = state.free_head;
  out.live = state.live;
  out.kept = state.kept;
  out.entry_body = state.entry_body();
  out.pending = std::move(opening.pending);
  std::swap(out.dat, state.dat);
  std::swap(out.mem, state.mem);
  std::swap(out.jnl, state.jnl);
  return out;
}

}  // namespace tav::keyed::detail
