#include "print/path_port.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "print/printer_status.hpp"

namespace tav::print {

namespace {

bool below_dev(const std::string& path) {
  return path.rfind("/dev/", 0) == 0;
}

IoResult os_failure(int code, const std::string& what, const std::string& path) {
  return IoResult::failure(code, what + " " + path + ": " + std::strerror(code));
}

// While alive, SIGPIPE is blocked for this thread, and a SIGPIPE raised meanwhile by a write to
// a FIFO or device whose reader went away is taken back: the write reports EPIPE instead of the
// signal ending the program.
class NoBrokenPipeSignal {
 public:
  NoBrokenPipeSignal() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~NoBrokenPipeSignal() {
    if (!was_pending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        timespec zero{0, 0};
        while (sigtimedwait(&pipe_, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  NoBrokenPipeSignal(const NoBrokenPipeSignal&) = delete;
  NoBrokenPipeSignal& operator=(const NoBrokenPipeSignal&) = delete;

 private:
  sigset_t pipe_, old_;
  bool was_pending_ = false;
};

}  // namespace

PathPort::~PathPort() {
  close();
}

IoResult PathPort::open() {
  if (fd_ >= 0) return IoResult::success();
  int flags = O_WRONLY | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  if (!below_dev(path_)) flags |= O_CREAT;
  int fd;
  do {
    fd = ::open(path_.c_str(), flags, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return os_failure(errno, "cannot open printer", path_);
  fd_ = fd;
  stalled_ = false;
  return IoResult::success();
}

IoResult PathPort::write(std::string_view bytes) {
  if (fd_ < 0) return IoResult::failure(EBADF, "printer is not open");
  NoBrokenPipeSignal no_sigpipe;
  using clock = std::chrono::steady_clock;
  auto deadline = clock::now() + std::chrono::milliseconds(stalled_ ? 0 : stall_ms_);
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      stalled_ = false;
      deadline = clock::now() + std::chrono::milliseconds(stall_ms_);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
      return os_failure(errno, "cannot write to printer", path_);
    // The device takes nothing just now: wait for room, but never past the deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    if (left.count() <= 0) {
      stalled_ = true;
      return IoResult::failure(ETIMEDOUT, "printer " + path_ + " takes no data");
    }
    pollfd p{fd_, POLLOUT, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno != EINTR) return os_failure(errno, "cannot wait for printer", path_);
    if (r > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 && (p.revents & POLLOUT) == 0)
      return IoResult::failure(EIO, "printer " + path_ + " went away");
  }
  return IoResult::success();
}

IoResult PathPort::close() {
  if (fd_ < 0) return IoResult::success();
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) return os_failure(errno, "cannot close printer", path_);
  return IoResult::success();
}

int16_t PathPort::status() {
  return path_status(path_.c_str());
}

}  // namespace tav::print
