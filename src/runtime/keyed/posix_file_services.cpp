#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "runtime/keyed/file_services.hpp"

namespace tav::keyed {
namespace {

class PosixFileServices final : public FileServices {
 public:
  int open(const std::string& path, OpenMode mode, int& handle) override {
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
  int close(int handle) override { return ::close(handle) == 0 ? 0 : errno; }
  int read(int handle, uint64_t off, void* buf, size_t n, size_t& got) override {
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
  int write(int handle, uint64_t off, const void* buf, size_t n) override {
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
  int sync_data(int handle) override { return ::fdatasync(handle) == 0 ? 0 : errno; }
  int size(int handle, uint64_t& bytes) override {
    struct stat st;
    if (::fstat(handle, &st) != 0) return errno;
    bytes = static_cast<uint64_t>(st.st_size);
    return 0;
  }
  int allocate(int handle, uint64_t off, uint64_t len) override {
    // posix_fallocate returns the error instead of setting errno.
    int r;
    do r = ::posix_fallocate(handle, static_cast<off_t>(off), static_cast<off_t>(len));
    while (r == EINTR);
    return r;
  }
  int lock(int handle) override {
    int r;
    do r = ::flock(handle, LOCK_EX | LOCK_NB);
    while (r != 0 && errno == EINTR);
    return r == 0 ? 0 : (errno == EAGAIN ? EWOULDBLOCK : errno);
  }
  int hold(int handle) override {
    int r;
    do r = ::flock(handle, LOCK_EX);
    while (r != 0 && errno == EINTR);
    return r == 0 ? 0 : errno;
  }
  int release(int handle) override { return ::flock(handle, LOCK_UN) == 0 ? 0 : errno; }
  int rename(const std::string& from, const std::string& to) override {
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  }
  int remove(const std::string& path) override {
    return ::unlink(path.c_str()) == 0 || errno == ENOENT ? 0 : errno;
  }
  int sync_dir(const std::string& dir) override {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    int r = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return r;
  }
  int real_directory(const std::string& path, std::string& directory) override {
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
};

}  // namespace

FileServices& posix_file_services() {
  static PosixFileServices fs;
  return fs;
}

}  // namespace tav::keyed
