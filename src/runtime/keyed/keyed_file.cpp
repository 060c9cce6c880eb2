#include "runtime/keyed/keyed_file.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <random>
#include <unordered_set>

#include "runtime/keyed/batch_keys.hpp"
#include "runtime/keyed/bytes.hpp"
#include "runtime/keyed/companion_index.hpp"
#include "runtime/keyed/crc32c.hpp"
#include "runtime/keyed/format.hpp"
#include "runtime/keyed/index_file.hpp"
#include "runtime/keyed/kept_deletions.hpp"
#include "runtime/keyed/keyed_internal.hpp"
#include "runtime/keyed/run_sorter.hpp"

namespace tav::keyed {

using bytes::get16;
using bytes::get32;
using bytes::get32be;
using bytes::get64;
using bytes::put16;
using bytes::put32;
using bytes::put32be;
using bytes::put64;

namespace {

constexpr uint32_t kMaxSlots = 0x7FFFFFFFu;
constexpr uint32_t kMaxRecordLength = 1u << 20;
constexpr uint32_t kDescriptionRoom = format::kPageSize - 64;

enum class Pos : uint8_t { kReset, kGap, kExact, kOn, kBeforeFirst, kAfterLast };

std::string file_path(const std::string& dir, const std::string& name, const std::string& ext) {
  return (dir.empty() ? std::string(".") : dir) + "/" + name + "." + ext;
}

std::string index_ext(size_t key) {  // key from 1
  return std::string("K") + char('0' + key / 10) + char('0' + key % 10);
}

std::string name16(const std::string& text) {
  std::string out = text.substr(0, 16);
  out.resize(16, ' ');
  return out;
}

uint32_t key_flags(const KeyDesc& key) {
  return (key.case_insensitive ? format::kKeyCaseInsensitive : 0) |
         (key.unique ? format::kKeyUnique : 0) | (key.exclude_blank ? format::kKeyExcludeBlank : 0);
}

uint32_t file_flags(const FileDescription& description) {
  return (description.reclaim ? format::kFlagReclaim : 0) |
         (description.memo_length ? format::kFlagMemo : 0) |
         (description.encrypt ? format::kFlagEncrypt : 0);
}

// The stored description: see docs/file-format.md, "Stored description".
std::string serialize(const FileDescription& description) {
  std::string out =
      name16(description.prefix) + name16(description.record_name) + name16(description.memo_name);
  unsigned char bytes[12];
  for (const FieldDesc& field : description.fields) {
    out += char(field.type);
    out.append(3, '\0');
    out += name16(field.name);
    put32(bytes, field.offset);
    put32(bytes + 4, field.width);
    out.append(reinterpret_cast<char*>(bytes), 8);
  }
  for (const KeyDesc& key : description.keys) {
    out += name16(key.name);
    put32(bytes, key.length);
    put32(bytes + 4, key_flags(key));
    put32(bytes + 8, uint32_t(key.components.size()));
    out.append(reinterpret_cast<char*>(bytes), 12);
    for (const KeyComponent& component : key.components) {
      const FieldDesc& field = description.fields[component.field];
      put32(bytes, component.field + 1);
      put32(bytes + 4, field.offset);
      put32(bytes + 8, field.width);
      out.append(reinterpret_cast<char*>(bytes), 12);
    }
  }
  return out;
}

bool description_valid(const FileDescription& description) {
  auto name_ok = [](const std::string& name) { return name.size() <= format::kMaxNameLength; };
  if (description.name.empty() || description.name.find('/') != std::string::npos ||
      !name_ok(description.prefix) || !name_ok(description.record_name) ||
      !name_ok(description.memo_name) || description.record_length == 0 ||
      description.record_length > kMaxRecordLength || description.memo_length > kMaxRecordLength ||
      description.encrypt ||
      description.keys.size() + (description.companion.value_length ? 1 : 0) > 99 ||
      description.companion.value_length > format::kMaxKeyLength ||
      (description.companion.value_length && !description.companion.values))
    return false;
  for (const FieldDesc& field : description.fields)
    if (!name_ok(field.name) || field.type != FieldType::kText || field.width == 0 ||
        uint64_t(field.offset) + field.width > description.record_length)
      return false;
  for (const KeyDesc& key : description.keys) {
    if (!name_ok(key.name) || key.length == 0 || key.length > format::kMaxKeyLength ||
        key.components.empty())
      return false;
    for (const KeyComponent& component : key.components)
      if (component.field >= description.fields.size()) return false;
  }
  return serialize(description).size() <= kDescriptionRoom;
}

void make_slot(char* slot, uint32_t size, uint32_t recno, uint8_t state, uint64_t seq,
               const char* data, size_t length, uint8_t flags = 0, uint16_t memo_age = 0) {
  std::memset(slot, 0, size);
  slot[4] = char(state);
  slot[format::slot::kFlags] = char(flags);
  put16(slot + format::slot::kMemoAge, memo_age);
  put64(slot + 8, seq);
  if (length) std::memcpy(slot + format::kSlotHeader, data, length);
  unsigned char recno_bytes[4];
  put32(recno_bytes, recno);
  put32(slot, crc32c(slot + 4, size - 4, crc32c(recno_bytes, 4)));
}

// The sequence the memo slot of a sound record slot must carry.
uint64_t memo_sequence(const char* slot) {
  return get64(slot + format::slot::kSequence) - get16(slot + format::slot::kMemoAge);
}

// Whether the put that wrote this record slot left the memo slot as it was.
bool memo_kept(const char* slot) {
  return get16(slot + format::slot::kMemoAge) != 0;
}

bool slot_ok(const char* slot, uint32_t size, uint32_t recno) {
  unsigned char recno_bytes[4];
  put32(recno_bytes, recno);
  uint8_t state = uint8_t(slot[4]);
  return get32(slot) == crc32c(slot + 4, size - 4, crc32c(recno_bytes, 4)) &&
         (state == format::kSlotLive || state == format::kSlotDeleted);
}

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

uint32_t g_journal_entries = 0;

uint32_t journal_capacity(uint32_t entry_size) {
  if (g_journal_entries) return g_journal_entries;
  return std::max<uint32_t>(8, format::kJournalBytes / entry_size);
}

}  // namespace

namespace detail {
// One operation of a commit: its entry fields and its new slot images.
struct Change {
  Entry entry;
  std::vector<char> slot, memo_slot;  // memo_slot empty: the memo slot is not written
  std::vector<char> note;             // a kept delete's note, where an add's memo image goes
  const char* prior = nullptr;        // the record before a put or delete (its key values)
};

struct OpenState {
  explicit OpenState(FileServices& services) : fs(services) {}
  ~OpenState() {
    idx.clear();
    for (int handle : {dat, mem, jnl})
      if (handle >= 0) fs.close(handle);
  }
  FileServices& fs;
  std::string directory;  // where the companion files are: the data file's real directory
  const FileDescription* description = nullptr;
  std::function<void(uint32_t record, int code)> on_damage;  // a damaged slot met
  std::function<void(bool done)> on_rebuild;                 // an index rebuild begins, ends
  const KeyedFile::RebuildProgress* progress = nullptr;      // the program's, for that rebuild
  int dat = -1, mem = -1, jnl = -1;
  uint64_t file_id = 0;
  uint32_t slot_size = 0, mslot_size = 0, entry_size = 0, capacity = 0;
  uint64_t meta_seq = 0, ckpt = 0, seq = 0;  // checkpointed sequence C and last sequence S
  uint32_t slot_count = 0, free_head = 0, live = 0;
  std::vector<KeptDeletion> kept;         // deletions that can be brought back, oldest first
  uint64_t dat_alloc = 0, mem_alloc = 0;  // slots with space reserved
  uint32_t jnl_next = 0;                  // entries written since the checkpoint
  int failed = 0;                         // final write failure of this open
  int save_lock_depth = 0;                // SaveLock: how many hold the save lock now
  std::vector<std::unique_ptr<IndexFile>> idx;
  uint32_t current = 0;
  std::vector<char> current_image;
  // The slot and memo slot of the record the reads last checked (find_sound, load): a read that
  // has just checked a record loads it from here instead of reading it again.
  std::vector<char> read_slot, read_memo_slot;
  // The last two records read_slots read and found sound, as they are on disk: the reading
  // sequence steps back and forth between a record and its neighbour (the printout reads each
  // recipe again after reading the next one ahead), and a copy spares the read and the checks.
  // They stay true because this open holds the files' lock and every write of a slot goes
  // through write_slots, which forgets them first.
  struct SoundSlots {
    uint32_t record = 0;  // 0: none
    std::vector<char> slot, memo_slot;
  };
  std::array<SoundSlots, 2> sound;
  size_t sound_next = 0;      // the one the next sound record replaces
  std::string scratch_entry;  // what the reads' searches find, kept to spare an allocation a row
  int seq_key = 0;
  Pos pos = Pos::kReset;
  std::string pos_entry;
  // Whether the next read forward / backward is known to find nothing: worked out by every
  // operation that moves the position, so that asking while reading in order reads nothing.
  // After an open or a change of the entries `settled` is false and they are worked out when
  // first asked: in record order that search passes over every deleted slot in a row, which
  // an add or a delete should not pay for.
  bool end = false, start = false;
  bool settled = true;
  // The open batch (begin_batch .. commit_batch): each add's journal entry, built in full, and
  // the counters as they will be after the adds so far.
  bool batch_open = false;
  std::vector<Change> batch_changes;
  BatchKeys batch_keys;  // per add: the entry of each key, and the unique keys' values
  uint32_t batch_slot_count = 0, batch_free_head = 0, batch_live = 0;
  // A batch grown beyond the journal goes bulk: its adds take the slots bulk_first ..
  // bulk_first + bulk_count - 1 past the slot count, written (through bulk_slots and bulk_memos,
  // which hold the slots from bulk_buffered on) before the commit, all with sequence seq + 1.
  bool batch_bulk = false;
  uint32_t bulk_first = 0, bulk_count = 0, bulk_buffered = 0;
  int bulk_error = 0;  // a write of the bulk slots failed: the commit fails, nothing committed
  std::vector<char> bulk_slots, bulk_memos;
  // Records a bulk batch rewrites: their new images are bulk slots, and the commit deletes each
  // of these (number, image before) in the same journal batch as the bulk entry.
  std::vector<std::pair<uint32_t, std::vector<char>>> bulk_replaced;
  // The adds of the open batch that rewrite_batch_add replaced: position and image before
  // (record, then memo), for abandon_to to put back.
  std::vector<std::pair<uint32_t, std::vector<char>>> batch_rewritten;
  // False while a salvage rebuilds: the counts are not trusted, every sound slot counts.
  bool counts_trusted = true;
  // The record slots found damaged (by a rebuild, a scan or a read), and how many the meta copy
  // last said: the open scans the slots to name them again while that is not 0.
  std::set<uint32_t> damaged;
  uint32_t damaged_written = 0;

  uint64_t slot_off(uint32_t record) const {
    return format::kSlotsOffset + uint64_t(record - 1) * slot_size;
  }
  uint64_t mslot_off(uint32_t record) const {
    return format::kMemoSlotsOffset + uint64_t(record - 1) * mslot_size;
  }
  uint32_t entry_len(int key) const { return key == 0 ? 4 : idx[key - 1]->entry_length(); }
  uint32_t entry_body() const { return format::kEntryHeader + slot_size + mslot_size; }
};
}  // namespace detail

using State = detail::OpenState;
using detail::Change;
using detail::Entry;

// ---- helpers that need the state ---------------------------------------------------------

namespace {

// Whether the slot image of `record` is a bulk slot that no commit has taken: written by a bulk
// batch past the slot count, which its commit would have raised. Such a slot is not a record
// (its batch never committed, or is still open) and its place is handed out again. Only while
// the counts are trusted; a salvage counts every sound slot.
bool uncommitted_bulk(const State& state, const char* slot, uint32_t record) {
  return state.counts_trusted && (uint8_t(slot[format::slot::kFlags]) & format::kSlotBulk) != 0 &&
         record > state.slot_count;
}

// What an open or a rebuild works from: the caller's description, directory and file services.
struct Context {
  const FileDescription& description;
  const std::string& directory;  // the directory the caller named (where NAME.DAT is looked for)
  FileServices& fs;
  const KeyedFile::RebuildProgress* progress;  // or nullptr
  KeyedFile::Recovery* recovery = nullptr;     // KeyedFile::recover's, or nullptr
};

// The key value of the key `key_index` (from 0) for a record image; `entry` false when it gets
// no entry.
std::string key_value(const FileDescription& description, size_t key_index, const char* record,
                      bool& entry) {
  const KeyDesc& key = description.keys[key_index];
  std::string value;
  for (const KeyComponent& component : key.components) {
    const FieldDesc& field = description.fields[component.field];
    value.append(record + field.offset, field.width);
  }
  value.resize(key.length, ' ');
  if (key.case_insensitive)
    for (char& ch : value)
      if (ch >= 'a' && ch <= 'z') ch = char(ch - 'a' + 'A');
  entry = !(key.exclude_blank && value.find_first_not_of(' ') == std::string::npos);
  return value;
}

// An index entry: the key value followed by the big-endian record number.
std::string with_recno(std::string value, uint32_t record_number) {
  char bytes[4];
  put32be(bytes, record_number);
  value.append(bytes, 4);
  return value;
}

// ---- codecs: one per on-disk structure, used by the writer and the reader ---------------

// Meta copy (docs/file-format.md, "Meta copies").
using detail::Meta;
using detail::MetaState;

void encode_meta(unsigned char* bytes, const Meta& meta) {
  std::memset(bytes, 0, format::kSector);
  put32(bytes + format::meta::kMagic, format::kMetaMagic);
  put64(bytes + format::meta::kSequence, meta.sequence);
  put64(bytes + format::meta::kCheckpoint, meta.checkpoint);
  put64(bytes + format::meta::kFileId, meta.file_id);
  put32(bytes + format::meta::kSlotCount, meta.slot_count);
  put32(bytes + format::meta::kFreeHead, meta.free_head);
  put32(bytes + format::meta::kLive, meta.live);
  put32(bytes + format::meta::kDamaged, meta.damaged);
  put32(bytes + format::meta::kChecksum,
        crc32c(bytes + format::meta::kSequence, format::meta::kBytes - format::meta::kSequence));
}

// kBlank: never written (all zeros, as copy B after the creation); kDamaged: anything else that
// fails the checks, a copy of another file included.
MetaState decode_meta(const unsigned char* bytes, uint64_t file_id, Meta& meta) {
  if (std::all_of(bytes, bytes + format::meta::kBytes,
                  [](unsigned char byte) { return byte == 0; }))
    return MetaState::kBlank;
  if (get32(bytes + format::meta::kMagic) != format::kMetaMagic ||
      get32(bytes + format::meta::kChecksum) !=
          crc32c(bytes + format::meta::kSequence, format::meta::kBytes - format::meta::kSequence) ||
      get64(bytes + format::meta::kFileId) != file_id)
    return MetaState::kDamaged;
  meta.sequence = get64(bytes + format::meta::kSequence);
  meta.checkpoint = get64(bytes + format::meta::kCheckpoint);
  meta.file_id = file_id;
  meta.slot_count = get32(bytes + format::meta::kSlotCount);
  meta.free_head = get32(bytes + format::meta::kFreeHead);
  meta.live = get32(bytes + format::meta::kLive);
  meta.damaged = get32(bytes + format::meta::kDamaged);
  if (meta.slot_count > kMaxSlots || meta.free_head > meta.slot_count ||
      meta.live > meta.slot_count)
    return MetaState::kDamaged;
  return MetaState::kValid;
}

// Memo file header.
void encode_memo_header(unsigned char* bytes, uint64_t file_id, uint32_t memo_length,
                        uint32_t memo_slot_size) {
  std::memcpy(bytes + format::memo_header::kMagic, format::kMemoMagic, 8);
  put32(bytes + format::memo_header::kVersion, format::kVersion);
  put32(bytes + format::memo_header::kPageSize, format::kPageSize);
  put64(bytes + format::memo_header::kFileId, file_id);
  put32(bytes + format::memo_header::kMemoLength, memo_length);
  put32(bytes + format::memo_header::kMemoSlotSize, memo_slot_size);
  put32(bytes + format::memo_header::kChecksum, crc32c(bytes, format::memo_header::kChecksum));
}

bool memo_header_valid(const unsigned char* bytes, uint64_t file_id, uint32_t memo_length,
                       uint32_t memo_slot_size) {
  return std::memcmp(bytes + format::memo_header::kMagic, format::kMemoMagic, 8) == 0 &&
         get32(bytes + format::memo_header::kChecksum) ==
             crc32c(bytes, format::memo_header::kChecksum) &&
         get32(bytes + format::memo_header::kVersion) == format::kVersion &&
         get32(bytes + format::memo_header::kPageSize) == format::kPageSize &&
         get64(bytes + format::memo_header::kFileId) == file_id &&
         get32(bytes + format::memo_header::kMemoLength) == memo_length &&
         get32(bytes + format::memo_header::kMemoSlotSize) == memo_slot_size;
}

// Journal header.
void encode_journal_header(unsigned char* bytes, uint32_t entry_size, uint32_t capacity,
                           uint64_t file_id) {
  std::memcpy(bytes + format::journal_header::kMagic, format::kJournalMagic, 8);
  put32(bytes + format::journal_header::kVersion, format::kJournalVersion);
  put32(bytes + format::journal_header::kEntrySize, entry_size);
  put32(bytes + format::journal_header::kCapacity, capacity);
  put64(bytes + format::journal_header::kFileId, file_id);
  put32(bytes + format::journal_header::kChecksum,
        crc32c(bytes, format::journal_header::kChecksum));
}

// The capacity and version of a journal header made for this file; false when it is not one.
bool decode_journal_header(const unsigned char* bytes, uint32_t entry_size, uint64_t file_id,
                           uint32_t& capacity, uint32_t& version) {
  capacity = get32(bytes + format::journal_header::kCapacity);
  version = get32(bytes + format::journal_header::kVersion);
  return std::memcmp(bytes + format::journal_header::kMagic, format::kJournalMagic, 8) == 0 &&
         get32(bytes + format::journal_header::kChecksum) ==
             crc32c(bytes, format::journal_header::kChecksum) &&
         version >= 1 && version <= format::kJournalVersion &&
         get32(bytes + format::journal_header::kEntrySize) == entry_size && capacity >= 1 &&
         capacity <= format::kMaxJournalEntries &&
         get64(bytes + format::journal_header::kFileId) == file_id;
}

// Fills e (entry_size bytes) with the entry, its slot images and its checksum over `body` bytes.
void encode_entry(char* bytes, uint32_t body, const Entry& entry, const char* slot,
                  uint32_t slot_size, const char* memo_slot, uint32_t memo_slot_size) {
  put32(bytes + format::entry::kMagic, format::kEntryMagic);
  put64(bytes + format::entry::kSequence, entry.sequence);
  put64(bytes + format::entry::kFileId, entry.file_id);
  bytes[format::entry::kOperation] = char(entry.operation);
  bytes[format::entry::kBatch] = char(entry.batch);
  put32(bytes + format::entry::kRecord, entry.record);
  put32(bytes + format::entry::kSlotCount, entry.slot_count);
  put32(bytes + format::entry::kFreeHead, entry.free_head);
  put32(bytes + format::entry::kLive, entry.live);
  put32(bytes + format::entry::kBatchPosition, entry.batch_position);
  std::memcpy(bytes + format::entry::kSlot, slot, slot_size);
  if (memo_slot) std::memcpy(bytes + format::entry::kSlot + slot_size, memo_slot, memo_slot_size);
  put32(bytes + format::entry::kChecksum,
        crc32c(bytes + format::entry::kMagic, body - format::entry::kMagic));
}

// Whether the entry's checksum and magic hold: it was written whole.
bool entry_sealed(const char* bytes, uint32_t body) {
  return get32(bytes + format::entry::kChecksum) ==
             crc32c(bytes + format::entry::kMagic, body - format::entry::kMagic) &&
         get32(bytes + format::entry::kMagic) == format::kEntryMagic;
}

Entry decode_entry(const char* bytes) {
  Entry entry;
  entry.sequence = get64(bytes + format::entry::kSequence);
  entry.file_id = get64(bytes + format::entry::kFileId);
  entry.operation = uint8_t(bytes[format::entry::kOperation]);
  entry.batch = uint8_t(bytes[format::entry::kBatch]);
  entry.record = get32(bytes + format::entry::kRecord);
  entry.slot_count = get32(bytes + format::entry::kSlotCount);
  entry.free_head = get32(bytes + format::entry::kFreeHead);
  entry.live = get32(bytes + format::entry::kLive);
  entry.batch_position = get32(bytes + format::entry::kBatchPosition);
  return entry;
}

// The prior key values of an entry (journal version 3): whether the description's keys fit in
// the padding of an entry of `entry_size` bytes after `body`, and their bytes.
uint32_t prior_keys_size(const FileDescription& description) {
  uint32_t bytes = format::prior_keys::kKeys;
  for (const KeyDesc& key : description.keys) bytes += 1 + key.length;
  return bytes;
}

void encode_prior_keys(const FileDescription& description, uint32_t entry_size, uint32_t body,
                       char* bytes, uint64_t sequence, const char* prior) {
  const uint32_t size = prior_keys_size(description);
  if (uint64_t(body) + size > entry_size) return;  // no room: recovery rebuilds the indexes
  char* area = bytes + body;
  put32(area + format::prior_keys::kMagic, format::kPriorKeysMagic);
  put64(area + format::prior_keys::kSequence, sequence);
  char* at = area + format::prior_keys::kKeys;
  for (size_t key_index = 0; key_index < description.keys.size(); ++key_index) {
    bool entry = false;
    std::string value = prior ? key_value(description, key_index, prior, entry)
                              : std::string(description.keys[key_index].length, ' ');
    *at = char(entry ? 1 : 0);
    std::memcpy(at + 1, value.data(), value.size());
    at += 1 + description.keys[key_index].length;
  }
  put32(area + format::prior_keys::kChecksum,
        crc32c(area + format::prior_keys::kMagic, size - format::prior_keys::kMagic));
}

// The prior key values of an entry with this sequence: per key, the value, or "" when the
// record had no entry. False when the entry carries none (an older journal, or no room).
bool decode_prior_keys(const FileDescription& description, uint32_t entry_size, uint32_t body,
                       const char* bytes, uint64_t sequence, std::vector<std::string>& out) {
  const uint32_t size = prior_keys_size(description);
  if (uint64_t(body) + size > entry_size) return false;
  const char* area = bytes + body;
  if (get32(area + format::prior_keys::kChecksum) !=
          crc32c(area + format::prior_keys::kMagic, size - format::prior_keys::kMagic) ||
      get32(area + format::prior_keys::kMagic) != format::kPriorKeysMagic ||
      get64(area + format::prior_keys::kSequence) != sequence)
    return false;
  out.clear();
  const char* at = area + format::prior_keys::kKeys;
  for (const KeyDesc& key : description.keys) {
    if (uint8_t(*at) > 1) return false;
    out.push_back(*at ? std::string(at + 1, key.length) : std::string());
    at += 1 + key.length;
  }
  return true;
}

// Data file creation stub.
void encode_creation_stub(unsigned char* bytes, uint64_t file_id) {
  std::memcpy(bytes + format::creation::kMagic, format::kCreationMagic, 8);
  put64(bytes + format::creation::kFileId, file_id);
  put32(bytes + format::creation::kChecksum, crc32c(bytes, format::creation::kChecksum));
}

bool decode_creation_stub(const unsigned char* bytes, size_t size, uint64_t& file_id) {
  if (size < format::creation::kBytes || std::memcmp(bytes, format::kCreationMagic, 8) != 0 ||
      get32(bytes + format::creation::kChecksum) != crc32c(bytes, format::creation::kChecksum))
    return false;
  file_id = get64(bytes + format::creation::kFileId);
  return true;
}

// Data file header page: header fields and the stored description.
std::vector<unsigned char> encode_header(const FileDescription& description, uint64_t file_id) {
  std::vector<unsigned char> page(format::kPageSize, 0);
  const std::string stored = serialize(description);
  const uint32_t slot_size = format::kSlotHeader + description.record_length;
  const uint32_t memo_slot_size =
      description.memo_length ? format::kSlotHeader + description.memo_length : 0;
  unsigned char* header_bytes = page.data();
  std::memcpy(header_bytes + format::header::kMagic, format::kDataMagic, 8);
  put32(header_bytes + format::header::kVersion, format::kVersion);
  put32(header_bytes + format::header::kPageSize, format::kPageSize);
  put64(header_bytes + format::header::kFileId, file_id);
  put32(header_bytes + format::header::kRecordLength, description.record_length);
  put32(header_bytes + format::header::kMemoLength, description.memo_length);
  put32(header_bytes + format::header::kFlags, file_flags(description));
  put32(header_bytes + format::header::kFieldCount, uint32_t(description.fields.size()));
  put32(header_bytes + format::header::kKeyCount, uint32_t(description.keys.size()));
  put32(header_bytes + format::header::kSlotSize, slot_size);
  put32(header_bytes + format::header::kMemoSlotSize, memo_slot_size);
  put32(header_bytes + format::header::kDescriptionLength, uint32_t(stored.size()));
  std::memcpy(header_bytes + format::header::kDescription, stored.data(), stored.size());
  put32(header_bytes + format::header::kChecksum,
        crc32c(header_bytes + format::header::kDescription, stored.size(),
               crc32c(header_bytes, format::header::kChecksum)));
  return page;
}

struct Header {
  uint64_t file_id = 0;
  uint32_t record_length = 0, memo_length = 0, flags = 0;
  std::vector<std::pair<uint32_t, uint32_t>> key_lengths;              // (length, flags)
  std::vector<std::vector<std::pair<uint32_t, uint32_t>>> key_fields;  // (offset, width)
};

// Reads and checks a header page: 0 or 36.
int decode_header(const char* header_bytes, Header& out) {
  const uint32_t described = get32(header_bytes + format::header::kDescriptionLength);
  if (std::memcmp(header_bytes + format::header::kMagic, format::kDataMagic, 8) != 0 ||
      get32(header_bytes + format::header::kVersion) != format::kVersion ||
      get32(header_bytes + format::header::kPageSize) != format::kPageSize ||
      described > kDescriptionRoom ||
      get32(header_bytes + format::header::kChecksum) !=
          crc32c(header_bytes + format::header::kDescription, described,
                 crc32c(header_bytes, format::header::kChecksum)))
    return kInvalidDataFile;
  const uint32_t record_length = get32(header_bytes + format::header::kRecordLength);
  const uint32_t memo_length = get32(header_bytes + format::header::kMemoLength);
  const uint32_t flags = get32(header_bytes + format::header::kFlags);
  const uint32_t field_count = get32(header_bytes + format::header::kFieldCount);
  const uint32_t key_count = get32(header_bytes + format::header::kKeyCount);
  if (record_length == 0 || record_length > kMaxRecordLength || memo_length > kMaxRecordLength ||
      get32(header_bytes + format::header::kSlotSize) != format::kSlotHeader + record_length ||
      get32(header_bytes + format::header::kMemoSlotSize) !=
          (memo_length ? format::kSlotHeader + memo_length : 0) ||
      bool(flags & format::kFlagMemo) != (memo_length != 0) || field_count > described / 28 ||
      key_count > 99)
    return kInvalidDataFile;
  // Walk the description: it must be well formed and fill its length exactly.
  const char* stored = header_bytes + format::header::kDescription;
  size_t at = 48 + size_t(field_count) * 28;
  if (at > described) return kInvalidDataFile;
  for (uint32_t i = 0; i < field_count; ++i) {
    const char* field = stored + 48 + i * 28;
    if (uint8_t(field[0]) != format::kFieldText ||
        uint64_t(get32(field + 20)) + get32(field + 24) > record_length)
      return kInvalidDataFile;
  }
  for (uint32_t key = 0; key < key_count; ++key) {
    if (at + 28 > described) return kInvalidDataFile;
    const uint32_t components = get32(stored + at + 24);
    out.key_lengths.emplace_back(get32(stored + at + 16), get32(stored + at + 20));
    at += 28;
    if (components == 0 || components > (described - at) / 12) return kInvalidDataFile;
    out.key_fields.emplace_back();
    for (uint32_t i = 0; i < components; ++i, at += 12) {
      const uint32_t field = get32(stored + at), offset = get32(stored + at + 4),
                     width = get32(stored + at + 8);
      if (field < 1 || field > field_count || uint64_t(offset) + width > record_length)
        return kInvalidDataFile;
      out.key_fields.back().emplace_back(offset, width);
    }
  }
  if (at != described) return kInvalidDataFile;
  out.file_id = get64(header_bytes + format::header::kFileId);
  out.record_length = record_length;
  out.memo_length = memo_length;
  out.flags = flags;
  return 0;
}

// Whether the stored description matches the declaration in every point the files depend on.
bool same_description(const Header& stored, const FileDescription& description) {
  if (stored.record_length != description.record_length ||
      stored.key_lengths.size() != description.keys.size() ||
      stored.memo_length != description.memo_length || stored.flags != file_flags(description))
    return false;
  for (size_t key = 0; key < description.keys.size(); ++key) {
    const KeyDesc& declared = description.keys[key];
    if (stored.key_lengths[key] != std::make_pair(declared.length, key_flags(declared)) ||
        stored.key_fields[key].size() != declared.components.size())
      return false;
    for (size_t i = 0; i < declared.components.size(); ++i) {
      const FieldDesc& field = description.fields[declared.components[i].field];
      if (stored.key_fields[key][i] != std::make_pair(field.offset, field.width)) return false;
    }
  }
  return true;
}

uint32_t entry_size_for(uint32_t slot_size, uint32_t memo_slot_size) {
  return (format::kEntryHeader + slot_size + memo_slot_size + format::kSector - 1) /
         format::kSector * format::kSector;
}

// ---- writes shared by the commit, the checkpoint and the open ---------------------------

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

// Writes `bytes` to a new file at `path` (created exclusively, never through a link) and syncs
// it. `exists_code` is the result when the name is taken. The handle stays open in `handle`
// when it is not null.
int write_new_file(FileServices& fs, const std::string& path, const void* bytes, size_t size,
                   int exists_code, int* handle = nullptr) {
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

std::vector<unsigned char> journal_image(uint64_t file_id, uint32_t entry_size, uint32_t capacity) {
  std::vector<unsigned char> bytes(format::kSector + size_t(entry_size) * capacity, 0);
  encode_journal_header(bytes.data(), entry_size, capacity, file_id);
  return bytes;
}

// The indexes of a file: one per key, then the companion index, if any, numbered after them.
size_t index_count(const FileDescription& description) {
  return description.keys.size() + (description.companion.value_length ? 1 : 0);
}

IndexParams params_for(const FileDescription& description, size_t key_index, uint64_t file_id) {
  if (key_index == description.keys.size()) return companion_params(description, file_id);
  return {description.keys[key_index].length, key_flags(description.keys[key_index]),
          uint32_t(key_index + 1), file_id};
}

// Memory for sorting the index entries of a rebuild, shared by the keys; beyond it sorted runs
// go to NAME.Knn.srt and are merged from there.
constexpr size_t kSortBudget = 1u << 20;
size_t g_sort_budget = kSortBudget;

// The record numbers a full read of the data file covers: every slot up to its end, at least
// the slot count.
int last_slot_in_file(State& state, uint32_t& last) {
  uint64_t size = 0;
  if (int error = state.fs.size(state.dat, size)) return code_for_errno(error, kReadFault);
  const uint64_t in_file =
      size > format::kSlotsOffset ? (size - format::kSlotsOffset) / state.slot_size : 0;
  last = uint32_t(std::min<uint64_t>(kMaxSlots, std::max<uint64_t>(in_file, state.slot_count)));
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

// What a full read of the data file makes of slot `record`.
enum class SlotFinding {
  kPassOver,  // never written (reserved space), an uncommitted bulk slot, or, past a trusted slot
              // count, a write no commit reached (a bulk batch's, cut by a power cut)
  kDamaged,   // written once and failing its check: kept aside, never handed out again
  kSound,
};
SlotFinding judge_slot(const State& state, const char* slot, uint32_t record) {
  if (std::all_of(slot, slot + state.slot_size, [](char byte) { return byte == 0; }) ||
      uncommitted_bulk(state, slot, record))
    return SlotFinding::kPassOver;
  if (slot_ok(slot, state.slot_size, record)) return SlotFinding::kSound;
  return state.counts_trusted && record > state.slot_count ? SlotFinding::kPassOver
                                                           : SlotFinding::kDamaged;
}

// Writes the indexes `which` names (by index number less one; empty: every index) afresh from
// the data file (NAME.Knn.new, synced, renamed, directory synced); the others are left as they
// are. Every slot up to the end of the data file whose checksum holds is read, whatever the
// counts say: a live slot beyond the slot count raises it, and the live count is the number of
// live slots found. A damaged slot is left out and left as it is (its number goes to
// `damaged`). dup is set when a unique key met a value twice.
int rebuild_indexes(const Context& context, State& state, bool& dup, std::vector<uint32_t>& damaged,
                    std::vector<bool> which = {}) {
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

// ---- the companion index ----------------------------------------------------------------

// The companion index, or nullptr when the file has none.
IndexFile* companion_index(State& state) {
  const FileDescription* description = state.description;
  if (!description || !description->companion.value_length) return nullptr;
  return state.idx[description->keys.size()].get();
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
// new live image), worked out before the change is written: the memo slot it replaces is still
// on disk then, and a put that keeps its memo keeps that one.
struct CompanionChange {
  std::vector<std::string> before, after;
};

int companion_changes(State& state, const std::vector<Change>& changes,
                      std::vector<CompanionChange>& out) {
  IndexFile* index = companion_index(state);
  out.assign(index ? changes.size() : 0, {});
  if (!index) return 0;
  uint32_t inserts = 0;
  std::vector<char> memo_slot;
  for (size_t i = 0; i < changes.size(); ++i) {
    const Change& change = changes[i];
    if (change.entry.operation == format::kOpBulk) continue;  // after the commit, from its slots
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
// each chunk's entries.
int each_bulk_companion_entry(State& state, uint32_t first, uint32_t last,
                              const std::function<int(const char* entry)>& take,
                              const std::function<int()>& chunk_done) {
  const uint32_t chunk = std::max<uint32_t>(1, (1u << 20) / state.slot_size);
  std::vector<char> slots(size_t(chunk) * state.slot_size),
      memos(state.mem >= 0 ? size_t(chunk) * state.mslot_size : 0);
  for (uint64_t at = first; at <= last; at += chunk) {
    const uint32_t count = uint32_t(std::min<uint64_t>(chunk, last - at + 1));
    if (int code = read_exact(state.fs, state.dat, state.slot_off(uint32_t(at)), slots.data(),
                              size_t(count) * state.slot_size, kInvalidDataFile))
      return code;
    if (!memos.empty())
      if (int code = read_exact(state.fs, state.mem, state.mslot_off(uint32_t(at)), memos.data(),
                                size_t(count) * state.mslot_size, kInvalidMemoFile))
        return code;
    int code = 0;
    for (uint32_t i = 0; i < count && code == 0; ++i) {
      const char* slot = slots.data() + size_t(i) * state.slot_size;
      if (uint8_t(slot[format::slot::kState]) != format::kSlotLive) continue;
      const char* memo = memos.empty()
                             ? nullptr
                             : memos.data() + size_t(i) * state.mslot_size + format::kSlotHeader;
      each_companion_entry(*state.description, slot + format::kSlotHeader, memo, uint32_t(at + i),
                           [&](const char* entry) {
                             if (code == 0) code = take(entry);
                           });
    }
    if (code == 0) code = chunk_done();
    if (code) return code;
  }
  return 0;
}

// Inserts the companion entries of a bulk batch's adds (first .. last), each chunk's sorted (so
// that each insert starts from the leaf of the one before); unless the batch is so large that
// the caller merges them in instead (merge_bulk_companion).
int companion_bulk_inserts(State& state, uint32_t first, uint32_t last) {
  IndexFile* index = companion_index(state);
  if (!index || last - first + 1 > format::kCompanionBulkInserts) return 0;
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

int checkpoint(State& state);

// The entries of index `key_index` (keys from 0, then the companion) of a committed bulk batch
// too large for them to wait in memory as changed pages: `feed` hands them to the sort (bounded
// memory, its runs in NAME.Knn.srt), and they are merged with the index's own entries into a new
// index file, written whole (NAME.Knn.new, synced, renamed). The caller checkpoints every index
// afterwards; the data file is not read again.
//
// Until the meta copy names the batch's sequence, the new file's generation matches no
// checkpoint: an end in between leaves the journal's batch to redo, and the open rebuilds the
// index it finds out of step, as for any unclean end (and removes what the sort left behind).
int merge_bulk_index(State& state, size_t key_index, size_t budget,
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
  if (int code = index.first_ge(own, own, own_left)) return code;
  if (int code = sorter.next(fresh)) return code;
  auto source = [&](const char*& entry) {
    if (advance_own) {
      given.swap(own);
      if (int code = index.first_gt(given, own, own_left)) return code;
    }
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

// The companion entries of such a batch (its adds first .. last), read back from the data and
// memo files, merged in.
int merge_bulk_companion(State& state, uint32_t first, uint32_t last) {
  return merge_bulk_index(
      state, state.description->keys.size(), 16 * g_sort_budget, [&](RunSorter& sorter) {
        return each_bulk_companion_entry(
            state, first, last, [&](const char* entry) { return sorter.add(entry); },
            [] { return 0; });
      });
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

}  // namespace
// ---- open -------------------------------------------------------------------------------
//
// open_files runs the numbered steps of docs/file-format.md, "Opening and recovery"; each step
// function carries its number. Steps 1 to 7 only read; step 8 and 9 write, and only once every
// file has proved to be this store's.

namespace {

// What the steps learn and pass on.
struct Opening {
  const Context& context;
  State& state;
  Header header;
  bool salvage = false;                    // a meta copy is damaged: counts come from the slots
  bool journal_missing = false;            // made afresh in step 9
  bool journal_old = false;                // an older version: replaced by a current one in step 9
  bool blank_newer_possible = false;       // meta copy B is blank: it may have been zeroed
  bool journal_after_checkpoint = false;   // entry 0 follows on from a later checkpoint
  std::vector<std::vector<char>> pending;  // journal entries to redo, in order
  // Entries of the batch in flight, dropped: [first, end) is wiped before anything is redone,
  // or the next open would find them sealed past the new checkpoint and take them for damage.
  uint32_t dropped_first = 0, dropped_end = 0;
  codec::JournalLoss journal_loss = codec::JournalLoss::kNone;  // what step 6 found of it
  bool saves_in_slots = false;  // the journal lost after saves: step 6 salvages from the slots
  bool zeroed_a = false, zeroed_b = false;  // blank meta copies taken for zeroed ones
  // build_keys with nothing to redo: the companion index, which is no key's, is rebuilt only
  // when it does not open at the checkpoint (missing, damaged header, another generation).
  bool keys_only = false;
  bool keep_companion = false;  // it opened at the checkpoint: left as it is
};

uint64_t new_file_id() {
  std::random_device random;
  return (uint64_t(random()) << 32 | random()) ^
         uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
}

// Step 1. Opens NAME.DAT, creating it empty for create_file (never truncating), and locks it at
// once: nothing is created, truncated or renamed before the lock is held. The companions are
// looked for beside the file the name leads to (NAME.DAT may be a symbolic link).
int step1_open_and_lock(const Context& context, bool create, State& state) {
  const std::string path = file_path(context.directory, context.description.name, "DAT");
  if (int error = context.fs.open(path, create ? OpenMode::kOpenOrCreate : OpenMode::kReadWrite,
                                  state.dat)) {
    state.dat = -1;
    return code_for_errno(error, kFileNotFound);
  }
  if (int error = context.fs.lock(state.dat))
    return error == EWOULDBLOCK ? kFileAlreadyOpen : io(error);
  if (int error = context.fs.real_directory(path, state.directory))
    return code_for_errno(error, kPathNotFound);
  return 0;
}

// A leftover of this creation (same file id) at `path` is removed; anything else stays and
// makes the creation fail.
int remove_own_leftover(FileServices& fs, const std::string& path, const char* magic,
                        uint32_t id_offset, uint64_t file_id) {
  int handle = -1;
  if (fs.open(path, OpenMode::kReadWriteNoFollow, handle) != 0) return 0;
  unsigned char bytes[64] = {};
  size_t got = 0;
  int error = fs.read(handle, 0, bytes, sizeof bytes, got);
  fs.close(handle);
  // Ours: made by this creation (its id), or cut before its first bytes were written.
  const bool unwritten =
      std::all_of(bytes, bytes + got, [](unsigned char byte) { return byte == 0; });
  if (error == 0 && (unwritten || (got >= id_offset + 8 && std::memcmp(bytes, magic, 8) == 0 &&
                                   get64(bytes + id_offset) == file_id)))
    return io(fs.remove(path));
  return 0;
}

// Whether a companion file of the description (memo, index, journal) in `dir` is a store file:
// it begins with its magic. (A stranger under a companion's name is refused by the creation,
// with that companion's code.)
bool store_companion_exists(FileServices& fs, const std::string& dir,
                            const FileDescription& description) {
  std::vector<std::pair<std::string, const char*>> companions = {{"JNL", format::kJournalMagic}};
  if (description.memo_length) companions.push_back({"MEM", format::kMemoMagic});
  for (size_t key = 0; key < description.keys.size(); ++key)
    companions.push_back({index_ext(key + 1), format::kIndexMagic});
  for (const auto& [extension, magic] : companions) {
    int handle = -1;
    if (fs.open(file_path(dir, description.name, extension), OpenMode::kReadWriteNoFollow,
                handle) != 0)
      continue;
    char bytes[8] = {};
    size_t got = 0;
    const int error = fs.read(handle, 0, bytes, sizeof bytes, got);
    fs.close(handle);
    if (error == 0 && got == sizeof bytes && std::memcmp(bytes, magic, sizeof bytes) == 0)
      return true;
  }
  return false;
}

// Step 2 for create_file, under the lock. An empty data file (or one whose creation was cut,
// holding the creation stub) gets its companions, each created exclusively, then its header. A
// companion that exists already and is not a leftover of this creation is refused with its own
// code. Any other data file is left as it is, to be opened.
int step2_create(Opening& opening) {
  State& state = opening.state;
  FileServices& fs = state.fs;
  const FileDescription& description = opening.context.description;
  uint64_t size = 0;
  if (int error = fs.size(state.dat, size)) return code_for_errno(error, kReadFault);
  unsigned char stub[format::creation::kBytes] = {};
  uint64_t file_id = 0;
  const bool resumed = size > 0;
  if (resumed) {
    size_t got = 0;
    if (int error = fs.read(state.dat, 0, stub, sizeof stub, got))
      return code_for_errno(error, kReadFault);
    if (!decode_creation_stub(stub, got, file_id)) return 0;  // an existing file: open it
  } else {
    // The data file is missing or empty while files of a collection are beside it: it is the
    // data file that is wrong (lost, or emptied), and nothing is made over the others.
    if (store_companion_exists(fs, state.directory, description)) return kInvalidDataFile;
    file_id = new_file_id();
    encode_creation_stub(stub, file_id);
    if (int error = fs.write(state.dat, 0, stub, sizeof stub)) return io(error);
    if (int error = fs.sync_data(state.dat)) return io(error);
  }
  const std::string& dir = state.directory;
  const uint32_t slot_size = format::kSlotHeader + description.record_length;
  const uint32_t memo_slot_size =
      description.memo_length ? format::kSlotHeader + description.memo_length : 0;
  if (description.memo_length) {
    const std::string path = file_path(dir, description.name, "MEM");
    if (resumed)
      if (int code = remove_own_leftover(fs, path, format::kMemoMagic, format::memo_header::kFileId,
                                         file_id))
        return code;
    std::vector<unsigned char> page(format::kPageSize, 0);
    encode_memo_header(page.data(), file_id, description.memo_length, memo_slot_size);
    if (int code = write_new_file(fs, path, page.data(), page.size(), kInvalidMemoFile))
      return code;
  }
  for (size_t key = 0; key < index_count(description); ++key) {
    const std::string path = file_path(dir, description.name, index_ext(key + 1));
    if (resumed)
      if (int code = remove_own_leftover(fs, path, format::kIndexMagic,
                                         format::index_header::kFileId, file_id))
        return code;
    auto none = [](const char*& entry) {
      entry = nullptr;
      return 0;
    };
    if (int code = IndexFile::build(fs, path, params_for(description, key, file_id), 0, none))
      return code;
  }
  {
    const std::string path = file_path(dir, description.name, "JNL");
    if (resumed)
      if (int code = remove_own_leftover(fs, path, format::kJournalMagic,
                                         format::journal_header::kFileId, file_id))
        return code;
    const uint32_t entry_size = entry_size_for(slot_size, memo_slot_size);
    std::vector<unsigned char> image =
        journal_image(file_id, entry_size, journal_capacity(entry_size));
    if (int code = write_new_file(fs, path, image.data(), image.size(), kInvalidJournalFile))
      return code;
  }
  if (int error = fs.sync_dir(dir)) return io(error);
  // The header page and meta copy A (sequence 0, checkpoint 0). The first sector, which holds
  // the stub, is written last and alone: until then the stub stands.
  std::vector<unsigned char> image(format::kSlotsOffset, 0);
  std::vector<unsigned char> page = encode_header(description, file_id);
  std::copy(page.begin(), page.end(), image.begin());
  encode_meta(image.data() + format::kMetaAOffset, Meta{0, 0, file_id, 0, 0, 0});
  if (int error = fs.write(state.dat, format::kSector, image.data() + format::kSector,
                           image.size() - format::kSector))
    return io(error);
  if (int error = fs.sync_data(state.dat)) return io(error);
  if (int error = fs.write(state.dat, 0, image.data(), format::kSector)) return io(error);
  if (int error = fs.sync_data(state.dat)) return io(error);
  return 0;
}

// Step 2. The header page and the stored description. An empty data file, or one holding only
// the creation stub, was never made completely: 2, as if it were missing (create_file goes on
// with it).
int step2_read_header(Opening& opening) {
  State& state = opening.state;
  uint64_t size = 0;
  if (int error = state.fs.size(state.dat, size)) return code_for_errno(error, kReadFault);
  if (size == 0) return kFileNotFound;
  std::vector<char> page(format::kPageSize, 0);
  size_t got = 0;
  if (int error = state.fs.read(state.dat, 0, page.data(), page.size(), got))
    return code_for_errno(error, kReadFault);
  uint64_t stub_id = 0;
  if (decode_creation_stub(reinterpret_cast<const unsigned char*>(page.data()), got, stub_id))
    return kFileNotFound;
  if (got != page.size()) return kInvalidDataFile;
  return decode_header(page.data(), opening.header);
}

// Step 3. The stored description against the declaration: 47.
int step3_compare_description(Opening& opening) {
  if (!same_description(opening.header, opening.context.description))
    return kInvalidRecordDeclaration;
  State& state = opening.state;
  state.file_id = opening.header.file_id;
  state.slot_size = format::kSlotHeader + opening.header.record_length;
  state.mslot_size =
      opening.header.memo_length ? format::kSlotHeader + opening.header.memo_length : 0;
  state.entry_size = entry_size_for(state.slot_size, state.mslot_size);
  state.capacity = journal_capacity(state.entry_size);
  return 0;
}

// Step 4. The newest valid meta copy. A damaged copy (not blank, failing its checks), or a
// blank one where the other's sequence shows it was written, may have been the newer one: the
// counts are then taken from the slots and the journal (salvage), and both copies are written
// again in step 8. No valid copy: 36.
int step4_read_meta(Opening& opening) {
  State& state = opening.state;
  bool have = false, blank_a = false, blank_b = false;
  int blank_copies = 0;
  Meta newest;
  for (uint64_t off : {format::kMetaAOffset, format::kMetaBOffset}) {
    unsigned char bytes[format::meta::kBytes];
    if (int error = read_exact(state.fs, state.dat, off, bytes, sizeof bytes, kInvalidDataFile))
      return error;
    Meta meta;
    MetaState copy = decode_meta(bytes, state.file_id, meta);
    if (copy == MetaState::kDamaged) opening.salvage = true;
    if (copy == MetaState::kBlank) {
      ++blank_copies;
      (off == format::kMetaBOffset ? blank_b : blank_a) = true;
    }
    if (copy != MetaState::kValid || (have && meta.sequence <= newest.sequence)) continue;
    have = true;
    newest = meta;
  }
  if (!have) return kInvalidDataFile;
  // Copy A holds sequence 0 from the creation and every even one, copy B every odd one: only B
  // beside sequence 0 may be blank. Any other blank copy was zeroed, perhaps the newer one.
  if (blank_copies > 1 || (blank_copies == 1 && !(blank_b && newest.sequence == 0))) {
    opening.salvage = true;
    opening.zeroed_a = blank_a;
    opening.zeroed_b = blank_b;
  }
  // B blank beside A's sequence 0: a file never checkpointed, or one whose B was zeroed; the
  // journal tells (step 6 salvages when it does not fit).
  opening.blank_newer_possible = blank_b && !opening.salvage;
  state.meta_seq = newest.sequence;
  state.ckpt = state.seq = newest.checkpoint;
  state.slot_count = newest.slot_count;
  state.free_head = opening.salvage ? 0 : newest.free_head;  // a lost free list only costs space
  state.live = newest.live;
  state.damaged_written = newest.damaged;
  std::vector<unsigned char> list(format::kKeptBytes, 0);
  size_t got = 0;
  if (int error = state.fs.read(state.dat, kept::offset_for(newest.sequence), list.data(),
                                list.size(), got))
    return code_for_errno(error, kReadFault);
  state.kept = kept::decode(list.data(), newest.sequence, state.slot_count);
  uint64_t size = 0;
  if (int error = state.fs.size(state.dat, size)) return code_for_errno(error, kReadFault);
  if (size < format::kSlotsOffset + uint64_t(state.slot_count) * state.slot_size)
    return kInvalidDataFile;
  state.dat_alloc = (size - format::kSlotsOffset) / state.slot_size;
  return 0;
}

// Step 5. The memo file: missing 73; a link, or wrong in any way: 60.
int step5_open_memo(Opening& opening) {
  State& state = opening.state;
  if (!opening.header.memo_length) return 0;
  if (int error = state.fs.open(file_path(state.directory, opening.context.description.name, "MEM"),
                                OpenMode::kReadWriteNoFollow, state.mem)) {
    state.mem = -1;
    return error == ELOOP ? kInvalidMemoFile : code_for_errno(error, kMemoFileNotFound);
  }
  unsigned char bytes[format::memo_header::kBytes];
  if (int error = read_exact(state.fs, state.mem, 0, bytes, sizeof bytes, kInvalidMemoFile))
    return error;
  uint64_t size = 0;
  if (int error = state.fs.size(state.mem, size)) return code_for_errno(error, kReadFault);
  if (!memo_header_valid(bytes, state.file_id, opening.header.memo_length, state.mslot_size) ||
      size < format::kMemoSlotsOffset + uint64_t(state.slot_count) * state.mslot_size)
    return kInvalidMemoFile;
  state.mem_alloc = (size - format::kMemoSlotsOffset) / state.mslot_size;
  return 0;
}

// Whether a sealed entry is one this file could have written after `slots` slots, with slot
// images that pass their own checks.
bool entry_consistent(const State& state, const char* bytes, const Entry& entry, uint32_t slots) {
  if (entry.file_id != state.file_id || entry.operation < format::kOpAdd ||
      entry.operation > format::kOpBulk || entry.slot_count < slots ||
      entry.slot_count > kMaxSlots || entry.record < 1 || entry.record > entry.slot_count ||
      entry.free_head > entry.slot_count || entry.live > entry.slot_count)
    return false;
  if (entry.operation == format::kOpBulk)  // its slots are in the data file: record .. slot count
    return entry.record > slots && entry.live >= entry.slot_count - entry.record + 1;
  const char* slot = bytes + format::entry::kSlot;
  if (!slot_ok(slot, state.slot_size, entry.record) ||
      (uint8_t(slot[format::slot::kState]) == format::kSlotLive) !=
          (entry.operation != format::kOpDelete))
    return false;
  if (memo_kept(slot)) return entry.operation == format::kOpPut && state.mslot_size != 0;
  return entry.operation == format::kOpDelete || state.mslot_size == 0 ||
         slot_ok(slot + state.slot_size, state.mslot_size, entry.record);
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
  for (uint64_t first = 1; first <= std::min<uint64_t>(slots, kMaxSlots); first += chunk) {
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
  if (slots >= kMaxSlots) return 0;
  std::vector<char> slot(state.slot_size);
  size_t got = 0;
  if (int error =
          state.fs.read(state.dat, state.slot_off(slots + 1), slot.data(), slot.size(), got))
    return code_for_errno(error, kReadFault);
  if (got == slot.size() && slot_ok(slot.data(), state.slot_size, slots + 1) &&
      !(uint8_t(slot[format::slot::kFlags]) & format::kSlotBulk) &&  // an unfinished bulk batch's
      get64(slot.data() + format::slot::kSequence) > last)
    return kInvalidJournalFile;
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

// For recover: a copy of the journal as NAME.JNL.bad (one left by an earlier repair is replaced),
// then the open salvages (step 6 takes every entry that proves itself) and step 9 makes a new
// journal.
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
  if (int failed = state.fs.remove(path + ".bad")) return io(failed);
  return write_new_file(state.fs, path + ".bad", bytes.data(), got, kInvalidJournalFile);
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
      opening.journal_loss = codec::JournalLoss::kMissing;
      return step6_journal_lost(opening);
    }
    return error == ELOOP ? kInvalidJournalFile : code_for_errno(error, kReadFault);
  }
  unsigned char header[format::journal_header::kBytes];
  size_t got = 0;
  if (int error = state.fs.read(state.jnl, 0, header, sizeof header, got))
    return code_for_errno(error, kReadFault);
  uint64_t size = 0;
  if (int error = state.fs.size(state.jnl, size)) return code_for_errno(error, kReadFault);
  uint32_t capacity = 0, version = 0;
  if (got != sizeof header ||
      !decode_journal_header(header, state.entry_size, state.file_id, capacity, version) ||
      size != format::kSector + uint64_t(state.entry_size) * capacity) {
    bool zeros = false;
    if (int code = journal_all_zeros(state, size, zeros)) return code;
    if (zeros) {
      opening.journal_old = true;  // nothing in it: replaced by a new one in step 9
      opening.journal_loss = size == 0 ? codec::JournalLoss::kEmpty : codec::JournalLoss::kZeroed;
      return step6_journal_lost(opening);
    }
    if (!opening.context.recovery) return kInvalidJournalFile;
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
    opening.journal_loss = codec::JournalLoss::kNoEntries;
    if (int code = step6_journal_lost(opening)) return code;
  } else if (entry_sealed(bytes.data(), body)) {
    Entry entry = decode_entry(bytes.data());
    // Entry 0 sealed past C + 1: the journal follows on from a later checkpoint than the meta
    // copy read (with a blank copy B, the one that held it).
    opening.journal_after_checkpoint = index == 0 && entry.file_id == state.file_id &&
                                       entry.sequence > state.ckpt + 1 &&
                                       entry_consistent(state, bytes.data(), entry, 0);
    if (entry.file_id != state.file_id || entry.sequence > state.ckpt) return kInvalidJournalFile;
  } else if (!blank) {
    // Torn or damaged? A slot carrying its sequence (or a later one) shows that its operation
    // went past the commit point, so it was acknowledged: damage.
    uint64_t newest = 0;
    if (int code = newest_slot_sequence(state, newest)) return code;
    if (newest > state.ckpt + index) return kInvalidJournalFile;
  }
  for (uint32_t later = index + 1; later < capacity; ++later) {
    if (int code = read_entry(later)) return code;
    Entry entry = decode_entry(bytes.data());
    if (entry.file_id != state.file_id || entry.sequence <= state.ckpt) continue;  // an older round
    if (!entry_sealed(bytes.data(), body)) continue;
    const bool in_flight_batch = entry.sequence == state.ckpt + 1 + later &&
                                 entry.batch_position <= later &&
                                 later - entry.batch_position <= batch_start;
    if (!in_flight_batch) return kInvalidJournalFile;
    opening.dropped_end = later + 1;
  }
  opening.dropped_first = batch_start;
  opening.dropped_end = std::max(opening.dropped_end, index);
  opening.pending.resize(batch_start);
  return opening.salvage ? 0 : journal_covers_data(opening);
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
  opening.journal_loss = codec::JournalLoss::kNone;
  opening.salvage = true;
  opening.zeroed_b = true;
  state.free_head = 0;
  return step6_read_journal(opening);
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
  for (auto& index : state.idx)
    if (int code = index->open(state.ckpt, true, kKeyFileMustBeRebuilt)) return code;
  return 0;
}

// Step 7, an index unusable (38): it holds nothing the data file does not, so every such index
// is moved aside as NAME.Knn.bad (kept for inspection, a leftover of that name replaced) and the
// open reports 46, as for a missing index: the caller rebuilds at once, with its message.
int step7_set_aside_bad_indexes(Opening& opening) {
  State& state = opening.state;
  const FileDescription& description = opening.context.description;
  bool moved = false;
  for (size_t key = 0; key < state.idx.size(); ++key) {
    const int code = state.idx[key]->open(state.ckpt, true, kKeyFileMustBeRebuilt);
    state.idx[key]->close();
    if (code != kInvalidKeyFile) continue;
    const std::string path = file_path(state.directory, description.name, index_ext(key + 1));
    if (int error = state.fs.rename(path, path + ".bad")) return io(error);
    moved = true;
  }
  if (moved)
    if (int error = state.fs.sync_dir(state.directory)) return io(error);
  return kKeyFileMustBeRebuilt;
}

// Writes slot images to the data or memo file (`handle`), forgetting first the sound slots the
// reads keep: the only way a slot is written once the file is open. An errno, or 0.
int write_slots(State& state, int handle, uint64_t offset, const void* bytes, size_t size) {
  for (State::SoundSlots& known : state.sound) known.record = 0;
  return state.fs.write(handle, offset, bytes, size);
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
    if (entry.operation == format::kOpBulk) {  // its slots were synced before its commit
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
// values.
bool entries_carry_prior_keys(const Opening& opening) {
  if (opening.journal_old || opening.pending.empty()) return false;
  const State& state = opening.state;
  std::vector<std::string> prior;
  for (const std::vector<char>& bytes : opening.pending)
    if (!decode_prior_keys(opening.context.description, state.entry_size, state.entry_body(),
                           bytes.data(), decode_entry(bytes.data()).sequence, prior))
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

int reserve_batch_pages(IndexFile& index, const std::vector<std::string_view>& sorted);

// Inserts a bulk batch's index entries (sorted per key, so that each insert starts from the
// leaf of the one before), having reserved the pages.
int insert_bulk_entries(State& state, const std::vector<std::vector<std::string_view>>& entries) {
  for (size_t key_index = 0; key_index < entries.size(); ++key_index) {
    IndexFile& index = *state.idx[key_index];
    if (int code = reserve_batch_pages(index, entries[key_index])) return code;
    for (std::string_view entry : entries[key_index])
      if (int code = index.insert(entry)) return code;
  }
  return 0;
}

// Step 8R for the companion index: a redone operation's new values go in. The record's values
// before it are not known (the journal carries the key values only), so they stay: the index
// may then name a record for a value it no longer holds, which its callers check. A put that
// kept its memo takes the memo slot on disk, which step 8 has brought up to date.
int replay_companion_add(State& state, uint32_t record, const char* slot) {
  IndexFile* index = companion_index(state);
  if (!index) return 0;
  std::vector<char> memo_slot;
  const char* memo = nullptr;
  if (memo_kept(slot)) {
    if (int code = memo_on_disk(state, record, memo_slot, memo)) return code;
  } else if (state.mslot_size) {
    memo = slot + state.slot_size + format::kSlotHeader;  // the entry's memo image follows
  }
  std::vector<std::string> entries =
      companion_entries(*state.description, slot + format::kSlotHeader, memo, record);
  if (int code = index->reserve(uint32_t(entries.size()))) return code;
  for (const std::string& entry : entries)
    if (int code = index->insert(entry)) return code;
  return 0;
}

// Step 8R, after step 8 redid the entries' slots: each entry's index changes, made to the
// checkpoint's indexes (the prior key values out, the new ones in). Nothing is written to the
// index files: the changed pages stay in memory as a running session keeps them between
// checkpoints, the files keep the checkpoint's tree, and the meta copy stays at the checkpoint.
// The journal goes on after the entries redone, so the next checkpoint (journal full, or the
// close) writes it all; until then an end at any point leaves the same journal to redo again.
int step8r_replay_index_changes(Opening& opening) {
  State& state = opening.state;
  const FileDescription& description = opening.context.description;
  std::vector<std::string> prior;
  for (const std::vector<char>& bytes : opening.pending) {
    const Entry entry = decode_entry(bytes.data());
    if (!decode_prior_keys(description, state.entry_size, state.entry_body(), bytes.data(),
                           entry.sequence, prior))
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
      if (companion_index(state) &&
          entry.slot_count - entry.record + 1 > format::kCompanionBulkInserts)
        return kInvalidKeyFile;  // too many to keep in memory: the open rebuilds instead
      if (int code = companion_bulk_inserts(state, entry.record, entry.slot_count)) return code;
      continue;
    }
    const char* slot = bytes.data() + format::entry::kSlot;
    const bool live = uint8_t(slot[format::slot::kState]) == format::kSlotLive;
    if (live)
      if (int code = replay_companion_add(state, entry.record, slot)) return code;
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

// Opens (and, when needed, creates or recovers) the file. On success `out` holds the open
// state and the result is 0 or 40 (a rebuild met duplicates); on failure nothing stays open.
// `damaged` receives the record slots a rebuild found damaged.
int open_files(const Context& context, bool create, bool rebuild, std::unique_ptr<State>& out,
               std::vector<uint32_t>& damaged) {
  auto state = std::make_unique<State>(context.fs);
  state->description = &context.description;
  Opening opening{context, *state, {}, false, false, false, false, false, {}, 0, 0};
  if (int code = step1_open_and_lock(context, create, *state)) return code;
  if (create)
    if (int code = step2_create(opening)) return code;
  if (int code = step2_read_header(opening)) return code;
  if (int code = step3_compare_description(opening)) return code;
  if (int code = step4_read_meta(opening)) return code;
  if (int code = step5_open_memo(opening)) return code;
  if (context.recovery)
    if (int code = keep_journal_copy(opening)) return code;
  if (int code = step6_read_journal_or_salvage(opening)) return code;
  if (context.recovery)  // the entries newer than the checkpoint that proved themselves
    context.recovery->redone = size_t(std::count_if(
        opening.pending.begin(), opening.pending.end(),
        [&](const auto& bytes) { return decode_entry(bytes.data()).sequence > state->ckpt; }));
  bool need_rebuild = rebuild || opening.salvage || !opening.pending.empty();
  // After an unclean end, when every entry carries its prior key values and the indexes are
  // the checkpoint's, only the entries' changes are made (step 8R), not a rebuild.
  bool replay = false;
  if (need_rebuild && !rebuild && !opening.salvage && entries_carry_prior_keys(opening)) {
    replay = step7_open_indexes(opening, false) == 0;
    if (!replay) state->idx.clear();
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
    for (auto& index : state->idx) index->close();
    replay = false;
    need_rebuild = true;
    if (int code = step8_recover(opening, true, duplicates, damaged)) return code;
  }
  if (int code = step9_make_journal(opening)) return code;
  // Damaged record slots named before (the meta copy's count) are named again, until a scan
  // finds them sound or deleted; a rebuild has just named them itself.
  if (!need_rebuild && state->damaged_written != 0) {
    std::vector<KeyedFile::DamagedRecord> found;
    uint32_t live = 0;
    if (int code = scan_slots(*state, false, found, live)) return code;
    for (const KeyedFile::DamagedRecord& record : found) damaged.push_back(record.record);
  }
  // After step 8R the checkpoint is still C and the entries redone are the session's: the next
  // commit follows the last of them (over the torn entry or the wiped batch, if any).
  state->jnl_next = replay ? uint32_t(opening.pending.size()) : 0;
  state->current_image.assign(context.description.record_length, ' ');
  out = std::move(state);
  return duplicates ? kDuplicateKey : 0;
}

}  // namespace
// ---- KeyedFile --------------------------------------------------------------------------

namespace {
// Sets the program-wide code and gives it back: each operation returns the code it sets.
int outcome(int code) {
  set_error(code);
  return code;
}

// Works out s.end and s.start (below, with the reading sequence); an entry known to be after /
// before the position spares that search.
void settle(State& state, bool entry_after = false, bool entry_before = false);
}  // namespace

void KeyedFile::set_rebuild_progress(RebuildProgress progress) {
  progress_ = std::move(progress);
}

namespace {
uint32_t g_kept_deletions = KeyedFile::kKeptDeletions;
static_assert(KeyedFile::kKeptDeletions == format::kept::kCapacity);
}  // namespace

void KeyedFile::set_kept_deletions(uint32_t n) {
  g_kept_deletions = std::min(n, kKeptDeletions);
}

void KeyedFile::set_sort_budget(size_t bytes) {
  g_sort_budget = bytes ? bytes : kSortBudget;
}

void KeyedFile::set_journal_entries(uint32_t entries) {
  g_journal_entries = std::min<uint32_t>(entries, format::kMaxJournalEntries);
}

KeyedFile::KeyedFile(FileDescription desc, std::string directory, FileServices& fs)
    : desc_(std::move(desc)),
      dir_(std::move(directory)),
      fs_(fs),
      record_(desc_.record_length, ' '),
      memo_(desc_.memo_length, ' '),
      clock_([] { return int64_t(std::time(nullptr)); }) {}

KeyedFile::~KeyedFile() {
  int keep = error_code();
  ignore_code(close_file());  // a destructor has no caller to report to; the close is best effort
  set_error(keep);
}

const FileDescription& KeyedFile::description() const {
  return desc_;
}
bool KeyedFile::is_open() const {
  return st_ != nullptr;
}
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
uint32_t KeyedFile::record_pointer() const {
  return st_ ? st_->current : 0;
}

void KeyedFile::fatal_closed() {
  fatal(desc_.name, open_failure_ ? open_failure_ : kFileNotOpen);
}

void KeyedFile::set_damage_handler(DamageHandler handler) {
  damage_handler_ = std::move(handler);
}

void KeyedFile::report_damage(uint32_t record, int code) {
  if (!reported_.insert({record, code}).second) return;  // once per slot and run
  if (damage_handler_) damage_handler_({DamageNotice::kDamagedSlot, record, code});
}

int KeyedFile::open_with(bool create, bool rebuild, Recovery* recovery) {
  std::vector<uint32_t> damaged;
  int code = open_files({desc_, dir_, fs_, &progress_, recovery}, create, rebuild, st_, damaged);
  open_failure_ = code == kDuplicateKey ? 0 : code;
  if (st_) {
    st_->description = &desc_;
    st_->on_damage = [this](uint32_t record, int damage) { report_damage(record, damage); };
    st_->progress = &progress_;
    st_->on_rebuild = [this](bool done) {
      if (damage_handler_)
        damage_handler_(
            {done ? DamageNotice::kIndexesRebuilt : DamageNotice::kRebuildingIndexes, 0, 0});
    };
    for (uint32_t record : damaged) report_damage(record, kInvalidDataFile);
  }
  return code;
}

int KeyedFile::open_file() {
  if (st_) return outcome(0);
  if (!description_valid(desc_)) fatal(desc_.name, kInvalidRecordDeclaration);
  int code = open_with(false, false);
  if (code == kInvalidRecordDeclaration) fatal(desc_.name, code);
  if (st_) st_->settled = false;  // worked out when asked
  return outcome(code);
}

int KeyedFile::build_keys() {
  if (!description_valid(desc_)) fatal(desc_.name, kInvalidRecordDeclaration);
  // A failed close needs no answer here: the open below recovers from the journal, rebuilds and
  // reports its own code.
  ignore_code(close_file());
  int code = open_with(false, true);
  if (code != 0 && code != kDuplicateKey) fatal(desc_.name, code);
  if (st_) st_->settled = false;  // worked out when asked
  return outcome(code);
}

int KeyedFile::recover(Recovery& out) {
  out = Recovery();
  if (st_) return outcome(kFileAlreadyOpen);
  if (!description_valid(desc_)) fatal(desc_.name, kInvalidRecordDeclaration);
  int code = open_with(false, false, &out);
  if (code == kInvalidRecordDeclaration) fatal(desc_.name, code);
  if (st_) st_->settled = false;  // worked out when asked
  return outcome(code == kDuplicateKey ? 0 : code);
}

int KeyedFile::create_file() {
  if (st_) return outcome(kFileAlreadyOpen);
  if (!desc_.create) return outcome(open_failure_ = kNoCreateAttribute);
  if (!description_valid(desc_)) fatal(desc_.name, kInvalidRecordDeclaration);
  int code = open_with(true, false);
  if (code == kInvalidRecordDeclaration) fatal(desc_.name, code);
  if (st_) st_->settled = false;  // worked out when asked
  return outcome(code);
}

// ---- records and the reading sequence ---------------------------------------------------

namespace {

uint32_t recno_of(const std::string& entry) {
  return get32be(entry.data() + entry.size() - 4);
}

// Searches the sequence of `key` (0: record order) next to `entry`.
int find(State& state, int key, bool forward, bool inclusive, const std::string& entry,
         std::string& out, bool& found) {
  found = false;
  if (key > 0) {
    IndexFile& index = *state.idx[size_t(key) - 1];
    if (forward)
      return inclusive ? index.first_ge(entry, out, found) : index.first_gt(entry, out, found);
    return inclusive ? index.last_le(entry, out, found) : index.last_lt(entry, out, found);
  }
  // Record order: step through the slots, skipping deleted ones. A damaged slot counts as a
  // record here; find_sound passes over it.
  uint64_t from = get32be(entry.data());
  std::vector<char> slot(state.slot_size);
  auto live = [&](uint32_t record, bool& is_live) {
    if (int code = read_exact(state.fs, state.dat, state.slot_off(record), slot.data(), slot.size(),
                              kInvalidDataFile))
      return code;
    is_live =
        !slot_ok(slot.data(), state.slot_size, record) || uint8_t(slot[4]) == format::kSlotLive;
    return 0;
  };
  if (forward) {
    for (uint64_t record = std::max<uint64_t>(1, inclusive ? from : from + 1);
         record <= state.slot_count; ++record) {
      bool is_live = false;
      if (int code = live(uint32_t(record), is_live)) return code;
      if (is_live) {
        out = with_recno({}, uint32_t(record));
        found = true;
        return 0;
      }
    }
    return 0;
  }
  uint64_t start = std::min<uint64_t>(state.slot_count, inclusive ? from : (from ? from - 1 : 0));
  for (uint64_t record = start; record >= 1; --record) {
    bool is_live = false;
    if (int code = live(uint32_t(record), is_live)) return code;
    if (is_live) {
      out = with_recno({}, uint32_t(record));
      found = true;
      return 0;
    }
  }
  return 0;
}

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

// Reads record r's slot and memo slot into `slot` and `memo_slot` and checks them: 0 for a
// sound live record, 35 outside the slots or deleted, 36 a damaged record slot, 60 a damaged
// memo slot, or an I/O code. One of the last two sound records is copied, not read again.
int read_slots(State& state, uint32_t record_number, std::vector<char>& slot,
               std::vector<char>& memo_slot) {
  if (record_number < 1 || record_number > state.slot_count) return kRecordNotFound;
  for (const State::SoundSlots& known : state.sound) {
    if (known.record != record_number) continue;
    slot = known.slot;
    memo_slot = known.memo_slot;
    return 0;
  }
  if (int code = read_and_check_slots(state, record_number, slot, memo_slot)) return code;
  State::SoundSlots& known = state.sound[state.sound_next];
  state.sound_next = (state.sound_next + 1) % state.sound.size();
  known.record = record_number;
  known.slot = slot;
  known.memo_slot = memo_slot;
  return 0;
}

int checkpoint(State& state);

// Rebuilds index `index_number` (keys from 1, then the companion; 0: every index) in place from
// the data file while the file is open (one of its pages failed its checks: the index is derived
// data).
// Checkpoints first, so that the rebuilt index matches the meta copy as the others do.
int heal_indexes(State& state, size_t index_number) {
  if (state.failed) return state.failed;
  if (state.batch_open)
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
  if (code != 0) return state.failed = code;
  if (state.on_damage)
    for (uint32_t record : damaged) state.on_damage(record, kInvalidDataFile);
  return 0;
}

// find for the reading sequence: passes over damaged record and memo slots (each reported) and
// heals a damaged index (once per call) before searching again.
// On success with found, state.read_slot and state.read_memo_slot hold the found record's slots.
int find_sound(State& state, int key, bool forward, bool inclusive, const std::string& from,
               std::string& out, bool& found) {
  bool healed = false;
  const std::string* at = &from;
  std::string passed;  // the last damaged entry passed over
  for (;;) {
    int code = find(state, key, forward, inclusive, *at, out, found);
    if (code == kInvalidKeyFile && key > 0 && !healed) {
      if (int healing = heal_indexes(state, size_t(key))) return healing;
      healed = true;
      continue;
    }
    if (code != 0 || !found) return code;
    const uint32_t record = recno_of(out);
    int soundness = read_slots(state, record, state.read_slot, state.read_memo_slot);
    if (soundness == 0) return 0;
    if (soundness == kRecordNotFound && key > 0) {  // the index names a record that is not there
      if (healed) return kInvalidKeyFile;
      if (int healing = heal_indexes(state, size_t(key))) return healing;
      healed = true;
      continue;
    }
    if (soundness != kInvalidDataFile && soundness != kInvalidMemoFile) return soundness;
    if (soundness == kInvalidDataFile) state.damaged.insert(record);
    if (state.on_damage) state.on_damage(record, soundness);
    passed = out;  // go on past it
    at = &passed;
    inclusive = false;
  }
}

// The entry the next read in this direction would give.
// With `sound` false the index alone answers: no slot is read, and a damaged record the read
// would pass over still counts as an entry.
int target(State& state, bool forward, std::string& out, bool& found, bool sound = true) {
  found = false;
  // The search from `from` in `direction` (forward when true), with or without the slot checks.
  auto search = [&](bool direction, bool inclusive, const std::string& from) {
    const int key = state.seq_key;
    return sound ? find_sound(state, key, direction, inclusive, from, out, found)
                 : find(state, key, direction, inclusive, from, out, found);
  };
  // From an end of the sequence: the search from the lowest (highest) entry there can be.
  auto from_end = [&](bool first) {
    return first ? search(true, true, std::string(state.entry_len(state.seq_key), '\0'))
                 : search(false, true, std::string(state.entry_len(state.seq_key), '\xff'));
  };
  switch (state.pos) {
    case Pos::kReset:
      return from_end(forward);
    case Pos::kBeforeFirst:
      return forward ? from_end(true) : 0;
    case Pos::kAfterLast:
      return forward ? 0 : from_end(false);
    case Pos::kGap:
      return search(forward, forward, state.pos_entry);
    case Pos::kExact:
      return search(forward, true, state.pos_entry);
    case Pos::kOn:
      return search(forward, false, state.pos_entry);
  }
  return 0;
}

// After a failed search: neither end is known to be reached, and asking does not search again
// (the read that follows reports the failure).
void forget_ends(State& state) {
  state.end = state.start = false;
  state.settled = true;
}

// Works out s.end and s.start for the position now held, from the index alone. A failed search
// leaves the flag false: the read that follows reports the failure (or heals the index).
void settle(State& state, bool entry_after, bool entry_before) {
  state.settled = true;
  std::string& entry = state.scratch_entry;
  bool found = false;
  state.end = !entry_after && target(state, true, entry, found, false) == 0 && !found;
  state.start = !entry_before && target(state, false, entry, found, false) == 0 && !found;
}

// What the index search just made knows of the entries beside the one it found.
bool hit_has_after(State& state) {
  return state.seq_key > 0 && state.idx[size_t(state.seq_key) - 1]->hit_has_after();
}
bool hit_has_before(State& state) {
  return state.seq_key > 0 && state.idx[size_t(state.seq_key) - 1]->hit_has_before();
}

// Makes the record whose checked slots state.read_slot and state.read_memo_slot hold the
// current one, in the buffers.
void take(State& state, uint32_t record_number, std::vector<char>& record,
          std::vector<char>& memo) {
  std::memcpy(record.data(), state.read_slot.data() + format::kSlotHeader, record.size());
  if (state.mslot_size)
    std::memcpy(memo.data(), state.read_memo_slot.data() + format::kSlotHeader, memo.size());
  state.current = record_number;
  state.current_image = record;
}

// Reads record `record_number` into the buffers and makes it current.
int load(State& state, uint32_t record_number, std::vector<char>& record, std::vector<char>& memo) {
  state.current = 0;
  if (int code = read_slots(state, record_number, state.read_slot, state.read_memo_slot))
    return code;
  take(state, record_number, record, memo);
  return 0;
}

// Whether a record other than `self` holds `value` of the index `key_index`.
int holds_other(State& state, size_t key_index, const std::string& value, uint32_t self,
                bool& duplicate) {
  duplicate = false;
  IndexFile& index = *state.idx[key_index];
  std::string first;
  bool found;
  if (int code = index.first_ge(with_recno(value, 0), first, found)) return code;
  if (!found || first.compare(0, value.size(), value) != 0) return 0;
  if (recno_of(first) != self) {
    duplicate = true;
    return 0;
  }
  std::string second;
  if (int code = index.first_gt(first, second, found)) return code;
  duplicate = found && second.compare(0, value.size(), value) == 0;
  return 0;
}

// holds_other, healing a damaged index once (the index is derived data) before trying again.
int holds_other_healing(State& state, size_t key_index, const std::string& value, uint32_t self,
                        bool& duplicate) {
  int code = holds_other(state, key_index, value, self, duplicate);
  if (code != kInvalidKeyFile) return code;
  if (int healing = heal_indexes(state, key_index + 1)) return healing;
  return holds_other(state, key_index, value, self, duplicate);
}

// The save lock on the journal, held while a commit or a checkpoint writes: a backup reading the
// files meanwhile waits for it before it copies the journal, so that it never copies half of a
// save (docs/file-format.md, "Backup while in use"). A failure to take it only costs that
// guarantee: the backup compares the checkpoints and checks its copy anyway.
class SaveLock {
 public:
  explicit SaveLock(State& state) : state_(state) {
    if (state_.save_lock_depth++ == 0 && state_.jnl >= 0) ignore_code(state_.fs.hold(state_.jnl));
  }
  ~SaveLock() {
    if (--state_.save_lock_depth == 0 && state_.jnl >= 0)
      ignore_code(state_.fs.release(state_.jnl));
  }
  SaveLock(const SaveLock&) = delete;
  SaveLock& operator=(const SaveLock&) = delete;

 private:
  State& state_;
};

int checkpoint(State& state) {
  SaveLock save_lock(state);
  if (state.seq != state.ckpt) {
    for (auto& index : state.idx)
      if (int code = index->checkpoint(state.seq)) return state.failed = code;
    if (state.mem >= 0)
      if (int error = state.fs.sync_data(state.mem)) return state.failed = io(error);
    if (int error = state.fs.sync_data(state.dat)) return state.failed = io(error);
    if (int code = write_meta(state, state.seq)) return state.failed = code;
  } else if (state.damaged.size() != state.damaged_written) {
    if (int code = write_meta(state, state.ckpt)) return state.failed = code;
  }
  state.jnl_next = 0;
  return 0;
}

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
// images go to the data and memo files. Returns 0 once the changes are durable. Several changes
// form one batch: recovery redoes all of them or none.
int commit(State& state, std::vector<Change>& changes) {
  if (changes.size() > state.capacity) return kSubscriptOutOfRange;
  SaveLock save_lock(state);
  if (state.jnl_next + changes.size() > state.capacity)
    if (int code = checkpoint(state)) return code;
  std::vector<CompanionChange> companion;
  if (int code = companion_changes(state, changes, companion)) return code;
  const uint32_t body = state.entry_body();
  std::vector<char> bytes(size_t(state.entry_size) * changes.size(), 0);
  for (size_t i = 0; i < changes.size(); ++i) {
    Change& change = changes[i];
    change.entry.sequence = state.seq + 1 + i;
    change.entry.file_id = state.file_id;
    change.entry.batch = i + 1 < changes.size() ? format::kBatchContinues : 0;
    change.entry.batch_position = uint32_t(i);
    std::vector<char> note;
    if (!change.note.empty()) {  // where the memo image goes; the memo slot is not written
      note.assign(state.mslot_size, 0);
      std::copy(change.note.begin(), change.note.end(), note.begin());
    }
    const char* memo_image = !change.memo_slot.empty() ? change.memo_slot.data()
                             : note.empty()            ? nullptr
                                                       : note.data();
    encode_entry(bytes.data() + i * state.entry_size, body, change.entry, change.slot.data(),
                 state.slot_size, memo_image, state.mslot_size);
    if (state.description)
      encode_prior_keys(*state.description, state.entry_size, body,
                        bytes.data() + i * state.entry_size, change.entry.sequence, change.prior);
  }
  if (int code =
          state.fs.write(state.jnl, format::kSector + uint64_t(state.jnl_next) * state.entry_size,
                         bytes.data(), bytes.size()))
    return io(code);  // nothing committed; the next operation writes these entries again
  if (int code = state.fs.sync_data(state.jnl)) return state.failed = io(code);
  state.jnl_next += uint32_t(changes.size());
  state.seq += changes.size();
  const Entry& last = changes.back().entry;
  state.slot_count = last.slot_count;
  state.free_head = last.free_head;
  state.live = last.live;
  for (const Change& change : changes) {
    if (change.entry.operation == format::kOpBulk) continue;  // its slots are written and synced
    const uint32_t record_number = change.entry.record;
    if (int code = write_slots(state, state.dat, state.slot_off(record_number), change.slot.data(),
                               change.slot.size()))
      return state.failed = io(code);
    if (!change.memo_slot.empty())
      if (int code = write_slots(state, state.mem, state.mslot_off(record_number),
                                 change.memo_slot.data(), change.memo_slot.size()))
        return state.failed = io(code);
  }
  // The companion index follows in memory, as the key indexes do after the commit returns.
  for (size_t i = 0; i < companion.size(); ++i) {
    const Entry& entry = changes[i].entry;
    int code = entry.operation == format::kOpBulk
                   ? companion_bulk_inserts(state, entry.record, entry.slot_count)
                   : apply_companion_change(*companion_index(state), companion[i].before,
                                            companion[i].after);
    if (code) return state.failed = code;
  }
  return 0;
}

Change make_change(State& state, uint8_t operation, uint32_t record_number, uint64_t sequence,
                   uint8_t slot_state, const char* data, size_t size, const std::vector<char>* memo,
                   uint16_t memo_age = 0) {
  Change change;
  change.entry.operation = operation;
  change.entry.record = record_number;
  change.slot.resize(state.slot_size);
  make_slot(change.slot.data(), state.slot_size, record_number, slot_state, sequence, data, size, 0,
            memo_age);
  if (memo && state.mslot_size) {
    change.memo_slot.resize(state.mslot_size);
    make_slot(change.memo_slot.data(), state.mslot_size, record_number, format::kSlotLive, sequence,
              memo->data(), memo->size());
  }
  return change;
}

// The memo age a put of record `record_number` with `memo` as sequence `sequence` gives its
// record slot: when the memo slot on disk is sound, belongs to the record slot on disk and holds
// `memo` already, the put leaves it as it is (age: the operations since it was written, within
// the bound); otherwise 0, and the put writes the memo slot too.
int kept_memo_age(State& state, uint32_t record_number, const std::vector<char>& memo,
                  uint64_t sequence, uint16_t& memo_age) {
  memo_age = 0;
  if (!state.mslot_size) return 0;
  std::vector<char> slot, memo_slot;
  int code = read_slots(state, record_number, slot, memo_slot);
  if (code == kInvalidDataFile || code == kInvalidMemoFile) return 0;  // written anew
  if (code) return code;
  const uint64_t age = sequence - memo_sequence(slot.data());
  if (age > format::kMaxMemoAge ||
      std::memcmp(memo_slot.data() + format::kSlotHeader, memo.data(), memo.size()) != 0)
    return 0;
  memo_age = uint16_t(age);
  return 0;
}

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
  if (slot_count >= kMaxSlots) return kDiskFull;
  record_number = slot_count + 1;
  return 0;
}

// ---- bulk batches -------------------------------------------------------------------------
//
// A batch that outgrows the journal goes bulk: its adds are written at once, as bulk slots with
// sequence S + 1, into the slots after the slot count (never the free list), and the commit is
// one journal entry (kOpBulk) naming them, written after the slots are synced. Until that entry
// is synced the slot count does not reach them, so nothing reads them, and an open or a rebuild
// passes over them (uncommitted_bulk) and hands their places out again.

constexpr size_t kBulkBuffer = 1u << 20;  // slot images gathered before one write

// Writes the gathered slot images; a failure is kept for the commit, which then fails.
int bulk_flush(State& state) {
  if (state.bulk_error || state.bulk_slots.empty()) return state.bulk_error;
  int error = write_slots(state, state.dat, state.slot_off(state.bulk_buffered),
                          state.bulk_slots.data(), state.bulk_slots.size());
  if (error == 0 && !state.bulk_memos.empty())
    error = write_slots(state, state.mem, state.mslot_off(state.bulk_buffered),
                        state.bulk_memos.data(), state.bulk_memos.size());
  state.bulk_slots.clear();
  state.bulk_memos.clear();
  state.bulk_buffered = state.bulk_first + state.bulk_count;
  return state.bulk_error = io(error);
}

// The next bulk slot for a record and memo image: space reserved, images gathered. Sets the
// number it takes.
int bulk_add(State& state, const char* record, const char* memo, uint32_t& record_number) {
  if (state.bulk_error) return state.bulk_error;
  if (uint64_t(state.bulk_first) + state.bulk_count > kMaxSlots) return kDiskFull;
  record_number = state.bulk_first + state.bulk_count;
  if (int code = reserve_slot(state, record_number)) return code;
  const uint64_t sequence = state.seq + 1;
  const uint32_t record_length = state.slot_size - format::kSlotHeader;
  state.bulk_slots.resize(state.bulk_slots.size() + state.slot_size);
  make_slot(state.bulk_slots.data() + state.bulk_slots.size() - state.slot_size, state.slot_size,
            record_number, format::kSlotLive, sequence, record, record_length, format::kSlotBulk);
  if (state.mslot_size) {
    state.bulk_memos.resize(state.bulk_memos.size() + state.mslot_size);
    make_slot(state.bulk_memos.data() + state.bulk_memos.size() - state.mslot_size,
              state.mslot_size, record_number, format::kSlotLive, sequence, memo,
              state.mslot_size - format::kSlotHeader, format::kSlotBulk);
  }
  ++state.bulk_count;
  if (state.bulk_slots.size() >= kBulkBuffer) return bulk_flush(state);
  return 0;
}

// Turns the open batch bulk: the adds kept so far move to bulk slots (new numbers, so their
// index entries are made again).
int bulk_begin(State& state) {
  state.batch_bulk = true;
  state.bulk_first = state.bulk_buffered = state.slot_count + 1;
  state.bulk_count = 0;
  state.bulk_error = 0;
  std::vector<Change> kept = std::move(state.batch_changes);
  state.batch_changes.clear();
  for (size_t i = 0; i < kept.size(); ++i) {
    uint32_t record_number = 0;
    const char* memo = kept[i].memo_slot.empty() ? nullptr : kept[i].memo_slot.data();
    if (int code = bulk_add(state, kept[i].slot.data() + format::kSlotHeader,
                            memo ? memo + format::kSlotHeader : nullptr, record_number))
      return code;
    state.batch_keys.renumber(uint32_t(i), record_number);
  }
  return 0;
}

void bulk_reset(State& state) {
  state.batch_bulk = false;
  state.bulk_first = state.bulk_count = state.bulk_buffered = 0;
  state.bulk_error = 0;
  std::vector<char>().swap(state.bulk_slots);
  std::vector<char>().swap(state.bulk_memos);
  state.bulk_replaced.clear();
  state.batch_rewritten.clear();
}

// A bulk batch of more adds than this merges its key entries into new index files after its
// commit (merge_bulk_index) instead of inserting them, whose changed pages, and the sorted views
// of the entries, would stay in memory until the checkpoint.
constexpr uint32_t kMergedBulkAdds = format::kCompanionBulkInserts;

// Each key's entries of a batch's adds, ascending (views into `keys`).
std::vector<std::vector<std::string_view>> sorted_entries(const BatchKeys& keys,
                                                          const FileDescription& description) {
  std::vector<std::vector<std::string_view>> entries(description.keys.size());
  for (size_t key_index = 0; key_index < entries.size(); ++key_index) {
    entries[key_index].reserve(keys.size());  // taken once: growing would copy it
    for (uint32_t add = 0; add < keys.size(); ++add)
      if (std::string_view entry = keys.entry(add, key_index); !entry.empty())
        entries[key_index].push_back(entry);
    std::sort(entries[key_index].begin(), entries[key_index].end());
  }
  return entries;
}

// Room in an index for a batch's entries (ascending), before its commit point: the tighter of
// the bound for the tree they make and the bound from the leaves they go to (IndexFile).
int reserve_batch_pages(IndexFile& index, const std::vector<std::string_view>& sorted) {
  const int code = index.reserve_for(sorted);
  // A page that cannot be read leaves the leaves unknown: the bound for the tree serves.
  if (code == kInvalidKeyFile || code == kReadFault) return index.reserve_many(sorted.size());
  return code;
}

// The commit of a bulk batch: the slots synced, then the one entry naming them, synced (the
// commit point), then the index entries. `keys` holds each add's index entries; those of a batch
// of more than kMergedBulkAdds adds are left to the caller to merge in (merge_bulk_index).
int bulk_commit(State& state, const FileDescription& description, const BatchKeys& keys) {
  if (int code = bulk_flush(state)) return code;
  std::vector<std::vector<std::string_view>> entries =
      keys.size() > kMergedBulkAdds
          ? std::vector<std::vector<std::string_view>>(description.keys.size())
          : sorted_entries(keys, description);
  for (size_t key_index = 0; key_index < entries.size(); ++key_index) {
    if (int code = reserve_batch_pages(*state.idx[key_index], entries[key_index])) return code;
  }
  // Before the entry: the slots must be on disk, or the entry would name what is not there. A
  // failed sync may have dropped pages: final, like a failed commit.
  if (state.mem >= 0)
    if (int error = state.fs.sync_data(state.mem)) return state.failed = io(error);
  if (int error = state.fs.sync_data(state.dat)) return state.failed = io(error);
  // The bulk entry, then a delete of each record the batch rewrote: one journal batch.
  std::vector<Change> changes(1);
  const uint32_t slot_count = state.bulk_first + state.bulk_count - 1;
  changes[0].entry.operation = format::kOpBulk;
  changes[0].entry.record = state.bulk_first;
  changes[0].entry.slot_count = slot_count;
  changes[0].entry.free_head = state.free_head;
  changes[0].entry.live = state.live + state.bulk_count;
  changes[0].slot.assign(state.slot_size, 0);
  uint32_t free_head = state.free_head, live = changes[0].entry.live;
  const bool reclaim = description.reclaim;
  for (const auto& [record_number, image] : state.bulk_replaced) {
    char next[4];
    put32(next, reclaim ? free_head : 0);
    changes.push_back(make_change(state, format::kOpDelete, record_number,
                                  state.seq + 1 + changes.size(), format::kSlotDeleted, next, 4,
                                  nullptr));
    if (reclaim) free_head = record_number;
    changes.back().entry.slot_count = slot_count;
    changes.back().entry.free_head = free_head;
    changes.back().entry.live = --live;
    changes.back().prior = image.data();
  }
  if (int code = commit(state, changes)) return code;
  for (const auto& [record_number, image] : state.bulk_replaced)
    for (size_t key_index = 0; key_index < description.keys.size(); ++key_index) {
      bool has = false;
      std::string value = key_value(description, key_index, image.data(), has);
      if (has)
        if (int code = state.idx[key_index]->erase(with_recno(value, record_number)))
          return state.failed = code;
    }
  if (int code = insert_bulk_entries(state, entries)) return state.failed = code;
  return 0;
}

// The key entries of a large committed bulk batch (`keys`), merged into each key's index
// (merge_bulk_index), the keys sharing the sort budget as a rebuild's do.
int merge_batch_keys(State& state, const BatchKeys& keys) {
  const size_t nk = state.description->keys.size();
  for (size_t key_index = 0; key_index < nk; ++key_index)
    if (int code = merge_bulk_index(
            state, key_index, std::max<size_t>(1, g_sort_budget / nk), [&](RunSorter& sorter) {
              for (uint32_t add = 0; add < keys.size(); ++add)
                if (std::string_view e = keys.entry(add, key_index); !e.empty())
                  if (int code = sorter.add(e.data())) return code;
              return 0;
            }))
      return code;
  return 0;
}

// A rewrite of the current record inside a batch: the batch goes bulk, the new image takes a
// bulk slot (a new number), and the commit deletes the old record in the same journal batch. The
// checks are a put's; a record is rewritten at most once in a batch (33 for a second time), and
// the rewrites of one batch must fit the journal with the bulk entry (21 beyond).
int bulk_put(State& state, const FileDescription& description, const std::vector<char>& record,
             const std::vector<char>& memo) {
  if (state.failed) return state.failed;
  const uint32_t old = state.current;
  for (const auto& replaced : state.bulk_replaced)
    if (replaced.first == old) return kRecordNotAvailable;
  if (state.bulk_replaced.size() + 2 > state.capacity) return kSubscriptOutOfRange;
  const size_t nk = description.keys.size();
  std::vector<std::string> values(nk), entries(nk);
  std::vector<bool> has(nk);
  for (size_t key_index = 0; key_index < nk; ++key_index) {
    bool entry = false;
    values[key_index] = key_value(description, key_index, record.data(), entry);
    has[key_index] = entry;
    if (!entry || !description.keys[key_index].unique) continue;
    bool duplicate = false;
    if (int code = holds_other_healing(state, key_index, values[key_index], old, duplicate))
      return code;
    if (duplicate || state.batch_keys.find(key_index, values[key_index]) != BatchKeys::kNone)
      return kDuplicateKey;
  }
  if (!state.batch_bulk)
    if (int code = bulk_begin(state)) return code;
  uint32_t record_number = 0;
  if (int code = bulk_add(state, record.data(), memo.data(), record_number)) return code;
  for (size_t key_index = 0; key_index < nk; ++key_index)
    if (has[key_index]) entries[key_index] = with_recno(values[key_index], record_number);
  state.batch_keys.push(entries);
  state.bulk_replaced.emplace_back(old, state.current_image);
  state.current = 0;
  return 0;
}

// ---- taking back part of a batch ----------------------------------------------------------

// The slot and memo slot images of add `position` of the open batch: where a bulk batch still
// gathers them (held), or read from the data and memo files (written). `held` says which.
int batch_add_slots(State& state, uint32_t position, std::vector<char>& slot,
                    std::vector<char>& memo_slot, bool& held) {
  const uint32_t number = state.bulk_first + position;
  held = number >= state.bulk_buffered;
  if (held) {
    const size_t at = number - state.bulk_buffered;
    const char* s = state.bulk_slots.data() + at * state.slot_size;
    slot.assign(s, s + state.slot_size);
    if (state.mslot_size) {
      const char* m = state.bulk_memos.data() + at * state.mslot_size;
      memo_slot.assign(m, m + state.mslot_size);
    }
    return 0;
  }
  slot.resize(state.slot_size);
  if (int code = read_exact(state.fs, state.dat, state.slot_off(number), slot.data(), slot.size(),
                            kInvalidDataFile))
    return code;
  memo_slot.resize(state.mslot_size);
  if (state.mslot_size)
    return read_exact(state.fs, state.mem, state.mslot_off(number), memo_slot.data(),
                      memo_slot.size(), kInvalidMemoFile);
  return 0;
}

// Puts `record` (and `memo`) in the place of add `position`: in its journal entry, in the bulk
// buffer, or over its bulk slots on disk (no commit names them yet).
int set_batch_add(State& state, uint32_t position, const char* record, size_t record_length,
                  const char* memo, size_t memo_length) {
  if (!state.batch_bulk) {
    Change& change = state.batch_changes[position];
    const uint64_t sequence = get64(change.slot.data() + format::slot::kSequence);
    make_slot(change.slot.data(), state.slot_size, change.entry.record, format::kSlotLive, sequence,
              record, record_length);
    if (!change.memo_slot.empty())
      make_slot(change.memo_slot.data(), state.mslot_size, change.entry.record, format::kSlotLive,
                sequence, memo, memo_length);
    return 0;
  }
  const uint32_t number = state.bulk_first + position;
  const uint64_t sequence = state.seq + 1;
  std::vector<char> slot(state.slot_size), memo_slot(state.mslot_size);
  make_slot(slot.data(), state.slot_size, number, format::kSlotLive, sequence, record,
            record_length, format::kSlotBulk);
  if (state.mslot_size)
    make_slot(memo_slot.data(), state.mslot_size, number, format::kSlotLive, sequence, memo,
              memo_length, format::kSlotBulk);
  if (number >= state.bulk_buffered) {
    const size_t at = number - state.bulk_buffered;
    std::memcpy(state.bulk_slots.data() + at * state.slot_size, slot.data(), slot.size());
    if (state.mslot_size)
      std::memcpy(state.bulk_memos.data() + at * state.mslot_size, memo_slot.data(),
                  memo_slot.size());
    return 0;
  }
  int error = state.fs.write(state.dat, state.slot_off(number), slot.data(), slot.size());
  if (error == 0 && state.mslot_size)
    error = state.fs.write(state.mem, state.mslot_off(number), memo_slot.data(), memo_slot.size());
  if (error) state.bulk_error = io(error);
  return state.bulk_error;
}

// Clears the bulk slots `from` .. `end` - 1 already written (their adds were taken back), so
// that no later open takes them for records: a slot of zeros is reserved space.
int clear_bulk_slots(State& state, uint32_t from, uint32_t end) {
  const uint32_t per_write = uint32_t(std::max<size_t>(1, kBulkBuffer / state.slot_size));
  std::vector<char> zeros(size_t(std::min(per_write, end - from)) *
                          std::max(state.slot_size, state.mslot_size));
  for (uint32_t at = from; at < end; at += per_write) {
    const uint32_t n = std::min(per_write, end - at);
    int error =
        state.fs.write(state.dat, state.slot_off(at), zeros.data(), size_t(n) * state.slot_size);
    if (error == 0 && state.mslot_size)
      error = state.fs.write(state.mem, state.mslot_off(at), zeros.data(),
                             size_t(n) * state.mslot_size);
    if (error) return state.bulk_error = io(error);
  }
  return 0;
}

// Drops the adds from `adds` on: their entries, their unique values and their slots.
int drop_batch_adds(State& state, uint32_t adds) {
  state.batch_keys.truncate(adds);
  if (!state.batch_bulk) {
    state.batch_changes.resize(adds);
    return 0;
  }
  const uint32_t end = state.bulk_first + adds, held_from = state.bulk_buffered;
  state.bulk_count = adds;
  if (end >= held_from) {
    state.bulk_slots.resize(size_t(end - held_from) * state.slot_size);
    state.bulk_memos.resize(size_t(end - held_from) * state.mslot_size);
    return 0;
  }
  state.bulk_slots.clear();
  state.bulk_memos.clear();
  state.bulk_buffered = end;
  return clear_bulk_slots(state, end, held_from);
}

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

// Appends one entry holding record `record`'s slots as they are on disk to NAME.DAT.discarded
// (made when missing, never through a symbolic link) and makes it durable: the file's sync, and
// the directory's when the file was made.
int keep_discarded_copy(State& state, uint32_t record, int code) {
  std::string slot, memo_slot;
  if (int failed = raw_slot(state, state.dat, state.slot_off(record), state.slot_size, slot))
    return failed;
  if (state.mslot_size)
    if (int failed =
            raw_slot(state, state.mem, state.mslot_off(record), state.mslot_size, memo_slot))
      return failed;
  std::string entry(format::discarded::kSlots, '\0');
  std::memcpy(entry.data() + format::discarded::kMagic, format::kDiscardedMagic, 8);
  put64(entry.data() + format::discarded::kFileId, state.file_id);
  put32(entry.data() + format::discarded::kRecord, record);
  put32(entry.data() + format::discarded::kCode, uint32_t(code));
  put32(entry.data() + format::discarded::kSlotLength, uint32_t(slot.size()));
  put32(entry.data() + format::discarded::kMemoSlotLength, uint32_t(memo_slot.size()));
  entry += slot;
  entry += memo_slot;
  char checksum[4];
  put32(checksum, crc32c(entry.data(), entry.size()));
  entry.append(checksum, 4);
  const std::string path = file_path(state.directory, state.description->name, "DAT.discarded");
  int handle = -1;
  bool made = false;
  int error = state.fs.open(path, OpenMode::kReadWriteNoFollow, handle);
  if (error == ENOENT) {
    error = state.fs.open(path, OpenMode::kCreateNew, handle);
    made = error == 0;
  }
  if (error) return io(error);
  uint64_t end = 0;
  error = state.fs.size(handle, end);
  if (!error) error = state.fs.write(handle, end, entry.data(), entry.size());
  if (!error) error = state.fs.sync_data(handle);
  state.fs.close(handle);
  if (!error && made) error = state.fs.sync_dir(state.directory);
  return error ? io(error) : 0;
}

}  // namespace

int KeyedFile::find_damaged(std::vector<DamagedRecord>& out, uint32_t& live) {
  out.clear();
  live = 0;
  if (!st_) return outcome(kFileNotOpen);
  if (int code = scan_slots(*st_, true, out, live)) return outcome(code);
  for (const DamagedRecord& record : out) report_damage(record.record, record.code);
  return outcome(0);
}

int KeyedFile::close_file() {
  if (!st_) return outcome(0);
  int code = st_->failed ? 0 : checkpoint(*st_);
  st_.reset();
  return outcome(code);
}

void KeyedFile::clear_record() {
  std::fill(record_.begin(), record_.end(), ' ');
  std::fill(memo_.begin(), memo_.end(), ' ');
  set_error(0);
}

int KeyedFile::get_record(uint32_t record_number) {
  if (!st_) fatal_closed();
  return outcome(load(*st_, record_number, record_, memo_));
}

int KeyedFile::set_position(int key) {
  if (!st_) fatal_closed();
  if (key < 0 || size_t(key) > desc_.keys.size()) return outcome(kRecordNotAvailable);
  st_->seq_key = key;
  st_->pos = Pos::kReset;
  st_->pos_entry.clear();
  settle(*st_);
  return outcome(0);
}

int KeyedFile::seek_key(int key, uint32_t record) {
  if (!st_) fatal_closed();
  if (key < 0 || size_t(key) > desc_.keys.size()) return outcome(kRecordNotAvailable);
  State& state = *st_;
  state.seq_key = key;
  std::string sought;  // the entry looked for: key value (none for key 0) and record number
  size_t value_length = 0;
  if (key == 0) {
    sought = with_recno({}, record);
  } else {
    bool entry;
    sought = with_recno(key_value(desc_, size_t(key) - 1, record_.data(), entry), record);
    value_length = sought.size() - 4;
  }
  state.pos = Pos::kGap;
  state.pos_entry = sought;
  std::string hit;
  bool found;
  if (int code = find_sound(state, key, true, true, sought, hit, found)) {
    forget_ends(state);
    return outcome(code);
  }
  bool exact = found && (key == 0 || record != 0
                             ? hit == sought
                             : hit.compare(0, value_length, sought, 0, value_length) == 0);
  if (exact) {
    state.pos = Pos::kExact;
    state.pos_entry = hit;
  }
  // Found: the next read forward gives it; backward, it again (exact) or the one before it.
  settle(state, found, exact || (found && hit_has_before(state)));
  return outcome(0);
}

namespace {
int read_step(State& state, bool forward, std::vector<char>& record, std::vector<char>& memo) {
  std::string& entry = state.scratch_entry;
  bool found;
  if (int code = target(state, forward, entry, found)) {
    state.current = 0;
    forget_ends(state);
    return code;
  }
  if (!found) {
    state.pos = forward ? Pos::kAfterLast : Pos::kBeforeFirst;
    state.current = 0;
    settle(state);
    return kRecordNotAvailable;
  }
  state.pos = Pos::kOn;
  state.pos_entry.swap(entry);
  settle(state, hit_has_after(state), hit_has_before(state));
  // target checked the record's slots (find_sound) and settle reads none: they are still there.
  take(state, recno_of(state.pos_entry), record, memo);
  return 0;
}
}  // namespace

int KeyedFile::next_record() {
  if (!st_) return outcome(kRecordNotAvailable);
  return outcome(read_step(*st_, true, record_, memo_));
}

int KeyedFile::previous_record() {
  if (!st_) return outcome(kRecordNotAvailable);
  return outcome(read_step(*st_, false, record_, memo_));
}

int KeyedFile::skip_records(int count) {
  if (!st_) return outcome(kRecordNotAvailable);
  State& state = *st_;
  bool forward = count > 0;
  const int64_t steps = count < 0 ? -int64_t(count) : int64_t(count);
  for (int64_t step = 0; step < steps; ++step) {
    std::string entry;
    bool found;
    if (int code = target(state, forward, entry, found)) {
      forget_ends(state);
      return outcome(code);
    }
    if (found) {
      state.pos = Pos::kOn;
      state.pos_entry = entry;
      continue;
    }
    Pos edge = forward ? Pos::kAfterLast : Pos::kBeforeFirst;
    if (state.pos == edge) {
      settle(state);
      return outcome(kRecordNotAvailable);
    }
    state.pos = edge;
  }
  settle(state);
  return outcome(0);
}

bool KeyedFile::at_end() const {
  if (st_ && !st_->settled) settle(*st_);
  return !st_ || st_->end;
}

bool KeyedFile::at_start() const {
  if (st_ && !st_->settled) settle(*st_);
  return !st_ || st_->start;
}

int KeyedFile::add_record() {
  if (!st_) fatal_closed();
  State& state = *st_;
  if (state.failed) return outcome(state.failed);
  const size_t nk = desc_.keys.size();
  std::vector<std::string> vals(nk), entries(nk);
  std::vector<bool> has(nk);
  for (size_t key_index = 0; key_index < nk; ++key_index) {
    bool entry;
    vals[key_index] = key_value(desc_, key_index, record_.data(), entry);
    has[key_index] = entry;
    if (entry && desc_.keys[key_index].unique) {
      bool dup;
      if (int code = holds_other_healing(state, key_index, vals[key_index], 0, dup))
        return outcome(code);
      if (!dup && state.batch_open)
        dup = state.batch_keys.find(key_index, vals[key_index]) != BatchKeys::kNone;
      if (dup) return outcome(kDuplicateKey);
    }
  }
  if (state.batch_open && !state.batch_bulk && state.batch_changes.size() >= state.capacity)
    if (int code = bulk_begin(state)) return outcome(code);
  if (state.batch_bulk) {  // written now past the slot count, named by the commit
    uint32_t record_number = 0;
    if (int code = bulk_add(state, record_.data(), memo_.data(), record_number))
      return outcome(code);
    for (size_t key_index = 0; key_index < nk; ++key_index)
      if (has[key_index]) entries[key_index] = with_recno(vals[key_index], record_number);
    state.batch_keys.push(entries);
    return outcome(0);
  }
  const uint32_t slot_count = state.batch_open ? state.batch_slot_count : state.slot_count;
  const uint32_t free_head = state.batch_open ? state.batch_free_head : state.free_head;
  const uint32_t live = state.batch_open ? state.batch_live : state.live;
  uint32_t record_number = 0, next_free = 0;
  if (int code = choose_slot(state, desc_.reclaim, free_head, slot_count, record_number, next_free))
    return outcome(code);
  const uint64_t sequence = state.seq + 1 + (state.batch_open ? state.batch_changes.size() : 0);
  Change change = make_change(state, format::kOpAdd, record_number, sequence, format::kSlotLive,
                              record_.data(), record_.size(), &memo_);
  change.entry.slot_count = std::max(slot_count, record_number);
  change.entry.free_head = next_free;
  change.entry.live = live + 1;
  for (size_t key_index = 0; key_index < nk; ++key_index)
    if (has[key_index]) entries[key_index] = with_recno(vals[key_index], record_number);
  if (state.batch_open) {  // kept until commit_batch; nothing is written yet
    state.batch_slot_count = change.entry.slot_count;
    state.batch_free_head = next_free;
    state.batch_live = change.entry.live;
    state.batch_changes.push_back(std::move(change));
    state.batch_keys.push(entries);
    return outcome(0);
  }
  if (int code = reserve_slot(state, record_number)) return outcome(code);
  for (size_t key_index = 0; key_index < nk; ++key_index)
    if (has[key_index])
      if (int code = state.idx[key_index]->reserve(1)) return outcome(code);
  std::vector<Change> changes;
  changes.push_back(std::move(change));
  if (int code = commit(state, changes)) return outcome(code);
  state.settled = false;  // the entries changed: end and start are worked out when asked
  state.current = record_number;
  state.current_image = record_;
  for (size_t key_index = 0; key_index < nk; ++key_index)
    if (has[key_index])
      if (int code = state.idx[key_index]->insert(entries[key_index]))
        return outcome(state.failed = code);
  return outcome(0);
}

int KeyedFile::begin_batch() {
  if (!st_) fatal_closed();
  State& state = *st_;
  if (state.failed) return outcome(state.failed);
  if (state.batch_open) return outcome(kRecordNotAvailable);
  state.batch_open = true;
  state.batch_changes.clear();
  std::vector<uint32_t> lengths;
  std::vector<bool> unique;
  for (const KeyDesc& key : desc_.keys) {
    lengths.push_back(key.length + 4);
    unique.push_back(key.unique);
  }
  state.batch_keys.reset(lengths, unique);
  state.batch_slot_count = state.slot_count;
  state.batch_free_head = state.free_head;
  state.batch_live = state.live;
  bulk_reset(state);
  state.current = 0;
  return outcome(0);
}

int KeyedFile::abandon_batch() {
  if (st_) {
    st_->batch_open = false;
    st_->batch_changes.clear();
    st_->batch_keys.clear();
    bulk_reset(*st_);  // its slots, past the slot count, are handed out again
  }
  return outcome(0);
}

int KeyedFile::commit_batch() {
  if (!st_ || !st_->batch_open) return outcome(kRecordNotAvailable);
  State& state = *st_;
  std::vector<Change> changes = std::move(state.batch_changes);
  BatchKeys keys = std::move(state.batch_keys);
  if (state.batch_bulk) {
    const uint32_t adds = state.bulk_count;
    int code = state.failed ? state.failed : bulk_commit(state, desc_, keys);
    ignore_code(abandon_batch());  // closes the batch; it cannot fail
    state.settled = false;         // the entries changed: end and start are worked out when asked
    // A batch too large for its entries to wait in memory: each index merged into a new file,
    // then all checkpointed. A failure leaves the batch durable: the next open brings the indexes
    // to it.
    if (code == 0 && keys.size() > kMergedBulkAdds) {
      code = merge_batch_keys(state, keys);
      keys.clear();
      if (code == 0 && companion_index(state) && adds > format::kCompanionBulkInserts)
        code = merge_bulk_companion(state, state.slot_count - adds + 1, state.slot_count);
      if (code == 0) code = checkpoint(state);
      if (code) state.failed = code;
    }
    return outcome(code);
  }
  ignore_code(abandon_batch());  // closes the batch; it cannot fail
  if (state.failed) return outcome(state.failed);
  if (changes.empty()) return outcome(0);
  const size_t nk = desc_.keys.size();
  uint32_t highest = 0;
  for (const Change& change : changes) highest = std::max(highest, change.entry.record);
  if (int code = reserve_slot(state, highest)) return outcome(code);
  const std::vector<std::vector<std::string_view>> sorted = sorted_entries(keys, desc_);
  for (size_t key_index = 0; key_index < nk; ++key_index)
    if (int code = reserve_batch_pages(*state.idx[key_index], sorted[key_index]))
      return outcome(code);
  if (int code = commit(state, changes)) return outcome(code);
  state.settled = false;  // the entries changed: end and start are worked out when asked
  for (uint32_t add = 0; add < keys.size(); ++add)
    for (size_t key_index = 0; key_index < nk; ++key_index)
      if (std::string_view entry = keys.entry(add, key_index); !entry.empty())
        if (int code = state.idx[key_index]->insert(entry)) return outcome(state.failed = code);
  return outcome(0);
}

uint32_t KeyedFile::batch_size() const {
  if (!st_ || !st_->batch_open) return 0;
  return st_->batch_bulk ? st_->bulk_count : uint32_t(st_->batch_changes.size());
}

uint32_t KeyedFile::batch_capacity() const {
  return st_ ? kMaxSlots - st_->slot_count : 0;
}

KeyedFile::BatchMark KeyedFile::batch_mark() const {
  BatchMark mark;
  if (!st_ || !st_->batch_open) return mark;
  const State& state = *st_;
  mark.adds = uint32_t(state.batch_keys.size());
  mark.slot_count = state.batch_slot_count;
  mark.free_head = state.batch_free_head;
  mark.live = state.batch_live;
  mark.replaced = state.bulk_replaced.size();
  mark.rewritten = state.batch_rewritten.size();
  return mark;
}

int KeyedFile::abandon_to(const BatchMark& mark) {
  if (!st_ || !st_->batch_open) return outcome(kRecordNotAvailable);
  State& state = *st_;
  if (mark.adds > state.batch_keys.size() || mark.replaced > state.bulk_replaced.size() ||
      mark.rewritten > state.batch_rewritten.size())
    return outcome(kRecordNotAvailable);
  // Rewrites undone newest first, so that an add rewritten twice gets its first image back.
  while (state.batch_rewritten.size() > mark.rewritten) {
    const auto& [position, image] = state.batch_rewritten.back();
    if (position < mark.adds) {
      const size_t record_length = record_.size();
      if (int code = set_batch_add(state, position, image.data(), record_length,
                                   image.data() + record_length, image.size() - record_length))
        return outcome(code);
    }
    state.batch_rewritten.pop_back();
  }
  state.bulk_replaced.resize(mark.replaced);
  if (int code = drop_batch_adds(state, mark.adds)) return outcome(code);
  if (!state.batch_bulk) {
    state.batch_slot_count = mark.slot_count;
    state.batch_free_head = mark.free_head;
    state.batch_live = mark.live;
  }
  return outcome(0);
}

uint32_t KeyedFile::batch_add_with(int key, std::string_view value) const {
  if (!st_ || !st_->batch_open || key < 1 || size_t(key) > desc_.keys.size() ||
      !desc_.keys[size_t(key) - 1].unique)
    return kNotInBatch;
  const uint32_t add = st_->batch_keys.find(size_t(key) - 1, value);
  return add == BatchKeys::kNone ? kNotInBatch : add;
}

int KeyedFile::rewrite_batch_add(uint32_t position) {
  if (!st_ || !st_->batch_open || position >= st_->batch_keys.size())
    return outcome(kRecordNotAvailable);
  State& state = *st_;
  if (state.failed) return outcome(state.failed);
  std::vector<char> slot, memo_slot;
  if (!state.batch_bulk) {
    slot = state.batch_changes[position].slot;
    memo_slot = state.batch_changes[position].memo_slot;
  } else {
    bool held = false;
    if (int code = batch_add_slots(state, position, slot, memo_slot, held)) return outcome(code);
  }
  const uint32_t number =
      state.batch_bulk ? state.bulk_first + position : state.batch_changes[position].entry.record;
  const char* old = slot.data() + format::kSlotHeader;
  for (size_t key_index = 0; key_index < desc_.keys.size(); ++key_index) {
    bool had = false, has = false;
    const std::string before = key_value(desc_, key_index, old, had);
    const std::string now = key_value(desc_, key_index, record_.data(), has);
    if (desc_.keys[key_index].unique && (had != has || before != now))
      return outcome(kRecordNotAvailable);
  }
  std::vector<char> image(old, old + record_.size());
  if (state.mslot_size && !memo_slot.empty())
    image.insert(image.end(), memo_slot.begin() + format::kSlotHeader,
                 memo_slot.begin() + format::kSlotHeader + memo_.size());
  if (int code = set_batch_add(state, position, record_.data(), record_.size(), memo_.data(),
                               memo_.size()))
    return outcome(code);
  std::vector<std::string> entries(desc_.keys.size());
  for (size_t key_index = 0; key_index < desc_.keys.size(); ++key_index) {
    bool has = false;
    std::string now = key_value(desc_, key_index, record_.data(), has);
    if (has) entries[key_index] = with_recno(std::move(now), number);
  }
  state.batch_keys.set(position, entries);
  state.batch_rewritten.emplace_back(position, std::move(image));
  return outcome(0);
}

int KeyedFile::put_record() {
  if (st_ && st_->batch_open && st_->current != 0)  // a rewrite in the batch
    return outcome(bulk_put(*st_, desc_, record_, memo_));
  if (!st_ || st_->current == 0 || st_->batch_open) return outcome(kRecordNotAvailable);
  State& state = *st_;
  if (state.failed) return outcome(state.failed);
  const uint32_t record_number = state.current;
  const size_t nk = desc_.keys.size();
  std::vector<std::string> olds(nk), news(nk);
  std::vector<bool> had(nk), has(nk), changed(nk);
  for (size_t key_index = 0; key_index < nk; ++key_index) {
    bool e1, e2;
    olds[key_index] = key_value(desc_, key_index, state.current_image.data(), e1);
    news[key_index] = key_value(desc_, key_index, record_.data(), e2);
    had[key_index] = e1;
    has[key_index] = e2;
    changed[key_index] = e1 != e2 || olds[key_index] != news[key_index];
    if (changed[key_index] && e2 && desc_.keys[key_index].unique) {
      bool dup;
      if (int code = holds_other_healing(state, key_index, news[key_index], record_number, dup))
        return outcome(code);
      if (dup) return outcome(kDuplicateKey);
    }
    if (changed[key_index] && e2)
      if (int code = state.idx[key_index]->reserve(1)) return outcome(code);
  }
  uint16_t memo_age = 0;
  if (int code = kept_memo_age(state, record_number, memo_, state.seq + 1, memo_age))
    return outcome(code);
  std::vector<Change> changes;
  changes.push_back(make_change(state, format::kOpPut, record_number, state.seq + 1,
                                format::kSlotLive, record_.data(), record_.size(),
                                memo_age ? nullptr : &memo_, memo_age));
  changes.back().entry.slot_count = state.slot_count;
  changes.back().entry.free_head = state.free_head;
  changes.back().entry.live = state.live;
  changes.back().prior = state.current_image.data();
  if (int code = commit(state, changes)) return outcome(code);
  state.settled = false;  // the entries changed: end and start are worked out when asked
  state.current_image = record_;
  for (size_t key_index = 0; key_index < nk; ++key_index) {
    if (!changed[key_index]) continue;
    if (had[key_index])
      if (int code = state.idx[key_index]->erase(with_recno(olds[key_index], record_number)))
        return outcome(state.failed = code);
    if (has[key_index])
      if (int code = state.idx[key_index]->insert(with_recno(news[key_index], record_number)))
        return outcome(state.failed = code);
  }
  return outcome(0);
}

namespace {

// Before a full list gives its oldest slot up: a listed slot that is no longer a sound deleted
// slot (changed by hand, or damaged) is taken off the list without being written, so that
// giving it up never writes over a record.
int drop_kept_not_deleted(State& state) {
  std::vector<char> slot(state.slot_size);
  while (state.kept.size() >= g_kept_deletions && !state.kept.empty()) {
    const uint32_t oldest = state.kept.front().record;
    if (int code = read_exact(state.fs, state.dat, state.slot_off(oldest), slot.data(), slot.size(),
                              kInvalidDataFile))
      return code;
    if (slot_ok(slot.data(), state.slot_size, oldest) &&
        uint8_t(slot[format::slot::kState]) == format::kSlotDeleted)
      return 0;
    state.kept.erase(state.kept.begin());
  }
  return 0;
}

// The change that gives the oldest kept deletion's slot to the free list (a free deleted slot:
// the link, zeros), first in the journal batch of the delete that finds the list full.
Change release_oldest_kept(State& state, bool reclaim, uint32_t& free_head) {
  char next[4];
  put32(next, reclaim ? free_head : 0);
  const uint32_t oldest = state.kept.front().record;
  Change change = make_change(state, format::kOpDelete, oldest, state.seq + 1, format::kSlotDeleted,
                              next, 4, nullptr);
  if (reclaim) free_head = oldest;
  change.entry.slot_count = state.slot_count;
  change.entry.free_head = free_head;
  change.entry.live = state.live;
  return change;
}

// The delete of the current record as operation `sequence`: kept (the record stays in its slot,
// off the free list, with the note saying when and which memo is its), or freed onto the list.
Change delete_change(State& state, bool keep, bool reclaim, uint64_t sequence,
                     const KeptDeletion& kept, uint32_t& free_head) {
  if (!keep) {
    char next[4];
    put32(next, reclaim ? free_head : 0);
    if (reclaim) free_head = kept.record;
    return make_change(state, format::kOpDelete, kept.record, sequence, format::kSlotDeleted, next,
                       4, nullptr);
  }
  Change change = make_change(state, format::kOpDelete, kept.record, sequence, format::kSlotDeleted,
                              state.current_image.data(), state.current_image.size(), nullptr);
  change.note.resize(format::kept_note::kBytes);
  kept::encode_note(change.note.data(), kept.time, kept.memo_gap);
  return change;
}

// The memo gap a kept delete of `record` as operation `sequence` records: how far before it the
// record's memo slot was written.
int memo_gap_of(State& state, uint32_t record, uint64_t sequence, uint32_t& memo_gap) {
  unsigned char header[format::kSlotHeader];
  if (int code = read_exact(state.fs, state.dat, state.slot_off(record), header, sizeof header,
                            kInvalidDataFile))
    return code;
  memo_gap = uint32_t(sequence - memo_sequence(reinterpret_cast<const char*>(header)));
  return 0;
}

}  // namespace

int KeyedFile::delete_record() {
  if (!st_ || st_->current == 0 || st_->batch_open) return outcome(kRecordNotAvailable);
  State& state = *st_;
  if (state.failed) return outcome(state.failed);
  const uint32_t record_number = state.current;
  std::vector<Change> changes;
  uint32_t free_head = state.free_head;
  // With a memo file the deleted record stays in its slot, kept off the free list (the note in
  // its entry says so). A full list of kept deletions first gives the oldest one's slot to the
  // free list, in the same journal batch.
  const bool keep = state.mslot_size >= format::kept_note::kBytes && g_kept_deletions > 0;
  if (keep)
    if (int code = drop_kept_not_deleted(state)) return outcome(code);
  const bool release = keep && state.kept.size() >= g_kept_deletions;
  if (release) changes.push_back(release_oldest_kept(state, desc_.reclaim, free_head));
  const uint64_t sequence = state.seq + 1 + changes.size();
  KeptDeletion kept{record_number, keep ? uint32_t(std::max<int64_t>(0, clock_())) : 0, 0};
  if (keep)
    if (int code = memo_gap_of(state, record_number, sequence, kept.memo_gap)) return outcome(code);
  changes.push_back(delete_change(state, keep, desc_.reclaim, sequence, kept, free_head));
  changes.back().entry.slot_count = state.slot_count;
  changes.back().entry.free_head = free_head;
  changes.back().entry.live = state.live - 1;
  changes.back().prior = state.current_image.data();
  if (int code = commit(state, changes)) return outcome(code);
  if (release) state.kept.erase(state.kept.begin());  // as recovery takes the entries
  if (keep) state.kept.push_back(kept);
  state.settled = false;  // the entries changed: end and start are worked out when asked
  state.current = 0;
  for (size_t key_index = 0; key_index < desc_.keys.size(); ++key_index) {
    bool entry;
    std::string value = key_value(desc_, key_index, state.current_image.data(), entry);
    if (entry)
      if (int code = state.idx[key_index]->erase(with_recno(value, record_number)))
        return outcome(state.failed = code);
  }
  return outcome(0);
}

int KeyedFile::discard_damaged(uint32_t record) {
  if (!st_) return outcome(kFileNotOpen);
  State& state = *st_;
  if (state.batch_open) return outcome(kRecordNotAvailable);
  if (state.failed) return outcome(state.failed);
  std::vector<char> slot, memo_slot;
  const int soundness = read_slots(state, record, slot, memo_slot);
  if (soundness == 0) return outcome(kRecordNotFound);
  if (soundness != kInvalidDataFile && soundness != kInvalidMemoFile) return outcome(soundness);
  // The live count the delete leaves: the sound live records (a damaged one is not counted).
  std::vector<DamagedRecord> damaged;
  uint32_t live = 0;
  if (int code = scan_slots(state, true, damaged, live)) return outcome(code);
  if (int code = keep_discarded_copy(state, record, soundness)) return outcome(code);
  // Freed onto the list, never kept: its bytes are in the copy, and they did not prove sound.
  uint32_t free_head = state.free_head;
  std::vector<Change> changes;
  changes.push_back(
      delete_change(state, false, desc_.reclaim, state.seq + 1, {record, 0, 0}, free_head));
  changes.back().entry.slot_count = state.slot_count;
  changes.back().entry.free_head = free_head;
  changes.back().entry.live = live;
  // A sound record slot (its memo slot is the damaged one) has its key values in the indexes;
  // a damaged one's cannot be trusted: the entry names none, and the rebuild below (or, after a
  // crash, the open's) takes out whatever the indexes held for it.
  if (soundness == kInvalidMemoFile) changes.back().prior = slot.data() + format::kSlotHeader;
  if (int code = commit(state, changes)) return outcome(code);
  state.damaged.erase(record);
  // A damaged kept deletion is off the list now, as recovery takes a delete without a note.
  std::erase_if(state.kept, [record](const KeptDeletion& kept) { return kept.record == record; });
  if (state.current == record) state.current = 0;
  return outcome(heal_indexes(state, 0));
}

void KeyedFile::set_clock(Clock clock) {
  clock_ = std::move(clock);
}

std::vector<KeyedFile::Deletion> KeyedFile::deletions() const {
  std::vector<Deletion> out;
  if (st_)
    for (auto it = st_->kept.rbegin(); it != st_->kept.rend(); ++it)
      out.push_back({it->record, int64_t(it->time)});
  return out;
}

namespace {
// The kept deletion of `record`, or nullptr.
const KeptDeletion* kept_deletion(const State& state, uint32_t record) {
  for (const KeptDeletion& kept : state.kept)
    if (kept.record == record) return &kept;
  return nullptr;
}
}  // namespace

int KeyedFile::read_deletion(uint32_t record) {
  if (!st_) fatal_closed();
  State& state = *st_;
  const KeptDeletion* kept = kept_deletion(state, record);
  if (!kept) return outcome(kRecordNotFound);
  std::vector<char> slot, memo_slot;
  if (int code = read_kept_slots(state, *kept, slot, memo_slot)) return outcome(code);
  std::copy(slot.begin() + format::kSlotHeader, slot.end(), record_.begin());
  std::copy(memo_slot.begin() + format::kSlotHeader, memo_slot.end(), memo_.begin());
  state.current = 0;
  return outcome(0);
}

int KeyedFile::undelete_record(uint32_t record) {
  if (!st_) fatal_closed();
  State& state = *st_;
  if (state.batch_open) return outcome(kRecordNotAvailable);
  if (state.failed) return outcome(state.failed);
  if (!kept_deletion(state, record)) return outcome(kRecordNotFound);
  const size_t nk = desc_.keys.size();
  std::vector<std::string> entries(nk);
  for (size_t key_index = 0; key_index < nk; ++key_index) {
    bool entry;
    std::string value = key_value(desc_, key_index, record_.data(), entry);
    if (!entry) continue;
    if (desc_.keys[key_index].unique) {
      bool dup;
      if (int code = holds_other_healing(state, key_index, value, 0, dup)) return outcome(code);
      if (dup) return outcome(kDuplicateKey);
    }
    entries[key_index] = with_recno(std::move(value), record);
    if (int code = state.idx[key_index]->reserve(1)) return outcome(code);
  }
  std::vector<Change> changes;
  changes.push_back(make_change(state, format::kOpAdd, record, state.seq + 1, format::kSlotLive,
                                record_.data(), record_.size(), &memo_));
  changes.back().entry.slot_count = state.slot_count;
  changes.back().entry.free_head = state.free_head;
  changes.back().entry.live = state.live + 1;
  if (int code = commit(state, changes)) return outcome(code);
  std::erase_if(state.kept, [record](const KeptDeletion& kept) { return kept.record == record; });
  state.settled = false;
  state.current = record;
  state.current_image = record_;
  for (size_t key_index = 0; key_index < nk; ++key_index)
    if (!entries[key_index].empty())
      if (int code = state.idx[key_index]->insert(entries[key_index]))
        return outcome(state.failed = code);
  return outcome(0);
}

bool KeyedFile::duplicate_test(int key) {
  if (!st_) fatal_closed();
  set_error(0);
  if (key < 1 || size_t(key) > desc_.keys.size()) return false;
  bool entry, duplicate = false;
  std::string value = key_value(desc_, size_t(key) - 1, record_.data(), entry);
  if (!entry) return false;
  if (int code = holds_other_healing(*st_, size_t(key) - 1, value, st_->current, duplicate)) {
    set_error(code);
    return false;
  }
  return duplicate;
}

void KeyedFile::set_key_cache(int key, double fraction) {
  if (st_ && key >= 1 && size_t(key) <= desc_.keys.size())
    st_->idx[size_t(key) - 1]->set_cache(fraction);
  set_error(0);
}

void KeyedFile::free_key_cache(int key) {
  if (st_ && key >= 1 && size_t(key) <= desc_.keys.size()) st_->idx[size_t(key) - 1]->free_cache();
  set_error(0);
}

int KeyedFile::companion_records(std::string_view prefix, size_t limit,
                                 std::vector<uint32_t>& records, bool& complete) {
  records.clear();
  complete = true;
  if (!st_) fatal_closed();
  State& state = *st_;
  IndexFile* index = companion_index(state);
  if (!index || state.batch_open) return outcome(kRecordNotAvailable);
  int code = companion_search(*index, std::string(prefix), limit, records, complete);
  if (code == kInvalidKeyFile) {  // derived data: rebuilt, then searched again
    if (int healing = heal_indexes(state, desc_.keys.size() + 1)) return outcome(healing);
    code = companion_search(*index, std::string(prefix), limit, records, complete);
  }
  return outcome(code);
}

std::vector<std::string> KeyedFile::index_entries(int key) {
  std::vector<std::string> out;
  if (!st_ || key < 1 || size_t(key) > index_count(desc_)) return out;
  IndexFile& index = *st_->idx[size_t(key) - 1];
  std::string from(index.entry_length(), '\0'), entry;
  bool found = true;
  bool first = true;
  while (true) {
    int code = first ? index.first_ge(from, entry, found) : index.first_gt(from, entry, found);
    first = false;
    if (code || !found) break;
    out.push_back(entry);
    from = entry;
  }
  return out;
}

KeyedFile::IndexStats KeyedFile::index_stats(int key) const {
  if (!st_ || key < 1 || size_t(key) > index_count(desc_)) return {0, 0, 0, 0, 0};
  const IndexFile& index = *st_->idx[size_t(key) - 1];
  return {index.page_count(), index.height(), index.page_reads(), index.page_writes(),
          index.descents()};
}

// ---- the store's internals for its own tools (keyed_internal.hpp) -------------------------

namespace codec {

std::string file_path(const std::string& dir, const std::string& name, const std::string& ext) {
  return keyed::file_path(dir, name, ext);
}
std::string index_ext(size_t key) {
  return keyed::index_ext(key);
}
MetaState decode_meta(const unsigned char* bytes, uint64_t file_id, Meta& meta) {
  return keyed::decode_meta(bytes, file_id, meta);
}
bool slot_ok(const char* slot, uint32_t size, uint32_t recno) {
  return keyed::slot_ok(slot, size, recno);
}
uint64_t memo_sequence(const char* slot) {
  return keyed::memo_sequence(slot);
}
Entry decode_entry(const char* bytes) {
  return keyed::decode_entry(bytes);
}
bool entry_sealed(const char* bytes, uint32_t body) {
  return keyed::entry_sealed(bytes, body);
}
uint32_t entry_size_for(uint32_t slot_size, uint32_t memo_slot_size) {
  return keyed::entry_size_for(slot_size, memo_slot_size);
}
std::string key_value(const FileDescription& description, size_t key_index, const char* record,
                      bool& entry) {
  return keyed::key_value(description, key_index, record, entry);
}
std::string with_recno(std::string value, uint32_t record_number) {
  return keyed::with_recno(std::move(value), record_number);
}
IndexParams params_for(const FileDescription& description, size_t key_index, uint64_t file_id) {
  return keyed::params_for(description, key_index, file_id);
}

Survey survey_open(const FileDescription& description, const std::string& directory,
                   FileServices& fs) {
  Context context{description, directory, fs, nullptr};
  State state(fs);
  Opening opening{context, state, {}, false, false, false, false, false, {}, 0, 0};
  Survey out;
  using Step = int (*)(Opening&);
  const Step steps[] = {step2_read_header, step3_compare_description, step4_read_meta,
                        step5_open_memo, step6_read_journal_or_salvage};
  out.code = step1_open_and_lock(context, false, state);
  out.step = out.code ? 1 : 0;
  for (int i = 0; out.code == 0 && i < 5; ++i)
    if ((out.code = steps[i](opening)) != 0) out.step = i + 2;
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

}  // namespace codec

}  // namespace tav::keyed
