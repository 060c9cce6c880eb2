// The printer as the printout sees it: one small interface over the three ways Tavorin reaches a
// printer (the default CUPS queue, a named CUPS queue, a path written raw), and the choice among
// them from the one setting, the environment variable TAVORIN_PRINTER.
//
//   unset or empty          -> the system's default CUPS queue (LPDEST, PRINTER, lpoptions and the
//                              server's default are honoured, as the standard print commands do)
//   starts with '/' or '.'  -> a path written raw: a printer device, a FIFO, or a plain file that
//                              is created when missing and appended to
//   anything else           -> the name of a CUPS queue
//
// No shell is involved anywhere: queue names and paths are handed to libcups or open(2) as they
// are and never reach a command line.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tav::print {

class CupsClient;

// The outcome of one port operation. code 0 is success; otherwise code is an errno value
// (EIO for a spooler that refused or failed a job, ETIMEDOUT for a device that stopped taking
// bytes, EBADF for a write to a port that is not open) and text says in words what failed.
struct IoResult {
  int code = 0;
  std::string text;
  bool ok() const { return code == 0; }
  static IoResult success() { return {}; }
  static IoResult failure(int code, std::string text) { return {code, std::move(text)}; }
};

// A printer the report writer writes to. One open() ... close() span is one printout: for a
// spooler it becomes exactly one job holding exactly the bytes written in between; for a path
// the bytes go to the file or device in that order. Writes never block for long.
//
// Contract for every implementation:
// - open() on an open port does nothing and succeeds. When open() fails the port stays closed.
// - write() on a closed port fails with EBADF and writes nothing. A failed write may have
//   written part of the bytes (a device that stopped); the port stays open.
// - close() on a closed port does nothing and succeeds. close() always leaves the port closed,
//   also when it reports a failure (for a spooler: the job could not be submitted).
// - status() is PRINTSTAT's answer for this printer (printer_status.hpp): 144 exactly when the
//   printer can take output now. It never waits and has no other effect.
class PrinterPort {
 public:
  virtual ~PrinterPort() = default;
  virtual IoResult open() = 0;
  virtual IoResult write(std::string_view bytes) = 0;
  virtual IoResult close() = 0;
  virtual bool is_open() const = 0;
  virtual int16_t status() = 0;
};

// Which printer the setting names.
enum class PrinterKind {
  kDefaultQueue,  // the system's default CUPS queue; name is empty
  kQueue,         // the CUPS queue called name
  kPath,          // the path name, written raw
};

struct PrinterChoice {
  PrinterKind kind = PrinterKind::kDefaultQueue;
  std::string name;
  bool operator==(const PrinterChoice&) const = default;
};

// The printer named by a value of TAVORIN_PRINTER (nullptr when the variable is unset).
PrinterChoice choose_printer(const char* setting);

// A closed port for the chosen printer. Queues go through cups (which the port keeps a reference
// to; it must outlive the port).
std::unique_ptr<PrinterPort> make_printer_port(const PrinterChoice& choice, CupsClient& cups);

// A closed port for the printer that TAVORIN_PRINTER names, reached through the system's libcups.
std::unique_ptr<PrinterPort> configured_printer();

// A port that lets several reports share one printout. The first open() opens the inner port;
// close() leaves the inner port open (a report's close releases only its own use of the
// printer); finish() closes the inner port and reports how that went (for a spooler: the job's
// submission). The destructor finishes a printout that is still open. The inner port must
// outlive this one. status() is the inner port's.
class PrintoutPort : public PrinterPort {
 public:
  explicit PrintoutPort(PrinterPort& inner) : inner_(inner) {}
  ~PrintoutPort() override;
  PrintoutPort(const PrintoutPort&) = delete;
  PrintoutPort& operator=(const PrintoutPort&) = delete;

  IoResult open() override;
  IoResult write(std::string_view bytes) override;
  IoResult close() override;
  bool is_open() const override { return open_; }
  int16_t status() override { return inner_.status(); }

  // Ends the printout: closes the inner port if this port opened it. Idempotent.
  IoResult finish();

 private:
  PrinterPort& inner_;
  bool open_ = false;     // a report holds this port open
  bool started_ = false;  // this port opened the inner port and has not finished yet
};

}  // namespace tav::print
