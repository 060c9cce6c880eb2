// KeyedFile: the public face of the store. Each operation checks what the file's state allows,
// hands the work to the part that keeps it (recovery, cursor, record_writes, batch, deletion,
// rebuild) and sets the program-wide code from what that part returns.
#include "runtime/keyed/keyed_file.hpp"

#include <algorithm>
#include <ctime>

#include "runtime/keyed/batch.hpp"
#include "runtime/keyed/companion_index.hpp"
#include "runtime/keyed/companion_upkeep.hpp"
#include "runtime/keyed/cursor.hpp"
#include "runtime/keyed/data_file.hpp"
#include "runtime/keyed/data_header.hpp"
#include "runtime/keyed/deletion.hpp"
#include "runtime/keyed/index_changes.hpp"
#include "runtime/keyed/journal_writer.hpp"
#include "runtime/keyed/key_values.hpp"
#include "runtime/keyed/open_state.hpp"
#include "runtime/keyed/rebuild.hpp"
#include "runtime/keyed/record_writes.hpp"
#include "runtime/keyed/recovery.hpp"
#include "runtime/keyed/store_status.hpp"

namespace tav::keyed {

using detail::State;

// The recorder lives in st_, so a closed file passes null and status_for works from the code
// alone. A fresh fault for the same code takes precedence over the kept final_status_, because
// fault_for is asked first.
int KeyedFile::outcome(int code, std::string detail) {
  const detail::FaultRecorder* faults = st_ ? &st_->recorder : nullptr;
  // A write refused after the failure that ended this open's writes says what that one said.
  if (st_ && code != 0 && code == final_status_.code && code == st_->health.code() &&
      !faults->fault_for(code))
    return outcome(final_status_);
  return outcome(detail::status_for(desc_.name, code, std::move(detail), faults));
}

// Operations end in this overload, directly or through the one above. The status must be fully
// built before it arrives, because the recorder it was drawn from is emptied first.
int KeyedFile::outcome(Status status) {
  if (st_) {
    st_->recorder.forget();  // each operation's faults are its own
    // Only the first failure matching the health code is kept. Later refusals carry the same code,
    // and the zero test stops them from replacing the status that explains the cause.
    if (final_status_.code == 0 && status.code != 0 && status.code == st_->health.code())
      final_status_ = status;
  }
  // The code is copied out first because the next line moves the status away.
  const int code = status.code;
  set_error(std::move(status));
  return code;
}

// An open state holds a pointer to progress_, not a copy, so a callback replaced while the file is
// open is the one later work finds.
void KeyedFile::set_rebuild_progress(RebuildProgress progress) {
  progress_ = std::move(progress);
}

// This setter and the three after it hand their value to a free function without passing this
// object or its state, so the setting is not held per file.
void KeyedFile::set_kept_deletions(uint32_t n) {
  detail::set_kept_deletions(n);
}

void KeyedFile::set_sort_budget(size_t bytes) {
  detail::set_sort_budget(bytes);
}

void KeyedFile::set_merged_bulk_adds(uint32_t adds) {
  detail::set_merged_bulk_adds(adds);
}

void KeyedFile::set_journal_entries(uint32_t entries) {
  detail::set_journal_entries(entries);
}

// The buffers are sized from the member desc_, since the parameter has been moved from by then.
// That needs desc_ to be declared before record_ and memo_ in the class. Both start as blanks, and
// the description is not validated until a file is opened.
KeyedFile::KeyedFile(FileDescription desc, std::string directory, FileServices& fs)
    : desc_(std::move(desc)),
      dir_(std::move(directory)),
      fs_(fs),
      record_(desc_.record_length, ' '),
      memo_(desc_.memo_length, ' '),
      clock_([] { return int64_t(std::time(nullptr)); }) {}

// close_file sets the program-wide status through outcome. The status is saved before and put back
// after, so that destroying an object does not overwrite the code the program has yet to look at.
KeyedFile::~KeyedFile() {
  Status keep = error_status();
  ignore_code(close_file());  // a destructor has no caller to report to; the close is best effort
  set_error(std::move(keep));
}

const FileDescription& KeyedFile::description() const {
  return desc_;
}
bool KeyedFile::is_open() const {
  return st_ != nullptr;
}
// This is a view of the buffer itself: reads fill it, and add_record and put_record take their
// data from it, so whatever the caller leaves in it is what gets written.
std::span<char> KeyedFile::record() {
  return record_;
}
std::span<char> KeyedFile::memo() {
  return memo_;
}
uint32_t KeyedFile::record_count() const {
  return st_ ? st_->live : 0;
}
uint32_t KeyedFile::slot_count() const {
  return st_ ? st_->slot_count : 0;
}
// 0 stands for no current record, and also for a closed file; put_record and delete_record refuse
// both.
uint32_t KeyedFile::record_pointer() const {
  return st_ ? st_->current : 0;
}

// Names the reason the last open failed, if there was one: after an open that ended with 51, a
// read stops with 51 rather than kFileNotOpen. Callers dereference st_ straight afterwards, so
// they rely on fatal not returning.
void KeyedFile::fatal_closed() {
  fatal(desc_.name, open_failure_ ? open_failure_ : kFileNotOpen);
}

void KeyedFile::set_damage_handler(DamageHandler handler) {
  damage_handler_ = std::move(handler);
}

// The pair of record and code is the key, so one slot can be reported again under a different
// code. The set belongs to this object, not to st_, so reopening does not repeat a notice. A pair
// is marked even when no handler is set, and a handler installed later will not hear of it.
void KeyedFile::report_damage(uint32_t record, int code) {
  if (!reported_.insert({record, code}).second) return;  // once per slot and run
  if (damage_handler_) damage_handler_({DamageNotice::kDamagedSlot, record, code});
}

// ---- open and close ---------------------------------------------------------------------

int KeyedFile::open_with(bool create, bool rebuild, Recovery* recovery) {
  if (!codec::description_valid(desc_)) fatal(desc_.name, kInvalidRecordDeclaration);
  std::vector<uint32_t> damaged;
  Status failure;
  int code = detail::open_files({desc_, dir_, fs_, &progress_, recovery}, create, rebuild, st_,
                                damaged, failure);
  // A duplicate key leaves the file open with records missing from an index, so it does not count
  // as a failed open, and fatal_closed must not name it later.
  open_failure_ = code == kDuplicateKey ? 0 : code;
  open_status_ = std::move(failure);
  // A failure that ended the previous open's writes must not explain a refusal in this one.
  final_status_ = {};
  if (st_) {
    // The state borrows pointers to members, and its callbacks capture this. The object must
    // therefore stay at the same address while the file is open, and the state must not outlive
    // it.
    st_->description = &desc_;
    st_->on_damage = [this](uint32_t record, int damage) { report_damage(record, damage); };
    st_->progress = &progress_;
    st_->on_rebuild = [this](bool done) {
      if (damage_handler_)
        damage_handler_(
            {done ? DamageNotice::kIndexesRebuilt : DamageNotice::kRebuildingIndexes, 0, 0});
    };
    // Damage met during open_files comes back as a list, because on_damage is attached only after
    // that call has returned.
    for (uint32_t record : damaged) report_damage(record, kInvalidDataFile);
    st_->cursor.settled = false;  // worked out when asked
  }
  // The raw code is returned without touching the program-wide status; each caller decides which
  // codes are fatal and passes the rest to outcome.
  return code;
}

int KeyedFile::open_file() {
  if (st_) return outcome(0);
  int code = open_with(false, false);
  if (code == kInvalidRecordDeclaration) fatal(desc_.name, code);
  return outcome(open_status_);
}

// Closes the file if it is open, then opens it again with the rebuild flag. Only 0 and a duplicate
// key come back to the caller; any other code is fatal.
int KeyedFile::build_keys() {
  if (!codec::description_valid(desc_)) fatal(desc_.name, kInvalidRecordDeclaration);
  // A failed close needs no answer here: the open below recovers from the journal, rebuilds and
  // reports its own code.
  ignore_code(close_file());
  int code = open_with(false, true);
  if (code != 0 && code != kDuplicateKey) fatal(desc_.name, code);
  return outcome(code);  // 40 concerns the index that left records out
}

// Tries an ordinary open first, and only if that fails opens again with out passed down to
// open_files. journal_sound is set here just for the first case, so a caller can tell which
// attempt succeeded. A duplicate key counts as success in both, since the file is open.
int KeyedFile::recover(Recovery& out) {
  out = Recovery();
  if (st_) return outcome(kFileAlreadyOpen);
  int code = open_with(false, false);
  if (code == 0 || code == kDuplicateKey) {
    out.journal_sound = true;
    return outcome(code == kDuplicateKey ? Status() : open_status_);
  }
  if (code == kInvalidRecordDeclaration) fatal(desc_.name, code);
  code = open_with(false, false, &out);
  if (code == kInvalidRecordDeclaration) fatal(desc_.name, code);
  return outcome(code == kDuplicateKey ? Status() : open_status_);
}

int KeyedFile::create_file() {
  if (st_) return outcome(kFileAlreadyOpen);
  // The refusal is stored in open_failure_ as well, so a later operation that needs an open file
  // stops with this code.
  if (!desc_.create) return outcome(open_failure_ = kNoCreateAttribute);
  int code = open_with(true, false);
  if (code == kInvalidRecordDeclaration) fatal(desc_.name, code);
  return outcome(open_status_);
}

int KeyedFile::close_file() {
  if (!st_) return outcome(0);
  // Once the health is unsound no checkpoint is attempted, and the close itself reports 0; the
  // failure was reported by the operation that met it.
  const int code = !st_->health.sound() ? 0 : detail::checkpoint(*st_);
  // The status has to be built before the reset, which destroys the recorder it reads. The file
  // ends up closed even when the checkpoint failed.
  Status status = detail::status_for(desc_.name, code, {}, &st_->recorder);
  st_.reset();
  return outcome(std::move(status));
}

// ---- the buffers and the reading sequence -----------------------------------------------

void KeyedFile::clear_record() {
  // Only the buffers are blanked. The current record stays where it was, so a put_record straight
  // after this writes the blanks over it.
  std::fill(record_.begin(), record_.end(), ' ');
  std::fill(memo_.begin(), memo_.end(), ' ');
  set_error(0);
}

int KeyedFile::get_record(uint32_t record_number) {
  if (!st_) fatal_closed();
  const int code = detail::load(*st_, record_number, record_, memo_);
  return outcome(code, code == kInvalidDataFile || code == kInvalidMemoFile
                           ? "record " + std::to_string(record_number) + " fails its check"
                           : "");
}

int KeyedFile::set_position(int key) {
  if (!st_) fatal_closed();
  // 0 is accepted besides the key numbers: with two keys, 0, 1 and 2 pass. duplicate_test and the
  // cache calls start at 1 instead.
  if (key < 0 || size_t(key) > desc_.keys.size()) return outcome(kRecordNotAvailable);
  detail::set_position(*st_, key);
  return outcome(0);
}

int KeyedFile::seek_key(int key, uint32_t record) {
  if (!st_) fatal_closed();
  if (key < 0 || size_t(key) > desc_.keys.size()) return outcome(kRecordNotAvailable);
  return outcome(detail::seek(*st_, key, record, record_));
}

int KeyedFile::next_record() {
  // Reading on in a closed file gives an ordinary code, where get_record would be fatal; at_end
  // and at_start are both true then, so a reading loop simply stops.
  if (!st_) return outcome(kRecordNotAvailable);
  return outcome(detail::read_step(*st_, true, record_, memo_));
}

int KeyedFile::previous_record() {
  if (!st_) return outcome(kRecordNotAvailable);
  return outcome(detail::read_step(*st_, false, record_, memo_));
}

int KeyedFile::skip_records(int count) {
  if (!st_) return outcome(kRecordNotAvailable);
  return outcome(detail::skip(*st_, count));
}

bool KeyedFile::at_end() const {
  settle();
  return !st_ || st_->cursor.at_end;
}

bool KeyedFile::at_start() const {
  settle();
  return !st_ || st_->cursor.at_start;
}

void KeyedFile::settle() const {
  if (!st_ || st_->cursor.settled) return;
  detail::settle(*st_);
  st_->recorder.forget();  // a query reports no failure: what it met is not the next one's
}

// Asks whether a record other than the current one holds the buffer's value for this key. The
// current record is left out, so an unchanged record does not count as its own duplicate. False
// can also mean a failure, which only the program-wide code shows.
bool KeyedFile::duplicate_test(int key) {
  if (!st_) fatal_closed();
  set_error(0);
  if (key < 1 || size_t(key) > desc_.keys.size()) return false;
  bool entry, duplicate = false;
  std::string value = codec::key_value(desc_, size_t(key) - 1, record_.data(), entry);
  // A value that gets no entry in this index cannot collide with anything, so the index is not
  // searched.
  if (!entry) return false;
  if (int code =
          detail::holds_other_healing(*st_, size_t(key) - 1, value, st_->current, duplicate)) {
    ignore_code(outcome(code));  // the answer is false; the code says why
    return false;
  }
  return duplicate;
}

// ---- writes -----------------------------------------------------------------------------

int KeyedFile::add_record() {
  if (!st_) fatal_closed();
  State& state = *st_;
  if (!state.health.sound()) return outcome(state.health.code());
  detail::NewKeys keys;
  // The keys are worked out once, before the path is chosen, and passed to whichever one writes
  // the record. A nonzero code ends the add before any of the three runs.
  if (int code = detail::new_record_keys(state, record_.data(), state.batch.open(), keys))
    return outcome(code);
  switch (state.batch.phase) {
    case detail::BatchState::Phase::kClosed:
      return outcome(detail::add_single(state, record_, memo_, keys));
    case detail::BatchState::Phase::kInJournal:
      return outcome(detail::add_to_batch(state, record_, memo_, keys));
    case detail::BatchState::Phase::kBulk:
      return outcome(detail::add_to_bulk(state, record_, memo_, keys));
  }
  // Reached only by a phase value outside the three cases, each of which returns.
  return outcome(kRecordNotAvailable);
}

int KeyedFile::put_record() {
  if (st_ && st_->batch.open() && st_->current != 0)  // a rewrite in the batch
    return outcome(detail::put_in_batch(*st_, record_, memo_));
  // With a batch open, this line is reached only when there is no current record. Past it the
  // batch is closed and a record is current, which the single write below needs.
  if (!st_ || st_->current == 0 || st_->batch.open()) return outcome(kRecordNotAvailable);
  if (!st_->health.sound()) return outcome(st_->health.code());
  return outcome(detail::put_record(*st_, record_, memo_));
}

int KeyedFile::delete_record() {
  if (!st_ || st_->current == 0 || st_->batch.open()) return outcome(kRecordNotAvailable);
  if (!st_->health.sound()) return outcome(st_->health.code());
  return outcome(detail::delete_record(*st_, clock_()));
}

// The clock gives the time stored with a deletion, which deletions() hands back. It is called
// without a test, so it must hold a callable; the constructor installs the system time.
void KeyedFile::set_clock(Clock clock) {
  clock_ = std::move(clock);
}

// Walks the kept list from back to front, so its last entry comes out first. A closed file gives
// an empty list and leaves the program-wide code alone.
std::vector<KeyedFile::Deletion> KeyedFile::deletions() const {
  std::vector<Deletion> out;
  if (st_)
    for (auto it = st_->kept.rbegin(); it != st_->kept.rend(); ++it)
      out.push_back({it->record, int64_t(it->time)});
  return out;
}

int KeyedFile::read_deletion(uint32_t record) {
  if (!st_) fatal_closed();
  return outcome(detail::read_deletion(*st_, record, record_, memo_));
}

int KeyedFile::undelete_record(uint32_t record) {
  if (!st_) fatal_closed();
  if (st_->batch.open()) return outcome(kRecordNotAvailable);
  if (!st_->health.sound()) return outcome(st_->health.code());
  return outcome(detail::undelete_record(*st_, record, record_, memo_));
}

// ---- batches ----------------------------------------------------------------------------

int KeyedFile::begin_batch() {
  if (!st_) fatal_closed();
  if (!st_->health.sound()) return outcome(st_->health.code());
  if (st_->batch.open()) return outcome(kRecordNotAvailable);
  detail::begin_batch(*st_);
  return outcome(0);
}

int KeyedFile::abandon_batch() {
  if (st_) detail::abandon_batch(*st_);
  return outcome(0);
}

int KeyedFile::commit_batch() {
  if (!st_ || !st_->batch.open()) return outcome(kRecordNotAvailable);
  return outcome(detail::commit_batch(*st_));
}

uint32_t KeyedFile::batch_size() const {
  return st_ ? detail::batch_size(*st_) : 0;
}

// Counts slots, not live records: a deleted record's slot still takes up room in this figure. With
// the slot count ten below the limit, the answer is 10.
uint32_t KeyedFile::batch_capacity() const {
  return st_ ? format::kMaxSlots - st_->slot_count : 0;
}

KeyedFile::BatchMark KeyedFile::batch_mark() const {
  return st_ ? detail::batch_mark(*st_) : BatchMark();
}

int KeyedFile::abandon_to(const BatchMark& mark) {
  if (!st_ || !st_->batch.open()) return outcome(kRecordNotAvailable);
  return outcome(detail::abandon_to(*st_, mark));
}

// Key numbers start at 1 and batch.keys at 0, so key 1 is looked up as 0. kNotInBatch covers a
// closed file, no open batch, a key out of range or not unique, and a value not found.
uint32_t KeyedFile::batch_add_with(int key, std::string_view value) const {
  if (!st_ || !st_->batch.open() || key < 1 || size_t(key) > desc_.keys.size() ||
      !desc_.keys[size_t(key) - 1].unique)
    return kNotInBatch;
  const uint32_t add = st_->batch.keys.find(size_t(key) - 1, value);
  return add == BatchKeys::kNone ? kNotInBatch : add;
}

int KeyedFile::rewrite_batch_add(uint32_t position) {
  // Positions count from 0: with three adds in the batch, 0 to 2 are accepted.
  if (!st_ || !st_->batch.open() || position >= st_->batch.keys.size())
    return outcome(kRecordNotAvailable);
  return outcome(detail::rewrite_batch_add(*st_, position, record_, memo_));
}

// ---- damage -----------------------------------------------------------------------------

int KeyedFile::find_damaged(std::vector<DamagedRecord>& out, uint32_t& live) {
  out.clear();
  live = 0;
  if (!st_) return outcome(kFileNotOpen);
  if (int code = detail::scan_slots(*st_, true, out, live)) return outcome(code);
  // Slots already reported under the same code stay in out but do not reach the damage handler a
  // second time.
  for (const DamagedRecord& record : out) report_damage(record.record, record.code);
  return outcome(0);
}

int KeyedFile::discard_damaged(uint32_t record) {
  if (!st_) return outcome(kFileNotOpen);
  if (st_->batch.open()) return outcome(kRecordNotAvailable);
  if (!st_->health.sound()) return outcome(st_->health.code());
  return outcome(detail::discard_damaged(*st_, record));
}

// ---- indexes ----------------------------------------------------------------------------

void KeyedFile::set_key_cache(int key, double fraction) {
  // The range stops at the declared keys, so the companion index cannot be reached this way. A
  // wrong number or a closed file is ignored and still leaves code 0.
  if (st_ && key >= 1 && size_t(key) <= desc_.keys.size())
    st_->idx[size_t(key) - 1]->set_cache(fraction);
  set_error(0);
}

void KeyedFile::free_key_cache(int key) {
  if (st_ && key >= 1 && size_t(key) <= desc_.keys.size()) st_->idx[size_t(key) - 1]->free_cache();
  set_error(0);
}

// Collects up to limit records from the companion index. Since that index may keep entries for
// deleted records or old values, the caller must check each record it gets back.
int KeyedFile::companion_records(std::string_view prefix, size_t limit,
                                 std::vector<uint32_t>& records, bool& complete) {
  records.clear();
  complete = true;
  if (!st_) fatal_closed();
  IndexFile* index = detail::companion_index(*st_);
  if (!index || st_->batch.open()) return outcome(kRecordNotAvailable);
  // The companion is numbered after the last key: with three keys it is 4.
  const size_t companion = desc_.keys.size() + 1;
  // This has to come before the search, so that the index is brought up to date before it is read;
  // index_entries does the same.
  if (int code = detail::catch_up_companion(*st_)) return outcome(code);
  int code = companion_search(*index, std::string(prefix), limit, records, complete);
  if (code == kInvalidKeyFile) {  // derived data: rebuilt, then searched again
    code = detail::heal_indexes(*st_, companion);
    // The search is repeated only once; if it fails again, that code goes to the caller.
    if (code == 0) code = companion_search(*index, std::string(prefix), limit, records, complete);
  }
  if (code == kInvalidKeyFile || code == kKeyFileMustBeRebuilt)  // the companion's, not a key's
    return outcome({code, desc_.name + "." + codec::index_ext(companion), {}});
  return outcome(code);
}

std::vector<std::string> KeyedFile::index_entries(int key) {
  std::vector<std::string> out;
  // The bound is the number of indexes rather than of keys, so the companion can be listed too.
  if (!st_ || key < 1 || size_t(key) > codec::index_count(desc_)) return out;
  if (detail::catch_up_companion(*st_) != 0) return out;
  IndexFile& index = *st_->idx[size_t(key) - 1];
  std::string from(index.entry_length(), '\0'), entry;
  bool found = true;
  bool first = true;
  while (true) {
    // The first step accepts an entry equal to the starting string, and later ones need a strictly
    // greater entry, or the loop would find the same one again. An error midway ends the walk like
    // a normal end, leaving the entries found so far.
    int code = first ? index.first_ge(from, entry, found) : index.first_gt(from, entry, found);
    first = false;
    if (code || !found) break;
    out.push_back(entry);
    from = entry;
  }
  st_->recorder.forget();  // a listing reports no failure: what it met is not the next one's
  return out;
}

// Unlike index_entries, this does not bring the companion up to date first, so its figures
// describe the index as it stands. A closed file or an unknown number gives zeros.
KeyedFile::IndexStats KeyedFile::index_stats(int key) const {
  if (!st_ || key < 1 || size_t(key) > codec::index_count(desc_)) return {0, 0, 0, 0, 0};
  const IndexFile& index = *st_->idx[size_t(key) - 1];
  return {index.page_count(), index.height(), index.page_reads(), index.page_writes(),
          index.descents()};
}

}  // namespace tav::keyed
