// A printer reached by a path and written raw: a printer device (/dev/usb/lp0, /dev/lp0), a
// FIFO, or a plain file that is created when missing and appended to (print-to-file).
#pragma once

#include <string>

#include "print/printer_port.hpp"

namespace tav::print {

// Writes never drop a byte: a write waits until the device has taken all of it, answering the
// PrinterWait every PrinterWait::kTickMs. When the device has taken nothing for stall_ms, or a
// write fails (a full disk, EIO on a device, a FIFO whose reader went away), the PrinterWait is
// asked: on retry the write goes on from the first byte not yet taken (after a device error the
// path is opened again first; a FIFO keeps its descriptor, so bytes still in the pipe are not
// lost); otherwise the write fails with that problem, having written a prefix of the bytes.
class PathPort : public PrinterPort {
 public:
  explicit PathPort(std::string path, int stall_ms = kDefaultStallMs)
      : path_(std::move(path)), stall_ms_(stall_ms) {}
  ~PathPort() override;
  PathPort(const PathPort&) = delete;
  PathPort& operator=(const PathPort&) = delete;

  // Opens the path for writing without waiting (O_NONBLOCK): appended to, and created (mode 0666
  // less the umask) when missing, except below /dev/, where a missing device is an error rather
  // than a new plain file that would swallow the printout. A FIFO without a reader fails (ENXIO).
  // A failed open is offered to the wait (retry) like a failed write: a yes opens again.
  IoResult open() override;
  IoResult write(std::string_view bytes) override;
  IoResult close() override;
  bool is_open() const override { return open_; }
  // PRINTSTAT for the path (printer_status.hpp: path_status).
  int16_t status() override;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int stall_ms_;
  // One attempt: writes until every byte is taken, the device has taken nothing for stall_ms, an
  // error comes or the PrinterWait cancels.
  IoResult write_until_problem(std::string_view bytes);
  IoResult reopen();
  IoResult open_path();  // the open(2) itself

  bool open_ = false;  // between a successful open() and close(), also while fd_ is re-made
  int fd_ = -1;
  bool reopen_ = false;  // the last write failed on the device itself: open it again first
};

}  // namespace tav::print
