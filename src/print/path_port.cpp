#include "print/path_port.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "print/printer_status.hpp"

namespace tav::print {

namespace {

bool below_dev(const std::string& path) {
  return path.rfind("/dev/", 0) == 0;
}

IoResult os_failure(int code, const std::string& what, const std::string& path,
                    size_t written = 0) {
  return IoResult::failure(code, what + " " + path + ": " + std::strerror(code), written);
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
  if (open_) return IoResult::success();
  // A file that cannot be made (no space or inodes left, a place not writable) or a device that
  // is not there is a printer fault like any other: offered to the wait, a key tries again.
  IoResult r = open_path();
  while (!r.ok() && retry(r)) r = open_path();
  open_ = r.ok();
  return r;
}

IoResult PathPort::open_path() {
  int flags = O_WRONLY | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  if (!below_dev(path_)) flags |= O_CREAT;
  int fd;
  do {
    fd = ::open(path_.c_str(), flags, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return os_failure(errno, "cannot open printer", path_);
  fd_ = fd;
  reopen_ = false;
  return IoResult::success();
}

IoResult PathPort::write(std::string_view bytes) {
  if (!open_) return IoResult::failure(EBADF, "printer is not open");
  NoBrokenPipeSignal no_sigpipe;
  size_t written = 0;
  for (;;) {
    IoResult r = write_until_problem(bytes.substr(written));
    written += r.written;
    r.written = written;
    if (r.ok() || r.code == ECANCELED || !retry(r)) return r;
  }
}

IoResult PathPort::reopen() {
  reopen_ = false;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  IoResult r = open_path();
  if (!r.ok()) reopen_ = true;  // still to do on the next attempt; fd_ stays closed meanwhile
  return r;
}

IoResult PathPort::write_until_problem(std::string_view bytes) {
  using clock = std::chrono::steady_clock;
  if (reopen_ || fd_ < 0) {
    IoResult r = reopen();
    if (!r.ok()) return r;
  }
  size_t done = 0;
  auto last_progress = clock::now();
  auto last_tick = last_progress;
  bool hung_up = false;  // poll saw an error or hang-up: pause a tick instead of spinning
  while (done < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    auto now = clock::now();
    if (n > 0) {
      done += static_cast<size_t>(n);
      last_progress = now;
      hung_up = false;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      int code = errno;
      // A device that failed is opened again before the retry. A FIFO whose reader went away
      // (EPIPE) and a full disk keep the descriptor: a new reader gets what the pipe still holds.
      if (code == EIO || code == ENODEV || code == ENXIO) reopen_ = true;
      return os_failure(code, "cannot write to printer", path_, done);
    } else {
      auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_progress);
      if (idle.count() >= stall_ms_)
        return IoResult::failure(ETIMEDOUT, "printer " + path_ + " takes no data", done);
      int slice =
          static_cast<int>(std::min<long long>(PrinterWait::kTickMs, stall_ms_ - idle.count()));
      pollfd p{fd_, POLLOUT, 0};
      int r = ::poll(hung_up ? nullptr : &p, hung_up ? 0 : 1, slice);
      if (r < 0 && errno != EINTR) return os_failure(errno, "cannot wait for printer", path_, done);
      hung_up =
          r > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 && (p.revents & POLLOUT) == 0;
    }
    // The keyboard is answered while the printer is written, however slowly it takes bytes.
    if (done < bytes.size() &&
        clock::now() - last_tick >= std::chrono::milliseconds(PrinterWait::kTickMs)) {
      last_tick = clock::now();
      if (!keep_waiting()) return IoResult::failure(ECANCELED, "printout cancelled", done);
    }
  }
  return IoResult::success(done);
}

IoResult PathPort::close() {
  open_ = false;
  reopen_ = false;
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
