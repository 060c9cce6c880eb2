/*
 * Picks a printer port from the environment settings and lets several reports share one printout.
 * The setting becomes a choice, then a port, and a path port is also wrapped for batching. In
 * PrintoutPort, open_ follows the current report while started_ follows the inner port, so reports
 * can come and go until finish().
 */
#include "print/printer_port.hpp"

#include <cerrno>
#include <cstdlib>

#include "print/batching_port.hpp"
#include "print/cups_client.hpp"
#include "print/path_port.hpp"

namespace tav::print {

PrinterChoice choose_printer(const char* setting) {
  if (setting == nullptr || *setting == '\0') return {PrinterKind::kDefaultQueue, ""};
  // Only the first character counts: "./out" is a path, but "dir/out" names a queue.
  if (*setting == '/' || *setting == '.') return {PrinterKind::kPath, setting};
  return {PrinterKind::kQueue, setting};
}

std::unique_ptr<PrinterPort> make_printer_port(const PrinterChoice& choice, CupsClient& cups,
                                               int stall_ms) {
  switch (choice.kind) {
    case PrinterKind::kPath:
      return std::make_unique<PathPort>(choice.name, stall_ms);
    case PrinterKind::kQueue:
      return std::make_unique<CupsQueuePort>(cups, choice.name);
    case PrinterKind::kDefaultQueue:
      break;
  }
  return std::make_unique<CupsQueuePort>(cups, std::string());
}

std::unique_ptr<PrinterPort> configured_printer() {
  int stall_ms = kDefaultStallMs;
  if (const char* v = std::getenv("TAVORIN_PRINTER_STALL_MS")) {
    // "250ms" parses as 250; "abc" gives 0 and keeps the default. The one-hour cap keeps the cast
    // within int.
    long ms = std::strtol(v, nullptr, 10);
    if (ms > 0 && ms <= 3600 * 1000) stall_ms = static_cast<int>(ms);
  }
  PrinterChoice choice = choose_printer(std::getenv("TAVORIN_PRINTER"));
  std::unique_ptr<PrinterPort> port = make_printer_port(choice, system_cups(), stall_ms);
  // A path is written in batches; a queue keeps the whole job in memory anyway.
  if (choice.kind == PrinterKind::kPath) return std::make_unique<BatchingPort>(std::move(port));
  return port;
}

PrintoutPort::~PrintoutPort() {
  // The result is lost here, so call finish() first to learn of a failed submission.
  finish();
}

IoResult PrintoutPort::open() {
  if (open_) return IoResult::success();
  if (!started_) {
    IoResult r = inner_.open();
    if (!r.ok()) return r;
    started_ = true;
  }
  open_ = true;
  return IoResult::success();
}

IoResult PrintoutPort::write(std::string_view bytes) {
  if (!open_) return IoResult::failure(EBADF, "printer is not open");
  if (cut_) return IoResult::failure(ECANCELED, "the rest of the printout is cancelled");
  IoResult r = inner_.write(bytes);
  // Stays set across close() and open(); only finish() clears it.
  if (!r.ok()) cut_ = true;
  return r;
}

IoResult PrintoutPort::close() {
  open_ = false;
  return IoResult::success();
}

IoResult PrintoutPort::finish() {
  open_ = false;
  cut_ = false;
  if (!started_) return IoResult::success();
  // Cleared before closing, so a repeated finish() does nothing even if this close fails.
  started_ = false;
  return inner_.close();
}

}  // namespace tav::print
