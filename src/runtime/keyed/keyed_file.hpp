// The keyed file store: records of fixed length numbered from 1, an on-disk B+tree index per
// key, a memo block per record, one record buffer and one memo buffer, at most one current
// record and one reading sequence. A FileDescription drives everything; the store knows nothing
// of what the records mean. Formats and the commit protocol: docs/file-format.md.
//
// Files, in `directory`: NAME.DAT (header, stored description, record slots), NAME.K01 .. NAME.Knn
// (one index per key), NAME.MEM (memo slots; only with a memo), NAME.JNL (the redo journal).
//
// Durability: add_record, put_record and delete_record are atomic and durable when they return
// with code 0. Each writes one journal entry holding the full new record and memo images (and
// the record's key values before it) and syncs it (one fdatasync), then writes the data and memo
// slots without syncing and changes the index pages in memory. A checkpoint (when the journal is
// full and at close_file) writes the index pages and syncs the files. The next open after an
// unclean end redoes the journal's entries, slots and index changes, before anything is read
// (it rebuilds the indexes only when they do not match the checkpoint). Space is
// reserved (posix_fallocate) before the journal entry is written, so a full disk fails the
// operation before it commits. The first failed sync or post-commit write is final for this
// open: the operation reports it and every later write reports the same code and writes nothing
// until the file is closed and opened again (which recovers). An operation that failed after its
// journal entry may be present after that reopen; it is never half present.
//
// Errors: every operation sets error_code() (errors.hpp), and each one that can fail also returns
// that code ([[nodiscard]]: 0 on success), so a caller tests the returned value. error_status()
// names the file the failure concerns (the file a read, write or sync failed on, NAME.JNL for a
// journal that cannot be replayed, NAME.MEM for the memo file, NAME.Knn for an index, else
// NAME.DAT) and, where known, what was wrong or being done there ("write page 12"). A
// caller that deliberately goes on whatever the outcome says so with ignore_code() and a comment.
// Queries (at_end, at_start, record_pointer, the counts) return their answer. Fatal report
// (errors.hpp `fatal`): a description this store cannot keep or that differs from the stored one
// (47), set_position, seek_key, get_record, add_record or duplicate_test on a closed file (the code
// of the failed open, or 52), and a build_keys that fails for any reason but duplicate keys.
//
// Exclusive use: an open file holds an advisory lock on NAME.DAT; a second open of the same
// files, from this or another process, fails with 51.
//
// Not thread-safe: one thread uses a KeyedFile.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/keyed/errors.hpp"
#include "runtime/keyed/file_services.hpp"

namespace tav::keyed {

namespace detail {
struct OpenState;  // the open files and the position; open_state.hpp
}

enum class FieldType : uint8_t { kText = 1 };

struct FieldDesc {
  std::string name;  // full name with prefix, at most 16 bytes
  uint32_t offset;
  uint32_t width;
  FieldType type = FieldType::kText;
};

struct KeyComponent {
  uint32_t field;  // index into FileDescription::fields, from 0
};

struct KeyDesc {
  std::string name;       // at most 16 bytes
  uint32_t length;        // key value length, 1 to 255: the components' bytes cut or blank padded
  bool case_insensitive;  // a-z raised to A-Z in the key value
  bool unique;            // no two records with equal key values
  bool exclude_blank;     // an all-blank key value gets no index entry
  std::vector<KeyComponent> components;
};

// A companion index: one more B+tree index beside the keys' (NAME.Knn numbered after the last
// key: NAME.K02 for a file of one key), holding any number of entries per live record. `values`
// derives them from a record and its memo, appended to the list it is given (empty), in any
// order and with repeats; each is cut or blank padded to `value_length` bytes (at most 255), and
// the store keeps one entry (value, record number) per distinct value. It is derived data
// kept as the key indexes are: changed in the same commit as the record (no sync of its own),
// written at checkpoints, rebuilt with them, and healed by the same rules. It is not part of the
// stored description. After an unclean end it may still hold values a record no longer has
// (recovery adds the redone operations' values without taking the old ones out), so it answers
// "these records may hold the value": the caller checks each record it finds.
struct CompanionDesc {
  using Values = std::function<void(std::span<const char> record, std::span<const char> memo,
                                    std::vector<std::string>& values)>;
  uint32_t value_length = 0;  // 0: the file has no companion index
  Values values;
};

struct FileDescription {
  std::string name;  // file name without extension, e.g. "TAVORIN"
  std::string prefix, record_name, memo_name;
  uint32_t record_length;
  std::vector<FieldDesc> fields;
  std::vector<KeyDesc> keys;      // at most 99 (K01 .. K99)
  uint32_t memo_length;           // 0 = no memo file
  bool create, reclaim, encrypt;  // encrypt is not supported: such a description gives 47
  CompanionDesc companion = {};
};

class KeyedFile {
 public:
  explicit KeyedFile(FileDescription desc, std::string directory = ".",
                     FileServices& fs = posix_file_services());
  ~KeyedFile();  // closes
  KeyedFile(const KeyedFile&) = delete;
  KeyedFile& operator=(const KeyedFile&) = delete;

  // Opens data, index, memo and journal files, recovering first when the last use ended
  // uncleanly. Failure only sets the code: 2 (no data file), 3, 4, 5, 8, 36 (not a store data
  // file, or a damaged meta copy that cannot be salvaged), 37 (a journal that exists but cannot
  // be trusted: nothing is written), 38 (index unusable), 46 (an index file missing), 51 (in
  // use), 60 (memo unusable), 73 (no memo file), 29/30/39 (I/O). A stored description unlike this
  // one is fatal (47). Opening a file that is already open does nothing (code 0).
  [[nodiscard]] int open_file();
  // Creates all files empty, then opens. NAME.DAT is opened (made empty when missing) and locked
  // before anything else; the companions are created exclusively, never through a symbolic link,
  // and one that exists already is refused with its code (38, 60, 37), never replaced. An
  // existing data file is opened as it is, never replaced. 54 without the create attribute; 51
  // when this object, or another, has the file open.
  [[nodiscard]] int create_file();
  // Rebuilds every key's index from the data file in bounded memory, then the file is open; the
  // companion index too, unless it opens as it is at the checkpoint and the open has nothing
  // to redo (it is no key's: a start that lost the name index keeps it). Duplicate
  // values of a unique key leave the later records (higher numbers) out of that index and give
  // code 40.
  [[nodiscard]] int build_keys();
  // Called now and then while build_keys, an open that must rebuild, or the rebuild of a damaged
  // index (between kRebuildingIndexes and kIndexesRebuilt) works, with the work done so far out
  // of the total (done <= total; the last call has done == total). The handler may set it anew
  // when kRebuildingIndexes comes.
  using RebuildProgress = std::function<void(uint64_t done, uint64_t total)>;
  void set_rebuild_progress(RebuildProgress progress);
  [[nodiscard]] int close_file();
  bool is_open() const;

  void clear_record();  // record and memo buffers all blanks; the current record stays; code 0
  // Reads record `record_number` into the buffers and makes it current; the reading sequence
  // does not move.
  // 35 below 1, past the end or deleted: buffers kept, none current.
  [[nodiscard]] int get_record(uint32_t record_number);

  // The reading sequence. Key 0 is record number order (deleted records skipped), keys 1..n the
  // indexes. Entries are ordered by (key value, record number).
  // Next read forward gives the first entry, backward the last.
  [[nodiscard]] int set_position(int key);
  // Positions at the first entry not below (the buffer's key value, record); when that entry
  // has exactly this value (and this record number when record is not 0), the next read in
  // either direction reads it.
  [[nodiscard]] int seek_key(int key, uint32_t record = 0);
  // Reads and makes current; 33 past the end: buffers kept, none current.
  [[nodiscard]] int next_record();
  [[nodiscard]] int previous_record();  // the same backwards
  // Moves `count` entries without reading (count < 0 backwards); -1 after a read makes the next
  // forward read repeat it. Moving beyond the position before the first (after the last) entry
  // gives 33.
  [[nodiscard]] int skip_records(int count);
  // Whether the next forward (backward) read would find nothing, or the file is closed. Worked
  // out by the operations that move the position or change the entries: asking reads nothing.
  // False after a failed search (the read reports it); a damaged record counts as an entry.
  bool at_end() const;
  bool at_start() const;

  // The buffers as a new current record; 40 for a taken unique value.
  [[nodiscard]] int add_record();
  // Rewrites the current record, entries and memo; 33 without one; 40.
  [[nodiscard]] int put_record();
  // Removes the current record; 33 without one; none current after.
  [[nodiscard]] int delete_record();
  // Deleted records stay in their slots and can be brought back, the last 126 deletions at least
  // (with a memo file; without one a delete frees its slot at once). A deletion beyond those
  // gives the oldest kept one's slot to the free list, so slots are reused oldest-deleted first.
  struct Deletion {
    uint32_t record;  // its record number, which it gets back
    int64_t time;     // when it was deleted, seconds since 1970 (by the clock below)
  };
  std::vector<Deletion> deletions() const;  // the most recent first; empty when closed
  // Reads deleted record `record` (one of deletions()) into the record and memo buffers, exactly
  // as it was deleted; none current. 35 when it cannot be brought back, 36 / 60 when its slot or
  // memo slot fails its check.
  [[nodiscard]] int read_deletion(uint32_t record);
  // Brings deleted record `record` back with the buffers' content (as read_deletion left them, or
  // changed, say renamed), as an add into its own slot: atomic and durable as an add, and it is
  // no longer in deletions(). 35 when it is not one of deletions(), 40 for a unique value taken,
  // 33 while a batch is open. The record becomes current.
  [[nodiscard]] int undelete_record(uint32_t record);
  // Where the time of a deletion comes from; by default the system clock.
  using Clock = std::function<int64_t()>;
  void set_clock(Clock clock);

  // True when a record other than the current one holds the buffer's value of `key`.
  bool duplicate_test(int key);
  uint32_t record_pointer() const;  // the current record's number, 0 if none

  // Keeps up to this fraction of the key's index pages in memory (at least 16 pages always).
  // Neither cache call can fail: each sets code 0.
  void set_key_cache(int key, double fraction);
  void free_key_cache(int key);

  std::span<char> record();       // record_length bytes
  std::span<char> memo();         // memo_length bytes
  uint32_t record_count() const;  // live records, those left out of an index included
  const FileDescription& description() const;

  // The records the companion index names with a value that begins with `prefix` (cut to the
  // value length), in ascending order without repeats, into `records`; at most `limit` entries
  // are taken, and `complete` says whether that was all of them. A damaged index is rebuilt once
  // (as a read does) and searched again. 33 when the file has no companion, or a batch is open.
  [[nodiscard]] int companion_records(std::string_view prefix, size_t limit,
                                      std::vector<uint32_t>& records, bool& complete);

  // For tests and tools: the highest record number in use or ever used (slots in the file),
  // every entry of an index in order (key value + big-endian record number; the companion
  // index is number keys + 1), and the page counters of an index.
  uint32_t slot_count() const;
  std::vector<std::string> index_entries(int key);
  struct IndexStats {
    uint32_t pages, height;
    uint64_t page_reads, page_writes;
    uint64_t descents;  // searches that began at the root
  };
  IndexStats index_stats(int key) const;
  // The number of journal entries between checkpoints in journals made from now on (by
  // create_file, or when an open finds no usable journal); 0 restores the default (about 1 MiB
  // of entries, at least 8). Tests use small journals to reach checkpoints quickly.
  static void set_journal_entries(uint32_t n);
  // The memory a rebuild sorts its index entries in before it spills sorted runs to a temporary
  // file (NAME.Knn.srt); 0 restores the default (1 MiB, shared by the keys; the companion index
  // sorts in sixteen times as much of its own). Tests use small budgets to spill.
  static void set_sort_budget(size_t bytes);
  // A bulk batch of more adds than this merges its index entries into new index files after its
  // commit; 0 restores the default (10,000). Tests use small numbers to reach the merge quickly.
  static void set_merged_bulk_adds(uint32_t adds);
  // How many deletions are kept recoverable, at most kKeptDeletions (the default); 0 keeps none,
  // so that a delete frees its slot at once. Tests use small lists to reach reuse quickly.
  static constexpr uint32_t kKeptDeletions = 126;
  static void set_kept_deletions(uint32_t n);

  // Batches: many adds made durable by one commit.
  //   begin_batch();  then add_record() any number of times (at most batch_capacity());
  //   commit_batch()  or abandon_batch().
  // Contract:
  // - Each add_record in the batch checks its record as a single add does (code 40 for a unique
  //   value taken in the file or by an earlier add of the batch: that record is not added, the
  //   batch goes on) and gives 21 once the batch holds batch_capacity() adds. It writes nothing
  //   and makes no record current; record_pointer() is 0 during the batch.
  // - commit_batch writes the batch's journal entries in one write and syncs once: with code 0
  //   every add of the batch is durable; with any other code none is, except after a final write
  //   failure (29, 39), when the next open finds either all of them or none. After a kill or a
  //   power cut at any moment the file holds the records as before the batch or with the whole
  //   batch, never a part. Afterwards no record is current and the batch is closed either way.
  // - abandon_batch (and close_file, which abandons an open batch) drops the adds; nothing was
  //   written.
  // - While a batch is open the file reads as before it (its adds are not seen by reads,
  //   seek_key or duplicate_test); delete_record and a second begin_batch give 33. put_record
  //   of a record read with get_record rewrites it in the batch (any number of records, each
  //   once): the new image is committed as a new record with the adds, and the same commit
  //   deletes the old one (not kept among the deletions).
  [[nodiscard]] int begin_batch();
  [[nodiscard]] int commit_batch();
  [[nodiscard]] int abandon_batch();  // always 0
  uint32_t batch_size() const;        // adds in the open batch, 0 without one
  uint32_t batch_capacity() const;    // the most adds one batch may hold: the slots left (0 closed)

  // Taking back part of an open batch, so that a caller can add as it goes and still drop what
  // a later failure shows it should not have added (one input file of several):
  // - batch_mark() notes where the batch stands; abandon_to(mark) drops every add and rewrite
  //   made since (an add's slot already written past the slot count is cleared), and undoes
  //   each rewrite_batch_add made since; the batch stays open. 33 without an open batch or for
  //   a mark past where the batch stands. It writes only bulk slots no commit names.
  // - rewrite_batch_add(position) puts the record and memo buffers in place of the batch's add
  //   number `position` (0 for the first, in the order of add_record and rewrites with
  //   put_record): 33 for no such add or when a unique key's value would change. The add keeps
  //   its record number; its entries of the other keys follow the new record.
  struct BatchMark {
    uint32_t adds = 0, slot_count = 0, free_head = 0, live = 0;
    size_t replaced = 0, rewritten = 0;
  };
  BatchMark batch_mark() const;
  [[nodiscard]] int abandon_to(const BatchMark& mark);
  [[nodiscard]] int rewrite_batch_add(uint32_t position);
  // The position of the open batch's add whose value of unique key `key` (from 1) is `value`
  // (as the key makes it: its length, capitals for a case-blind key), or kNotInBatch; also
  // without an open batch.
  static constexpr uint32_t kNotInBatch = UINT32_MAX;
  uint32_t batch_add_with(int key, std::string_view value) const;

  // Damage met while the file is open, reported to the handler the program installs:
  // - kDamagedSlot: a record slot (code 36) or memo slot (code 60) failed its check. The
  //   reading sequences pass over it (the record is neither shown nor counted; its bytes stay as
  //   they are and its slot is never reused); get_record of it gives the code. Reported once
  //   per slot for the life of this object.
  // - kRebuildingIndexes: an index page failed its check (or the index named a record that is
  //   not there) while reading; every index is rebuilt from the data file at once, then
  //   kIndexesRebuilt follows and the read goes on.
  struct DamageNotice {
    enum Kind { kDamagedSlot, kRebuildingIndexes, kIndexesRebuilt } kind;
    uint32_t record;  // kDamagedSlot: the record number
    int code;         // kDamagedSlot: 36 or 60
  };
  using DamageHandler = std::function<void(const DamageNotice&)>;
  void set_damage_handler(DamageHandler handler);

  // A record whose slot (code 36) or memo slot (60) fails its check, with its bytes as they are
  // (unchecked: what can still be read of it).
  struct DamagedRecord {
    uint32_t record;
    int code;
    std::string record_bytes;  // record_length bytes
    std::string memo_bytes;    // memo_length bytes (blanks when the memo slot is unreadable)
  };
  // Reads every slot of the data and memo files and lists the damaged records in record order;
  // `live` counts the sound live records, in an index or not. Each damaged record is reported to
  // the damage handler too. Reads only. Codes: 0, 52 closed, 30 a read failed.
  // The open itself names the damaged record slots a rebuild or a read found before (the meta
  // copy keeps their count), until a scan finds them sound again or deleted.
  [[nodiscard]] int find_damaged(std::vector<DamagedRecord>& out, uint32_t& live);
  // Gives up damaged record `record` (one find_damaged lists) without losing its bytes: first
  // appends its record and memo slots, as they are on disk, to NAME.DAT.discarded and syncs that
  // file (docs/file-format.md, "Discarded slots"); only then frees the slot in one journal
  // commit, as a delete, and rebuilds the indexes from the data file. The meta copy no longer
  // counts it, and later opens and scans do not name it. A crash at any moment leaves the record
  // either damaged and named as before or discarded with its copy durable. Codes: 0; 35 when the
  // record is not damaged (sound, deleted, or outside the slots): nothing is written; 33 with a
  // batch open; 52 closed; 29, 30, 39 I/O (before the commit: nothing freed).
  [[nodiscard]] int discard_damaged(uint32_t record);

  // The repair for a journal that cannot be trusted to replay (37 from open_file). It first
  // opens as open_file does: when that succeeds the journal was sound, nothing needs repairing
  // and no copy of it is kept (`journal_sound`). Otherwise it keeps a copy of the journal as
  // NAME.JNL.bad (NAME.JNL.bad.1, .2 ... when a copy kept before holds the name: none is ever
  // replaced), redoes every entry that proves itself (sealed, this file's, consistent) onto a
  // slot holding nothing newer, rebuilds the indexes from every sound slot, gives up the free
  // list (it only costs space), makes a new journal and leaves the file open. `unproved` lists,
  // by record number as it still reads, each entry that may be newer than the checkpoint and
  // does not prove itself: its operation is not redone. Codes as open_file (a journal header
  // that fails its checks is no obstacle here); 51 when already open.
  struct Recovery {
    bool journal_sound = false;  // opened as open_file does: nothing repaired, nothing kept
    std::string kept_journal;    // the file name the journal's copy was kept as; empty: none
    size_t redone = 0;  // entries past the checkpoint that proved themselves, and were redone
    std::vector<uint32_t> unproved;
  };
  [[nodiscard]] int recover(Recovery& out);

 private:
  int open_with(bool create, bool rebuild, Recovery* recovery = nullptr);
  // Sets the program-wide status (the file a code concerns, unless `status` names it) and gives
  // the code back: each operation returns the code it sets. An I/O fault is named by the file
  // it was met in and what was being done there (fault_recorder.hpp).
  int outcome(int code, std::string detail = {});
  int outcome(Status status);
  void settle() const;  // works out at_end and at_start when a change left them unknown
  void report_damage(uint32_t record, int code);
  void fatal_closed();
  FileDescription desc_;
  RebuildProgress progress_;
  std::string dir_;
  FileServices& fs_;
  std::vector<char> record_, memo_;
  std::unique_ptr<detail::OpenState> st_;
  int open_failure_ = 0;
  Status open_status_;   // what the last open, create, build_keys or recover met
  Status final_status_;  // the failure that ended this open's writes (WriteHealth), once met
  DamageHandler damage_handler_;
  Clock clock_;
  std::set<std::pair<uint32_t, int>> reported_;
};

// Marks a store operation whose code the caller deliberately does not examine; the comment at
// the call says why. The code stays in error_code().
inline void ignore_code(int /*code*/) {}

}  // namespace tav::keyed
