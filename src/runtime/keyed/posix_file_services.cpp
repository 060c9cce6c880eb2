#include "runtime/keyed/posix_file_services.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace tav::keyed {
namespace {

int read_all(int handle, uint64_t off, void* buf, size_t n, size_t& got) {
  got = 0;
  auto p = static_cast<char*>(buf);
  while (got < n) {
    ssize_t r = ::pread(handle, p + got, n - got, static_cast<off_t>(off + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return 0;
}

int write_all(int handle, uint64_t off, const void* buf, size_t n) {
  auto p = static_cast<const char*>(buf);
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::pwrite(handle, p + done, n - done, static_cast<off_t>(off + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<size_t>(r);
  }
  return 0;
}

// Whether the page cache holds every page of [off, off + len) (the range inside the file): a large
// cached page fills its window, pages read one at a time seldom do. Without the count (cachestat,
// Linux 6.5 and later; the C library may not declare it yet, and its number is the same on every
// architecture that has it), yes.
bool cached_whole(int handle, uint64_t off, uint64_t len) {
#ifdef __linux__
  struct Range {
    uint64_t off, len;
  } range{off, len};
  struct Count {
    uint64_t cached, dirty, writeback, evicted, recently_evicted;
  } count{};
  constexpr long kCachestat = 451;
  if (::syscall(kCachestat, handle, &range, &count, 0) != 0) return true;
  return count.cached >= (len + PosixFileServices::kPage - 1) / PosixFileServices::kPage;
#else
  (void)handle, (void)off, (void)len;
  return true;
#endif
}

}  // namespace

int PosixFileServices::open(const std::string& path, OpenMode mode, int& handle) {
  int flags = (mode == OpenMode::kReadOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC;
  if (mode == OpenMode::kReadWriteNoFollow) flags |= O_NOFOLLOW;
  if (mode == OpenMode::kCreateNew) flags |= O_CREAT | O_EXCL;  // never through a link
  if (mode == OpenMode::kOpenOrCreate) flags |= O_CREAT;
  int fd;
  do fd = ::open(path.c_str(), flags, 0644);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  struct stat st;
  int err = ::fstat(fd, &st) != 0 ? errno : (S_ISREG(st.st_mode) ? 0 : EACCES);
  if (err != 0) {  // only regular files: a device or fifo is refused
    ::close(fd);
    return err;
  }
  handle = fd;
  return 0;
}

int PosixFileServices::close(int handle) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    settled_.erase(handle);
  }
  return ::close(handle) == 0 ? 0 : errno;
}

int PosixFileServices::read(int handle, uint64_t off, void* buf, size_t n, size_t& got) {
  return read_all(handle, off, buf, n, got);
}

int PosixFileServices::write(int handle, uint64_t off, const void* buf, size_t n) {
  settle(handle, off, n);
  return write_all(handle, off, buf, n);
}

int PosixFileServices::advise_in_place_writes(int handle) {
  std::lock_guard<std::mutex> guard(mutex_);
  settled_.try_emplace(handle);
  return 0;
}

uint64_t PosixFileServices::settled_windows() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return settled_count_;
}

void PosixFileServices::settle(int handle, uint64_t off, size_t n) {
  if (n == 0 || n > kWindow) return;  // a bulk write fills whole pages of its own
  std::lock_guard<std::mutex> guard(mutex_);
  auto advised = settled_.find(handle);
  if (advised == settled_.end()) return;
  const uint64_t first = off / kWindow * kWindow, last = (off + n - 1) / kWindow * kWindow;
  if (advised->second.count(first) && advised->second.count(last)) return;
  // The first and the last page written, as far as they lie inside the file (a page past its
  // end cannot be mapped) and are cached (mincore; touching another would read it from disk),
  // in a window the cache holds whole.
  uint64_t size = 0;
  if (this->size(handle, size) != 0 || off >= size) return;
  if (!cached_whole(handle, first, std::min(size, first + kWindow) - first)) return;
  const uint64_t from = off / kPage * kPage;
  const uint64_t to = (std::min<uint64_t>(off + n, size) + kPage - 1) / kPage * kPage;
  void* map = ::mmap(nullptr, to - from, PROT_READ, MAP_SHARED, handle, off_t(from));
  if (map == MAP_FAILED) return;
  const auto pages = static_cast<const volatile char*>(map);
  std::vector<unsigned char> cached((to - from) / kPage);
  const bool resident =
      ::mincore(map, to - from, cached.data()) == 0 && (cached.front() & 1) && (cached.back() & 1);
  if (resident)
    for (uint64_t page : {uint64_t(0), to - from - kPage}) {
      (void)pages[page];  // maps the page, so that madvise finds it
      ::madvise(static_cast<char*>(map) + page, kPage, MADV_COLD);
    }
  ::munmap(map, to - from);
  if (!resident) return;
  for (uint64_t window : {first, last}) settled_count_ += advised->second.insert(window).second;
}

// A copy or an export may read the file in order again at any time and leave large pages in
// the cache once more, so an advised handle's windows are settled anew after each of its syncs:
// for the data, memo and index files, once per checkpoint.
void PosixFileServices::forget_settled(int handle) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto advised = settled_.find(handle);
  if (advised != settled_.end()) advised->second.clear();
}

int PosixFileServices::sync_data(int handle) {
  forget_settled(handle);
  return ::fdatasync(handle) == 0 ? 0 : errno;
}

void PosixFileServices::start_writeback(int handle, uint64_t off, uint64_t len) {
  // Starts the writing of those pages and returns; a failure here is the sync's to find.
  (void)::sync_file_range(handle, static_cast<off_t>(off), static_cast<off_t>(len),
                          SYNC_FILE_RANGE_WRITE);
}

int PosixFileServices::size(int handle, uint64_t& bytes) {
  struct stat st;
  if (::fstat(handle, &st) != 0) return errno;
  bytes = static_cast<uint64_t>(st.st_size);
  return 0;
}

int PosixFileServices::allocate(int handle, uint64_t off, uint64_t len) {
  // posix_fallocate returns the error instead of setting errno.
  int r;
  do r = ::posix_fallocate(handle, static_cast<off_t>(off), static_cast<off_t>(len));
  while (r == EINTR);
  return r;
}

int PosixFileServices::lock(int handle) {
  int r;
  do r = ::flock(handle, LOCK_EX | LOCK_NB);
  while (r != 0 && errno == EINTR);
  return r == 0 ? 0 : (errno == EAGAIN ? EWOULDBLOCK : errno);
}

int PosixFileServices::hold(int handle) {
  int r;
  do r = ::flock(handle, LOCK_EX);
  while (r != 0 && errno == EINTR);
  return r == 0 ? 0 : errno;
}

int PosixFileServices::release(int handle) {
  return ::flock(handle, LOCK_UN) == 0 ? 0 : errno;
}

int PosixFileServices::rename(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int PosixFileServices::remove(const std::string& path) {
  return ::unlink(path.c_str()) == 0 || errno == ENOENT ? 0 : errno;
}

int PosixFileServices::sync_dir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int r = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return r;
}

int PosixFileServices::real_directory(const std::string& path, std::string& directory) {
  std::string target = path;
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char resolved[PATH_MAX];
    if (!::realpath(path.c_str(), resolved)) return errno;
    target = resolved;
  }
  size_t slash = target.rfind('/');
  directory = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  return 0;
}

FileServices& posix_file_services() {
  static PosixFileServices fs;
  return fs;
}

}  // namespace tav::keyed
