#include "runtime/keyed/keyed_file.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <random>

#include "runtime/keyed/bytes.hpp"
#include "runtime/keyed/crc32c.hpp"
#include "runtime/keyed/format.hpp"
#include "runtime/keyed/index_file.hpp"
#include "runtime/keyed/run_sorter.hpp"

namespace tav::keyed {

namespace f = format;
using bytes::get32;
using bytes::get32be;
using bytes::get64;
using bytes::put32;
using bytes::put32be;
using bytes::put64;

namespace {

constexpr uint32_t kMaxSlots = 0x7FFFFFFFu;
constexpr uint32_t kMaxRecordLength = 1u << 20;
constexpr uint32_t kDescriptionRoom = f::kPageSize - 64;

enum class Pos : uint8_t { kReset, kGap, kExact, kOn, kBeforeFirst, kAfterLast };

std::string file_path(const std::string& dir, const std::string& name, const std::string& ext) {
  return (dir.empty() ? std::string(".") : dir) + "/" + name + "." + ext;
}

std::string index_ext(size_t key) {  // key from 1
  return std::string("K") + char('0' + key / 10) + char('0' + key % 10);
}

std::string name16(const std::string& s) {
  std::string out = s.substr(0, 16);
  out.resize(16, ' ');
  return out;
}

uint32_t key_flags(const KeyDesc& k) {
  return (k.case_insensitive ? f::kKeyCaseInsensitive : 0) | (k.unique ? f::kKeyUnique : 0) |
         (k.exclude_blank ? f::kKeyExcludeBlank : 0);
}

uint32_t file_flags(const FileDescription& d) {
  return (d.reclaim ? f::kFlagReclaim : 0) | (d.memo_length ? f::kFlagMemo : 0) |
         (d.encrypt ? f::kFlagEncrypt : 0);
}

// The stored description: see docs/file-format.md, "Stored description".
std::string serialize(const FileDescription& d) {
  std::string out = name16(d.prefix) + name16(d.record_name) + name16(d.memo_name);
  unsigned char b[12];
  for (const FieldDesc& fd : d.fields) {
    out += char(fd.type);
    out.append(3, '\0');
    out += name16(fd.name);
    put32(b, fd.offset);
    put32(b + 4, fd.width);
    out.append(reinterpret_cast<char*>(b), 8);
  }
  for (const KeyDesc& k : d.keys) {
    out += name16(k.name);
    put32(b, k.length);
    put32(b + 4, key_flags(k));
    put32(b + 8, uint32_t(k.components.size()));
    out.append(reinterpret_cast<char*>(b), 12);
    for (const KeyComponent& c : k.components) {
      const FieldDesc& fd = d.fields[c.field];
      put32(b, c.field + 1);
      put32(b + 4, fd.offset);
      put32(b + 8, fd.width);
      out.append(reinterpret_cast<char*>(b), 12);
    }
  }
  return out;
}

bool description_valid(const FileDescription& d) {
  auto name_ok = [](const std::string& s) { return s.size() <= f::kMaxNameLength; };
  if (d.name.empty() || d.name.find('/') != std::string::npos || !name_ok(d.prefix) ||
      !name_ok(d.record_name) || !name_ok(d.memo_name) || d.record_length == 0 ||
      d.record_length > kMaxRecordLength || d.memo_length > kMaxRecordLength || d.encrypt ||
      d.keys.size() > 99)
    return false;
  for (const FieldDesc& fd : d.fields)
    if (!name_ok(fd.name) || fd.type != FieldType::kText || fd.width == 0 ||
        uint64_t(fd.offset) + fd.width > d.record_length)
      return false;
  for (const KeyDesc& k : d.keys) {
    if (!name_ok(k.name) || k.length == 0 || k.length > f::kMaxKeyLength || k.components.empty())
      return false;
    for (const KeyComponent& c : k.components)
      if (c.field >= d.fields.size()) return false;
  }
  return serialize(d).size() <= kDescriptionRoom;
}

void make_slot(char* s, uint32_t size, uint32_t recno, uint8_t state, uint64_t seq,
               const char* data, size_t n) {
  std::memset(s, 0, size);
  s[4] = char(state);
  put64(s + 8, seq);
  if (n) std::memcpy(s + f::kSlotHeader, data, n);
  unsigned char r[4];
  put32(r, recno);
  put32(s, crc32c(s + 4, size - 4, crc32c(r, 4)));
}

bool slot_ok(const char* s, uint32_t size, uint32_t recno) {
  unsigned char r[4];
  put32(r, recno);
  uint8_t state = uint8_t(s[4]);
  return get32(s) == crc32c(s + 4, size - 4, crc32c(r, 4)) &&
         (state == f::kSlotLive || state == f::kSlotDeleted);
}

int read_exact(FileServices& fs, int h, uint64_t off, void* buf, size_t n, int short_code) {
  size_t got = 0;
  if (int e = fs.read(h, off, buf, n, got)) return code_for_errno(e, kReadFault);
  return got == n ? 0 : short_code;
}

int io(int err) {
  return code_for_errno(err, kWriteFault);
}

uint32_t g_journal_entries = 0;

uint32_t journal_capacity(uint32_t entry_size) {
  if (g_journal_entries) return g_journal_entries;
  return std::max<uint32_t>(8, f::kJournalBytes / entry_size);
}

}  // namespace

namespace detail {
// A journal entry's fields (docs/file-format.md, "Journal").
struct Entry {
  uint64_t sequence = 0, file_id = 0;
  uint8_t operation = 0, batch = 0;
  uint32_t record = 0, slot_count = 0, free_head = 0, live = 0, batch_position = 0;
};

// One operation of a commit: its entry fields and its new slot images.
struct Change {
  Entry entry;
  std::vector<char> slot, memo_slot;  // memo_slot empty: the memo slot is not written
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
  int dat = -1, mem = -1, jnl = -1;
  uint64_t file_id = 0;
  uint32_t slot_size = 0, mslot_size = 0, entry_size = 0, capacity = 0;
  uint64_t meta_seq = 0, ckpt = 0, seq = 0;  // checkpointed sequence C and last sequence S
  uint32_t slot_count = 0, free_head = 0, live = 0;
  uint64_t dat_alloc = 0, mem_alloc = 0;  // slots with space reserved
  uint32_t jnl_next = 0;                  // entries written since the checkpoint
  int failed = 0;                         // final write failure of this open
  std::vector<std::unique_ptr<IndexFile>> idx;
  uint32_t current = 0;
  std::vector<char> current_image;
  int seq_key = 0;
  Pos pos = Pos::kReset;
  std::string pos_entry;
  // Whether the next read forward / backward is known to find nothing: worked out by every
  // operation that moves the position or changes the entries, so that asking reads nothing.
  bool end = false, start = false;
  // The open batch (begin_batch .. commit_batch): each add's journal entry, built in full, and
  // the counters as they will be after the adds so far.
  bool batch_open = false;
  std::vector<Change> batch_changes;
  std::vector<std::vector<std::string>> batch_keys;  // per add: the entry of each key, or ""
  uint32_t batch_slot_count = 0, batch_free_head = 0, batch_live = 0;

  uint64_t slot_off(uint32_t r) const { return f::kSlotsOffset + uint64_t(r - 1) * slot_size; }
  uint64_t mslot_off(uint32_t r) const {
    return f::kMemoSlotsOffset + uint64_t(r - 1) * mslot_size;
  }
  uint32_t entry_len(int key) const { return key == 0 ? 4 : idx[key - 1]->entry_length(); }
  uint32_t entry_body() const { return f::kEntryHeader + slot_size + mslot_size; }
};
}  // namespace detail

using State = detail::OpenState;
using detail::Change;
using detail::Entry;

// ---- helpers that need the state ---------------------------------------------------------

namespace {

struct Ctx {
  const FileDescription& d;
  const std::string& dir;  // the directory the caller named (where NAME.DAT is looked for)
  FileServices& fs;
  const KeyedFile::RebuildProgress* progress;  // or nullptr
};

// The key value of key k (from 0) for a record image; `entry` false when it gets no entry.
std::string key_value(const FileDescription& d, size_t k, const char* rec, bool& entry) {
  const KeyDesc& key = d.keys[k];
  std::string v;
  for (const KeyComponent& c : key.components) {
    const FieldDesc& fd = d.fields[c.field];
    v.append(rec + fd.offset, fd.width);
  }
  v.resize(key.length, ' ');
  if (key.case_insensitive)
    for (char& ch : v)
      if (ch >= 'a' && ch <= 'z') ch = char(ch - 'a' + 'A');
  entry = !(key.exclude_blank && v.find_first_not_of(' ') == std::string::npos);
  return v;
}

std::string with_recno(std::string v, uint32_t r) {
  char b[4];
  put32be(b, r);
  v.append(b, 4);
  return v;
}

// ---- codecs: one per on-disk structure, used by the writer and the reader ---------------

// Meta copy (docs/file-format.md, "Meta copies").
struct Meta {
  uint64_t sequence = 0, checkpoint = 0, file_id = 0;
  uint32_t slot_count = 0, free_head = 0, live = 0;
};

void encode_meta(unsigned char* bytes, const Meta& meta) {
  std::memset(bytes, 0, f::kSector);
  put32(bytes + f::meta::kMagic, f::kMetaMagic);
  put64(bytes + f::meta::kSequence, meta.sequence);
  put64(bytes + f::meta::kCheckpoint, meta.checkpoint);
  put64(bytes + f::meta::kFileId, meta.file_id);
  put32(bytes + f::meta::kSlotCount, meta.slot_count);
  put32(bytes + f::meta::kFreeHead, meta.free_head);
  put32(bytes + f::meta::kLive, meta.live);
  put32(bytes + f::meta::kChecksum,
        crc32c(bytes + f::meta::kSequence, f::meta::kBytes - f::meta::kSequence));
}

enum class MetaState { kValid, kBlank, kDamaged };

// kBlank: never written (all zeros, as copy B after the creation); kDamaged: anything else that
// fails the checks, a copy of another file included.
MetaState decode_meta(const unsigned char* bytes, uint64_t file_id, Meta& meta) {
  if (std::all_of(bytes, bytes + f::meta::kBytes, [](unsigned char b) { return b == 0; }))
    return MetaState::kBlank;
  if (get32(bytes + f::meta::kMagic) != f::kMetaMagic ||
      get32(bytes + f::meta::kChecksum) !=
          crc32c(bytes + f::meta::kSequence, f::meta::kBytes - f::meta::kSequence) ||
      get64(bytes + f::meta::kFileId) != file_id)
    return MetaState::kDamaged;
  meta.sequence = get64(bytes + f::meta::kSequence);
  meta.checkpoint = get64(bytes + f::meta::kCheckpoint);
  meta.file_id = file_id;
  meta.slot_count = get32(bytes + f::meta::kSlotCount);
  meta.free_head = get32(bytes + f::meta::kFreeHead);
  meta.live = get32(bytes + f::meta::kLive);
  if (meta.slot_count > kMaxSlots || meta.free_head > meta.slot_count ||
      meta.live > meta.slot_count)
    return MetaState::kDamaged;
  return MetaState::kValid;
}

// Memo file header.
void encode_memo_header(unsigned char* bytes, uint64_t file_id, uint32_t memo_length,
                        uint32_t memo_slot_size) {
  std::memcpy(bytes + f::memo_header::kMagic, f::kMemoMagic, 8);
  put32(bytes + f::memo_header::kVersion, f::kVersion);
  put32(bytes + f::memo_header::kPageSize, f::kPageSize);
  put64(bytes + f::memo_header::kFileId, file_id);
  put32(bytes + f::memo_header::kMemoLength, memo_length);
  put32(bytes + f::memo_header::kMemoSlotSize, memo_slot_size);
  put32(bytes + f::memo_header::kChecksum, crc32c(bytes, f::memo_header::kChecksum));
}

bool memo_header_valid(const unsigned char* bytes, uint64_t file_id, uint32_t memo_length,
                       uint32_t memo_slot_size) {
  return std::memcmp(bytes + f::memo_header::kMagic, f::kMemoMagic, 8) == 0 &&
         get32(bytes + f::memo_header::kChecksum) == crc32c(bytes, f::memo_header::kChecksum) &&
         get32(bytes + f::memo_header::kVersion) == f::kVersion &&
         get32(bytes + f::memo_header::kPageSize) == f::kPageSize &&
         get64(bytes + f::memo_header::kFileId) == file_id &&
         get32(bytes + f::memo_header::kMemoLength) == memo_length &&
         get32(bytes + f::memo_header::kMemoSlotSize) == memo_slot_size;
}

// Journal header.
void encode_journal_header(unsigned char* bytes, uint32_t entry_size, uint32_t capacity,
                           uint64_t file_id) {
  std::memcpy(bytes + f::journal_header::kMagic, f::kJournalMagic, 8);
  put32(bytes + f::journal_header::kVersion, f::kJournalVersion);
  put32(bytes + f::journal_header::kEntrySize, entry_size);
  put32(bytes + f::journal_header::kCapacity, capacity);
  put64(bytes + f::journal_header::kFileId, file_id);
  put32(bytes + f::journal_header::kChecksum, crc32c(bytes, f::journal_header::kChecksum));
}

// The capacity and version of a journal header made for this file; false when it is not one.
bool decode_journal_header(const unsigned char* bytes, uint32_t entry_size, uint64_t file_id,
                           uint32_t& capacity, uint32_t& version) {
  capacity = get32(bytes + f::journal_header::kCapacity);
  version = get32(bytes + f::journal_header::kVersion);
  return std::memcmp(bytes + f::journal_header::kMagic, f::kJournalMagic, 8) == 0 &&
         get32(bytes + f::journal_header::kChecksum) ==
             crc32c(bytes, f::journal_header::kChecksum) &&
         version >= 1 && version <= f::kJournalVersion &&
         get32(bytes + f::journal_header::kEntrySize) == entry_size && capacity >= 1 &&
         capacity <= f::kMaxJournalEntries && get64(bytes + f::journal_header::kFileId) == file_id;
}

// Fills e (entry_size bytes) with the entry, its slot images and its checksum over `body` bytes.
void encode_entry(char* bytes, uint32_t body, const Entry& entry, const char* slot,
                  uint32_t slot_size, const char* memo_slot, uint32_t memo_slot_size) {
  put32(bytes + f::entry::kMagic, f::kEntryMagic);
  put64(bytes + f::entry::kSequence, entry.sequence);
  put64(bytes + f::entry::kFileId, entry.file_id);
  bytes[f::entry::kOperation] = char(entry.operation);
  bytes[f::entry::kBatch] = char(entry.batch);
  put32(bytes + f::entry::kRecord, entry.record);
  put32(bytes + f::entry::kSlotCount, entry.slot_count);
  put32(bytes + f::entry::kFreeHead, entry.free_head);
  put32(bytes + f::entry::kLive, entry.live);
  put32(bytes + f::entry::kBatchPosition, entry.batch_position);
  std::memcpy(bytes + f::entry::kSlot, slot, slot_size);
  if (memo_slot) std::memcpy(bytes + f::entry::kSlot + slot_size, memo_slot, memo_slot_size);
  put32(bytes + f::entry::kChecksum, crc32c(bytes + f::entry::kMagic, body - f::entry::kMagic));
}

// Whether the entry's checksum and magic hold: it was written whole.
bool entry_sealed(const char* bytes, uint32_t body) {
  return get32(bytes + f::entry::kChecksum) ==
             crc32c(bytes + f::entry::kMagic, body - f::entry::kMagic) &&
         get32(bytes + f::entry::kMagic) == f::kEntryMagic;
}

Entry decode_entry(const char* bytes) {
  Entry entry;
  entry.sequence = get64(bytes + f::entry::kSequence);
  entry.file_id = get64(bytes + f::entry::kFileId);
  entry.operation = uint8_t(bytes[f::entry::kOperation]);
  entry.batch = uint8_t(bytes[f::entry::kBatch]);
  entry.record = get32(bytes + f::entry::kRecord);
  entry.slot_count = get32(bytes + f::entry::kSlotCount);
  entry.free_head = get32(bytes + f::entry::kFreeHead);
  entry.live = get32(bytes + f::entry::kLive);
  entry.batch_position = get32(bytes + f::entry::kBatchPosition);
  return entry;
}

// The prior key values of an entry (journal version 3): whether the description's keys fit in
// the padding of an entry of `entry_size` bytes after `body`, and their bytes.
uint32_t prior_keys_size(const FileDescription& d) {
  uint32_t n = f::prior_keys::kKeys;
  for (const KeyDesc& k : d.keys) n += 1 + k.length;
  return n;
}

void encode_prior_keys(const FileDescription& d, uint32_t entry_size, uint32_t body, char* bytes,
                       uint64_t sequence, const char* prior) {
  const uint32_t n = prior_keys_size(d);
  if (uint64_t(body) + n > entry_size) return;  // no room: recovery rebuilds the indexes
  char* p = bytes + body;
  put32(p + f::prior_keys::kMagic, f::kPriorKeysMagic);
  put64(p + f::prior_keys::kSequence, sequence);
  char* at = p + f::prior_keys::kKeys;
  for (size_t k = 0; k < d.keys.size(); ++k) {
    bool entry = false;
    std::string v = prior ? key_value(d, k, prior, entry) : std::string(d.keys[k].length, ' ');
    *at = char(entry ? 1 : 0);
    std::memcpy(at + 1, v.data(), v.size());
    at += 1 + d.keys[k].length;
  }
  put32(p + f::prior_keys::kChecksum, crc32c(p + f::prior_keys::kMagic, n - f::prior_keys::kMagic));
}

// The prior key values of an entry with this sequence: per key, the value, or "" when the
// record had no entry. False when the entry carries none (an older journal, or no room).
bool decode_prior_keys(const FileDescription& d, uint32_t entry_size, uint32_t body,
                       const char* bytes, uint64_t sequence, std::vector<std::string>& out) {
  const uint32_t n = prior_keys_size(d);
  if (uint64_t(body) + n > entry_size) return false;
  const char* p = bytes + body;
  if (get32(p + f::prior_keys::kChecksum) !=
          crc32c(p + f::prior_keys::kMagic, n - f::prior_keys::kMagic) ||
      get32(p + f::prior_keys::kMagic) != f::kPriorKeysMagic ||
      get64(p + f::prior_keys::kSequence) != sequence)
    return false;
  out.clear();
  const char* at = p + f::prior_keys::kKeys;
  for (const KeyDesc& k : d.keys) {
    if (uint8_t(*at) > 1) return false;
    out.push_back(*at ? std::string(at + 1, k.length) : std::string());
    at += 1 + k.length;
  }
  return true;
}

// Data file creation stub.
void encode_creation_stub(unsigned char* bytes, uint64_t file_id) {
  std::memcpy(bytes + f::creation::kMagic, f::kCreationMagic, 8);
  put64(bytes + f::creation::kFileId, file_id);
  put32(bytes + f::creation::kChecksum, crc32c(bytes, f::creation::kChecksum));
}

bool decode_creation_stub(const unsigned char* bytes, size_t size, uint64_t& file_id) {
  if (size < f::creation::kBytes || std::memcmp(bytes, f::kCreationMagic, 8) != 0 ||
      get32(bytes + f::creation::kChecksum) != crc32c(bytes, f::creation::kChecksum))
    return false;
  file_id = get64(bytes + f::creation::kFileId);
  return true;
}

// Data file header page: header fields and the stored description.
std::vector<unsigned char> encode_header(const FileDescription& d, uint64_t file_id) {
  std::vector<unsigned char> page(f::kPageSize, 0);
  const std::string stored = serialize(d);
  const uint32_t slot_size = f::kSlotHeader + d.record_length;
  const uint32_t memo_slot_size = d.memo_length ? f::kSlotHeader + d.memo_length : 0;
  unsigned char* h = page.data();
  std::memcpy(h + f::header::kMagic, f::kDataMagic, 8);
  put32(h + f::header::kVersion, f::kVersion);
  put32(h + f::header::kPageSize, f::kPageSize);
  put64(h + f::header::kFileId, file_id);
  put32(h + f::header::kRecordLength, d.record_length);
  put32(h + f::header::kMemoLength, d.memo_length);
  put32(h + f::header::kFlags, file_flags(d));
  put32(h + f::header::kFieldCount, uint32_t(d.fields.size()));
  put32(h + f::header::kKeyCount, uint32_t(d.keys.size()));
  put32(h + f::header::kSlotSize, slot_size);
  put32(h + f::header::kMemoSlotSize, memo_slot_size);
  put32(h + f::header::kDescriptionLength, uint32_t(stored.size()));
  std::memcpy(h + f::header::kDescription, stored.data(), stored.size());
  put32(h + f::header::kChecksum,
        crc32c(h + f::header::kDescription, stored.size(), crc32c(h, f::header::kChecksum)));
  return page;
}

struct Header {
  uint64_t file_id = 0;
  uint32_t record_length = 0, memo_length = 0, flags = 0;
  std::vector<std::pair<uint32_t, uint32_t>> key_lengths;              // (length, flags)
  std::vector<std::vector<std::pair<uint32_t, uint32_t>>> key_fields;  // (offset, width)
};

// Reads and checks a header page: 0 or 36.
int decode_header(const char* h, Header& out) {
  const uint32_t described = get32(h + f::header::kDescriptionLength);
  if (std::memcmp(h + f::header::kMagic, f::kDataMagic, 8) != 0 ||
      get32(h + f::header::kVersion) != f::kVersion ||
      get32(h + f::header::kPageSize) != f::kPageSize || described > kDescriptionRoom ||
      get32(h + f::header::kChecksum) !=
          crc32c(h + f::header::kDescription, described, crc32c(h, f::header::kChecksum)))
    return kInvalidDataFile;
  const uint32_t record_length = get32(h + f::header::kRecordLength);
  const uint32_t memo_length = get32(h + f::header::kMemoLength);
  const uint32_t flags = get32(h + f::header::kFlags);
  const uint32_t field_count = get32(h + f::header::kFieldCount);
  const uint32_t key_count = get32(h + f::header::kKeyCount);
  if (record_length == 0 || record_length > kMaxRecordLength || memo_length > kMaxRecordLength ||
      get32(h + f::header::kSlotSize) != f::kSlotHeader + record_length ||
      get32(h + f::header::kMemoSlotSize) != (memo_length ? f::kSlotHeader + memo_length : 0) ||
      bool(flags & f::kFlagMemo) != (memo_length != 0) || field_count > described / 28 ||
      key_count > 99)
    return kInvalidDataFile;
  // Walk the description: it must be well formed and fill its length exactly.
  const char* stored = h + f::header::kDescription;
  size_t at = 48 + size_t(field_count) * 28;
  if (at > described) return kInvalidDataFile;
  for (uint32_t i = 0; i < field_count; ++i) {
    const char* field = stored + 48 + i * 28;
    if (uint8_t(field[0]) != f::kFieldText ||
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
  out.file_id = get64(h + f::header::kFileId);
  out.record_length = record_length;
  out.memo_length = memo_length;
  out.flags = flags;
  return 0;
}

// Whether the stored description matches the declaration in every point the files depend on.
bool same_description(const Header& stored, const FileDescription& d) {
  if (stored.record_length != d.record_length || stored.key_lengths.size() != d.keys.size() ||
      stored.memo_length != d.memo_length || stored.flags != file_flags(d))
    return false;
  for (size_t key = 0; key < d.keys.size(); ++key) {
    const KeyDesc& declared = d.keys[key];
    if (stored.key_lengths[key] != std::make_pair(declared.length, key_flags(declared)) ||
        stored.key_fields[key].size() != declared.components.size())
      return false;
    for (size_t i = 0; i < declared.components.size(); ++i) {
      const FieldDesc& field = d.fields[declared.components[i].field];
      if (stored.key_fields[key][i] != std::make_pair(field.offset, field.width)) return false;
    }
  }
  return true;
}

uint32_t entry_size_for(uint32_t slot_size, uint32_t memo_slot_size) {
  return (f::kEntryHeader + slot_size + memo_slot_size + f::kSector - 1) / f::kSector * f::kSector;
}

// ---- writes shared by the commit, the checkpoint and the open ---------------------------

int write_meta(State& s, uint64_t ckpt) {
  unsigned char bytes[f::kSector];
  Meta meta{s.meta_seq + 1, ckpt, s.file_id, s.slot_count, s.free_head, s.live};
  encode_meta(bytes, meta);
  uint64_t off = meta.sequence % 2 == 0 ? f::kMetaAOffset : f::kMetaBOffset;
  if (int e = s.fs.write(s.dat, off, bytes, sizeof bytes)) return io(e);
  if (int e = s.fs.sync_data(s.dat)) return io(e);
  s.meta_seq = meta.sequence;
  s.ckpt = ckpt;
  return 0;
}

// Writes `bytes` to a new file at `path` (created exclusively, never through a link) and syncs
// it. `exists_code` is the result when the name is taken. The handle stays open in `handle`
// when it is not null.
int write_new_file(FileServices& fs, const std::string& path, const void* bytes, size_t size,
                   int exists_code, int* handle = nullptr) {
  int h = -1;
  if (int e = fs.open(path, OpenMode::kCreateNew, h)) return e == EEXIST ? exists_code : io(e);
  int e = fs.write(h, 0, bytes, size);
  if (e == 0) e = fs.sync_data(h);
  if (e != 0 || !handle) {
    fs.close(h);
    return io(e);
  }
  *handle = h;
  return 0;
}

std::vector<unsigned char> journal_image(uint64_t file_id, uint32_t entry_size, uint32_t capacity) {
  std::vector<unsigned char> bytes(f::kSector + size_t(entry_size) * capacity, 0);
  encode_journal_header(bytes.data(), entry_size, capacity, file_id);
  return bytes;
}

IndexParams params_for(const FileDescription& d, size_t k, uint64_t file_id) {
  return {d.keys[k].length, key_flags(d.keys[k]), uint32_t(k + 1), file_id};
}

// Memory for sorting the index entries of a rebuild, shared by the keys; beyond it sorted runs
// go to NAME.Knn.srt and are merged from there.
constexpr size_t kSortBudget = 2u << 20;
size_t g_sort_budget = kSortBudget;

// Writes every index afresh from the data file (NAME.Knn.new, synced, renamed, directory
// synced). Every slot up to the end of the data file whose checksum holds is read, whatever
// the counts say: a live slot beyond the slot count raises it, and the live count is the
// number of live slots found. A damaged slot is left out and left as it is (its number goes
// to `damaged`). dup is set when a unique key met a value twice.
int rebuild_indexes(const Ctx& c, State& s, bool& dup, std::vector<uint32_t>& damaged) {
  const size_t nk = c.d.keys.size();
  uint64_t size = 0;
  if (int e = s.fs.size(s.dat, size)) return code_for_errno(e, kReadFault);
  const uint64_t in_file = size > f::kSlotsOffset ? (size - f::kSlotsOffset) / s.slot_size : 0;
  const uint32_t last =
      uint32_t(std::min<uint64_t>(kMaxSlots, std::max<uint64_t>(in_file, s.slot_count)));
  // Work: each slot read, then each entry written to its index (at most one a slot and key).
  const uint64_t total = uint64_t(last) * (1 + nk);
  uint64_t done = 0;
  auto report = [&](uint64_t more) {
    done = std::min(total, done + more);
    if (c.progress && *c.progress) (*c.progress)(done, total);
  };
  report(0);
  std::vector<std::unique_ptr<RunSorter>> sorters;
  for (size_t k = 0; k < nk; ++k)
    sorters.push_back(std::make_unique<RunSorter>(
        s.fs, file_path(s.directory, c.d.name, index_ext(k + 1)) + ".srt", c.d.keys[k].length + 4,
        std::max<size_t>(1, g_sort_budget / nk)));
  const uint32_t chunk = std::max<uint32_t>(1, (256u << 10) / s.slot_size);
  std::vector<char> buf(size_t(chunk) * s.slot_size);
  uint32_t live = 0, highest = 0;
  uint64_t newest = 0;
  for (uint32_t first = 1; first <= last; first += chunk) {
    const uint32_t n = std::min(chunk, last - first + 1);
    size_t got = 0;
    if (int e = s.fs.read(s.dat, s.slot_off(first), buf.data(), size_t(n) * s.slot_size, got))
      return code_for_errno(e, kReadFault);
    std::fill(buf.begin() + std::ptrdiff_t(got), buf.end(), '\0');
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t record = first + i;
      const char* slot = buf.data() + size_t(i) * s.slot_size;
      if (std::all_of(slot, slot + s.slot_size, [](char b) { return b == 0; }))
        continue;        // never written: reserved space
      highest = record;  // a slot once written, damaged or not, is never handed out again
      if (!slot_ok(slot, s.slot_size, record)) {
        damaged.push_back(record);
        continue;
      }
      newest = std::max(newest, get64(slot + f::slot::kSequence));
      if (uint8_t(slot[f::slot::kState]) != f::kSlotLive) continue;
      ++live;
      for (size_t k = 0; k < nk; ++k) {
        bool entry;
        std::string v = key_value(c.d, k, slot + f::kSlotHeader, entry);
        if (!entry) continue;
        if (int x = sorters[k]->add(with_recno(std::move(v), record).data())) return x;
      }
    }
    report(n);
  }
  s.slot_count = std::max(s.slot_count, highest);
  s.live = live;
  s.seq = std::max(s.seq, newest);  // only above it when the meta copies were lost
  s.dat_alloc = std::max<uint64_t>(s.dat_alloc, s.slot_count);
  for (size_t k = 0; k < nk; ++k) {
    RunSorter& sorter = *sorters[k];
    if (int x = sorter.finish()) return x;
    const size_t len = c.d.keys[k].length + 4;
    const bool unique = c.d.keys[k].unique;
    std::string previous;  // the value of the entry given last
    uint64_t given = 0;
    auto source = [&](const char*& e) {
      for (;;) {
        if (int x = sorter.next(e)) return x;
        if (e && ++given % 16384 == 0) report(16384);
        if (!e || !unique) return 0;
        if (!previous.empty() && std::memcmp(previous.data(), e, len - 4) == 0) {
          dup = true;  // the lower record number keeps the value
          continue;
        }
        previous.assign(e, len - 4);
        return 0;
      }
    };
    const std::string path = file_path(s.directory, c.d.name, index_ext(k + 1));
    // The temporary name is the store's own: a leftover of a cut rebuild is removed first.
    if (int e = s.fs.remove(path + ".new")) return io(e);
    if (int e = IndexFile::build(s.fs, path + ".new", params_for(c.d, k, s.file_id), s.seq, source))
      return e;
    sorters[k].reset();
    if (int e = s.fs.rename(path + ".new", path)) return io(e);
    report(last - given / 16384 * 16384);  // the rest of this key's share
  }
  if (nk)
    if (int e = s.fs.sync_dir(s.directory)) return io(e);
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
  const Ctx& c;
  State& s;
  Header header;
  bool salvage = false;                    // a meta copy is damaged: counts come from the slots
  bool journal_missing = false;            // made afresh in step 9
  bool journal_old = false;                // version 1: replaced by a version 2 journal in step 9
  std::vector<std::vector<char>> pending;  // journal entries to redo, in order
};

uint64_t new_file_id() {
  std::random_device random;
  return (uint64_t(random()) << 32 | random()) ^
         uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
}

// Step 1. Opens NAME.DAT, creating it empty for create_file (never truncating), and locks it at
// once: nothing is created, truncated or renamed before the lock is held. The companions are
// looked for beside the file the name leads to (NAME.DAT may be a symbolic link).
int step1_open_and_lock(const Ctx& c, bool create, State& s) {
  const std::string path = file_path(c.dir, c.d.name, "DAT");
  if (int e = c.fs.open(path, create ? OpenMode::kOpenOrCreate : OpenMode::kReadWrite, s.dat)) {
    s.dat = -1;
    return code_for_errno(e, kFileNotFound);
  }
  if (int e = c.fs.lock(s.dat)) return e == EWOULDBLOCK ? kFileAlreadyOpen : io(e);
  if (int e = c.fs.real_directory(path, s.directory)) return code_for_errno(e, kPathNotFound);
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
  int e = fs.read(handle, 0, bytes, sizeof bytes, got);
  fs.close(handle);
  // Ours: made by this creation (its id), or cut before its first bytes were written.
  const bool unwritten = std::all_of(bytes, bytes + got, [](unsigned char b) { return b == 0; });
  if (e == 0 && (unwritten || (got >= id_offset + 8 && std::memcmp(bytes, magic, 8) == 0 &&
                               get64(bytes + id_offset) == file_id)))
    return io(fs.remove(path));
  return 0;
}

// Step 2 for create_file, under the lock. An empty data file (or one whose creation was cut,
// holding the creation stub) gets its companions, each created exclusively, then its header. A
// companion that exists already and is not a leftover of this creation is refused with its own
// code. Any other data file is left as it is, to be opened.
int step2_create(Opening& o) {
  State& s = o.s;
  FileServices& fs = s.fs;
  const FileDescription& d = o.c.d;
  uint64_t size = 0;
  if (int e = fs.size(s.dat, size)) return code_for_errno(e, kReadFault);
  unsigned char stub[f::creation::kBytes] = {};
  uint64_t file_id = 0;
  const bool resumed = size > 0;
  if (resumed) {
    size_t got = 0;
    if (int e = fs.read(s.dat, 0, stub, sizeof stub, got)) return code_for_errno(e, kReadFault);
    if (!decode_creation_stub(stub, got, file_id)) return 0;  // an existing file: open it
  } else {
    file_id = new_file_id();
    encode_creation_stub(stub, file_id);
    if (int e = fs.write(s.dat, 0, stub, sizeof stub)) return io(e);
    if (int e = fs.sync_data(s.dat)) return io(e);
  }
  const std::string& dir = s.directory;
  const uint32_t slot_size = f::kSlotHeader + d.record_length;
  const uint32_t memo_slot_size = d.memo_length ? f::kSlotHeader + d.memo_length : 0;
  if (d.memo_length) {
    const std::string path = file_path(dir, d.name, "MEM");
    if (resumed)
      if (int x = remove_own_leftover(fs, path, f::kMemoMagic, f::memo_header::kFileId, file_id))
        return x;
    std::vector<unsigned char> page(f::kPageSize, 0);
    encode_memo_header(page.data(), file_id, d.memo_length, memo_slot_size);
    if (int x = write_new_file(fs, path, page.data(), page.size(), kInvalidMemoFile)) return x;
  }
  for (size_t key = 0; key < d.keys.size(); ++key) {
    const std::string path = file_path(dir, d.name, index_ext(key + 1));
    if (resumed)
      if (int x = remove_own_leftover(fs, path, f::kIndexMagic, 40, file_id)) return x;
    auto none = [](const char*& entry) {
      entry = nullptr;
      return 0;
    };
    if (int x = IndexFile::build(fs, path, params_for(d, key, file_id), 0, none)) return x;
  }
  {
    const std::string path = file_path(dir, d.name, "JNL");
    if (resumed)
      if (int x =
              remove_own_leftover(fs, path, f::kJournalMagic, f::journal_header::kFileId, file_id))
        return x;
    const uint32_t entry_size = entry_size_for(slot_size, memo_slot_size);
    std::vector<unsigned char> image =
        journal_image(file_id, entry_size, journal_capacity(entry_size));
    if (int x = write_new_file(fs, path, image.data(), image.size(), kInvalidJournalFile)) return x;
  }
  if (int e = fs.sync_dir(dir)) return io(e);
  // The header page and meta copy A (sequence 0, checkpoint 0). The first sector, which holds
  // the stub, is written last and alone: until then the stub stands.
  std::vector<unsigned char> image(f::kSlotsOffset, 0);
  std::vector<unsigned char> page = encode_header(d, file_id);
  std::copy(page.begin(), page.end(), image.begin());
  encode_meta(image.data() + f::kMetaAOffset, Meta{0, 0, file_id, 0, 0, 0});
  if (int e = fs.write(s.dat, f::kSector, image.data() + f::kSector, image.size() - f::kSector))
    return io(e);
  if (int e = fs.sync_data(s.dat)) return io(e);
  if (int e = fs.write(s.dat, 0, image.data(), f::kSector)) return io(e);
  if (int e = fs.sync_data(s.dat)) return io(e);
  return 0;
}

// Step 2. The header page and the stored description. An empty data file, or one holding only
// the creation stub, was never made completely: 2, as if it were missing (create_file goes on
// with it).
int step2_read_header(Opening& o) {
  State& s = o.s;
  uint64_t size = 0;
  if (int e = s.fs.size(s.dat, size)) return code_for_errno(e, kReadFault);
  if (size == 0) return kFileNotFound;
  std::vector<char> page(f::kPageSize, 0);
  size_t got = 0;
  if (int e = s.fs.read(s.dat, 0, page.data(), page.size(), got))
    return code_for_errno(e, kReadFault);
  uint64_t stub_id = 0;
  if (decode_creation_stub(reinterpret_cast<const unsigned char*>(page.data()), got, stub_id))
    return kFileNotFound;
  if (got != page.size()) return kInvalidDataFile;
  return decode_header(page.data(), o.header);
}

// Step 3. The stored description against the declaration: 47.
int step3_compare_description(Opening& o) {
  if (!same_description(o.header, o.c.d)) return kInvalidRecordDeclaration;
  State& s = o.s;
  s.file_id = o.header.file_id;
  s.slot_size = f::kSlotHeader + o.header.record_length;
  s.mslot_size = o.header.memo_length ? f::kSlotHeader + o.header.memo_length : 0;
  s.entry_size = entry_size_for(s.slot_size, s.mslot_size);
  s.capacity = journal_capacity(s.entry_size);
  return 0;
}

// Step 4. The newest valid meta copy. A damaged copy (not blank, failing its checks) may have
// been the newer one: the counts are then taken from the slots and the journal (salvage), and
// both copies are written again in step 8. No valid copy: 36.
int step4_read_meta(Opening& o) {
  State& s = o.s;
  bool have = false;
  Meta newest;
  for (uint64_t off : {f::kMetaAOffset, f::kMetaBOffset}) {
    unsigned char bytes[f::meta::kBytes];
    if (int e = read_exact(s.fs, s.dat, off, bytes, sizeof bytes, kInvalidDataFile)) return e;
    Meta meta;
    MetaState state = decode_meta(bytes, s.file_id, meta);
    if (state == MetaState::kDamaged) o.salvage = true;
    if (state != MetaState::kValid || (have && meta.sequence <= newest.sequence)) continue;
    have = true;
    newest = meta;
  }
  if (!have) return kInvalidDataFile;
  s.meta_seq = newest.sequence;
  s.ckpt = s.seq = newest.checkpoint;
  s.slot_count = newest.slot_count;
  s.free_head = o.salvage ? 0 : newest.free_head;  // a lost free list only costs space
  s.live = newest.live;
  uint64_t size = 0;
  if (int e = s.fs.size(s.dat, size)) return code_for_errno(e, kReadFault);
  if (size < f::kSlotsOffset + uint64_t(s.slot_count) * s.slot_size) return kInvalidDataFile;
  s.dat_alloc = (size - f::kSlotsOffset) / s.slot_size;
  return 0;
}

// Step 5. The memo file: missing 73; a link, or wrong in any way: 60.
int step5_open_memo(Opening& o) {
  State& s = o.s;
  if (!o.header.memo_length) return 0;
  if (int e = s.fs.open(file_path(s.directory, o.c.d.name, "MEM"), OpenMode::kReadWriteNoFollow,
                        s.mem)) {
    s.mem = -1;
    return e == ELOOP ? kInvalidMemoFile : code_for_errno(e, kMemoFileNotFound);
  }
  unsigned char bytes[f::memo_header::kBytes];
  if (int e = read_exact(s.fs, s.mem, 0, bytes, sizeof bytes, kInvalidMemoFile)) return e;
  uint64_t size = 0;
  if (int e = s.fs.size(s.mem, size)) return code_for_errno(e, kReadFault);
  if (!memo_header_valid(bytes, s.file_id, o.header.memo_length, s.mslot_size) ||
      size < f::kMemoSlotsOffset + uint64_t(s.slot_count) * s.mslot_size)
    return kInvalidMemoFile;
  s.mem_alloc = (size - f::kMemoSlotsOffset) / s.mslot_size;
  return 0;
}

// Whether a sealed entry is one this file could have written after `slots` slots, with slot
// images that pass their own checks.
bool entry_consistent(const State& s, const char* bytes, const Entry& entry, uint32_t slots) {
  if (entry.file_id != s.file_id || entry.operation < f::kOpAdd || entry.operation > f::kOpDelete ||
      entry.slot_count < slots || entry.slot_count > kMaxSlots || entry.record < 1 ||
      entry.record > entry.slot_count || entry.free_head > entry.slot_count ||
      entry.live > entry.slot_count)
    return false;
  const char* slot = bytes + f::entry::kSlot;
  if (!slot_ok(slot, s.slot_size, entry.record) ||
      (uint8_t(slot[f::slot::kState]) == f::kSlotLive) != (entry.operation != f::kOpDelete))
    return false;
  return entry.operation == f::kOpDelete || s.mslot_size == 0 ||
         slot_ok(slot + s.slot_size, s.mslot_size, entry.record);
}

// Whether the data file's slot r carries sequence `sequence` and a good checksum: the operation
// of that sequence got past its commit point.
bool slot_written_by(State& s, uint32_t record, uint64_t sequence) {
  if (record < 1 || record > kMaxSlots) return false;
  std::vector<char> slot(s.slot_size);
  size_t got = 0;
  if (s.fs.read(s.dat, s.slot_off(record), slot.data(), slot.size(), got) != 0 ||
      got != slot.size())
    return false;
  return slot_ok(slot.data(), s.slot_size, record) &&
         get64(slot.data() + f::slot::kSequence) == sequence;
}

// Step 6, salvage: every sealed entry of this file, in sequence order; step 8 redoes each one
// newer than its slot. The batch holding the newest entry is left out when it is unfinished.
int step6_salvage_entries(Opening& o, const std::vector<std::vector<char>>& sealed) {
  std::vector<std::pair<uint64_t, size_t>> order;
  for (size_t i = 0; i < sealed.size(); ++i)
    order.emplace_back(decode_entry(sealed[i].data()).sequence, i);
  std::sort(order.begin(), order.end());
  for (const auto& [sequence, index] : order) o.pending.push_back(sealed[index]);
  while (!o.pending.empty() && uint8_t(o.pending.back()[f::entry::kBatch]) == f::kBatchContinues)
    o.pending.pop_back();
  return 0;
}

// After the run of entries: the slot after the last one they leave in use must not hold a
// later operation than the last entry (it would be an add whose entry the journal lost): 37.
int journal_covers_data(Opening& o) {
  State& s = o.s;
  uint32_t slots = s.slot_count;
  uint64_t last = s.ckpt;
  if (!o.pending.empty()) {
    const Entry entry = decode_entry(o.pending.back().data());
    slots = entry.slot_count;
    last = entry.sequence;
  }
  if (slots >= kMaxSlots) return 0;
  std::vector<char> slot(s.slot_size);
  size_t got = 0;
  if (int e = s.fs.read(s.dat, s.slot_off(slots + 1), slot.data(), slot.size(), got))
    return code_for_errno(e, kReadFault);
  if (got == slot.size() && slot_ok(slot.data(), s.slot_size, slots + 1) &&
      get64(slot.data() + f::slot::kSequence) > last)
    return kInvalidJournalFile;
  return 0;
}

// Step 6. The journal. Missing: no entries, made afresh in step 9. Present: it must be this
// file's journal at its full length, else 37. Then the entries C+1, C+2, ... from entry 0 are
// the operations to redo. The first entry that does not continue them may be the one in flight
// at the end (torn, or a batch cut short): that is dropped. It is damage instead (37, nothing
// written) when it is sealed and new, or when its operation demonstrably went past its commit
// point, or when any later entry is sealed and new outside the batch in flight.
int step6_read_journal(Opening& o) {
  State& s = o.s;
  const std::string path = file_path(s.directory, o.c.d.name, "JNL");
  if (int e = s.fs.open(path, OpenMode::kReadWriteNoFollow, s.jnl)) {
    s.jnl = -1;
    if (e == ENOENT) {
      o.journal_missing = true;
      return 0;
    }
    return e == ELOOP ? kInvalidJournalFile : code_for_errno(e, kReadFault);
  }
  unsigned char header[f::journal_header::kBytes];
  size_t got = 0;
  if (int e = s.fs.read(s.jnl, 0, header, sizeof header, got)) return code_for_errno(e, kReadFault);
  uint64_t size = 0;
  if (int e = s.fs.size(s.jnl, size)) return code_for_errno(e, kReadFault);
  uint32_t capacity = 0, version = 0;
  if (got != sizeof header ||
      !decode_journal_header(header, s.entry_size, s.file_id, capacity, version) ||
      size != f::kSector + uint64_t(s.entry_size) * capacity)
    return kInvalidJournalFile;
  s.capacity = capacity;
  o.journal_old = version < f::kJournalVersion;
  const uint32_t body = s.entry_body();
  std::vector<char> bytes(s.entry_size);
  auto read_entry = [&](uint32_t i) {
    return read_exact(s.fs, s.jnl, f::kSector + uint64_t(i) * s.entry_size, bytes.data(),
                      bytes.size(), kInvalidJournalFile);
  };
  if (o.salvage) {
    std::vector<std::vector<char>> sealed;
    for (uint32_t i = 0; i < capacity; ++i) {
      if (int x = read_entry(i)) return x;
      if (entry_sealed(bytes.data(), body) &&
          entry_consistent(s, bytes.data(), decode_entry(bytes.data()), 0))
        sealed.push_back(bytes);
    }
    return step6_salvage_entries(o, sealed);
  }
  uint32_t slots = s.slot_count, index = 0;
  for (; index < capacity; ++index) {
    if (int x = read_entry(index)) return x;
    if (!entry_sealed(bytes.data(), body)) break;
    Entry entry = decode_entry(bytes.data());
    if (entry.sequence != s.ckpt + 1 + index || !entry_consistent(s, bytes.data(), entry, slots))
      break;
    slots = entry.slot_count;
    o.pending.push_back(bytes);
  }
  // The batch in flight: the unfinished batch the run ends with, or one starting at `index`.
  uint32_t batch_start = index;
  while (batch_start > 0 &&
         uint8_t(o.pending[batch_start - 1][f::entry::kBatch]) == f::kBatchContinues)
    --batch_start;
  if (index == capacity) {
    o.pending.resize(batch_start);
    return journal_covers_data(o);
  }
  // Entry `index` ends the run. What is it?
  const bool blank = std::all_of(bytes.begin(), bytes.end(), [](char b) { return b == 0; });
  if (entry_sealed(bytes.data(), body)) {
    Entry entry = decode_entry(bytes.data());
    if (entry.file_id != s.file_id || entry.sequence > s.ckpt) return kInvalidJournalFile;
  } else if (!blank) {
    Entry entry = decode_entry(bytes.data());
    if (get32(bytes.data() + f::entry::kMagic) == f::kEntryMagic &&
        entry.sequence == s.ckpt + 1 + index && entry.file_id == s.file_id &&
        slot_written_by(s, entry.record, entry.sequence))
      return kInvalidJournalFile;  // its operation was carried out: it was acknowledged
  }
  for (uint32_t later = index + 1; later < capacity; ++later) {
    if (int x = read_entry(later)) return x;
    if (!entry_sealed(bytes.data(), body)) continue;
    Entry entry = decode_entry(bytes.data());
    if (entry.file_id != s.file_id || entry.sequence <= s.ckpt) continue;  // an older round
    const bool in_flight_batch = entry.sequence == s.ckpt + 1 + later &&
                                 entry.batch_position <= later &&
                                 later - entry.batch_position <= batch_start;
    if (!in_flight_batch) return kInvalidJournalFile;
  }
  o.pending.resize(batch_start);
  return journal_covers_data(o);
}

// Step 7. Without entries to redo, each index must match the checkpoint exactly: missing 46,
// anything wrong (a link included) 38.
int step7_open_indexes(Opening& o, bool need_rebuild) {
  State& s = o.s;
  const FileDescription& d = o.c.d;
  for (size_t key = 0; key < d.keys.size(); ++key)
    s.idx.push_back(std::make_unique<IndexFile>(
        s.fs, file_path(s.directory, d.name, index_ext(key + 1)), params_for(d, key, s.file_id)));
  if (need_rebuild) return 0;
  for (auto& index : s.idx)
    if (int x = index->open(s.ckpt, true, kKeyFileMustBeRebuilt)) return x;
  return 0;
}

// Step 8. Redo the journal entries (in salvage only those newer than their slot), sync, rebuild
// every index from the data file, and write the meta copy when anything changed.
int step8_recover(Opening& o, bool need_rebuild, bool& duplicates, std::vector<uint32_t>& damaged) {
  State& s = o.s;
  FileServices& fs = s.fs;
  for (const std::vector<char>& bytes : o.pending) {
    const Entry entry = decode_entry(bytes.data());
    if (o.salvage) {  // redo only onto a slot never written or holding an earlier operation
      std::vector<char> slot(s.slot_size, 0);
      size_t got = 0;
      if (int e = fs.read(s.dat, s.slot_off(entry.record), slot.data(), slot.size(), got))
        return code_for_errno(e, kReadFault);
      const bool blank = std::all_of(slot.begin(), slot.end(), [](char b) { return b == 0; });
      if (!blank && !(slot_ok(slot.data(), s.slot_size, entry.record) &&
                      get64(slot.data() + f::slot::kSequence) < entry.sequence))
        continue;
    }
    if (int e =
            fs.write(s.dat, s.slot_off(entry.record), bytes.data() + f::entry::kSlot, s.slot_size))
      return io(e);
    if (entry.operation != f::kOpDelete && s.mslot_size)
      if (int e = fs.write(s.mem, s.mslot_off(entry.record),
                           bytes.data() + f::entry::kSlot + s.slot_size, s.mslot_size))
        return io(e);
    s.seq = std::max(s.seq, entry.sequence);
    s.slot_count = std::max(s.slot_count, entry.slot_count);
    if (!o.salvage) {
      s.slot_count = entry.slot_count;
      s.free_head = entry.free_head;
      s.live = entry.live;
    }
  }
  if (!o.pending.empty()) {
    if (s.mem >= 0)
      if (int e = fs.sync_data(s.mem)) return io(e);
    if (int e = fs.sync_data(s.dat)) return io(e);
    s.dat_alloc = std::max<uint64_t>(s.dat_alloc, s.slot_count);
    s.mem_alloc = std::max<uint64_t>(s.mem_alloc, s.slot_count);
  }
  if (!need_rebuild) return 0;
  for (auto& index : s.idx) index->close();
  const uint32_t slots = s.slot_count, live = s.live;
  const uint64_t sequence = s.seq;
  if (int x = rebuild_indexes(o.c, s, duplicates, damaged)) return x;
  if (s.mem >= 0 && s.slot_count > s.mem_alloc) return kInvalidMemoFile;
  if (!o.pending.empty() || o.salvage || s.slot_count != slots || s.live != live ||
      s.seq != sequence || s.seq != s.ckpt) {
    if (int x = write_meta(s, s.seq)) return x;
    if (o.salvage)  // the damaged copy is the one just written; write the other too
      if (int x = write_meta(s, s.seq)) return x;
  }
  for (auto& index : s.idx)
    if (int x = index->open(s.ckpt, true, kKeyFileMustBeRebuilt)) return x;
  return 0;
}

// Whether step 8R can do: a version 3 journal whose every entry to redo carries its prior key
// values.
bool entries_carry_prior_keys(const Opening& o) {
  if (o.journal_old || o.pending.empty()) return false;
  const State& s = o.s;
  std::vector<std::string> prior;
  for (const std::vector<char>& bytes : o.pending)
    if (!decode_prior_keys(o.c.d, s.entry_size, s.entry_body(), bytes.data(),
                           decode_entry(bytes.data()).sequence, prior))
      return false;
  return true;
}

// Step 8R, after step 8 redid the entries' slots: each entry's index changes, made to the
// checkpoint's indexes (the prior key values out, the new ones in), then a checkpoint of the
// indexes and the meta copy. The index files keep the old checkpoint until their new header is
// written, and the meta copy keeps the old one until it is written, so a crash at any point
// leaves the journal to be redone, by this step or by a rebuild.
int step8r_replay_index_changes(Opening& o) {
  State& s = o.s;
  const FileDescription& d = o.c.d;
  std::vector<std::string> prior;
  for (const std::vector<char>& bytes : o.pending) {
    const Entry entry = decode_entry(bytes.data());
    if (!decode_prior_keys(d, s.entry_size, s.entry_body(), bytes.data(), entry.sequence, prior))
      return kInvalidJournalFile;
    const char* slot = bytes.data() + f::entry::kSlot;
    const bool live = uint8_t(slot[f::slot::kState]) == f::kSlotLive;
    for (size_t k = 0; k < d.keys.size(); ++k) {
      bool has = false;
      std::string now = live ? key_value(d, k, slot + f::kSlotHeader, has) : std::string();
      if (!has) now.clear();
      if (prior[k] == now) continue;
      IndexFile& index = *s.idx[k];
      if (!prior[k].empty())
        if (int x = index.erase(with_recno(prior[k], entry.record))) return x;
      if (!now.empty()) {
        if (int x = index.reserve(1)) return x;
        if (int x = index.insert(with_recno(now, entry.record))) return x;
      }
    }
  }
  for (auto& index : s.idx)
    if (int x = index->checkpoint(s.seq)) return x;
  return write_meta(s, s.seq);
}

// Step 9. A missing journal is made; a version 1 journal (its entries redone by now) is
// replaced by a version 2 one under a temporary name, renamed over it.
int step9_make_journal(Opening& o) {
  State& s = o.s;
  if (!o.journal_missing && !o.journal_old) return 0;
  const std::string path = file_path(s.directory, o.c.d.name, "JNL");
  if (!o.journal_missing && s.seq != s.ckpt)
    if (int x = write_meta(s, s.seq)) return x;  // the old entries are no longer needed
  std::vector<unsigned char> image = journal_image(s.file_id, s.entry_size, s.capacity);
  if (s.jnl >= 0) s.fs.close(s.jnl);
  s.jnl = -1;
  if (o.journal_missing) {
    if (int x = write_new_file(s.fs, path, image.data(), image.size(), kInvalidJournalFile, &s.jnl))
      return x;
  } else {
    if (int e = s.fs.remove(path + ".new")) return io(e);
    if (int x =
            write_new_file(s.fs, path + ".new", image.data(), image.size(), kInvalidJournalFile))
      return x;
    if (int e = s.fs.rename(path + ".new", path)) return io(e);
    if (int e = s.fs.open(path, OpenMode::kReadWriteNoFollow, s.jnl)) {
      s.jnl = -1;
      return io(e);
    }
  }
  if (int e = s.fs.sync_dir(s.directory)) return io(e);
  return 0;
}

// Opens (and, when needed, creates or recovers) the file. On success `out` holds the open
// state and the result is 0 or 40 (a rebuild met duplicates); on failure nothing stays open.
// `damaged` receives the record slots a rebuild found damaged.
int open_files(const Ctx& c, bool create, bool rebuild, std::unique_ptr<State>& out,
               std::vector<uint32_t>& damaged) {
  auto state = std::make_unique<State>(c.fs);
  Opening o{c, *state, {}, false, false, false, {}};
  if (int x = step1_open_and_lock(c, create, *state)) return x;
  if (create)
    if (int x = step2_create(o)) return x;
  if (int x = step2_read_header(o)) return x;
  if (int x = step3_compare_description(o)) return x;
  if (int x = step4_read_meta(o)) return x;
  if (int x = step5_open_memo(o)) return x;
  if (int x = step6_read_journal(o)) return x;
  bool need_rebuild = rebuild || o.salvage || !o.pending.empty();
  // After an unclean end, when every entry carries its prior key values and the indexes are
  // the checkpoint's, only the entries' changes are made (step 8R), not a rebuild.
  bool replay = false;
  if (need_rebuild && !rebuild && !o.salvage && entries_carry_prior_keys(o)) {
    replay = step7_open_indexes(o, false) == 0;
    if (!replay) state->idx.clear();
  }
  if (replay) need_rebuild = false;
  if (!replay)
    if (int x = step7_open_indexes(o, need_rebuild)) return x;
  bool duplicates = false;
  if (int x = step8_recover(o, need_rebuild, duplicates, damaged)) return x;
  if (replay && step8r_replay_index_changes(o) != 0) {
    // Anything unexpected (an entry the index lacks, a write that failed): rebuild after all.
    for (auto& index : state->idx) index->close();
    if (int x = step8_recover(o, true, duplicates, damaged)) return x;
  }
  if (int x = step9_make_journal(o)) return x;
  state->jnl_next = 0;
  state->current_image.assign(c.d.record_length, ' ');
  out = std::move(state);
  return duplicates ? kDuplicateKey : 0;
}

}  // namespace
// ---- KeyedFile --------------------------------------------------------------------------

namespace {
// Works out s.end and s.start (below, with the reading sequence); an entry known to be after /
// before the position spares that search.
void settle(State& s, bool entry_after = false, bool entry_before = false);
}  // namespace

void KeyedFile::set_rebuild_progress(RebuildProgress progress) {
  progress_ = std::move(progress);
}

void KeyedFile::set_sort_budget(size_t bytes) {
  g_sort_budget = bytes ? bytes : kSortBudget;
}

void KeyedFile::set_journal_entries(uint32_t n) {
  g_journal_entries = std::min<uint32_t>(n, f::kMaxJournalEntries);
}

KeyedFile::KeyedFile(FileDescription desc, std::string directory, FileServices& fs)
    : desc_(std::move(desc)),
      dir_(std::move(directory)),
      fs_(fs),
      record_(desc_.record_length, ' '),
      memo_(desc_.memo_length, ' ') {}

KeyedFile::~KeyedFile() {
  int keep = error_code();
  close_file();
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

int KeyedFile::open_with(bool create, bool rebuild) {
  std::vector<uint32_t> damaged;
  int code = open_files({desc_, dir_, fs_, &progress_}, create, rebuild, st_, damaged);
  open_failure_ = code == kDuplicateKey ? 0 : code;
  if (st_) {
    st_->description = &desc_;
    st_->on_damage = [this](uint32_t record, int damage) { report_damage(record, damage); };
    st_->on_rebuild = [this](bool done) {
      if (damage_handler_)
        damage_handler_(
            {done ? DamageNotice::kIndexesRebuilt : DamageNotice::kRebuildingIndexes, 0, 0});
    };
    for (uint32_t record : damaged) report_damage(record, kInvalidDataFile);
  }
  return code;
}

void KeyedFile::open_file() {
  if (st_) {
    set_error(0);
    return;
  }
  if (!description_valid(desc_)) fatal(desc_.name, kInvalidRecordDeclaration);
  int code = open_with(false, false);
  if (code == kInvalidRecordDeclaration) fatal(desc_.name, code);
  if (st_) settle(*st_);
  set_error(code);
}

void KeyedFile::build_keys() {
  if (!description_valid(desc_)) fatal(desc_.name, kInvalidRecordDeclaration);
  close_file();
  int code = open_with(false, true);
  if (code != 0 && code != kDuplicateKey) fatal(desc_.name, code);
  if (st_) settle(*st_);
  set_error(code);
}

void KeyedFile::create_file() {
  if (st_) {
    set_error(kFileAlreadyOpen);
    return;
  }
  if (!desc_.create) {
    set_error(open_failure_ = kNoCreateAttribute);
    return;
  }
  if (!description_valid(desc_)) fatal(desc_.name, kInvalidRecordDeclaration);
  int code = open_with(true, false);
  if (code == kInvalidRecordDeclaration) fatal(desc_.name, code);
  if (st_) settle(*st_);
  set_error(code);
}

// ---- records and the reading sequence ---------------------------------------------------

namespace {

uint32_t recno_of(const std::string& e) {
  return get32be(e.data() + e.size() - 4);
}

// Searches the sequence of `key` (0: record order) next to entry e.
int find(State& s, int key, bool forward, bool inclusive, const std::string& e, std::string& out,
         bool& found) {
  found = false;
  if (key > 0) {
    IndexFile& ix = *s.idx[size_t(key) - 1];
    if (forward) return inclusive ? ix.first_ge(e, out, found) : ix.first_gt(e, out, found);
    return inclusive ? ix.last_le(e, out, found) : ix.last_lt(e, out, found);
  }
  // Record order: step through the slots, skipping deleted ones. A damaged slot counts as a
  // record here; find_sound passes over it.
  uint64_t from = get32be(e.data());
  std::vector<char> slot(s.slot_size);
  auto live = [&](uint32_t r, bool& yes) {
    if (int x = read_exact(s.fs, s.dat, s.slot_off(r), slot.data(), slot.size(), kInvalidDataFile))
      return x;
    yes = !slot_ok(slot.data(), s.slot_size, r) || uint8_t(slot[4]) == f::kSlotLive;
    return 0;
  };
  if (forward) {
    for (uint64_t r = std::max<uint64_t>(1, inclusive ? from : from + 1); r <= s.slot_count; ++r) {
      bool yes = false;
      if (int x = live(uint32_t(r), yes)) return x;
      if (yes) {
        out = with_recno({}, uint32_t(r));
        found = true;
        return 0;
      }
    }
    return 0;
  }
  uint64_t start = std::min<uint64_t>(s.slot_count, inclusive ? from : (from ? from - 1 : 0));
  for (uint64_t r = start; r >= 1; --r) {
    bool yes = false;
    if (int x = live(uint32_t(r), yes)) return x;
    if (yes) {
      out = with_recno({}, uint32_t(r));
      found = true;
      return 0;
    }
  }
  return 0;
}

// Reads record r's slot and memo slot into `slot` and `memo_slot` and checks them: 0 for a
// sound live record, 35 outside the slots or deleted, 36 a damaged record slot, 60 a damaged
// memo slot, or an I/O code.
int read_slots(State& s, uint32_t r, std::vector<char>& slot, std::vector<char>& memo_slot) {
  if (r < 1 || r > s.slot_count) return kRecordNotFound;
  slot.resize(s.slot_size);
  if (int x = read_exact(s.fs, s.dat, s.slot_off(r), slot.data(), slot.size(), kInvalidDataFile))
    return x;
  if (!slot_ok(slot.data(), s.slot_size, r)) return kInvalidDataFile;
  if (uint8_t(slot[f::slot::kState]) != f::kSlotLive) return kRecordNotFound;
  memo_slot.resize(s.mslot_size);
  if (s.mslot_size) {
    if (int x = read_exact(s.fs, s.mem, s.mslot_off(r), memo_slot.data(), memo_slot.size(),
                           kInvalidMemoFile))
      return x == kInvalidDataFile ? kInvalidMemoFile : x;
    if (!slot_ok(memo_slot.data(), s.mslot_size, r) ||
        uint8_t(memo_slot[f::slot::kState]) != f::kSlotLive ||
        get64(memo_slot.data() + f::slot::kSequence) != get64(slot.data() + f::slot::kSequence))
      return kInvalidMemoFile;
  }
  return 0;
}

int checkpoint(State& s);

// Rebuilds every index in place from the data file while the file is open (an index page
// failed its checks: the index is derived data). Checkpoints first, so that the rebuilt indexes
// match the meta copy.
int heal_indexes(State& s) {
  if (s.failed) return s.failed;
  if (s.batch_open) return kInvalidKeyFile;  // the open batch's adds were checked on the old one
  if (s.on_rebuild) s.on_rebuild(false);
  int code = checkpoint(s);
  for (auto& index : s.idx) index->close();
  const uint32_t slots = s.slot_count, live = s.live;
  bool duplicates = false;
  std::vector<uint32_t> damaged;
  const std::string unused;
  if (code == 0)
    code = rebuild_indexes({*s.description, unused, s.fs, nullptr}, s, duplicates, damaged);
  if (code == 0 && (s.slot_count != slots || s.live != live || s.seq != s.ckpt))
    code = write_meta(s, s.seq);
  for (auto& index : s.idx)
    if (code == 0) code = index->open(s.ckpt, true, kKeyFileMustBeRebuilt);
  if (s.on_rebuild) s.on_rebuild(true);
  if (code != 0) return s.failed = code;
  if (s.on_damage)
    for (uint32_t record : damaged) s.on_damage(record, kInvalidDataFile);
  return 0;
}

// find for the reading sequence: passes over damaged record and memo slots (each reported) and
// heals a damaged index (once per call) before searching again.
int find_sound(State& s, int key, bool forward, bool inclusive, std::string from, std::string& out,
               bool& found) {
  bool healed = false;
  std::vector<char> slot, memo_slot;
  for (;;) {
    int x = find(s, key, forward, inclusive, from, out, found);
    if (x == kInvalidKeyFile && key > 0 && !healed) {
      if (int h = heal_indexes(s)) return h;
      healed = true;
      continue;
    }
    if (x != 0 || !found) return x;
    const uint32_t record = recno_of(out);
    int state = read_slots(s, record, slot, memo_slot);
    if (state == 0) return 0;
    if (state == kRecordNotFound && key > 0) {  // the index names a record that is not there
      if (healed) return kInvalidKeyFile;
      if (int h = heal_indexes(s)) return h;
      healed = true;
      continue;
    }
    if (state != kInvalidDataFile && state != kInvalidMemoFile) return state;
    if (s.on_damage) s.on_damage(record, state);
    from = out;  // go on past it
    inclusive = false;
  }
}

// The entry the next read in this direction would give.
int target(State& s, bool forward, std::string& out, bool& found) {
  found = false;
  const uint32_t len = s.entry_len(s.seq_key);
  const std::string lo(len, '\0'), hi(len, '\xff');
  const int k = s.seq_key;
  switch (s.pos) {
    case Pos::kReset:
      return forward ? find_sound(s, k, true, true, lo, out, found)
                     : find_sound(s, k, false, true, hi, out, found);
    case Pos::kBeforeFirst:
      return forward ? find_sound(s, k, true, true, lo, out, found) : 0;
    case Pos::kAfterLast:
      return forward ? 0 : find_sound(s, k, false, true, hi, out, found);
    case Pos::kGap:
      return find_sound(s, k, forward, forward, s.pos_entry, out, found);
    case Pos::kExact:
      return find_sound(s, k, forward, true, s.pos_entry, out, found);
    case Pos::kOn:
      return find_sound(s, k, forward, false, s.pos_entry, out, found);
  }
  return 0;
}

// Works out s.end and s.start for the position now held. A failed search leaves the flag false:
// the read that follows reports the failure.
void settle(State& s, bool entry_after, bool entry_before) {
  std::string t;
  bool found = false;
  s.end = !entry_after && target(s, true, t, found) == 0 && !found;
  s.start = !entry_before && target(s, false, t, found) == 0 && !found;
}

// What the index search just made knows of the entries beside the one it found.
bool hit_has_after(State& s) {
  return s.seq_key > 0 && s.idx[size_t(s.seq_key) - 1]->hit_has_after();
}
bool hit_has_before(State& s) {
  return s.seq_key > 0 && s.idx[size_t(s.seq_key) - 1]->hit_has_before();
}

// Reads record r into the buffers and makes it current.
int load(State& s, uint32_t r, std::vector<char>& rec, std::vector<char>& memo) {
  s.current = 0;
  std::vector<char> slot, memo_slot;
  if (int x = read_slots(s, r, slot, memo_slot)) return x;
  std::memcpy(rec.data(), slot.data() + f::kSlotHeader, rec.size());
  if (s.mslot_size) std::memcpy(memo.data(), memo_slot.data() + f::kSlotHeader, memo.size());
  s.current = r;
  s.current_image = rec;
  return 0;
}

// Whether a record other than `self` holds value v of index k.
int holds_other(State& s, size_t k, const std::string& v, uint32_t self, bool& dup) {
  dup = false;
  IndexFile& ix = *s.idx[k];
  std::string t;
  bool found;
  if (int x = ix.first_ge(with_recno(v, 0), t, found)) return x;
  if (!found || t.compare(0, v.size(), v) != 0) return 0;
  if (recno_of(t) != self) {
    dup = true;
    return 0;
  }
  std::string u;
  if (int x = ix.first_gt(t, u, found)) return x;
  dup = found && u.compare(0, v.size(), v) == 0;
  return 0;
}

int checkpoint(State& s) {
  if (s.seq != s.ckpt) {
    for (auto& ix : s.idx)
      if (int x = ix->checkpoint(s.seq)) return s.failed = x;
    if (s.mem >= 0)
      if (int e = s.fs.sync_data(s.mem)) return s.failed = io(e);
    if (int e = s.fs.sync_data(s.dat)) return s.failed = io(e);
    if (int x = write_meta(s, s.seq)) return s.failed = x;
  }
  s.jnl_next = 0;
  return 0;
}

// Space for slot r in the data and memo files, reserved before the commit point.
int reserve_slot(State& s, uint32_t r) {
  uint64_t want = uint64_t(r) + std::max<uint64_t>(16, r / 8);
  if (r > s.dat_alloc) {
    if (int e = s.fs.allocate(s.dat, s.slot_off(uint32_t(s.dat_alloc) + 1),
                              (want - s.dat_alloc) * s.slot_size))
      return io(e);
    s.dat_alloc = want;
  }
  if (s.mslot_size && r > s.mem_alloc) {
    if (int e = s.fs.allocate(s.mem, s.mslot_off(uint32_t(s.mem_alloc) + 1),
                              (want - s.mem_alloc) * s.mslot_size))
      return io(e);
    s.mem_alloc = want;
  }
  return 0;
}

// The commit point: the changes' journal entries, written together and synced once; then the
// images go to the data and memo files. Returns 0 once the changes are durable. Several changes
// form one batch: recovery redoes all of them or none.
int commit(State& s, std::vector<Change>& changes) {
  if (changes.size() > s.capacity) return kSubscriptOutOfRange;
  if (s.jnl_next + changes.size() > s.capacity)
    if (int x = checkpoint(s)) return x;
  const uint32_t body = s.entry_body();
  std::vector<char> bytes(size_t(s.entry_size) * changes.size(), 0);
  for (size_t i = 0; i < changes.size(); ++i) {
    Change& change = changes[i];
    change.entry.sequence = s.seq + 1 + i;
    change.entry.file_id = s.file_id;
    change.entry.batch = i + 1 < changes.size() ? f::kBatchContinues : 0;
    change.entry.batch_position = uint32_t(i);
    encode_entry(bytes.data() + i * s.entry_size, body, change.entry, change.slot.data(),
                 s.slot_size, change.memo_slot.empty() ? nullptr : change.memo_slot.data(),
                 s.mslot_size);
    if (s.description)
      encode_prior_keys(*s.description, s.entry_size, body, bytes.data() + i * s.entry_size,
                        change.entry.sequence, change.prior);
  }
  if (int x = s.fs.write(s.jnl, f::kSector + uint64_t(s.jnl_next) * s.entry_size, bytes.data(),
                         bytes.size()))
    return io(x);  // nothing committed; the next operation writes these entries again
  if (int x = s.fs.sync_data(s.jnl)) return s.failed = io(x);
  s.jnl_next += uint32_t(changes.size());
  s.seq += changes.size();
  const Entry& last = changes.back().entry;
  s.slot_count = last.slot_count;
  s.free_head = last.free_head;
  s.live = last.live;
  for (const Change& change : changes) {
    const uint32_t r = change.entry.record;
    if (int x = s.fs.write(s.dat, s.slot_off(r), change.slot.data(), change.slot.size()))
      return s.failed = io(x);
    if (!change.memo_slot.empty())
      if (int x =
              s.fs.write(s.mem, s.mslot_off(r), change.memo_slot.data(), change.memo_slot.size()))
        return s.failed = io(x);
  }
  return 0;
}

Change make_change(State& s, uint8_t operation, uint32_t r, uint64_t sequence, uint8_t state,
                   const char* data, size_t size, const std::vector<char>* memo) {
  Change change;
  change.entry.operation = operation;
  change.entry.record = r;
  change.slot.resize(s.slot_size);
  make_slot(change.slot.data(), s.slot_size, r, state, sequence, data, size);
  if (memo && s.mslot_size) {
    change.memo_slot.resize(s.mslot_size);
    make_slot(change.memo_slot.data(), s.mslot_size, r, f::kSlotLive, sequence, memo->data(),
              memo->size());
  }
  return change;
}

// The slot a new record takes, given the free list head and the slot count: with reclaim the
// head of the free list (and `next_free` becomes its successor), else a new slot at the end. A
// damaged free slot is never reused: the free list is given up (it only costs space).
int choose_slot(State& s, bool reclaim, uint32_t free_head, uint32_t slot_count, uint32_t& r,
                uint32_t& next_free) {
  next_free = free_head;
  if (reclaim && free_head != 0) {
    std::vector<char> old(s.slot_size);
    if (int x = read_exact(s.fs, s.dat, s.slot_off(free_head), old.data(), old.size(),
                           kInvalidDataFile))
      return x;
    const uint32_t next = get32(old.data() + f::kSlotHeader);
    if (slot_ok(old.data(), s.slot_size, free_head) &&
        uint8_t(old[f::slot::kState]) == f::kSlotDeleted && next <= slot_count &&
        next != free_head) {
      r = free_head;
      next_free = next;
      return 0;
    }
    next_free = 0;
  }
  if (slot_count >= kMaxSlots) return kDiskFull;
  r = slot_count + 1;
  return 0;
}

}  // namespace

void KeyedFile::close_file() {
  if (!st_) {
    set_error(0);
    return;
  }
  int code = st_->failed ? 0 : checkpoint(*st_);
  st_.reset();
  set_error(code);
}

void KeyedFile::clear_record() {
  std::fill(record_.begin(), record_.end(), ' ');
  std::fill(memo_.begin(), memo_.end(), ' ');
  set_error(0);
}

void KeyedFile::get_record(uint32_t n) {
  if (!st_) fatal_closed();
  set_error(load(*st_, n, record_, memo_));
}

void KeyedFile::set_position(int key) {
  if (!st_) fatal_closed();
  if (key < 0 || size_t(key) > desc_.keys.size()) return set_error(kRecordNotAvailable);
  st_->seq_key = key;
  st_->pos = Pos::kReset;
  st_->pos_entry.clear();
  settle(*st_);
  set_error(0);
}

void KeyedFile::seek_key(int key, uint32_t record) {
  if (!st_) fatal_closed();
  if (key < 0 || size_t(key) > desc_.keys.size()) return set_error(kRecordNotAvailable);
  State& s = *st_;
  s.seq_key = key;
  std::string v;
  size_t vlen = 0;
  if (key == 0) {
    v = with_recno({}, record);
  } else {
    bool entry;
    v = with_recno(key_value(desc_, size_t(key) - 1, record_.data(), entry), record);
    vlen = v.size() - 4;
  }
  s.pos = Pos::kGap;
  s.pos_entry = v;
  std::string t;
  bool found;
  if (int x = find_sound(s, key, true, true, v, t, found)) {
    s.end = s.start = false;
    return set_error(x);
  }
  bool exact = found && (key == 0 || record != 0 ? t == v : t.compare(0, vlen, v, 0, vlen) == 0);
  if (exact) {
    s.pos = Pos::kExact;
    s.pos_entry = t;
  }
  // Found: the next read forward gives it; backward, it again (exact) or the one before it.
  settle(s, found, exact || (found && hit_has_before(s)));
  set_error(0);
}

namespace {
int read_step(State& s, bool forward, std::vector<char>& rec, std::vector<char>& memo) {
  std::string t;
  bool found;
  if (int x = target(s, forward, t, found)) {
    s.current = 0;
    s.end = s.start = false;
    return x;
  }
  if (!found) {
    s.pos = forward ? Pos::kAfterLast : Pos::kBeforeFirst;
    s.current = 0;
    settle(s);
    return kRecordNotAvailable;
  }
  s.pos = Pos::kOn;
  s.pos_entry = t;
  settle(s, hit_has_after(s), hit_has_before(s));
  int x = load(s, recno_of(t), rec, memo);
  if (x == kRecordNotFound && s.seq_key > 0) x = kInvalidKeyFile;  // the index names a gap
  return x;
}
}  // namespace

void KeyedFile::next_record() {
  if (!st_) return set_error(kRecordNotAvailable);
  set_error(read_step(*st_, true, record_, memo_));
}

void KeyedFile::previous_record() {
  if (!st_) return set_error(kRecordNotAvailable);
  set_error(read_step(*st_, false, record_, memo_));
}

void KeyedFile::skip_records(int n) {
  if (!st_) return set_error(kRecordNotAvailable);
  State& s = *st_;
  bool forward = n > 0;
  for (int64_t i = 0; i < (n < 0 ? -int64_t(n) : int64_t(n)); ++i) {
    std::string t;
    bool found;
    if (int x = target(s, forward, t, found)) {
      s.end = s.start = false;
      return set_error(x);
    }
    if (found) {
      s.pos = Pos::kOn;
      s.pos_entry = t;
      continue;
    }
    Pos edge = forward ? Pos::kAfterLast : Pos::kBeforeFirst;
    if (s.pos == edge) {
      settle(s);
      return set_error(kRecordNotAvailable);
    }
    s.pos = edge;
  }
  settle(s);
  set_error(0);
}

bool KeyedFile::at_end() const {
  return !st_ || st_->end;
}

bool KeyedFile::at_start() const {
  return !st_ || st_->start;
}

void KeyedFile::add_record() {
  if (!st_) fatal_closed();
  State& s = *st_;
  if (s.failed) return set_error(s.failed);
  const size_t nk = desc_.keys.size();
  std::vector<std::string> vals(nk), entries(nk);
  std::vector<bool> has(nk);
  for (size_t k = 0; k < nk; ++k) {
    bool entry;
    vals[k] = key_value(desc_, k, record_.data(), entry);
    has[k] = entry;
    if (entry && desc_.keys[k].unique) {
      bool dup;
      if (int x = holds_other(s, k, vals[k], 0, dup)) return set_error(x);
      for (size_t i = 0; !dup && s.batch_open && i < s.batch_keys.size(); ++i)
        dup = s.batch_keys[i][k].compare(0, vals[k].size(), vals[k]) == 0 &&
              !s.batch_keys[i][k].empty();
      if (dup) return set_error(kDuplicateKey);
    }
  }
  const uint32_t slot_count = s.batch_open ? s.batch_slot_count : s.slot_count;
  const uint32_t free_head = s.batch_open ? s.batch_free_head : s.free_head;
  const uint32_t live = s.batch_open ? s.batch_live : s.live;
  if (s.batch_open && s.batch_changes.size() >= s.capacity) return set_error(kSubscriptOutOfRange);
  uint32_t r = 0, next_free = 0;
  if (int x = choose_slot(s, desc_.reclaim, free_head, slot_count, r, next_free))
    return set_error(x);
  const uint64_t sequence = s.seq + 1 + (s.batch_open ? s.batch_changes.size() : 0);
  Change change =
      make_change(s, f::kOpAdd, r, sequence, f::kSlotLive, record_.data(), record_.size(), &memo_);
  change.entry.slot_count = std::max(slot_count, r);
  change.entry.free_head = next_free;
  change.entry.live = live + 1;
  for (size_t k = 0; k < nk; ++k)
    if (has[k]) entries[k] = with_recno(vals[k], r);
  if (s.batch_open) {  // kept until commit_batch; nothing is written yet
    s.batch_slot_count = change.entry.slot_count;
    s.batch_free_head = next_free;
    s.batch_live = change.entry.live;
    s.batch_changes.push_back(std::move(change));
    s.batch_keys.push_back(std::move(entries));
    return set_error(0);
  }
  if (int x = reserve_slot(s, r)) return set_error(x);
  for (size_t k = 0; k < nk; ++k)
    if (has[k])
      if (int x = s.idx[k]->reserve(1)) return set_error(x);
  std::vector<Change> changes;
  changes.push_back(std::move(change));
  if (int x = commit(s, changes)) return set_error(x);
  s.end = s.start = false;  // the entries changed: worked out again below
  s.current = r;
  s.current_image = record_;
  for (size_t k = 0; k < nk; ++k)
    if (has[k])
      if (int x = s.idx[k]->insert(entries[k])) return set_error(s.failed = x);
  settle(s);
  set_error(0);
}

void KeyedFile::begin_batch() {
  if (!st_) fatal_closed();
  State& s = *st_;
  if (s.failed) return set_error(s.failed);
  if (s.batch_open) return set_error(kRecordNotAvailable);
  s.batch_open = true;
  s.batch_changes.clear();
  s.batch_keys.clear();
  s.batch_slot_count = s.slot_count;
  s.batch_free_head = s.free_head;
  s.batch_live = s.live;
  s.current = 0;
  set_error(0);
}

void KeyedFile::abandon_batch() {
  if (st_) {
    st_->batch_open = false;
    st_->batch_changes.clear();
    st_->batch_keys.clear();
  }
  set_error(0);
}

void KeyedFile::commit_batch() {
  if (!st_ || !st_->batch_open) return set_error(kRecordNotAvailable);
  State& s = *st_;
  std::vector<Change> changes = std::move(s.batch_changes);
  std::vector<std::vector<std::string>> keys = std::move(s.batch_keys);
  abandon_batch();
  if (s.failed) return set_error(s.failed);
  if (changes.empty()) return set_error(0);
  const size_t nk = desc_.keys.size();
  uint32_t highest = 0;
  for (const Change& change : changes) highest = std::max(highest, change.entry.record);
  if (int x = reserve_slot(s, highest)) return set_error(x);
  for (size_t k = 0; k < nk; ++k)
    if (int x = s.idx[k]->reserve(uint32_t(changes.size()))) return set_error(x);
  if (int x = commit(s, changes)) return set_error(x);
  s.end = s.start = false;  // the entries changed: worked out again below
  for (const std::vector<std::string>& entries : keys)
    for (size_t k = 0; k < nk; ++k)
      if (!entries[k].empty())
        if (int x = s.idx[k]->insert(entries[k])) return set_error(s.failed = x);
  settle(s);
  set_error(0);
}

uint32_t KeyedFile::batch_size() const {
  return st_ && st_->batch_open ? uint32_t(st_->batch_changes.size()) : 0;
}

uint32_t KeyedFile::batch_capacity() const {
  return st_ ? st_->capacity : 0;
}

void KeyedFile::put_record() {
  if (!st_ || st_->current == 0 || st_->batch_open) return set_error(kRecordNotAvailable);
  State& s = *st_;
  if (s.failed) return set_error(s.failed);
  const uint32_t r = s.current;
  const size_t nk = desc_.keys.size();
  std::vector<std::string> olds(nk), news(nk);
  std::vector<bool> had(nk), has(nk), changed(nk);
  for (size_t k = 0; k < nk; ++k) {
    bool e1, e2;
    olds[k] = key_value(desc_, k, s.current_image.data(), e1);
    news[k] = key_value(desc_, k, record_.data(), e2);
    had[k] = e1;
    has[k] = e2;
    changed[k] = e1 != e2 || olds[k] != news[k];
    if (changed[k] && e2 && desc_.keys[k].unique) {
      bool dup;
      if (int x = holds_other(s, k, news[k], r, dup)) return set_error(x);
      if (dup) return set_error(kDuplicateKey);
    }
    if (changed[k] && e2)
      if (int x = s.idx[k]->reserve(1)) return set_error(x);
  }
  std::vector<Change> changes;
  changes.push_back(make_change(s, f::kOpPut, r, s.seq + 1, f::kSlotLive, record_.data(),
                                record_.size(), &memo_));
  changes.back().entry.slot_count = s.slot_count;
  changes.back().entry.free_head = s.free_head;
  changes.back().entry.live = s.live;
  changes.back().prior = s.current_image.data();
  if (int x = commit(s, changes)) return set_error(x);
  s.end = s.start = false;  // the entries changed: worked out again below
  s.current_image = record_;
  for (size_t k = 0; k < nk; ++k) {
    if (!changed[k]) continue;
    if (had[k])
      if (int x = s.idx[k]->erase(with_recno(olds[k], r))) return set_error(s.failed = x);
    if (has[k])
      if (int x = s.idx[k]->insert(with_recno(news[k], r))) return set_error(s.failed = x);
  }
  settle(s);
  set_error(0);
}

void KeyedFile::delete_record() {
  if (!st_ || st_->current == 0 || st_->batch_open) return set_error(kRecordNotAvailable);
  State& s = *st_;
  if (s.failed) return set_error(s.failed);
  const uint32_t r = s.current;
  char next[4];
  put32(next, desc_.reclaim ? s.free_head : 0);
  std::vector<Change> changes;
  changes.push_back(make_change(s, f::kOpDelete, r, s.seq + 1, f::kSlotDeleted, next, 4, nullptr));
  changes.back().entry.slot_count = s.slot_count;
  changes.back().entry.free_head = desc_.reclaim ? r : s.free_head;
  changes.back().entry.live = s.live - 1;
  changes.back().prior = s.current_image.data();
  if (int x = commit(s, changes)) return set_error(x);
  s.end = s.start = false;  // the entries changed: worked out again below
  s.current = 0;
  for (size_t k = 0; k < desc_.keys.size(); ++k) {
    bool entry;
    std::string v = key_value(desc_, k, s.current_image.data(), entry);
    if (entry)
      if (int x = s.idx[k]->erase(with_recno(v, r))) return set_error(s.failed = x);
  }
  settle(s);
  set_error(0);
}
bool KeyedFile::duplicate_test(int key) {
  if (!st_) fatal_closed();
  set_error(0);
  if (key < 1 || size_t(key) > desc_.keys.size()) return false;
  bool entry, dup = false;
  std::string v = key_value(desc_, size_t(key) - 1, record_.data(), entry);
  if (!entry) return false;
  if (int x = holds_other(*st_, size_t(key) - 1, v, st_->current, dup)) {
    set_error(x);
    return false;
  }
  return dup;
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

std::vector<std::string> KeyedFile::index_entries(int key) {
  std::vector<std::string> out;
  if (!st_ || key < 1 || size_t(key) > desc_.keys.size()) return out;
  IndexFile& ix = *st_->idx[size_t(key) - 1];
  std::string e(ix.entry_length(), '\0'), t;
  bool found = true;
  bool first = true;
  while (true) {
    int x = first ? ix.first_ge(e, t, found) : ix.first_gt(e, t, found);
    first = false;
    if (x || !found) break;
    out.push_back(t);
    e = t;
  }
  return out;
}

KeyedFile::IndexStats KeyedFile::index_stats(int key) const {
  if (!st_ || key < 1 || size_t(key) > desc_.keys.size()) return {0, 0, 0, 0, 0};
  const IndexFile& ix = *st_->idx[size_t(key) - 1];
  return {ix.page_count(), ix.height(), ix.page_reads(), ix.page_writes(), ix.descents()};
}

}  // namespace tav::keyed
