/*
 * Passes each call to the inner services and, when one fails, notes the store code, the path and a
 * phrase for what was being done, then returns the errno unchanged. Calls after open carry only a
 * handle, so open and close keep a map from handle to path. place turns an offset and length into
 * the units of that file's layout, judged by the file's extension and the sizes layout_ gives at
 * that moment. Notes pile up until forget(), and fault_for searches them by code.
 */
#include "runtime/keyed/fault_recorder.hpp"

#include <cerrno>

#include "runtime/keyed/errors.hpp"
#include "runtime/keyed/format.hpp"

namespace tav::keyed::detail {
namespace {

constexpr size_t kMostNoted = 8;  // an operation fails at its first fault; the rest is clean-up

// "what n" for one unit, "whats a..b" for more; units numbered from `first` at `base`.
std::string units(const char* one, const char* many, uint64_t base, uint64_t size, uint64_t first,
                  uint64_t off, uint64_t n) {
  // Needs off >= base and a size other than 0. With base 8192, size 512 and first 1, a call at
  // 8704 for 1024 bytes gives from = 1 + 512 / 512 = 2 and to = 1 + 1535 / 512 = 3: "records
  // 2..3".
  const uint64_t from = first + (off - base) / size;
  // Counts to the last byte, not one past it, so a call that ends on a unit's edge does not name
  // the next unit; an n of 0 counts as one byte.
  const uint64_t to = first + (off - base + (n ? n - 1 : 0)) / size;
  if (from == to) return std::string(one) + " " + std::to_string(from);
  return std::string(many) + " " + std::to_string(from) + ".." + std::to_string(to);
}

}  // namespace

std::string file_name(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string FaultRecorder::place(const std::string& path, uint64_t off, uint64_t n) const {
  const std::string name = file_name(path);
  // "NAME.EXT" or a copy of the same layout "NAME.EXT.new"; any other file by its bytes.
  const size_t dot = name.find('.');
  // Split at the first dot: "A.K02.new" gives ext "K02" and suffix ".new", while "A.DAT.discarded"
  // gives a suffix that is placed by bytes alone.
  const std::string rest = dot == std::string::npos ? "" : name.substr(dot + 1);
  const std::string ext = rest.substr(0, rest.find('.'));
  const std::string suffix = rest.substr(ext.size());
  // Asked anew each time, since the sizes may become known only after the recorder is made.
  const SlotLayout layout = layout_ ? layout_() : SlotLayout();
  const uint64_t last = off + (n ? n - 1 : 0);
  const std::string bytes = off == last
                                ? "byte " + std::to_string(off)
                                : "bytes " + std::to_string(off) + ".." + std::to_string(last);
  // The part of the file's head that ends at `end`, named `what`, when the call stays within it.
  auto head = [&](const char* what, uint64_t end) {
    return last < end ? std::string(what) : bytes;
  };
  if (!suffix.empty() && suffix != ".new") return bytes;
  if (ext == "DAT") {
    // The bounds rise, so each test may take it that `off` lies past the parts before. A write of
    // 512 bytes at 4608 ends at 5119, below 5120, and is "meta copy B".
    if (off < format::kMetaAOffset) return head("header", format::kMetaAOffset);
    if (off < format::kMetaBOffset) return head("meta copy A", format::kMetaBOffset);
    if (off < format::kKeptAOffset) return head("meta copy B", format::kKeptAOffset);
    if (off < format::kKeptBOffset) return head("kept deletions A", format::kKeptBOffset);
    if (off < format::kSlotsOffset) return head("kept deletions B", format::kSlotsOffset);
    // An unknown size would make units divide by zero.
    if (layout.slot_size == 0) return bytes;
    return units("record", "records", format::kSlotsOffset, layout.slot_size, 1, off, n);
  }
  if (ext == "MEM") {
    if (off < format::kMemoSlotsOffset) return head("header", format::kMemoSlotsOffset);
    if (layout.memo_slot_size == 0) return bytes;
    // Memo slots count from 1 as record slots do, so a record has the same number in both files.
    return units("record", "records", format::kMemoSlotsOffset, layout.memo_slot_size, 1, off, n);
  }
  if (ext == "JNL") {
    if (off < format::kSector) return head("header", format::kSector);
    if (layout.entry_size == 0) return bytes;
    // Entries count from 0 and start one sector in, after the header.
    return units("entry", "entries", format::kSector, layout.entry_size, 0, off, n);
  }
  if (ext.size() == 3 && ext[0] == 'K' && ext[1] >= '0' && ext[1] <= '9' && ext[2] >= '0' &&
      ext[2] <= '9') {
    // Only a call wholly inside page 0 is the header; 12288 bytes from offset 0 are "pages 0..2".
    if (last < format::kPageSize) return "header";  // page 0
    return units("page", "pages", 0, format::kPageSize, 0, off, n);
  }
  return bytes;
}

int FaultRecorder::note(int error, int missing, const std::string& path, std::string action,
                        bool directory) {
  // A result of 0 passes through as well, so callers may hand over a call's result untested.
  if (error == 0 || error == ENOENT || error == EEXIST || error == EWOULDBLOCK) return error;
  // Once the list is full later faults are dropped, so the earliest, which fault_for looks for,
  // stay.
  if (faults_.size() < kMostNoted)
    faults_.push_back({code_for_errno(error, missing), path, std::move(action), directory});
  return error;
}

const std::string& FaultRecorder::path_of(int handle) const {
  // Static, because the function returns a reference that must outlive the call.
  static const std::string unknown;
  const auto it = paths_.find(handle);
  return it == paths_.end() ? unknown : it->second;
}

int FaultRecorder::open(const std::string& path, OpenMode mode, int& handle) {
  const int error = inner_.open(path, mode, handle);
  // Only a successful open gives a handle to file under; assignment replaces a path left under a
  // reused number.
  if (error == 0) paths_[handle] = path;
  return note(error, kFileNotFound, path, "open");
}

int FaultRecorder::close(int handle) {
  // Forgotten whether or not the close succeeds; a failed close is returned but not noted.
  paths_.erase(handle);
  return inner_.close(handle);
}

int FaultRecorder::read(int handle, uint64_t off, void* buf, size_t n, size_t& got) {
  const int error = inner_.read(handle, off, buf, n, got);
  if (error == 0) return 0;
  const std::string& path = path_of(handle);
  // The phrase is built only after a failure, so successful reads do no string work.
  return note(error, kReadFault, path, "read " + place(path, off, n));
}

int FaultRecorder::write(int handle, uint64_t off, const void* buf, size_t n) {
  const int error = inner_.write(handle, off, buf, n);
  if (error == 0) return 0;
  const std::string& path = path_of(handle);
  return note(error, kWriteFault, path, "write " + place(path, off, n));
}

int FaultRecorder::sync_data(int handle) {
  return note(inner_.sync_data(handle), kWriteFault, path_of(handle), "sync");
}

int FaultRecorder::size(int handle, uint64_t& bytes) {
  // kReadFault makes an EIO here count as a read fault, though nothing is read.
  return note(inner_.size(handle, bytes), kReadFault, path_of(handle), "size");
}

int FaultRecorder::allocate(int handle, uint64_t off, uint64_t len) {
  const int error = inner_.allocate(handle, off, len);
  if (error == 0) return 0;
  const std::string& path = path_of(handle);
  return note(error, kWriteFault, path, "reserve " + place(path, off, len));
}

int FaultRecorder::rename(const std::string& from, const std::string& to) {
  // Noted under the old name, with the new one in the action, without its directory.
  return note(inner_.rename(from, to), kWriteFault, from, "rename to " + file_name(to));
}

int FaultRecorder::remove(const std::string& path) {
  return note(inner_.remove(path), kWriteFault, path, "remove");
}

int FaultRecorder::sync_dir(const std::string& dir) {
  return note(inner_.sync_dir(dir), kWriteFault, dir, "sync", true);
}

// The pointer leads into faults_, so it holds only until the next noted fault or forget().
const IoFault* FaultRecorder::fault_for(int code) const {
  for (const IoFault& fault : faults_)
    if (fault.code == code) return &fault;
  return nullptr;
}

}  // namespace tav::keyed::detail
