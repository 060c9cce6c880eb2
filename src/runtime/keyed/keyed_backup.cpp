#include "runtime/keyed/keyed_backup.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "runtime/keyed/bytes.hpp"
#include "runtime/keyed/errors.hpp"
#include "runtime/keyed/fault_recorder.hpp"
#include "runtime/keyed/format.hpp"
#include "runtime/keyed/journal_entry.hpp"
#include "runtime/keyed/key_values.hpp"
#include "runtime/keyed/meta_copy.hpp"
#include "runtime/keyed/replacement_list.hpp"
#include "runtime/keyed/store_status.hpp"

namespace tav::keyed {
namespace {

using bytes::get32;
using bytes::get64;

constexpr size_t kChunk = 1u << 20;

int read_error(int error) {
  return code_for_errno(error, kReadFault);
}
int write_error(int error) {
  return code_for_errno(error, kWriteFault);
}

// A handle closed when it goes.
struct Handle {
  explicit Handle(FileServices& services) : fs(services) {}
  ~Handle() {
    if (fd >= 0) fs.close(fd);
  }
  FileServices& fs;
  int fd = -1;
};

// The save lock on the journal for as long as it lives (none when there is no journal).
struct Held {
  Held(FileServices& services, int handle) : fs(services), fd(handle) {
    if (fd >= 0) ignore_code(fs.hold(fd));  // not had: the checkpoints compared still tell
  }
  ~Held() {
    if (fd >= 0) ignore_code(fs.release(fd));
  }
  FileServices& fs;
  int fd;
};

class Backup {
 public:
  Backup(const FileDescription& description, const std::string& from, const std::string& to,
         FileServices& fs)
      : desc_(description),
        from_(from),
        to_(to),
        recorder_(fs,
                  [this] {
                    return detail::SlotLayout{slot_size_, memo_slot_size_,
                                              codec::entry_size_for(slot_size_, memo_slot_size_)};
                  }),
        fs_(recorder_) {}
  BackupOutcome run();

 private:
  std::string target(const std::string& ext) const {
    return codec::file_path(to_, desc_.name, ext);
  }
  int open_source();
  int checkpoint(const Handle& dat, uint64_t& sequence);
  int copy_range(int from, int to, uint64_t offset, uint64_t length);
  int copy_whole(const std::string& ext, int& copy);
  int attempt(bool hold_throughout, bool& consistent);
  int bulk_slots(int dat_copy, int mem_copy, const std::vector<char>& journal);
  int finish();
  void remove_copies();
  Status status(int code) const;

  const FileDescription& desc_;
  const std::string &from_, &to_;
  detail::FaultRecorder recorder_;  // every file call of the copy goes through it
  FileServices& fs_;
  std::string source_dir_;
  uint64_t file_id_ = 0;
  uint32_t slot_size_ = 0, memo_slot_size_ = 0;
  std::vector<std::string> extensions_;              // the files copied; the data file last
  uint64_t last_checkpoint_ = 0;                     // of the copy under way
  std::vector<std::pair<std::string, int>> copies_;  // extension, open NAME.EXT.new
};

int Backup::open_source() {
  Handle dat(fs_);
  const std::string path = codec::file_path(from_, desc_.name, "DAT");
  if (int error = fs_.open(path, OpenMode::kReadOnly, dat.fd)) {
    dat.fd = -1;
    return code_for_errno(error, kFileNotFound);
  }
  if (int error = fs_.real_directory(path, source_dir_))
    return code_for_errno(error, kPathNotFound);
  std::vector<char> header(format::header::kDescription);
  size_t got = 0;
  if (int error = fs_.read(dat.fd, 0, header.data(), header.size(), got)) return read_error(error);
  if (got != header.size() || std::memcmp(header.data(), format::kDataMagic, 8) != 0)
    return kInvalidDataFile;
  file_id_ = get64(header.data() + format::header::kFileId);
  slot_size_ = get32(header.data() + format::header::kSlotSize);
  memo_slot_size_ = get32(header.data() + format::header::kMemoSlotSize);
  if (memo_slot_size_) extensions_.push_back("MEM");
  for (size_t key = 0; key < desc_.keys.size(); ++key)
    extensions_.push_back(codec::index_ext(key + 1));
  // The companion index (the word index) is written at checkpoints as the key indexes are.
  if (desc_.companion.value_length) extensions_.push_back(codec::index_ext(desc_.keys.size() + 1));
  extensions_.push_back("DAT");
  return 0;
}

// The checkpoint of the newest valid meta copy.
int Backup::checkpoint(const Handle& dat, uint64_t& sequence) {
  bool found = false;
  uint64_t newest = 0;
  for (uint64_t offset : {format::kMetaAOffset, format::kMetaBOffset}) {
    unsigned char bytes[format::meta::kBytes];
    size_t got = 0;
    if (int error = fs_.read(dat.fd, offset, bytes, sizeof bytes, got)) return read_error(error);
    codec::Meta meta;
    if (got != sizeof bytes ||
        codec::decode_meta(bytes, file_id_, meta) != codec::MetaState::kValid ||
        (found && meta.sequence <= newest))
      continue;
    found = true;
    newest = meta.sequence;
    sequence = meta.checkpoint;
  }
  return found ? 0 : kInvalidDataFile;
}

int Backup::copy_range(int from, int to, uint64_t offset, uint64_t length) {
  std::vector<char> buffer(size_t(std::min<uint64_t>(kChunk, length)));
  for (uint64_t done = 0; done < length;) {
    size_t got = 0;
    const size_t want = size_t(std::min<uint64_t>(buffer.size(), length - done));
    if (int error = fs_.read(from, offset + done, buffer.data(), want, got))
      return read_error(error);
    if (got == 0) break;  // the file is shorter now: what there is
    if (int error = fs_.write(to, offset + done, buffer.data(), got)) return write_error(error);
    done += got;
  }
  return 0;
}

// Copies the source's NAME.EXT into NAME.EXT.new of the target, made afresh; `copy` is left
// open on it. A source file that is not there is not copied (copy stays -1).
int Backup::copy_whole(const std::string& ext, int& copy) {
  copy = -1;
  Handle source(fs_);
  if (int error = fs_.open(codec::file_path(source_dir_, desc_.name, ext), OpenMode::kReadOnly,
                           source.fd)) {
    source.fd = -1;
    return error == ENOENT ? 0 : read_error(error);
  }
  const std::string path = target(ext) + ".new";
  if (int error = fs_.remove(path)) return write_error(error);
  if (int error = fs_.open(path, OpenMode::kCreateNew, copy)) {
    copy = -1;
    return write_error(error);
  }
  uint64_t size = 0;
  if (int error = fs_.size(source.fd, size)) return read_error(error);
  return copy_range(source.fd, copy, 0, size);
}

// The slots of every bulk batch the copied journal commits after its checkpoint: written and
// synced before their commit, so perhaps after the data file was copied.
int Backup::bulk_slots(int dat_copy, int mem_copy, const std::vector<char>& journal) {
  if (journal.size() < format::kSector) return 0;
  const uint32_t entry_size = codec::entry_size_for(slot_size_, memo_slot_size_);
  const uint32_t body = format::kEntryHeader + slot_size_ + memo_slot_size_;
  const uint64_t checkpoint_sequence = last_checkpoint_;  // entries after it are the saves since
  Handle dat(fs_), mem(fs_);
  for (size_t i = 0; format::kSector + (i + 1) * entry_size <= journal.size(); ++i) {
    const char* entry = journal.data() + format::kSector + i * entry_size;
    const codec::Entry fields = codec::decode_entry(entry);
    if (fields.sequence != checkpoint_sequence + 1 + i || !codec::entry_sealed(entry, body)) break;
    if (!codec::bulk_operation(fields.operation) || fields.record > fields.slot_count) continue;
    if (dat.fd < 0) {
      if (int error = fs_.open(codec::file_path(source_dir_, desc_.name, "DAT"),
                               OpenMode::kReadOnly, dat.fd))
        return read_error(error);
      if (memo_slot_size_ && mem_copy >= 0)
        if (int error = fs_.open(codec::file_path(source_dir_, desc_.name, "MEM"),
                                 OpenMode::kReadOnly, mem.fd))
          return read_error(error);
    }
    // A batch that replaces records has its replacement list after its slots, in the data file.
    const uint64_t list =
        fields.operation == format::kOpBulkReplace
            ? codec::list_slots_for(codec::decode_replace_fields(entry).replaced, slot_size_)
            : 0;
    const uint64_t count = uint64_t(fields.slot_count) - fields.record + 1;
    if (int code = copy_range(dat.fd, dat_copy,
                              format::kSlotsOffset + uint64_t(fields.record - 1) * slot_size_,
                              (count + list) * slot_size_))
      return code;
    if (mem.fd >= 0)
      if (int code =
              copy_range(mem.fd, mem_copy,
                         format::kMemoSlotsOffset + uint64_t(fields.record - 1) * memo_slot_size_,
                         count * memo_slot_size_))
        return code;
  }
  return 0;
}

// One copy. `consistent` false: a checkpoint came between its start and its end, so the files
// copied may be of two checkpoints; the caller removes them and begins again. With
// `hold_throughout` the save lock is held from the first reading of the checkpoint to the last,
// so that no checkpoint can come between (saves wait for the copy).
int Backup::attempt(bool hold_throughout, bool& consistent) {
  consistent = false;
  Handle dat(fs_), jnl(fs_);
  if (int error =
          fs_.open(codec::file_path(from_, desc_.name, "DAT"), OpenMode::kReadOnly, dat.fd)) {
    dat.fd = -1;
    return code_for_errno(error, kFileNotFound);
  }
  if (int error =
          fs_.open(codec::file_path(source_dir_, desc_.name, "JNL"), OpenMode::kReadOnly, jnl.fd)) {
    jnl.fd = -1;
    if (error != ENOENT) return read_error(error);
  }
  uint64_t before = 0, after = 0;
  std::optional<Held> throughout;
  if (hold_throughout) throughout.emplace(fs_, jnl.fd);
  {
    Held held(fs_, hold_throughout ? -1 : jnl.fd);
    if (int code = checkpoint(dat, before)) return code;
  }
  int dat_copy = -1, mem_copy = -1;
  for (const std::string& ext : extensions_) {
    int copy = -1;
    int code = copy_whole(ext, copy);
    if (copy >= 0) copies_.emplace_back(ext, copy);
    if (code) return code;
    if (ext == "DAT") dat_copy = copy;
    if (ext == "MEM") mem_copy = copy;
  }
  Held held(fs_, hold_throughout ? -1 : jnl.fd);
  if (int code = checkpoint(dat, after)) return code;
  if (after != before) return 0;
  if (jnl.fd >= 0) {
    uint64_t length = 0;
    if (int error = fs_.size(jnl.fd, length)) return read_error(error);
    std::vector<char> journal(static_cast<size_t>(length));
    size_t got = 0;
    if (int error = fs_.read(jnl.fd, 0, journal.data(), journal.size(), got))
      return read_error(error);
    journal.resize(got);
    const std::string path = target("JNL") + ".new";
    int copy = -1;
    if (int error = fs_.remove(path)) return write_error(error);
    if (int error = fs_.open(path, OpenMode::kCreateNew, copy)) return write_error(error);
    const bool data_last = !copies_.empty() && copies_.back().first == "DAT";
    copies_.emplace(data_last ? copies_.end() - 1 : copies_.end(), "JNL", copy);  // before it
    if (int error = fs_.write(copy, 0, journal.data(), journal.size())) return write_error(error);
    last_checkpoint_ = before;
    if (dat_copy >= 0)
      if (int code = bulk_slots(dat_copy, mem_copy, journal)) return code;
  }
  consistent = true;
  return 0;
}

// Every copy synced, then renamed over its name, the data file last; the directory synced. A
// companion the collection lacks (its journal lost, an index not rebuilt yet) is removed from
// DIR first: an older backup's beside the new data file would be taken for this one's.
int Backup::finish() {
  for (auto& [ext, handle] : copies_) {
    if (int error = fs_.sync_data(handle)) return write_error(error);
    fs_.close(handle);
    handle = -1;
  }
  std::vector<std::string> companions = extensions_;
  companions.push_back("JNL");
  for (const std::string& ext : companions)
    if (std::none_of(copies_.begin(), copies_.end(), [&](const auto& c) { return c.first == ext; }))
      if (int error = fs_.remove(target(ext))) return write_error(error);
  for (const auto& [ext, handle] : copies_)
    if (int error = fs_.rename(target(ext) + ".new", target(ext))) return write_error(error);
  copies_.clear();
  if (int error = fs_.sync_dir(to_)) return write_error(error);
  return 0;
}

void Backup::remove_copies() {
  for (const auto& [ext, handle] : copies_) {
    if (handle >= 0) fs_.close(handle);
    ignore_code(fs_.remove(target(ext) + ".new"));  // a leftover is removed before the next
  }
  copies_.clear();
}

// The status of a copy that ended with `code`.
Status Backup::status(int code) const {
  if (code == 0) return {};
  const detail::IoFault* fault = recorder_.fault_for(code);
  if (!fault) return {code, desc_.name + ".DAT", {}};
  Status status = detail::status_of(*fault);
  const std::string copies = (to_.empty() ? std::string(".") : to_) + "/";
  if (fault->path.compare(0, copies.size(), copies) == 0) status.file = fault->path;
  return status;
}

BackupOutcome Backup::run() {
  BackupOutcome outcome;
  int code = open_source();
  while (code == 0 && outcome.attempts < kBackupAttempts) {
    ++outcome.attempts;
    recorder_.forget();  // the faults of this attempt's calls
    bool consistent = false;
    // The last attempt keeps the saves waiting rather than fail in a file in constant use.
    code = attempt(outcome.attempts == kBackupAttempts, consistent);
    if (code == 0 && consistent) {
      code = finish();
      if (code) remove_copies();
      break;
    }
    remove_copies();
    // A save lock not had on the last attempt.
    if (code == 0 && outcome.attempts == kBackupAttempts) code = kFileAlreadyOpen;
  }
  outcome.status = status(code);
  return outcome;
}

}  // namespace

BackupOutcome backup_file(const FileDescription& description, const std::string& from,
                          const std::string& to, FileServices& fs) {
  Backup backup(description, from, to, fs);
  return backup.run();
}

}  // namespace tav::keyed
