#include "print/printer_status.hpp"

#include <fcntl.h>
#include <linux/lp.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

namespace tav::print {

namespace {

// Device numbers of the two printer drivers that answer LPGETSTATUS.
constexpr unsigned kParallelPrinterMajor = 6;  // lp: /dev/lp0 ...
constexpr unsigned kUsbMajor = 180;            // usblp: /dev/usb/lp0 ... (minors 0-15)
constexpr unsigned kUsbPrinterMinors = 16;

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// The reason keyword without its severity suffix, and whether it is error-level.
std::string_view base_of(std::string_view reason, bool* error_level) {
  for (std::string_view suffix : {"-report", "-warning"}) {
    if (ends_with(reason, suffix)) {
      *error_level = false;
      return reason.substr(0, reason.size() - suffix.size());
    }
  }
  *error_level = true;
  if (ends_with(reason, "-error")) return reason.substr(0, reason.size() - 6);
  return reason;
}

}  // namespace

int16_t queue_status(const QueueInfo& queue) {
  if (queue.reach != QueueReach::kFound) return kTimeOut;
  int status = kReady;
  if (queue.state == 5 || !queue.accepting) status &= ~kSelected;
  for (const std::string& reason : queue.reasons) {
    bool error_level = false;
    std::string_view base = base_of(reason, &error_level);
    if (!error_level || base.empty() || base == "none") continue;
    // CUPS's own progress keywords carry no severity suffix but are not errors.
    if (reason == base && (base.rfind("cups-", 0) == 0 || base == "connecting-to-device")) continue;
    if (base == "offline" || base == "paused")
      status &= ~kSelected;
    else if (base == "media-empty" || base == "media-needed")
      status |= kPaperOut;
    else
      status |= kIoError;
  }
  return static_cast<int16_t>(status);
}

int16_t parallel_status(int raw_register) {
  return static_cast<int16_t>((raw_register & 0xF8) ^ 0x48);
}

int16_t usb_status(int port_status) {
  int status = kNotBusy;
  if (port_status & 0x10) status |= kSelected;
  if (port_status & 0x20) status |= kPaperOut;
  if (!(port_status & 0x08)) status |= kIoError;
  return static_cast<int16_t>(status);
}

int16_t plain_status(PathReadiness readiness) {
  switch (readiness) {
    case PathReadiness::kReady:
      return kReady;
    case PathReadiness::kBusy:
      return kSelected;
    case PathReadiness::kUnreachable:
      break;
  }
  return kTimeOut;
}

int16_t path_status(const char* path) {
  std::string p(path == nullptr ? "" : path);
  if (p.empty()) return plain_status(PathReadiness::kUnreachable);
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) {
    // A missing plain file is ready when the printout could create it; a missing device is not.
    if (errno != ENOENT || p.rfind("/dev/", 0) == 0)
      return plain_status(PathReadiness::kUnreachable);
    size_t slash = p.find_last_of('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
    return plain_status(::access(dir.c_str(), W_OK | X_OK) == 0 ? PathReadiness::kReady
                                                                : PathReadiness::kUnreachable);
  }
  if (S_ISDIR(st.st_mode)) return plain_status(PathReadiness::kUnreachable);
  int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    return plain_status(errno == EBUSY ? PathReadiness::kBusy : PathReadiness::kUnreachable);
  }
  int16_t result = kReady;
  if (S_ISFIFO(st.st_mode)) {
    // A reader holds the FIFO open, but a pipe that cannot take one more atomic write is as good
    // as a busy printer: the reader is not reading.
    int queued = 0;
    int capacity = ::fcntl(fd, F_GETPIPE_SZ);
    if (capacity > 0 && ::ioctl(fd, FIONREAD, &queued) == 0 && capacity - queued < PIPE_BUF)
      result = plain_status(PathReadiness::kBusy);
  } else if (S_ISCHR(st.st_mode)) {
    unsigned maj = major(st.st_rdev);
    unsigned min = minor(st.st_rdev);
    int raw = 0;
    if (maj == kParallelPrinterMajor && ::ioctl(fd, LPGETSTATUS, &raw) == 0)
      result = parallel_status(raw);
    else if (maj == kUsbMajor && min < kUsbPrinterMinors && ::ioctl(fd, LPGETSTATUS, &raw) == 0)
      result = usb_status(raw);
  }
  ::close(fd);
  return result;
}

}  // namespace tav::print
