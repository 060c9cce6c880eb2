/*
 * Keeps each file as a shared Inode: its current bytes, its synced bytes and a log of the changes
 * in between. names_ and durable_names_ point at the same Inodes, and an open handle keeps its
 * Inode alive once the name is gone. write and allocate change the data and add to the log;
 * sync_data copies the data to durable and empties the log, and sync_dir does the like for names.
 * The mutating file calls pass mutation() before they change anything, so a planned crash sees the
 * state without them; crash_image replays the log over the durable bytes by coin toss.
 */
#include "runtime/keyed/mem_file_services.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tav::keyed {

// Callers must ask before they change data or names and give EIO on false. Once dead, the count
// stands still, while reads, which do not ask, go on answering.
bool MemFileServices::mutation() {
  if (dead_) return false;
  ++mutations_;
  if (crash_at_ != 0 && mutations_ == crash_at_) {
    // A generator made from the stored seed gives the same image for the same seed and the same
    // calls before it.
    std::mt19937_64 rng(crash_seed_);
    crashed_image_ = crash_image(rng);
    dead_ = true;
    return false;
  }
  return true;
}

void MemFileServices::resize(Inode& in, uint64_t n) {
  in.data.resize(n, '\0');
  // For a resize, `off` carries the new length and no bytes are logged.
  in.pending.push_back({n, {}, true});
}

int MemFileServices::open(const std::string& path, OpenMode mode, int& handle) {
  if (auto e = open_errors_.find(path); e != open_errors_.end()) return e->second;
  auto it = names_.find(path);
  const bool existing = mode == OpenMode::kReadWrite || mode == OpenMode::kReadWriteNoFollow ||
                        mode == OpenMode::kReadOnly ||
                        (mode == OpenMode::kOpenOrCreate && it != names_.end());
  // Only a creation counts as a mutating call, and only after the name checks: an open that ends
  // in ENOENT or EEXIST does not move the crash point.
  if (existing) {
    if (it == names_.end()) return ENOENT;
  } else {
    if (it != names_.end()) return EEXIST;
    if (!mutation()) return EIO;
    it = names_.emplace(path, std::make_shared<Inode>()).first;
  }
  handle = next_handle_++;
  handles_[handle] = {it->second, path};
  return 0;
}

int MemFileServices::close(int handle) {
  auto h = handles_.find(handle);
  if (h == handles_.end()) return EBADF;
  // Only the owner's close frees the lock; closing another handle of the same file leaves it
  // taken.
  if (h->second.inode->lock_owner == handle) h->second.inode->lock_owner = -1;
  handles_.erase(h);
  return 0;
}

int MemFileServices::read(int handle, uint64_t off, void* buf, size_t n, size_t& got) {
  ++reads_;
  got = 0;
  auto h = handles_.find(handle);
  if (h == handles_.end()) return EBADF;
  if (int err = call_error(h->second, Call::kRead)) return err;
  const std::string& d = h->second.inode->data;
  // A read at or past the end succeeds with got 0, and one across it is short: 8 bytes asked at
  // offset 8 of a 10-byte file give 2.
  if (off >= d.size()) return 0;
  got = static_cast<size_t>(std::min<uint64_t>(n, d.size() - off));
  std::memcpy(buf, d.data() + off, got);
  return 0;
}

int MemFileServices::write(int handle, uint64_t off, const void* buf, size_t n) {
  auto h = handles_.find(handle);
  if (h == handles_.end()) return EBADF;
  // A write that an injected fault fails below has still been counted here, so it uses up a step
  // towards the crash point.
  if (!mutation()) return EIO;
  ++writes_;
  if (fail_write_at_ != 0 && writes_ == fail_write_at_) return fail_write_err_;
  if (int err = call_error(h->second, Call::kWrite)) return err;
  std::string_view bytes(static_cast<const char*>(buf), n);
  // The observer runs after the fault checks and before the data changes, so it sees only writes
  // that are carried out.
  if (on_write) on_write(h->second.path, off, bytes);
  Inode& in = *h->second.inode;
  // A gap between the old end and `off` reads as zeros. The growth is not logged by itself:
  // replaying the logged bytes lengthens the file again.
  if (in.data.size() < off + n) in.data.resize(off + n, '\0');
  std::memcpy(in.data.data() + off, buf, n);
  in.pending.push_back({off, std::string(bytes), false});
  return 0;
}

int MemFileServices::advise_in_place_writes(int handle) {
  auto h = handles_.find(handle);
  if (h == handles_.end()) return EBADF;
  in_place_paths_.insert(h->second.path);
  return 0;
}

int MemFileServices::sync_data(int handle) {
  auto h = handles_.find(handle);
  if (h == handles_.end()) return EBADF;
  if (!mutation()) return EIO;
  ++syncs_;
  if (fail_sync_at_ != 0 && syncs_ == fail_sync_at_) return fail_sync_err_;
  if (int err = call_error(h->second, Call::kSync)) return err;
  if (on_sync) on_sync(h->second.path);
  Inode& in = *h->second.inode;
  // Only the content becomes durable; a new name still needs sync_dir. A sync that failed above
  // leaves the log whole, so a crash image may still lose those writes.
  in.durable = in.data;
  in.pending.clear();
  return 0;
}

int MemFileServices::size(int handle, uint64_t& bytes) {
  auto h = handles_.find(handle);
  if (h == handles_.end()) return EBADF;
  bytes = h->second.inode->data.size();
  return 0;
}

int MemFileServices::allocate(int handle, uint64_t off, uint64_t len) {
  auto h = handles_.find(handle);
  if (h == handles_.end()) return EBADF;
  if (!mutation()) return EIO;
  // Allocations share the write counter, so fail_nth_write can hit one, even one that would not
  // grow the file.
  ++writes_;
  if (fail_write_at_ != 0 && writes_ == fail_write_at_) return fail_write_err_;
  if (int err = call_error(h->second, Call::kWrite)) return err;
  Inode& in = *h->second.inode;
  if (in.data.size() < off + len) resize(in, off + len);
  return 0;
}

int MemFileServices::lock(int handle) {
  auto h = handles_.find(handle);
  if (h == handles_.end()) return EBADF;
  Inode& in = *h->second.inode;
  // The lock belongs to the file, not the path or the process: a second handle on the same file is
  // refused, while the owner may ask again.
  if (in.lock_owner != -1 && in.lock_owner != handle) return EWOULDBLOCK;
  in.lock_owner = handle;
  return 0;
}

int MemFileServices::rename(const std::string& from, const std::string& to) {
  auto it = names_.find(from);
  if (it == names_.end()) return ENOENT;
  if (!mutation()) return EIO;
  // The copied pointer keeps the Inode alive through the erase. A file already named `to` loses
  // that name, and open handles keep the path they were opened with, which fail_calls and held go
  // by.
  auto inode = it->second;
  names_.erase(it);
  names_[to] = inode;
  return 0;
}

// Removing a name that does not exist succeeds and counts as a mutating call all the same.
int MemFileServices::remove(const std::string& path) {
  if (!mutation()) return EIO;
  names_.erase(path);
  return 0;
}

int MemFileServices::sync_dir(const std::string& dir) {
  if (!mutation()) return EIO;
  ++syncs_;
  if (fail_sync_at_ != 0 && syncs_ == fail_sync_at_) return fail_sync_err_;
  if (on_sync) on_sync(dir);
  // Makes the whole name table durable, whatever `dir` is. The Inodes stay shared, so a later
  // sync_data shows through both tables.
  durable_names_ = names_;
  return 0;
}

int MemFileServices::real_directory(const std::string& path, std::string& directory) {
  size_t slash = path.rfind('/');
  // "a/b" gives "a", "/x" gives "/" and "x" gives ".".
  directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  return 0;
}

bool MemFileServices::exists(const std::string& path) const {
  return names_.count(path) != 0;
}

// As flock: a handle holds the lock or not, taking it again changes nothing, and a release or
// the handle's close gives it up.
int MemFileServices::hold(int handle) {
  auto h = handles_.find(handle);
  if (h == handles_.end()) return EBADF;
  h->second.holding = true;
  return 0;
}

int MemFileServices::release(int handle) {
  auto h = handles_.find(handle);
  if (h == handles_.end()) return EBADF;
  h->second.holding = false;
  return 0;
}

bool MemFileServices::held(const std::string& path) const {
  return std::any_of(handles_.begin(), handles_.end(),
                     [&](const auto& h) { return h.second.holding && h.second.path == path; });
}

std::string MemFileServices::contents(const std::string& path) const {
  auto it = names_.find(path);
  return it == names_.end() ? std::string() : it->second->data;
}

std::string MemFileServices::durable_contents(const std::string& path) const {
  auto it = durable_names_.find(path);
  return it == durable_names_.end() ? std::string() : it->second->durable;
}

void MemFileServices::set_contents(const std::string& path, std::string bytes) {
  auto it = names_.find(path);
  // An existing Inode is reused, so handles already open read the new bytes. No mutating call is
  // counted.
  std::shared_ptr<Inode> in = it == names_.end() ? std::make_shared<Inode>() : it->second;
  in->data = std::move(bytes);
  in->durable = in->data;
  in->pending.clear();
  names_[path] = in;
  durable_names_[path] = in;
}

void MemFileServices::erase(const std::string& path) {
  names_.erase(path);
  durable_names_.erase(path);
}

void MemFileServices::fail_nth_write(uint64_t n, int err) {
  // Turned into an absolute count: after 7 writes, n = 2 makes the 9th fail, and that one alone,
  // since the counter then moves past it.
  fail_write_at_ = n == 0 ? 0 : writes_ + n;
  fail_write_err_ = err;
}

void MemFileServices::fail_nth_sync(uint64_t n, int err) {
  fail_sync_at_ = n == 0 ? 0 : syncs_ + n;
  fail_sync_err_ = err;
}

void MemFileServices::fail_calls(const std::string& path, Call kind, int err) {
  if (err == 0)
    call_errors_.erase({path, kind});
  else
    call_errors_[{path, kind}] = err;
}

int MemFileServices::call_error(const Handle& handle, Call kind) const {
  const auto it = call_errors_.find({handle.path, kind});
  return it == call_errors_.end() ? 0 : it->second;
}

void MemFileServices::fail_open(const std::string& path, int err) {
  if (err == 0)
    open_errors_.erase(path);
  else
    open_errors_[path] = err;
}

void MemFileServices::crash_at(uint64_t k, uint64_t seed) {
  // 0 cancels a crash still to come; it does not revive an instance that has already crashed.
  crash_at_ = k == 0 ? 0 : mutations_ + k;
  crash_seed_ = seed;
}

std::unique_ptr<MemFileServices> MemFileServices::crash_image(std::mt19937_64& rng) const {
  auto out = std::make_unique<MemFileServices>();
  std::bernoulli_distribution coin(0.5);
  // The directory as synced, or (when renames and creations were not synced yet) as it is now:
  // both are states the disk may hold after the cut.
  const auto& names = coin(rng) ? names_ : durable_names_;
  // Two names for one Inode must share one copy, or the coin tosses would give them different
  // contents.
  std::map<const Inode*, std::shared_ptr<Inode>> done;
  for (const auto& [path, inode] : names) {
    auto& copy = done[inode.get()];
    if (!copy) {
      copy = std::make_shared<Inode>();
      std::string d = inode->durable;
      // Replayed in the order made, so where two kept writes overlap the later one wins, even if
      // others between them are lost.
      for (const Change& c : inode->pending) {
        if (c.resize) {
          // This never cuts bytes off: allocate logs growth only, and `d` is never longer than the
          // data was then.
          if (coin(rng)) d.resize(c.off, '\0');
          continue;
        }
        uint64_t pos = c.off, end = c.off + c.bytes.size();
        while (pos < end) {
          // Pieces end at multiples of 512 in the file, not in the write: 100 bytes at offset 500
          // become 500 to 512 and 512 to 600, each with its own toss.
          uint64_t piece_end = std::min<uint64_t>(end, (pos / 512 + 1) * 512);
          if (coin(rng)) {
            // When an earlier piece or growth was lost, the hole before this piece reads as zeros.
            if (d.size() < piece_end) d.resize(piece_end, '\0');
            std::memcpy(d.data() + pos, c.bytes.data() + (pos - c.off), piece_end - pos);
          }
          pos = piece_end;
        }
      }
      copy->data = d;
      copy->durable = d;
    }
    // The image starts with nothing pending, and without the handles, locks, counters or planned
    // faults of this instance.
    out->names_[path] = copy;
    out->durable_names_[path] = copy;
  }
  return out;
}

}  // namespace tav::keyed
