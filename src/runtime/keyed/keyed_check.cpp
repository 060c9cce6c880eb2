#include "runtime/keyed/keyed_check.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "runtime/keyed/bytes.hpp"
#include "runtime/keyed/companion_index.hpp"
#include "runtime/keyed/errors.hpp"
#include "runtime/keyed/format.hpp"
#include "runtime/keyed/index_file.hpp"
#include "runtime/keyed/journal_entry.hpp"
#include "runtime/keyed/kept_deletions.hpp"
#include "runtime/keyed/key_values.hpp"
#include "runtime/keyed/meta_copy.hpp"
#include "runtime/keyed/open_survey.hpp"
#include "runtime/keyed/replacement_list.hpp"
#include "runtime/keyed/run_sorter.hpp"
#include "runtime/keyed/slot_codec.hpp"

namespace tav::keyed {
namespace {

using bytes::get16;
using bytes::get32;
using bytes::get32be;
using bytes::get64;
using codec::Entry;

// What the next open (or the first read after it) does about each kind of problem.
const char kRefuses[] = "refuses the collection and writes nothing";
const char kPassesOver[] = "passes over the record, keeps its bytes and reports it";
const char kRebuildsOnRead[] = "the first read that meets it rebuilds every index";
const char kRebuilds[] = "rebuilds every index from the data file";
const char kSetsAside[] = "keeps it under the next free name .bad and rebuilds it";

bool blank(const char* bytes, size_t n) {
  return std::all_of(bytes, bytes + n, [](char byte) { return byte == 0; });
}

std::string quoted(std::string_view value) {
  while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
  return "\"" + std::string(value) + "\"";
}

std::string record_at(uint32_t record) {
  return "record " + std::to_string(record);
}

class Checker {
 public:
  Checker(const FileDescription& description, const std::string& directory, FileServices& fs,
          const CheckReport& report, const CheckOptions& options)
      : desc_(description), dir_(directory), fs_(fs), report_(report), options_(options) {}
  ~Checker() {
    for (int handle : {survey_.dat, survey_.mem, survey_.jnl})
      if (handle >= 0) fs_.close(handle);
  }

  CheckResult run();

 private:
  std::string file(const char* ext) const { return desc_.name + "." + ext; }
  // The indexes: one per key, then the companion, if any.
  size_t index_count() const { return desc_.keys.size() + (desc_.companion.value_length ? 1 : 0); }
  void problem(const std::string& file, const std::string& where, const std::string& what,
               const std::string& next_open) {
    ++result_.problems;
    report_({file, where, what, next_open});
  }
  void progress(uint64_t more) {
    done_ = std::min(total_, done_ + more);
    if (options_.progress) options_.progress(done_, total_);
  }
  bool survey_problem();
  void check_meta_copies();
  void check_journal_loss();
  void take_journal();
  void take_replacements(const char* entry);
  int scan_slots();
  int check_slot(uint32_t record, const char* disk, const char* disk_memo);
  int check_free_list();
  int check_kept_deletions();
  const char* pending_memo(uint32_t record) const;
  int check_index(size_t key);
  bool excluded(uint32_t record) const;
  int read_slot(uint32_t record, std::vector<char>& slot);

  const FileDescription& desc_;
  const std::string& dir_;
  FileServices& fs_;
  const CheckReport& report_;
  const CheckOptions& options_;
  CheckResult result_;
  detail::Survey survey_;
  bool memo_usable_ = false;
  // The counts and last sequence as the next open leaves them, the journal's entries redone.
  uint32_t slot_count_ = 0, free_head_ = 0, live_ = 0;
  std::vector<KeptDeletion> kept_;
  std::vector<bool> on_free_list_;
  uint64_t last_sequence_ = 0;
  std::unordered_map<uint32_t, size_t> redone_;             // record: its last pending entry
  std::vector<std::pair<uint32_t, uint32_t>> bulk_ranges_;  // records a pending bulk entry adds
  // Records a pending bulk entry replaces: the free deleted slot it makes of each.
  struct Replaced {
    uint32_t link = 0;
    uint64_t sequence = 0;
  };
  std::unordered_map<uint32_t, Replaced> replaced_;
  std::vector<char> replaced_image_;
  std::unordered_set<uint32_t> damaged_;              // records reported damaged
  std::vector<std::unique_ptr<RunSorter>> expected_;  // per index: the entries the records give
  uint32_t live_found_ = 0, deleted_found_ = 0;
  // Work for the progress: each slot read, then each key's entries (a slot's worth per key).
  uint64_t total_ = 0, done_ = 0, scanned_ = 0;
};

// The open's own verdict on the files, steps 1 to 6. True when the open stops there: the check
// reports it and goes no further (what the records and indexes hold then depends on a journal
// or memo file the open cannot read), or it cannot run at all (result_.code set).
bool Checker::survey_problem() {
  const detail::Survey& s = survey_;
  const std::string data = file("DAT");
  switch (s.step) {
    case 0:
      return false;
    case 1:
      result_.code = s.code;
      return true;
    case 2:
    case 4:
      if (s.code != kInvalidDataFile) {
        result_.code = s.code;
      } else if (s.step == 2) {
        problem(data, "header", "not a data file of this store, or its header is damaged",
                std::string(kRefuses) + " (INVALID DATA FILE)");
      } else {
        check_meta_copies();
        problem(data, "", "no valid meta copy, or shorter than its records",
                std::string(kRefuses) + " (INVALID DATA FILE)");
      }
      return true;
    case 3:
      problem(data, "header", "its stored description differs from the program's",
              "stops with INVALID RECORD DECLARATION");
      return true;
    case 5:
      if (s.code == kMemoFileNotFound)
        problem(file("MEM"), "", "missing", std::string(kRefuses) + " (MEMO FILE NOT FOUND)");
      else if (s.code == kInvalidMemoFile)
        problem(file("MEM"), "header",
                "not this file's memo file, damaged, or shorter than its records",
                std::string(kRefuses) + " (INVALID MEMO FILE)");
      else
        result_.code = s.code;
      return true;
    default:
      if (s.code == kInvalidJournalFile)
        problem(file("JNL"), "",
                "cannot be trusted to replay: not this file's journal, the wrong length, or a "
                "damaged entry of a confirmed operation",
                std::string(kRefuses) + " (INVALID JOURNAL FILE)");
      else
        result_.code = s.code;
      return true;
  }
}

void Checker::check_meta_copies() {
  const char* names[] = {"meta copy A", "meta copy B"};
  const uint64_t offsets[] = {format::kMetaAOffset, format::kMetaBOffset};
  for (int copy = 0; copy < 2; ++copy) {
    unsigned char bytes[format::meta::kBytes] = {};
    size_t got = 0;
    if (fs_.read(survey_.dat, offsets[copy], bytes, sizeof bytes, got) != 0 || got != sizeof bytes)
      continue;  // the survey has said so
    codec::Meta meta;
    const codec::MetaState state = codec::decode_meta(bytes, survey_.file_id, meta);
    const bool zeroed = copy == 0 ? survey_.zeroed_a : survey_.zeroed_b;
    if (state == codec::MetaState::kDamaged || (state == codec::MetaState::kBlank && zeroed))
      problem(file("DAT"), names[copy],
              state == codec::MetaState::kDamaged ? "fails its checks"
                                                  : "blank where a checkpoint wrote it",
              "recounts the records from the slots and the journal, gives up the free list and "
              "writes both copies again");
  }
}

// A journal lost (missing, empty, zeros, or no entry written after its header): harmless after
// a clean close, but after an unclean end the saves since the checkpoint were only in it, and
// the open brings them back from their slots.
void Checker::check_journal_loss() {
  using detail::JournalLoss;
  const JournalLoss loss = survey_.journal_loss;
  // A header with no entries after it is what a new journal is: a problem only with saves lost.
  if (loss == JournalLoss::kNone || (loss == JournalLoss::kNoEntries && !survey_.saves_in_slots))
    return;
  std::string what = loss == JournalLoss::kMissing  ? "missing"
                     : loss == JournalLoss::kEmpty  ? "empty"
                     : loss == JournalLoss::kZeroed ? "all zeros"
                                                    : "holds no entries";
  std::string next = "makes a new, empty journal";
  if (survey_.saves_in_slots) {
    what +=
        ", though record slots were written after the checkpoint: the last use ended "
        "uncleanly with saves only the journal accounted for";
    next = std::string(
               "brings those saves back from their slots (every sound slot counts, the "
               "free list is given up, every index is rebuilt)") +
           (loss == JournalLoss::kNoEntries ? "" : " and makes a new journal");
  }
  problem(file("JNL"), "", what, next);
}

// The counts as the journal's entries leave them, and which records it holds.
void Checker::take_journal() {
  slot_count_ = survey_.slot_count;
  free_head_ = survey_.free_head;
  live_ = survey_.live;
  last_sequence_ = survey_.checkpoint;
  kept_ = survey_.kept;
  for (size_t i = 0; i < survey_.pending.size(); ++i) {
    const Entry entry = codec::decode_entry(survey_.pending[i].data());
    kept::apply(kept_, survey_.pending[i].data(), survey_.slot_size, survey_.memo_slot_size);
    if (codec::bulk_operation(entry.operation))
      bulk_ranges_.emplace_back(entry.record, entry.slot_count);
    else
      redone_[entry.record] = i;
    if (entry.operation == format::kOpBulkReplace) take_replacements(survey_.pending[i].data());
    if (survey_.salvage) continue;  // the counts come from the slots
    slot_count_ = entry.slot_count;
    free_head_ = entry.free_head;
    live_ = entry.live;
    last_sequence_ = entry.sequence;
  }
}

// The deletions a pending bulk entry's replacement list makes, as step 8 makes them.
void Checker::take_replacements(const char* entry) {
  std::vector<uint32_t> list;
  std::string fault;
  if (int code =
          detail::read_replacement_list(fs_, survey_.dat, survey_.slot_size, entry, list, fault)) {
    problem(file("DAT"), "", fault.empty() ? std::string(text_for(code)) : fault,
            "refuses to open (INVALID DATA FILE)");
    return;
  }
  const codec::ReplaceFields replace = codec::decode_replace_fields(entry);
  const uint64_t sequence = codec::decode_entry(entry).sequence;
  for (size_t at = 0; at < list.size(); ++at)
    replaced_[list[at]] = {codec::replaced_link(list, at, replace.free_head_before, desc_.reclaim),
                           sequence};
}

bool Checker::excluded(uint32_t record) const {
  if (redone_.count(record) || replaced_.count(record) || damaged_.count(record)) return true;
  for (const auto& [first, last] : bulk_ranges_)
    if (record >= first && record <= last) return true;
  return false;
}

// One record slot (and its memo slot) as the next open leaves it.
int Checker::check_slot(uint32_t record, const char* disk, const char* disk_memo) {
  const uint32_t size = survey_.slot_size, memo_size = survey_.memo_slot_size;
  const char* slot = disk;
  const char* memo = disk_memo;
  if (auto it = redone_.find(record); it != redone_.end()) {
    const char* entry = survey_.pending[it->second].data();
    const char* image = entry + format::entry::kSlot;
    const bool newer =
        !survey_.salvage || blank(disk, size) ||
        (codec::slot_ok(disk, size, record) &&
         get64(disk + format::slot::kSequence) < get64(image + format::slot::kSequence));
    if (newer) {
      slot = image;
      if (memo_size && get16(image + format::slot::kMemoAge) == 0 &&
          entry[format::entry::kOperation] != char(format::kOpDelete))
        memo = image + size;
    }
  }
  if (auto it = replaced_.find(record); it != replaced_.end()) {
    const bool newer =
        !survey_.salvage || (codec::slot_ok(disk, size, record) &&
                             get64(disk + format::slot::kSequence) < it->second.sequence);
    if (newer) {
      replaced_image_.resize(size);
      codec::encode_replaced_slot(replaced_image_.data(), size, record, it->second.sequence,
                                  it->second.link);
      slot = replaced_image_.data();
    }
  }
  // A replacement list's slot is never a record, in a salvage too.
  const bool list_slot =
      codec::slot_ok(slot, size, record) &&
      uint8_t(slot[format::slot::kFlags]) == (format::kSlotBulk | format::kSlotList);
  const bool in_use = (survey_.salvage && !list_slot) || record <= slot_count_;
  if (!in_use) {
    // Past the slot count: space reserved, a bulk batch that never committed, or a write a
    // power cut tore. A sound ordinary slot there is a record no count accounts for.
    if (blank(slot, size) || !codec::slot_ok(slot, size, record) ||
        (uint8_t(slot[format::slot::kFlags]) & format::kSlotBulk))
      return 0;
    problem(file("DAT"), record_at(record),
            "written past the slot count " + std::to_string(slot_count_),
            "leaves it out until the indexes are rebuilt, which takes it in");
    damaged_.insert(record);
    return 0;
  }
  if (blank(slot, size)) {
    if (!survey_.salvage)
      problem(file("DAT"), record_at(record), "blank inside the slot count",
              std::string(kPassesOver) + " (INVALID DATA FILE)");
    damaged_.insert(record);
    return 0;
  }
  if (!codec::slot_ok(slot, size, record)) {
    problem(file("DAT"), record_at(record), "checksum mismatch or unknown state",
            std::string(kPassesOver) + " (INVALID DATA FILE)");
    damaged_.insert(record);
    return 0;
  }
  const uint64_t sequence = get64(slot + format::slot::kSequence);
  if (!survey_.salvage && sequence > last_sequence_)
    problem(file("DAT"), record_at(record),
            "written by operation " + std::to_string(sequence) +
                ", after the last one the "
                "meta copy and the journal know (" +
                std::to_string(last_sequence_) + ")",
            "takes it as it is");
  if (uint8_t(slot[format::slot::kState]) != format::kSlotLive) {
    ++deleted_found_;
    return 0;
  }
  if (memo_usable_) {
    if (!codec::slot_ok(memo, memo_size, record) ||
        uint8_t(memo[format::slot::kState]) != format::kSlotLive) {
      problem(file("MEM"), record_at(record), "memo slot fails its checks",
              std::string(kPassesOver) + " (INVALID MEMO FILE)");
      damaged_.insert(record);
      return 0;
    }
    if (get64(memo + format::slot::kSequence) != codec::memo_sequence(slot)) {
      problem(file("MEM"), record_at(record), "memo slot belongs to another version of the record",
              std::string(kPassesOver) + " (INVALID MEMO FILE)");
      damaged_.insert(record);
      return 0;
    }
  }
  ++live_found_;
  if (excluded(record)) return 0;
  for (size_t key = 0; key < desc_.keys.size(); ++key) {
    bool entry = false;
    std::string value = codec::key_value(desc_, key, slot + format::kSlotHeader, entry);
    if (entry)
      if (int code = expected_[key]->add(codec::with_recno(std::move(value), record).data()))
        return code;
  }
  if (!desc_.companion.value_length) return 0;
  int code = 0;
  each_companion_entry(desc_, slot + format::kSlotHeader,
                       memo_usable_ ? memo + format::kSlotHeader : nullptr, record,
                       [&](const char* entry) {
                         if (code == 0) code = expected_.back()->add(entry);
                       });
  return code;
}

int Checker::scan_slots() {
  const uint32_t size = survey_.slot_size, memo_size = memo_usable_ ? survey_.memo_slot_size : 0;
  uint64_t bytes = 0;
  if (int error = fs_.size(survey_.dat, bytes)) return code_for_errno(error, kReadFault);
  const uint64_t in_file = bytes > format::kSlotsOffset ? (bytes - format::kSlotsOffset) / size : 0;
  uint64_t last = std::max<uint64_t>(in_file, slot_count_);
  for (const auto& range : bulk_ranges_) last = std::max<uint64_t>(last, range.second);
  last = std::min<uint64_t>(last, 0x7FFFFFFFu);
  total_ = last * (1 + index_count());
  progress(0);
  const uint32_t chunk = std::max<uint32_t>(1, (64u << 10) / size);
  std::vector<char> slots(size_t(chunk) * size), memos(size_t(chunk) * std::max(memo_size, 1u));
  for (uint64_t first = 1; first <= last; first += chunk) {
    const uint32_t count = uint32_t(std::min<uint64_t>(chunk, last - first + 1));
    size_t got = 0;
    if (int error = fs_.read(survey_.dat, format::kSlotsOffset + (first - 1) * size, slots.data(),
                             size_t(count) * size, got))
      return code_for_errno(error, kReadFault);
    std::fill(slots.begin() + std::ptrdiff_t(got), slots.end(), '\0');
    if (memo_size) {
      if (int error = fs_.read(survey_.mem, format::kMemoSlotsOffset + (first - 1) * memo_size,
                               memos.data(), size_t(count) * memo_size, got))
        return code_for_errno(error, kReadFault);
      std::fill(memos.begin() + std::ptrdiff_t(got), memos.end(), '\0');
    }
    for (uint32_t i = 0; i < count; ++i)
      if (int code = check_slot(uint32_t(first + i), slots.data() + size_t(i) * size,
                                memos.data() + size_t(i) * memo_size))
        return code;
    progress(count);
  }
  scanned_ = last;
  done_ = std::min(total_, last);
  if (!survey_.salvage && damaged_.empty() && live_found_ != live_)
    problem(file("DAT"), "",
            "the meta copy counts " + std::to_string(live_) + " records, the slots hold " +
                std::to_string(live_found_),
            "shows the count of the meta copy until the indexes are rebuilt");
  return 0;
}

// A record slot as the next open leaves it: the journal's image of it, or the data file's.
int Checker::read_slot(uint32_t record, std::vector<char>& slot) {
  slot.assign(survey_.slot_size, '\0');
  if (auto it = replaced_.find(record); it != replaced_.end()) {  // the newest of its changes
    codec::encode_replaced_slot(slot.data(), survey_.slot_size, record, it->second.sequence,
                                it->second.link);
    return 0;
  }
  if (auto it = redone_.find(record); it != redone_.end()) {
    const char* image = survey_.pending[it->second].data() + format::entry::kSlot;
    std::copy(image, image + survey_.slot_size, slot.begin());
    return 0;
  }
  size_t got = 0;
  if (int error = fs_.read(survey_.dat, format::kSlotsOffset + uint64_t(record - 1) * slot.size(),
                           slot.data(), slot.size(), got))
    return code_for_errno(error, kReadFault);
  return 0;
}

int Checker::check_free_list() {
  if (survey_.salvage) return 0;  // the next open gives it up
  const std::string data = file("DAT");
  const char next_add[] = "the next add gives the free list up and adds at the end";
  if (!desc_.reclaim) {
    if (free_head_ != 0)
      problem(data, "free list", "kept though the file does not reuse slots", next_add);
    return 0;
  }
  std::vector<bool>& seen = on_free_list_;
  seen.assign(size_t(slot_count_) + 1, false);
  std::vector<char> slot;
  for (uint32_t record = free_head_; record != 0;) {
    if (record > slot_count_ || seen[record]) {
      problem(data, "free list",
              record > slot_count_
                  ? "leads to slot " + std::to_string(record) + ", past the slot count"
                  : "comes back to slot " + std::to_string(record),
              next_add);
      return 0;
    }
    seen[record] = true;
    if (int code = read_slot(record, slot)) return code;
    if (!codec::slot_ok(slot.data(), survey_.slot_size, record) ||
        uint8_t(slot[format::slot::kState]) != format::kSlotDeleted) {
      if (!damaged_.count(record))
        problem(data, "free list", "holds " + record_at(record) + ", which is not a deleted slot",
                next_add);
      return 0;
    }
    record = get32(slot.data() + format::kSlotHeader);
  }
  return 0;
}

int Checker::check_index(size_t key) {
  const std::string name = file(codec::index_ext(key + 1).c_str());
  const bool redo = survey_.salvage || !survey_.pending.empty();
  IndexFile index(fs_, codec::file_path(survey_.directory, desc_.name, codec::index_ext(key + 1)),
                  codec::params_for(desc_, key, survey_.file_id));
  int code = index.open(survey_.checkpoint, true, kKeyFileMustBeRebuilt);
  if (code == kInvalidKeyFile && index.open(0, false, kKeyFileMustBeRebuilt) == 0) {
    if (!survey_.salvage)
      problem(name, "header", "made for another checkpoint than the data file's",
              redo ? kRebuilds : kSetsAside);
    code = 0;
  }
  if (code == kKeyFileMustBeRebuilt) {
    problem(name, "", "missing", redo ? kRebuilds : "rebuilds it (KEY FILE MUST BE REBUILT)");
    return 0;
  }
  if (code == kInvalidKeyFile) {
    problem(name, "header", "not this file's index, damaged, or its root page fails its checks",
            redo ? kRebuilds : kSetsAside);
    return 0;
  }
  if (code) return code;
  RunSorter& expected = *expected_[key];
  if (int error = expected.finish()) return error;
  const bool companion = key == desc_.keys.size();
  const uint32_t value_length = companion ? desc_.companion.value_length : desc_.keys[key].length;
  const bool unique = !companion && desc_.keys[key].unique;
  const uint32_t length = value_length + 4;
  const char* want = nullptr;
  std::string last_value;  // of the last expected entry taken, for a unique key
  auto next_wanted = [&]() {
    for (;;) {
      if (int error = expected.next(want)) return error;
      if (!want || !unique) return 0;
      if (!last_value.empty() && std::memcmp(last_value.data(), want, value_length) == 0) {
        problem(name, record_at(get32be(want + value_length)),
                "holds the value " + quoted({want, value_length}) +
                    " of a unique key, which a record before it holds too",
                "a rebuild keeps the first of them in the index and leaves this one out");
        continue;
      }
      last_value.assign(want, value_length);
      return 0;
    }
  };
  if (int error = next_wanted()) return error;
  const char* in_tree = "a read that meets it rebuilds every index";
  auto extra = [&](const char* entry) {
    const uint32_t record = get32be(entry + value_length);
    // The companion may name a deleted record, or a value its record no longer holds (see the
    // header); only an entry naming no record slot at all is wrong.
    if (companion && record >= 1 && record <= slot_count_) return;
    problem(name, record_at(record),
            "an entry " + quoted({entry, value_length}) +
                (companion ? " names it, though the file has no such record slot"
                           : " names it, though the record is not live or holds another value"),
            redo ? kRebuilds : in_tree);
  };
  auto missing = [&](const char* entry) {
    problem(name, record_at(get32be(entry + value_length)),
            "has no entry for its value " + quoted({entry, value_length}),
            redo        ? kRebuilds
            : companion ? "a search of this index misses the record until the indexes are rebuilt"
                        : "the record is left out of this order until the indexes are rebuilt");
  };
  uint64_t entries = 0, walked = 0;
  bool pages_damaged = false;
  code = index.walk(
      [&](uint32_t page, const std::string& what) {
        pages_damaged = true;
        problem(name, "page " + std::to_string(page), what, redo ? kRebuilds : kRebuildsOnRead);
      },
      [&](const char* entry) {
        ++entries;
        if (++walked % 16384 == 0) progress(16384);
        if (survey_.salvage || excluded(get32be(entry + value_length))) return 0;
        while (want && std::memcmp(want, entry, length) < 0) {
          if (!pages_damaged) missing(want);
          if (int error = next_wanted()) return error;
        }
        if (want && std::memcmp(want, entry, length) == 0) return next_wanted();
        extra(entry);
        return 0;
      });
  if (code) return code;
  while (want && !survey_.salvage && !pages_damaged) {
    missing(want);
    if (int error = next_wanted()) return error;
  }
  if (!redo && !pages_damaged && entries != index.entry_count())
    problem(name, "header",
            "counts " + std::to_string(index.entry_count()) + " entries, the tree holds " +
                std::to_string(entries),
            "keeps the count until the index is rebuilt");
  done_ = std::min(total_, scanned_ * (key + 2));  // this key's share done
  progress(0);
  return 0;
}

// The memo slot image the last pending entry of `record` that writes one holds, or nullptr.
const char* Checker::pending_memo(uint32_t record) const {
  for (size_t i = survey_.pending.size(); i-- > 0;) {
    const char* entry = survey_.pending[i].data();
    const Entry fields = codec::decode_entry(entry);
    const char* image = entry + format::entry::kSlot;
    if (fields.record == record && fields.operation != format::kOpDelete &&
        !codec::bulk_operation(fields.operation) && get16(image + format::slot::kMemoAge) == 0)
      return image + survey_.slot_size;
  }
  return nullptr;
}

// Each kept deletion must still hold the record and memo it was deleted with, off the free list.
// A salvage (reported already) keeps on the list only the deletions their slots still hold.
int Checker::check_kept_deletions() {
  std::vector<char> slot, memo(survey_.memo_slot_size);
  for (const KeptDeletion& kept : kept_) {
    const std::string where = record_at(kept.record);
    const std::string lost = "lists it as deleted but cannot bring it back";
    if (kept.record > slot_count_ && !survey_.salvage) {
      problem(file("DAT"), where, "a kept deletion past the slot count", lost);
      continue;
    }
    if (int code = read_slot(kept.record, slot)) return code;
    if (!codec::slot_ok(slot.data(), survey_.slot_size, kept.record) ||
        uint8_t(slot[format::slot::kState]) != format::kSlotDeleted) {
      if (!survey_.salvage)
        problem(file("DAT"), where, "a kept deletion whose slot is not a deleted record", lost);
      continue;
    }
    if (!on_free_list_.empty() && on_free_list_[kept.record])
      problem(file("DAT"), where, "a kept deletion on the free list",
              "hands its slot out to an add while listing it as deleted");
    if (const char* image = pending_memo(kept.record)) {
      std::copy(image, image + memo.size(), memo.begin());
    } else {
      size_t got = 0;
      if (int error = fs_.read(survey_.mem,
                               format::kMemoSlotsOffset + uint64_t(kept.record - 1) * memo.size(),
                               memo.data(), memo.size(), got))
        return code_for_errno(error, kReadFault);
    }
    if (!codec::slot_ok(memo.data(), survey_.memo_slot_size, kept.record) ||
        uint8_t(memo[format::slot::kState]) != format::kSlotLive ||
        get64(memo.data() + format::slot::kSequence) !=
            get64(slot.data() + format::slot::kSequence) - kept.memo_gap) {
      if (!survey_.salvage)
        problem(file("MEM"), where, "the memo slot of a kept deletion fails its checks", lost);
    }
  }
  return 0;
}

CheckResult Checker::run() {
  survey_ = detail::survey_open(desc_, dir_, fs_);
  if (survey_problem()) return result_;
  memo_usable_ = survey_.memo_slot_size != 0;
  check_meta_copies();
  check_journal_loss();
  take_journal();
  FileServices& temp = options_.temp_fs ? *options_.temp_fs : posix_file_services();
  for (size_t key = 0; key < index_count(); ++key) {
    const bool companion = key == desc_.keys.size();
    expected_.push_back(std::make_unique<RunSorter>(
        temp,
        options_.temp_directory + "/" + desc_.name + "-check-" + std::to_string(getpid()) + "." +
            codec::index_ext(key + 1),
        (companion ? desc_.companion.value_length : desc_.keys[key].length) + 4,
        std::max<size_t>(1, companion ? options_.companion_sort_budget
                                      : options_.sort_budget / desc_.keys.size())));
  }
  int code = scan_slots();
  if (code == 0) code = check_free_list();
  if (code == 0) code = check_kept_deletions();
  for (size_t key = 0; code == 0 && key < index_count(); ++key) {
    code = check_index(key);
    expected_[key].reset();
  }
  if (code) result_.code = code;
  if (code == 0) progress(total_);  // every index walked: the work is done
  result_.records = live_found_;
  return result_;
}

}  // namespace

CheckResult check_file(const FileDescription& description, const std::string& directory,
                       FileServices& fs, const CheckReport& report, const CheckOptions& options) {
  Checker checker(description, directory, fs, report, options);
  return checker.run();
}

}  // namespace tav::keyed
