// The system's file services (posix_file_services() in file_services.hpp is the program's one
// instance), declared here so that tests can make their own and see what the in-place advice
// did.
//
// Small cached pages for files written in place. After a file was read in order (a copy, an
// export, a printout, a rebuild), the kernel may hold it in large cached pages (up to 2 MiB). A
// write of a few hundred bytes into such a page costs tens of microseconds (the kernel walks the
// block list of the whole large page, and the next sync walks it again), where the same write
// into a small page costs a few. So for a handle advised with advise_in_place_writes, the first
// write into each 2 MiB window of the file that the page cache holds whole (as a large page
// does; cachestat) splits the cached pages it lands on into small ones, keeping them cached: the
// pages are mapped for a moment and marked cold (MADV_COLD), which makes the kernel split a
// large page of which only a part is meant. Nothing is read from disk or dropped; a window not
// held whole is left alone, and tried again at its next write. Where the system does not split
// (or lacks MADV_COLD), the write is a plain write.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "runtime/keyed/file_services.hpp"

namespace tav::keyed {

class PosixFileServices final : public FileServices {
 public:
  static constexpr uint64_t kWindow = 2 << 20;  // the largest cached page on common systems
  static constexpr uint64_t kPage = 4096;

  int open(const std::string& path, OpenMode mode, int& handle) override;
  int close(int handle) override;
  int read(int handle, uint64_t off, void* buf, size_t n, size_t& got) override;
  int write(int handle, uint64_t off, const void* buf, size_t n) override;
  int advise_in_place_writes(int handle) override;
  int sync_data(int handle) override;
  void start_writeback(int handle, uint64_t off, uint64_t len) override;
  int size(int handle, uint64_t& bytes) override;
  int allocate(int handle, uint64_t off, uint64_t len) override;
  int lock(int handle) override;
  int hold(int handle) override;
  int release(int handle) override;
  int rename(const std::string& from, const std::string& to) override;
  int remove(const std::string& path) override;
  int sync_dir(const std::string& dir) override;
  int real_directory(const std::string& path, std::string& directory) override;

  // Windows settled since the services were made, over every handle (a window settled again
  // after a sync counts again).
  uint64_t settled_windows() const;

 private:
  // Splits the cached large pages under [off, off + n) if its windows were not settled before.
  void settle(int handle, uint64_t off, size_t n);
  // Makes the next write into each window of the handle settle it again.
  void forget_settled(int handle);

  mutable std::mutex mutex_;
  // Per advised handle: the first byte of each window settled.
  std::unordered_map<int, std::unordered_set<uint64_t>> settled_;
  uint64_t settled_count_ = 0;
};

}  // namespace tav::keyed
