/*
 * Answers a read from a kept copy when handle, offset and length all match, and otherwise asks the
 * wrapped services and keeps the result. Calls that may change what a handle or its bytes mean
 * drop the copies before they are passed on, so even a failed call leaves no stale copy.
 */
#include "runtime/keyed/read_cache.hpp"

#include <cstring>

#include "runtime/keyed/mapped_file_services.hpp"

namespace tav::keyed {

void ReadCacheFileServices::forget() {
  // The buffers stay allocated for reuse; only the handle marks an entry empty.
  for (Entry& e : entries_) e.handle = -1;
}

int ReadCacheFileServices::open(const std::string& path, OpenMode mode, int& handle) {
  // The system may give a closed file's handle number to another file.
  forget();
  return inner_.open(path, mode, handle);
}

int ReadCacheFileServices::close(int handle) {
  forget();
  return inner_.close(handle);
}

int ReadCacheFileServices::write(int handle, uint64_t off, const void* buf, size_t n) {
  forget();
  return inner_.write(handle, off, buf, n);
}

int ReadCacheFileServices::allocate(int handle, uint64_t off, uint64_t len) {
  forget();
  return inner_.allocate(handle, off, len);
}

int ReadCacheFileServices::read(int handle, uint64_t off, void* buf, size_t n, size_t& got) {
  for (const Entry& e : entries_) {
    if (e.handle == handle && e.off == off && e.bytes.size() == n) {
      std::memcpy(buf, e.bytes.data(), n);
      got = n;
      ++hits_;
      return 0;
    }
  }
  int error = inner_.read(handle, off, buf, n, got);
  // A short read is not kept, as the file may end there and grow later.
  if (error != 0 || got != n || n > kMaxBytes) return error;
  Entry& e = entries_[next_];
  // Wraps round: after entry 7 comes entry 0.
  next_ = (next_ + 1) % kEntries;
  e.handle = handle;
  e.off = off;
  e.bytes.assign(static_cast<const char*>(buf), static_cast<const char*>(buf) + n);
  return 0;
}

FileServices& cached_posix_file_services() {
  // Never destroyed: a store closed at the program's exit may still use it.
  static auto* mapped = new MappedFileServices(posix_file_services());
  static auto* services = new ReadCacheFileServices(*mapped);
  return *services;
}

}  // namespace tav::keyed
