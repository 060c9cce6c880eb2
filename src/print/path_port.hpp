// A printer reached by a path and written raw: a printer device (/dev/usb/lp0, /dev/lp0), a
// FIFO, or a plain file that is created when missing and appended to (print-to-file).
#pragma once

#include <string>

#include "print/printer_port.hpp"

namespace tav::print {

class PathPort : public PrinterPort {
 public:
  // How long one write() waits for a device or FIFO that takes no bytes before it gives up with
  // ETIMEDOUT. After such a failure the port counts as stalled: later writes try once without
  // waiting and fail at once while the device still takes nothing, so a dead printer costs one
  // wait per printout, not one per block; a write that gets bytes through clears the stall.
  static constexpr int kDefaultStallMs = 2000;

  explicit PathPort(std::string path, int stall_ms = kDefaultStallMs)
      : path_(std::move(path)), stall_ms_(stall_ms) {}
  ~PathPort() override;
  PathPort(const PathPort&) = delete;
  PathPort& operator=(const PathPort&) = delete;

  // Opens the path for writing without waiting (O_NONBLOCK): appended to, and created (mode 0666
  // less the umask) when missing, except below /dev/, where a missing device is an error rather
  // than a new plain file that would swallow the printout. A FIFO without a reader fails (ENXIO).
  IoResult open() override;
  // Writes all bytes, waiting at most stall_ms while the device takes none.
  IoResult write(std::string_view bytes) override;
  IoResult close() override;
  bool is_open() const override { return fd_ >= 0; }
  // PRINTSTAT for the path (printer_status.hpp: path_status).
  int16_t status() override;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int stall_ms_;
  int fd_ = -1;
  bool stalled_ = false;
};

}  // namespace tav::print
