// An in-memory FileServices for tests and the fuzz target.
//
// It keeps, for every file, what a program would read now and what has reached the disk (the
// content at its last sync_data, with the names as of the last sync_dir). On top of that it can:
// - fail the n-th write or the n-th sync with a chosen errno (fault injection);
// - refuse to open a path with a chosen errno;
// - stop at the k-th mutating call (a crash point): it takes a crash image right before that
//   call, and from then on every mutating call fails with EIO;
// - build a crash image: the synced state plus a random subset of the writes made since, each
//   torn at 512-byte boundaries, as a power cut would leave it;
// - report every write and sync to an observer (the write-ordering check).
// Handles are small integers of its own; one process-wide lock table per instance.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/keyed/file_services.hpp"

namespace tav::keyed {

class MemFileServices final : public FileServices {
 public:
  MemFileServices() = default;
  MemFileServices(const MemFileServices&) = delete;
  MemFileServices& operator=(const MemFileServices&) = delete;

  int open(const std::string& path, OpenMode mode, int& handle) override;
  int close(int handle) override;
  int read(int handle, uint64_t off, void* buf, size_t n, size_t& got) override;
  int write(int handle, uint64_t off, const void* buf, size_t n) override;
  int sync_data(int handle) override;
  // Only remembered: the paths of the handles so advised, for tests.
  int advise_in_place_writes(int handle) override;
  int size(int handle, uint64_t& bytes) override;
  int allocate(int handle, uint64_t off, uint64_t len) override;
  int lock(int handle) override;
  // One thread uses the twin: the save lock never waits; held() tells a test whether it is had.
  int hold(int handle) override;
  int release(int handle) override;
  int rename(const std::string& from, const std::string& to) override;
  int remove(const std::string& path) override;
  int sync_dir(const std::string& dir) override;
  int real_directory(const std::string& path, std::string& directory) override;  // no links

  // Test access to the current content (as a reader would see it).
  bool exists(const std::string& path) const;
  bool held(const std::string& path) const;  // the save lock on `path` is had through a handle
  std::string contents(const std::string& path) const;
  std::string durable_contents(const std::string& path) const;    // "" when not durable
  void set_contents(const std::string& path, std::string bytes);  // durable at once
  void erase(const std::string& path);

  // Faults. n counts from 1 over the calls of that kind made from now on; 0 disables. Writes
  // are write and allocate calls; syncs are sync_data and sync_dir calls.
  void fail_nth_write(uint64_t n, int err);
  void fail_nth_sync(uint64_t n, int err);  // sync_data and sync_dir
  void fail_open(const std::string& path, int err);
  // Every call of a kind on one file fails with `err` from now on (0 ends it): reads, writes
  // (write and allocate) or syncs (sync_data) of `path`.
  enum class Call { kRead, kWrite, kSync };
  void fail_calls(const std::string& path, Call kind, int err);
  // Crash point: the k-th mutating call from now on (write, sync_data, sync_dir, allocate,
  // open for creation, rename, remove) does not happen; crash_image is taken just before it.
  void crash_at(uint64_t k, uint64_t seed);
  bool crashed() const { return crashed_image_ != nullptr; }
  std::unique_ptr<MemFileServices> take_crash_image() { return std::move(crashed_image_); }

  // What a power cut right now would leave: synced content plus a random subset of later
  // writes, each cut into 512-byte-aligned pieces kept or lost independently.
  std::unique_ptr<MemFileServices> crash_image(std::mt19937_64& rng) const;

  uint64_t mutating_calls() const { return mutations_; }
  uint64_t write_calls() const { return writes_; }
  uint64_t read_calls() const { return reads_; }
  uint64_t sync_calls() const { return syncs_; }
  const std::set<std::string>& in_place_paths() const { return in_place_paths_; }

  // Called before each write (path, offset, bytes) and each sync (path, empty, for sync_data;
  // the directory for sync_dir) is carried out.
  std::function<void(const std::string&, uint64_t, std::string_view)> on_write;
  std::function<void(const std::string&)> on_sync;

 private:
  struct Change {
    uint64_t off = 0;
    std::string bytes;
    bool resize = false;  // a change of length to `off`
  };
  struct Inode {
    std::string data;
    std::string durable;
    std::vector<Change> pending;
    int lock_owner = -1;
  };
  struct Handle {
    std::shared_ptr<Inode> inode;
    std::string path;
    bool holding = false;  // the handle holds its file's save lock
  };
  bool mutation();  // counts a mutating call; false when the crash point has been reached
  void resize(Inode& in, uint64_t n);

  std::map<std::string, std::shared_ptr<Inode>> names_, durable_names_;
  std::map<int, Handle> handles_;
  int call_error(const Handle& handle, Call kind) const;  // fail_calls' error, or 0
  std::map<std::string, int> open_errors_;
  std::map<std::pair<std::string, Call>, int> call_errors_;
  std::set<std::string> in_place_paths_;
  int next_handle_ = 3;
  uint64_t mutations_ = 0, writes_ = 0, syncs_ = 0, reads_ = 0;
  uint64_t fail_write_at_ = 0, fail_sync_at_ = 0, crash_at_ = 0;
  int fail_write_err_ = 0, fail_sync_err_ = 0;
  uint64_t crash_seed_ = 0;
  bool dead_ = false;
  std::unique_ptr<MemFileServices> crashed_image_;
};

}  // namespace tav::keyed
