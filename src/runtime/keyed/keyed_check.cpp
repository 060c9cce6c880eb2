#include "runtime/keyed/keyed_check.hpp"

#include "runtime/keyed/bytes.hpp"
#include "runtime/keyed/checker.hpp"
#include "runtime/keyed/companion_index.hpp"
#include "runtime/keyed/format.hpp"
#include "runtime/keyed/journal_entry.hpp"
#include "runtime/keyed/key_values.hpp"
#include "runtime/keyed/meta_copy.hpp"
#include "runtime/keyed/replacement_list.hpp"
#include "runtime/keyed/slot_codec.hpp"
#include "runtime/keyed/store_status.hpp"

namespace tav::keyed {
namespace detail {

using bytes::get16;
using bytes::get32;
using bytes::get32be;
using bytes::get64;
using codec::Entry;

// The open's own verdict on the files, steps 1 to 6. True when the open stops there: the check
// reports it and goes no further (what the records and indexes hold then depends on a journal
// or memo file the open cannot read), or it cannot run at all (result_.status set).
bool Checker::survey_problem() {
  const Survey& s = survey_;
  const std::string data = file("DAT");
  switch (s.step) {
    case 0:
      return false;
    case 1:
      result_.status = s.failure;
      return true;
    case 2:
    case 4:
      if (s.code != kInvalidDataFile) {
        result_.status = s.failure;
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
        result_.status = s.failure;
      return true;
    default:
      if (s.code == kInvalidJournalFile)
        problem(file("JNL"), "",
                "cannot be trusted to replay: not this file's journal, the wrong length, or a "
                "damaged entry of a confirmed operation",
                std::string(kRefuses) + " (INVALID JOURNAL FILE)");
      else
        result_.status = s.failure;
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
  if (int code = read_replacement_list(fs_, survey_.dat, survey_.slot_size, entry, list, fault)) {
    problem(file("DAT"), "", fault.empty() ? std::string(text_for(code)) : fault, kRefuses);
    return;
  }
  const codec::ReplaceFields replace = codec::decode_replace_fields(entry);
  const uint64_t sequence = codec::decode_entry(entry).sequence;
  for (size_t at = 0; at < list.size(); ++at)
    replaced_[list[at]] = {codec::replaced_link(list, at, replace.free_head_before, desc_.reclaim),
                           sequence};
}

bool Checker::excluded(uint32_t record) const {
  if (redone_.empty() && replaced_.empty() && damaged_.empty() && bulk_ranges_.empty())
    return false;  // mostly so
  if (redone_.count(record) || replaced_.count(record) || damaged_.count(record)) return true;
  for (const auto& [first, last] : bulk_ranges_)
    if (record >= first && record <= last) return true;
  return false;
}

// The record and memo slot images of `record` as the next open leaves them: the free deleted
// slot a pending replacement list makes of it, or those of its last pending journal entry,
// where the open writes them; else the files' (`slot`, `memo` as given).
void Checker::images(uint32_t record, const char*& slot, const char*& memo) const {
  if (auto replaced = replaced_.find(record); replaced != replaced_.end()) {
    const uint32_t size = survey_.slot_size;
    if (survey_.salvage && !(codec::slot_ok(slot, size, record) &&
                             get64(slot + format::slot::kSequence) < replaced->second.sequence))
      return;
    replaced_image_.resize(size);
    codec::encode_replaced_slot(replaced_image_.data(), size, record, replaced->second.sequence,
                                replaced->second.link);
    slot = replaced_image_.data();
    return;
  }
  auto it = redone_.find(record);
  if (it == redone_.end()) return;
  const uint32_t size = survey_.slot_size;
  const char* entry = survey_.pending[it->second].data();
  const char* image = entry + format::entry::kSlot;
  const bool newer =
      !survey_.salvage || blank(slot, size) ||
      (codec::slot_ok(slot, size, record) &&
       get64(slot + format::slot::kSequence) < get64(image + format::slot::kSequence));
  if (!newer) return;
  slot = image;
  if (survey_.memo_slot_size && get16(image + format::slot::kMemoAge) == 0 &&
      entry[format::entry::kOperation] != char(format::kOpDelete))
    memo = image + size;
}

// Hands `take` each entry of index `index` (a key's, or the companion's) that the live record
// `record` with these slot images calls for; stops at the first code `take` gives.
template <class Take>
int Checker::each_wanted(size_t index, uint32_t record, const char* slot, const char* memo,
                         Take take) {
  const char* fields = slot + format::kSlotHeader;
  if (index < desc_.keys.size()) {
    bool entry = false;
    std::string value = codec::key_value(desc_, index, fields, entry);
    return entry ? take(codec::with_recno(std::move(value), record).data()) : 0;
  }
  int code = 0;
  each_companion_entry(desc_, fields, memo_usable_ ? memo + format::kSlotHeader : nullptr, record,
                       [&](const char* entry) {
                         if (code == 0) code = take(entry);
                       });
  return code;
}

// One record slot (and its memo slot) as the next open leaves it.
int Checker::check_slot(uint32_t record, const char* disk, const char* disk_memo) {
  const uint32_t size = survey_.slot_size, memo_size = survey_.memo_slot_size;
  const char* slot = disk;
  const char* memo = disk_memo;
  images(record, slot, memo);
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
  for (size_t index = 0; index < index_count(); ++index)
    each_wanted(index, record, slot, memo, [&](const char* entry) {
      wanted_[index].add(entry, entry_length(index));
      return 0;
    });
  return 0;
}

// Reads every slot the check looks at, with its memo slot, in chunks of 64 KiB, and hands each
// to `visit` with its record number (slots past the end of a file read as blank).
int Checker::each_slot(const SlotVisit& visit) {
  const uint32_t size = survey_.slot_size, memo_size = memo_usable_ ? survey_.memo_slot_size : 0;
  const uint32_t chunk = std::max<uint32_t>(1, (64u << 10) / size);
  std::vector<char> slots(size_t(chunk) * size), memos(size_t(chunk) * std::max(memo_size, 1u));
  for (uint64_t first = 1; first <= last_slot_; first += chunk) {
    const uint32_t count = uint32_t(std::min<uint64_t>(chunk, last_slot_ - first + 1));
    auto where = [&] {
      return "records " + std::to_string(first) + " to " + std::to_string(first + count - 1);
    };
    size_t got = 0;
    if (int error = fs_.read(survey_.dat, format::kSlotsOffset + (first - 1) * size, slots.data(),
                             size_t(count) * size, got))
      return read_failed(error, "DAT", where());
    std::fill(slots.begin() + std::ptrdiff_t(got), slots.end(), '\0');
    if (memo_size) {
      if (int error = fs_.read(survey_.mem, format::kMemoSlotsOffset + (first - 1) * memo_size,
                               memos.data(), size_t(count) * memo_size, got))
        return read_failed(error, "MEM", where());
      std::fill(memos.begin() + std::ptrdiff_t(got), memos.end(), '\0');
    }
    for (uint32_t i = 0; i < count; ++i)
      if (int code = visit(uint32_t(first + i), slots.data() + size_t(i) * size,
                           memos.data() + size_t(i) * memo_size))
        return code;
  }
  return 0;
}

int Checker::scan_slots() {
  uint64_t bytes = 0;
  if (int error = fs_.size(survey_.dat, bytes)) return read_failed(error, "DAT", "its size");
  const uint32_t size = survey_.slot_size;
  const uint64_t in_file = bytes > format::kSlotsOffset ? (bytes - format::kSlotsOffset) / size : 0;
  last_slot_ = std::max<uint64_t>(in_file, slot_count_);
  for (const auto& range : bulk_ranges_) last_slot_ = std::max<uint64_t>(last_slot_, range.second);
  last_slot_ = std::min<uint64_t>(last_slot_, 0x7FFFFFFFu);
  total_ = last_slot_ * (1 + index_count());
  progress(0);
  wanted_.assign(index_count(), EntryDigest());
  uint64_t visited = 0;
  if (int code = each_slot([&](uint32_t record, const char* slot, const char* memo) {
        if (++visited % 1024 == 0) progress(1024);
        return check_slot(record, slot, memo);
      }))
    return code;
  progress_to(last_slot_);
  if (!survey_.salvage && damaged_.empty() && live_found_ != live_)
    problem(file("DAT"), "",
            "the meta copy counts " + std::to_string(live_) + " records, the slots hold " +
                std::to_string(live_found_),
            "shows the count of the meta copy until the indexes are rebuilt");
  return 0;
}

// Gives `sorter` every entry of index `index` the records call for, read again from the slots
// (the scan kept only their digest): those of the records the scan found live and took in.
int Checker::sort_wanted(size_t index, RunSorter& sorter) {
  return each_slot([&](uint32_t record, const char* slot, const char* memo) {
    images(record, slot, memo);
    const uint32_t size = survey_.slot_size;
    if ((!survey_.salvage && record > slot_count_) || blank(slot, size) ||
        !codec::slot_ok(slot, size, record) ||
        uint8_t(slot[format::slot::kState]) != format::kSlotLive || excluded(record))
      return 0;
    return each_wanted(index, record, slot, memo,
                       [&](const char* entry) { return sorter.add(entry); });
  });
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
    return read_failed(error, "DAT", record_at(record));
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
        return read_failed(error, "MEM", record_at(kept.record));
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
  survey_ = survey_open(desc_, dir_, fs_);
  if (survey_problem()) return result_;
  memo_usable_ = survey_.memo_slot_size != 0;
  check_meta_copies();
  check_journal_loss();
  take_journal();
  int code = scan_slots();
  if (code == 0) code = check_free_list();
  if (code == 0) code = check_kept_deletions();
  for (size_t index = 0; code == 0 && index < index_count(); ++index) code = check_index(index);
  if (code) result_.status = failure_.code == code ? failure_ : status_for(desc_.name, code);
  if (code == 0) progress(total_);  // every index walked: the work is done
  result_.records = live_found_;
  return result_;
}

}  // namespace detail

CheckResult check_file(const FileDescription& description, const std::string& directory,
                       FileServices& fs, const CheckReport& report, const CheckOptions& options) {
  detail::Checker checker(description, directory, fs, report, options);
  return checker.run();
}

}  // namespace tav::keyed
