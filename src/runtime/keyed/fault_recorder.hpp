// Where an I/O fault was met. The parts of the store turn a failed file call into a bare code
// (code_for_errno) and hand it up; the services they all call through note, for each failed
// call, the file it was on and what it was doing there, in the terms of that file's layout, so
// that the status of the failure can name them whichever part met it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "runtime/keyed/file_services.hpp"

namespace tav::keyed::detail {

// The sizes that place an offset in the data, memo and journal files (0 while unknown).
struct SlotLayout {
  uint32_t slot_size = 0, memo_slot_size = 0, entry_size = 0;
};

struct IoFault {
  int code = 0;            // the store code of the call's error (code_for_errno)
  std::string path;        // the file, as it was opened; or the directory
  std::string action;      // "read record 7", "write page 12", "sync", "reserve records 8..9"
  bool directory = false;  // a sync of the directory `path`
};

// Services over the store's own that pass every call on and note the faults: a failed read,
// write, sync, reservation, size, open, rename or removal. A name that is missing or taken
// (ENOENT, EEXIST) and a lock held elsewhere are answers the callers expect, not faults.
class FaultRecorder final : public ForwardingFileServices {
 public:
  FaultRecorder(FileServices& inner, std::function<SlotLayout()> layout)
      : ForwardingFileServices(inner), layout_(std::move(layout)) {}

  int open(const std::string& path, OpenMode mode, int& handle) override;
  int close(int handle) override;
  int read(int handle, uint64_t off, void* buf, size_t n, size_t& got) override;
  int write(int handle, uint64_t off, const void* buf, size_t n) override;
  int sync_data(int handle) override;
  int size(int handle, uint64_t& bytes) override;
  int allocate(int handle, uint64_t off, uint64_t len) override;
  int rename(const std::string& from, const std::string& to) override;
  int remove(const std::string& path) override;
  int sync_dir(const std::string& dir) override;

  // The first fault noted since the last forget() whose code is `code`, or nullptr: the one
  // that failed the operation (a later one of its clean-up may have the same code).
  const IoFault* fault_for(int code) const;
  void forget() { faults_.clear(); }

 private:
  // Notes a failed call (`error` not 0) and gives `error` back; `missing` as for code_for_errno.
  int note(int error, int missing, const std::string& path, std::string action,
           bool directory = false);
  const std::string& path_of(int handle) const;
  // "record 7", "records 7..9", "page 12", "pages 0..2", "entry 3", "header", "meta copy A",
  // "bytes 0..8191" (a call beyond the part of the file's head it began in; another file).
  std::string place(const std::string& path, uint64_t off, uint64_t n) const;

  std::function<SlotLayout()> layout_;
  std::map<int, std::string> paths_;  // the open handles' files
  std::vector<IoFault> faults_;       // in the order met; a few at most
};

// The name of the file `path` leads to, without its directory ("TAVORIN.K02").
std::string file_name(const std::string& path);

}  // namespace tav::keyed::detail
