#include "runtime/keyed/keyed_file.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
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
struct OpenState {
  explicit OpenState(FileServices& f) : fs(f) {}
  ~OpenState() {
    idx.clear();
    for (int h : {dat, mem, jnl})
      if (h >= 0) fs.close(h);
  }
  FileServices& fs;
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

  uint64_t slot_off(uint32_t r) const { return f::kSlotsOffset + uint64_t(r - 1) * slot_size; }
  uint64_t mslot_off(uint32_t r) const {
    return f::kMemoSlotsOffset + uint64_t(r - 1) * mslot_size;
  }
  uint32_t entry_len(int key) const { return key == 0 ? 4 : idx[key - 1]->entry_length(); }
};
}  // namespace detail

using State = detail::OpenState;

// ---- helpers that need the state ---------------------------------------------------------

namespace {

struct Ctx {
  const FileDescription& d;
  const std::string& dir;
  FileServices& fs;
  const KeyedFile::RebuildProgress& progress;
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

int write_meta(State& s, uint64_t ckpt) {
  unsigned char m[f::kSector] = {};
  uint64_t mseq = s.meta_seq + 1;
  put32(m, f::kMetaMagic);
  put64(m + 8, mseq);
  put64(m + 16, ckpt);
  put64(m + 24, s.file_id);
  put32(m + 32, s.slot_count);
  put32(m + 36, s.free_head);
  put32(m + 40, s.live);
  put32(m + 4, crc32c(m + 8, 40));
  uint64_t off = mseq % 2 == 0 ? f::kMetaAOffset : f::kMetaBOffset;
  if (int e = s.fs.write(s.dat, off, m, sizeof m)) return io(e);
  if (int e = s.fs.sync_data(s.dat)) return io(e);
  s.meta_seq = mseq;
  s.ckpt = ckpt;
  return 0;
}

int create_journal(FileServices& fs, const std::string& path, const std::string& dir,
                   uint64_t file_id, uint32_t entry_size, uint32_t capacity, int& handle) {
  if (int e = fs.open(path, OpenMode::kCreate, handle)) return io(e);
  std::vector<unsigned char> b(f::kSector + size_t(entry_size) * capacity, 0);
  std::memcpy(b.data(), f::kJournalMagic, 8);
  put32(b.data() + 8, f::kVersion);
  put32(b.data() + 12, entry_size);
  put32(b.data() + 16, capacity);
  put64(b.data() + 24, file_id);
  put32(b.data() + 32, crc32c(b.data(), 32));
  if (int e = fs.write(handle, 0, b.data(), b.size())) return io(e);
  if (int e = fs.sync_data(handle)) return io(e);
  if (int e = fs.sync_dir(dir)) return io(e);
  return 0;
}

IndexParams params_for(const FileDescription& d, size_t k, uint64_t file_id) {
  return {d.keys[k].length, key_flags(d.keys[k]), uint32_t(k + 1), file_id};
}

// Memory for sorting the index entries of a rebuild, shared by the keys; beyond it sorted runs
// go to NAME.Knn.srt and are merged from there.
constexpr size_t kSortBudget = 8u << 20;
size_t g_sort_budget = kSortBudget;

// Writes every index afresh from the data file (NAME.Knn.new, synced, renamed, directory
// synced). dup is set when a unique key met a value twice.
int rebuild_indexes(const Ctx& c, State& s, bool& dup) {
  const size_t nk = c.d.keys.size();
  if (nk == 0) return 0;
  // Work: each slot read, then each entry written to its index (at most one a slot and key).
  const uint64_t total = uint64_t(s.slot_count) * (1 + nk);
  uint64_t done = 0;
  auto report = [&](uint64_t more) {
    done = std::min(total, done + more);
    if (c.progress) c.progress(done, total);
  };
  report(0);
  std::vector<std::unique_ptr<RunSorter>> sorters;
  for (size_t k = 0; k < nk; ++k)
    sorters.push_back(std::make_unique<RunSorter>(
        c.fs, file_path(c.dir, c.d.name, index_ext(k + 1)) + ".srt", c.d.keys[k].length + 4,
        std::max<size_t>(1, g_sort_budget / nk)));
  {
    const uint32_t chunk = std::max<uint32_t>(1, (1u << 20) / s.slot_size);
    std::vector<char> buf(size_t(chunk) * s.slot_size);
    for (uint32_t r = 1; r <= s.slot_count; r += chunk) {
      uint32_t n = std::min(chunk, s.slot_count - r + 1);
      if (int e = read_exact(s.fs, s.dat, s.slot_off(r), buf.data(), size_t(n) * s.slot_size,
                             kInvalidDataFile))
        return e;
      for (uint32_t i = 0; i < n; ++i) {
        const char* slot = buf.data() + size_t(i) * s.slot_size;
        if (!slot_ok(slot, s.slot_size, r + i)) return kInvalidDataFile;
        if (uint8_t(slot[4]) != f::kSlotLive) continue;
        for (size_t k = 0; k < nk; ++k) {
          bool entry;
          std::string v = key_value(c.d, k, slot + f::kSlotHeader, entry);
          if (!entry) continue;
          if (int x = sorters[k]->add(with_recno(std::move(v), r + i).data())) return x;
        }
      }
      report(n);
    }
  }
  for (size_t k = 0; k < nk; ++k) {
    RunSorter& sorter = *sorters[k];
    if (int x = sorter.finish()) return x;
    const size_t len = c.d.keys[k].length + 4;
    const bool unique = c.d.keys[k].unique;
    std::string last;  // the value of the entry given last
    uint64_t given = 0;
    auto source = [&](const char*& e) {
      for (;;) {
        if (int x = sorter.next(e)) return x;
        if (e && ++given % 16384 == 0) report(16384);
        if (!e || !unique) return 0;
        if (!last.empty() && std::memcmp(last.data(), e, len - 4) == 0) {
          dup = true;  // the lower record number keeps the value
          continue;
        }
        last.assign(e, len - 4);
        return 0;
      }
    };
    std::string path = file_path(c.dir, c.d.name, index_ext(k + 1));
    if (int e = IndexFile::build(c.fs, path + ".new", params_for(c.d, k, s.file_id), s.seq, source))
      return e;
    sorters[k].reset();
    if (int e = c.fs.rename(path + ".new", path)) return io(e);
    report(s.slot_count - given / 16384 * 16384);  // the rest of this key's share
  }
  if (int e = c.fs.sync_dir(c.dir)) return io(e);
  return 0;
}

}  // namespace

// ---- open -------------------------------------------------------------------------------

namespace {

// Opens (and, when needed, recovers) the file. On success `out` holds the open state and the
// result is 0 or 40 (a rebuild met duplicates); on failure nothing stays open.
int open_files(const Ctx& c, bool rebuild, std::unique_ptr<State>& out) {
  const FileDescription& d = c.d;
  auto s = std::make_unique<State>(c.fs);
  FileServices& fs = c.fs;
  const std::string dat_path = file_path(c.dir, d.name, "DAT");
  if (int e = fs.open(dat_path, OpenMode::kReadWrite, s->dat)) {
    s->dat = -1;
    return code_for_errno(e, kFileNotFound);
  }
  if (int e = fs.lock(s->dat)) return e == EWOULDBLOCK ? kFileAlreadyOpen : io(e);

  // 1. Header and stored description.
  std::vector<char> hdr(f::kPageSize);
  if (int e = read_exact(fs, s->dat, 0, hdr.data(), hdr.size(), kInvalidDataFile)) return e;
  const char* h = hdr.data();
  uint32_t dlen = get32(h + 52);
  if (std::memcmp(h, f::kDataMagic, 8) != 0 || get32(h + 8) != f::kVersion ||
      get32(h + 12) != f::kPageSize || dlen > kDescriptionRoom ||
      get32(h + 56) != crc32c(h + 64, dlen, crc32c(h, 56)))
    return kInvalidDataFile;
  uint32_t rec_len = get32(h + 24), memo_len = get32(h + 28), flags = get32(h + 32);
  uint32_t nfields = get32(h + 36), nkeys = get32(h + 40);
  if (rec_len == 0 || rec_len > kMaxRecordLength || memo_len > kMaxRecordLength ||
      get32(h + 44) != f::kSlotHeader + rec_len ||
      get32(h + 48) != (memo_len ? f::kSlotHeader + memo_len : 0) ||
      bool(flags & f::kFlagMemo) != (memo_len != 0) || nfields > dlen / 28 || nkeys > 99)
    return kInvalidDataFile;
  // Walk the description: it must be well formed and fill dlen exactly.
  size_t at = 48 + size_t(nfields) * 28;
  std::vector<std::vector<std::pair<uint32_t, uint32_t>>> stored_keys;  // (offset, width)
  std::vector<std::pair<uint32_t, uint32_t>> stored_kl;                 // (length, flags)
  const char* dd = h + 64;
  if (at > dlen) return kInvalidDataFile;
  for (uint32_t i = 0; i < nfields; ++i) {
    const char* fp = dd + 48 + i * 28;
    if (uint8_t(fp[0]) != f::kFieldText || uint64_t(get32(fp + 20)) + get32(fp + 24) > rec_len)
      return kInvalidDataFile;
  }
  for (uint32_t k = 0; k < nkeys; ++k) {
    if (at + 28 > dlen) return kInvalidDataFile;
    uint32_t n = get32(dd + at + 24);
    stored_kl.emplace_back(get32(dd + at + 16), get32(dd + at + 20));
    at += 28;
    if (n == 0 || n > (dlen - at) / 12) return kInvalidDataFile;
    stored_keys.emplace_back();
    for (uint32_t i = 0; i < n; ++i, at += 12) {
      uint32_t fno = get32(dd + at), off = get32(dd + at + 4), w = get32(dd + at + 8);
      if (fno < 1 || fno > nfields || uint64_t(off) + w > rec_len) return kInvalidDataFile;
      stored_keys.back().emplace_back(off, w);
    }
  }
  if (at != dlen) return kInvalidDataFile;
  // 2. The stored description against the declaration.
  bool same = rec_len == d.record_length && nkeys == d.keys.size() && memo_len == d.memo_length &&
              flags == file_flags(d);
  for (size_t k = 0; same && k < nkeys; ++k) {
    const KeyDesc& kd = d.keys[k];
    same = stored_kl[k] == std::make_pair(kd.length, key_flags(kd)) &&
           stored_keys[k].size() == kd.components.size();
    for (size_t i = 0; same && i < kd.components.size(); ++i) {
      const FieldDesc& fd = d.fields[kd.components[i].field];
      same = stored_keys[k][i] == std::make_pair(fd.offset, fd.width);
    }
  }
  if (!same) return kInvalidRecordDeclaration;
  s->file_id = get64(h + 16);
  s->slot_size = f::kSlotHeader + rec_len;
  s->mslot_size = memo_len ? f::kSlotHeader + memo_len : 0;
  s->entry_size =
      (f::kEntryHeader + s->slot_size + s->mslot_size + f::kSector - 1) / f::kSector * f::kSector;
  s->capacity = journal_capacity(s->entry_size);

  // 3. The newest valid meta copy.
  bool have_meta = false;
  for (uint64_t off : {f::kMetaAOffset, f::kMetaBOffset}) {
    unsigned char m[48];
    if (int e = read_exact(fs, s->dat, off, m, sizeof m, kInvalidDataFile)) return e;
    if (get32(m) != f::kMetaMagic || get32(m + 4) != crc32c(m + 8, 40) ||
        get64(m + 24) != s->file_id)
      continue;
    uint64_t mseq = get64(m + 8);
    if (have_meta && mseq <= s->meta_seq) continue;
    have_meta = true;
    s->meta_seq = mseq;
    s->ckpt = s->seq = get64(m + 16);
    s->slot_count = get32(m + 32);
    s->free_head = get32(m + 36);
    s->live = get32(m + 40);
  }
  if (!have_meta || s->slot_count > kMaxSlots || s->free_head > s->slot_count ||
      s->live > s->slot_count)
    return kInvalidDataFile;
  uint64_t size = 0;
  if (int e = fs.size(s->dat, size)) return code_for_errno(e, kReadFault);
  if (size < f::kSlotsOffset + uint64_t(s->slot_count) * s->slot_size) return kInvalidDataFile;
  s->dat_alloc = (size - f::kSlotsOffset) / s->slot_size;

  // 4. The memo file.
  if (memo_len) {
    if (int e = fs.open(file_path(c.dir, d.name, "MEM"), OpenMode::kReadWrite, s->mem)) {
      s->mem = -1;
      return code_for_errno(e, kMemoFileNotFound);
    }
    unsigned char m[36];
    if (int e = read_exact(fs, s->mem, 0, m, sizeof m, kInvalidMemoFile)) return e;
    uint64_t msize = 0;
    if (int e = fs.size(s->mem, msize)) return code_for_errno(e, kReadFault);
    if (std::memcmp(m, f::kMemoMagic, 8) != 0 || get32(m + 32) != crc32c(m, 32) ||
        get32(m + 8) != f::kVersion || get32(m + 12) != f::kPageSize ||
        get64(m + 16) != s->file_id || get32(m + 24) != memo_len ||
        get32(m + 28) != s->mslot_size ||
        msize < f::kMemoSlotsOffset + uint64_t(s->slot_count) * s->mslot_size)
      return kInvalidMemoFile;
    s->mem_alloc = (msize - f::kMemoSlotsOffset) / s->mslot_size;
  }

  // 5. The journal: entries C+1, C+2, ... that are whole and belong to this file.
  const std::string jnl_path = file_path(c.dir, d.name, "JNL");
  bool journal_ok = false;
  std::vector<std::vector<char>> pending;
  if (int e = fs.open(jnl_path, OpenMode::kReadWrite, s->jnl); e != 0) {
    s->jnl = -1;
    if (e != ENOENT) return io(e);
  } else {
    unsigned char jh[36];
    uint64_t jsize = 0;
    if (int e2 = fs.size(s->jnl, jsize)) return code_for_errno(e2, kReadFault);
    size_t got = 0;
    if (int e2 = fs.read(s->jnl, 0, jh, sizeof jh, got)) return code_for_errno(e2, kReadFault);
    journal_ok = got == sizeof jh && std::memcmp(jh, f::kJournalMagic, 8) == 0 &&
                 get32(jh + 32) == crc32c(jh, 32) && get32(jh + 8) == f::kVersion &&
                 get32(jh + 12) == s->entry_size && get32(jh + 16) >= 1 &&
                 get32(jh + 16) <= f::kMaxJournalEntries && get64(jh + 24) == s->file_id &&
                 jsize >= f::kSector + uint64_t(s->entry_size) * get32(jh + 16);
    if (journal_ok) s->capacity = get32(jh + 16);
    uint32_t slots = s->slot_count;
    std::vector<char> ent(s->entry_size);
    const uint32_t body = f::kEntryHeader + s->slot_size + s->mslot_size;
    for (uint32_t i = 0; journal_ok && i < s->capacity; ++i) {
      if (read_exact(fs, s->jnl, f::kSector + uint64_t(i) * s->entry_size, ent.data(), ent.size(),
                     -1) != 0)
        break;
      const char* e = ent.data();
      uint8_t op = uint8_t(e[24]);
      uint32_t r = get32(e + 28), sc = get32(e + 32), fh = get32(e + 36), lv = get32(e + 40);
      if (get32(e) != crc32c(e + 4, body - 4) || get32(e + 4) != f::kEntryMagic ||
          get64(e + 8) != s->ckpt + 1 + i || get64(e + 16) != s->file_id || op < f::kOpAdd ||
          op > f::kOpDelete || sc < slots || sc > kMaxSlots || r < 1 || r > sc || fh > sc ||
          lv > sc)
        break;
      const char* slot = e + f::kEntryHeader;
      if (!slot_ok(slot, s->slot_size, r) ||
          (uint8_t(slot[4]) == f::kSlotLive) != (op != f::kOpDelete))
        break;
      if (op != f::kOpDelete && memo_len && !slot_ok(slot + s->slot_size, s->mslot_size, r)) break;
      slots = sc;
      pending.push_back(ent);
    }
  }

  // 6. The indexes. Without pending entries each must match the checkpoint exactly.
  const size_t nk = d.keys.size();
  bool need_rebuild = rebuild || !pending.empty();
  for (size_t k = 0; k < nk; ++k)
    s->idx.push_back(std::make_unique<IndexFile>(fs, file_path(c.dir, d.name, index_ext(k + 1)),
                                                 params_for(d, k, s->file_id)));
  if (!need_rebuild) {
    int first_error = 0;
    for (size_t k = 0; k < nk && first_error == 0; ++k)
      first_error = s->idx[k]->open(s->ckpt, true, kKeyFileMustBeRebuilt);
    if (first_error) return first_error;
  }

  // 7. From here on the files are known to be the store's: recovery may write.
  for (const std::vector<char>& ent : pending) {
    const char* e = ent.data();
    uint32_t r = get32(e + 28);
    if (int x = fs.write(s->dat, s->slot_off(r), e + f::kEntryHeader, s->slot_size)) return io(x);
    if (uint8_t(e[24]) != f::kOpDelete && memo_len)
      if (int x =
              fs.write(s->mem, s->mslot_off(r), e + f::kEntryHeader + s->slot_size, s->mslot_size))
        return io(x);
    s->seq = get64(e + 8);
    s->slot_count = get32(e + 32);
    s->free_head = get32(e + 36);
    s->live = get32(e + 40);
  }
  if (!pending.empty()) {
    if (memo_len)
      if (int x = fs.sync_data(s->mem)) return io(x);
    if (int x = fs.sync_data(s->dat)) return io(x);
    s->dat_alloc = std::max<uint64_t>(s->dat_alloc, s->slot_count);
    s->mem_alloc = std::max<uint64_t>(s->mem_alloc, s->slot_count);
  }
  bool dup = false;
  if (need_rebuild) {
    for (auto& ix : s->idx) ix->close();
    if (int x = rebuild_indexes(c, *s, dup)) return x;
    if (!pending.empty())
      if (int x = write_meta(*s, s->seq)) return x;
    for (size_t k = 0; k < nk; ++k)
      if (int x = s->idx[k]->open(s->ckpt, true, kKeyFileMustBeRebuilt)) return x;
  }
  if (!journal_ok) {
    if (s->jnl >= 0) fs.close(s->jnl);
    s->jnl = -1;
    if (int x = create_journal(fs, jnl_path, c.dir, s->file_id, s->entry_size, s->capacity, s->jnl))
      return x;
  }
  s->jnl_next = 0;
  s->current_image.assign(d.record_length, ' ');
  out = std::move(s);
  return dup ? kDuplicateKey : 0;
}

}  // namespace

// ---- KeyedFile --------------------------------------------------------------------------

namespace {
void settle(State& s);  // with the reading sequence below
}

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

void KeyedFile::open_file() {
  if (st_) {
    set_error(0);
    return;
  }
  if (!description_valid(desc_)) fatal(desc_.name, kInvalidRecordDeclaration);
  int code = open_files({desc_, dir_, fs_, progress_}, false, st_);
  open_failure_ = code == kDuplicateKey ? 0 : code;
  if (code == kInvalidRecordDeclaration) fatal(desc_.name, code);
  if (st_) settle(*st_);
  set_error(code);
}

void KeyedFile::build_keys() {
  if (!description_valid(desc_)) fatal(desc_.name, kInvalidRecordDeclaration);
  close_file();
  int code = open_files({desc_, dir_, fs_, progress_}, true, st_);
  open_failure_ = code == kDuplicateKey ? 0 : code;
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
  auto fail = [&](int code) {
    open_failure_ = code;
    set_error(code);
  };
  std::random_device rd;
  uint64_t file_id = (uint64_t(rd()) << 32 | rd()) ^
                     uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
  const uint32_t slot = f::kSlotHeader + desc_.record_length;
  const uint32_t mslot = desc_.memo_length ? f::kSlotHeader + desc_.memo_length : 0;
  const uint32_t esize =
      (f::kEntryHeader + slot + mslot + f::kSector - 1) / f::kSector * f::kSector;
  // Companions first, the data file last under a temporary name: until the rename the file
  // does not exist, so a crash in between only means creating again.
  if (desc_.memo_length) {
    int h = -1;
    if (int e = fs_.open(file_path(dir_, desc_.name, "MEM"), OpenMode::kCreate, h))
      return fail(io(e));
    std::vector<unsigned char> m(f::kPageSize, 0);
    std::memcpy(m.data(), f::kMemoMagic, 8);
    put32(m.data() + 8, f::kVersion);
    put32(m.data() + 12, f::kPageSize);
    put64(m.data() + 16, file_id);
    put32(m.data() + 24, desc_.memo_length);
    put32(m.data() + 28, mslot);
    put32(m.data() + 32, crc32c(m.data(), 32));
    int e = fs_.write(h, 0, m.data(), m.size());
    if (e == 0) e = fs_.sync_data(h);
    fs_.close(h);
    if (e) return fail(io(e));
  }
  for (size_t k = 0; k < desc_.keys.size(); ++k)
    if (int e = IndexFile::build(fs_, file_path(dir_, desc_.name, index_ext(k + 1)),
                                 params_for(desc_, k, file_id), 0, [](const char*& entry) {
                                   entry = nullptr;
                                   return 0;
                                 }))
      return fail(e);
  {
    int h = -1;
    int e = create_journal(fs_, file_path(dir_, desc_.name, "JNL"), dir_, file_id, esize,
                           journal_capacity(esize), h);
    if (h >= 0) fs_.close(h);
    if (e) return fail(e);
  }
  std::vector<unsigned char> b(f::kSlotsOffset, 0);
  std::string dsc = serialize(desc_);
  std::memcpy(b.data(), f::kDataMagic, 8);
  put32(b.data() + 8, f::kVersion);
  put32(b.data() + 12, f::kPageSize);
  put64(b.data() + 16, file_id);
  put32(b.data() + 24, desc_.record_length);
  put32(b.data() + 28, desc_.memo_length);
  put32(b.data() + 32, file_flags(desc_));
  put32(b.data() + 36, uint32_t(desc_.fields.size()));
  put32(b.data() + 40, uint32_t(desc_.keys.size()));
  put32(b.data() + 44, slot);
  put32(b.data() + 48, mslot);
  put32(b.data() + 52, uint32_t(dsc.size()));
  std::memcpy(b.data() + 64, dsc.data(), dsc.size());
  put32(b.data() + 56, crc32c(b.data() + 64, dsc.size(), crc32c(b.data(), 56)));
  unsigned char* m = b.data() + f::kMetaAOffset;  // meta copy A, sequence 0, checkpoint 0
  put32(m, f::kMetaMagic);
  put64(m + 24, file_id);
  put32(m + 4, crc32c(m + 8, 40));
  const std::string dat = file_path(dir_, desc_.name, "DAT");
  int h = -1;
  if (int e = fs_.open(dat + ".new", OpenMode::kCreate, h)) return fail(io(e));
  int e = fs_.write(h, 0, b.data(), b.size());
  if (e == 0) e = fs_.sync_data(h);
  fs_.close(h);
  if (e == 0) e = fs_.rename(dat + ".new", dat);
  if (e == 0) e = fs_.sync_dir(dir_);
  if (e) return fail(io(e));
  open_file();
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
  // record, so that reading it reports the damage.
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

// The entry the next read in this direction would give.
int target(State& s, bool forward, std::string& out, bool& found) {
  found = false;
  const uint32_t len = s.entry_len(s.seq_key);
  const std::string lo(len, '\0'), hi(len, '\xff');
  const int k = s.seq_key;
  switch (s.pos) {
    case Pos::kReset:
      return forward ? find(s, k, true, true, lo, out, found)
                     : find(s, k, false, true, hi, out, found);
    case Pos::kBeforeFirst:
      return forward ? find(s, k, true, true, lo, out, found) : 0;
    case Pos::kAfterLast:
      return forward ? 0 : find(s, k, false, true, hi, out, found);
    case Pos::kGap:
      return find(s, k, forward, forward, s.pos_entry, out, found);
    case Pos::kExact:
      return find(s, k, forward, true, s.pos_entry, out, found);
    case Pos::kOn:
      return find(s, k, forward, false, s.pos_entry, out, found);
  }
  return 0;
}

// Works out s.end and s.start for the position now held. A failed search leaves the flag false:
// the read that follows reports the failure.
void settle(State& s) {
  std::string t;
  bool found = false;
  s.end = target(s, true, t, found) == 0 && !found;
  s.start = target(s, false, t, found) == 0 && !found;
}

// Reads record r into the buffers and makes it current.
int load(State& s, uint32_t r, std::vector<char>& rec, std::vector<char>& memo) {
  s.current = 0;
  if (r < 1 || r > s.slot_count) return kRecordNotFound;
  std::vector<char> slot(s.slot_size);
  if (int x = read_exact(s.fs, s.dat, s.slot_off(r), slot.data(), slot.size(), kInvalidDataFile))
    return x;
  if (!slot_ok(slot.data(), s.slot_size, r)) return kInvalidDataFile;
  if (uint8_t(slot[4]) != f::kSlotLive) return kRecordNotFound;
  std::vector<char> ms(s.mslot_size);
  if (s.mslot_size) {
    if (int x = read_exact(s.fs, s.mem, s.mslot_off(r), ms.data(), ms.size(), kInvalidMemoFile))
      return x == kInvalidDataFile ? kInvalidMemoFile : x;
    if (!slot_ok(ms.data(), s.mslot_size, r) || uint8_t(ms[4]) != f::kSlotLive ||
        get64(ms.data() + 8) != get64(slot.data() + 8))
      return kInvalidMemoFile;
  }
  std::memcpy(rec.data(), slot.data() + f::kSlotHeader, rec.size());
  if (s.mslot_size) std::memcpy(memo.data(), ms.data() + f::kSlotHeader, memo.size());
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

// The commit point: one journal entry with the new images, synced; then the images go to the
// data and memo files. Returns 0 once the operation is durable.
int commit(State& s, uint8_t op, uint32_t r, uint32_t sc, uint32_t fh, uint32_t lv,
           const std::vector<char>& slot, const std::vector<char>* mslot) {
  if (s.jnl_next >= s.capacity)
    if (int x = checkpoint(s)) return x;
  std::vector<char> e(s.entry_size, 0);
  put32(e.data() + 4, f::kEntryMagic);
  put64(e.data() + 8, s.seq + 1);
  put64(e.data() + 16, s.file_id);
  e[24] = char(op);
  put32(e.data() + 28, r);
  put32(e.data() + 32, sc);
  put32(e.data() + 36, fh);
  put32(e.data() + 40, lv);
  std::memcpy(e.data() + f::kEntryHeader, slot.data(), slot.size());
  if (mslot) std::memcpy(e.data() + f::kEntryHeader + s.slot_size, mslot->data(), mslot->size());
  const uint32_t body = f::kEntryHeader + s.slot_size + s.mslot_size;
  put32(e.data(), crc32c(e.data() + 4, body - 4));
  if (int x =
          s.fs.write(s.jnl, f::kSector + uint64_t(s.jnl_next) * s.entry_size, e.data(), e.size()))
    return io(x);  // nothing committed; the next operation writes this entry again
  if (int x = s.fs.sync_data(s.jnl)) return s.failed = io(x);
  ++s.jnl_next;
  ++s.seq;
  s.slot_count = sc;
  s.free_head = fh;
  s.live = lv;
  if (int x = s.fs.write(s.dat, s.slot_off(r), slot.data(), slot.size())) return s.failed = io(x);
  if (mslot)
    if (int x = s.fs.write(s.mem, s.mslot_off(r), mslot->data(), mslot->size()))
      return s.failed = io(x);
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
  if (int x = find(s, key, true, true, v, t, found)) {
    s.end = s.start = false;
    return set_error(x);
  }
  bool exact = found && (key == 0 || record != 0 ? t == v : t.compare(0, vlen, v, 0, vlen) == 0);
  if (exact) {
    s.pos = Pos::kExact;
    s.pos_entry = t;
  }
  settle(s);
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
  settle(s);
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
  std::vector<std::string> vals(nk);
  std::vector<bool> has(nk);
  for (size_t k = 0; k < nk; ++k) {
    bool entry;
    vals[k] = key_value(desc_, k, record_.data(), entry);
    has[k] = entry;
    if (entry && desc_.keys[k].unique) {
      bool dup;
      if (int x = holds_other(s, k, vals[k], 0, dup)) return set_error(x);
      if (dup) return set_error(kDuplicateKey);
    }
  }
  uint32_t r, fh = s.free_head;
  if (desc_.reclaim && s.free_head != 0) {
    r = s.free_head;
    std::vector<char> old(s.slot_size);
    if (int x = read_exact(fs_, s.dat, s.slot_off(r), old.data(), old.size(), kInvalidDataFile))
      return set_error(x);
    fh = get32(old.data() + f::kSlotHeader);
    if (!slot_ok(old.data(), s.slot_size, r) || uint8_t(old[4]) != f::kSlotDeleted ||
        fh > s.slot_count || fh == r)
      return set_error(kInvalidDataFile);
  } else {
    if (s.slot_count >= kMaxSlots) return set_error(kDiskFull);
    r = s.slot_count + 1;
  }
  if (int x = reserve_slot(s, r)) return set_error(x);
  for (size_t k = 0; k < nk; ++k)
    if (has[k])
      if (int x = s.idx[k]->reserve(1)) return set_error(x);
  std::vector<char> slot(s.slot_size), ms(s.mslot_size);
  make_slot(slot.data(), s.slot_size, r, f::kSlotLive, s.seq + 1, record_.data(), record_.size());
  if (s.mslot_size)
    make_slot(ms.data(), s.mslot_size, r, f::kSlotLive, s.seq + 1, memo_.data(), memo_.size());
  if (int x = commit(s, f::kOpAdd, r, std::max(s.slot_count, r), fh, s.live + 1, slot,
                     s.mslot_size ? &ms : nullptr))
    return set_error(x);
  s.end = s.start = false;  // the entries changed: worked out again below
  s.current = r;
  s.current_image = record_;
  for (size_t k = 0; k < nk; ++k)
    if (has[k])
      if (int x = s.idx[k]->insert(with_recno(vals[k], r))) return set_error(s.failed = x);
  settle(s);
  set_error(0);
}

void KeyedFile::put_record() {
  if (!st_ || st_->current == 0) return set_error(kRecordNotAvailable);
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
  std::vector<char> slot(s.slot_size), ms(s.mslot_size);
  make_slot(slot.data(), s.slot_size, r, f::kSlotLive, s.seq + 1, record_.data(), record_.size());
  if (s.mslot_size)
    make_slot(ms.data(), s.mslot_size, r, f::kSlotLive, s.seq + 1, memo_.data(), memo_.size());
  if (int x = commit(s, f::kOpPut, r, s.slot_count, s.free_head, s.live, slot,
                     s.mslot_size ? &ms : nullptr))
    return set_error(x);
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
  if (!st_ || st_->current == 0) return set_error(kRecordNotAvailable);
  State& s = *st_;
  if (s.failed) return set_error(s.failed);
  const uint32_t r = s.current;
  char next[4];
  put32(next, desc_.reclaim ? s.free_head : 0);
  std::vector<char> slot(s.slot_size);
  make_slot(slot.data(), s.slot_size, r, f::kSlotDeleted, s.seq + 1, next, 4);
  if (int x = commit(s, f::kOpDelete, r, s.slot_count, desc_.reclaim ? r : s.free_head, s.live - 1,
                     slot, nullptr))
    return set_error(x);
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
