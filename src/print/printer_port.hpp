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

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tav::print {

class CupsClient;

// The outcome of one port operation. code 0 is success; otherwise code is an errno value
// (EIO for a spooler that refused or failed a job, ETIMEDOUT for a device that has taken nothing
// for the stall time, ECANCELED for an operation the user cancelled, EBADF for a write to a port
// that is not open) and text says in words what failed. written is how many of the bytes given
// to a write reached the printer; a failed write may have written a part of them.
struct IoResult {
  int code = 0;
  std::string text;
  size_t written = 0;
  bool ok() const { return code == 0; }
  static IoResult success(size_t written = 0) { return {0, {}, written}; }
  static IoResult failure(int code, std::string text, size_t written = 0) {
    return {code, std::move(text), written};
  }
};

// What a port does while it waits for a printer or a spooler that has not answered yet. The
// printout lends one that answers the keyboard (F5, Ctrl-Break, signals) and asks the user on the
// error line. Without one a port waits without asking anyone and gives up where it would ask.
class PrinterWait {
 public:
  // How often keep_waiting() is called while a port waits, at the least.
  static constexpr int kTickMs = 50;

  virtual ~PrinterWait() = default;
  // Called about every kTickMs while an operation waits. false: the user cancelled the rest of
  // the printout (F5); the operation ends at once with ECANCELED.
  virtual bool keep_waiting() = 0;
  // The printer has taken nothing for the stall time, or an operation failed (problem says
  // how). true: try again, from the byte where output stopped; false: give up.
  virtual bool retry(const IoResult& problem) = 0;
};

// A printer the report writer writes to. One open() ... close() span is one printout: for a
// spooler it becomes exactly one job holding exactly the bytes written in between; for a path
// the bytes go to the file or device in that order.
//
// Contract for every implementation:
// - open() on an open port does nothing and succeeds. When open() fails the port stays closed.
// - write() on a closed port fails with EBADF and writes nothing. A write waits until the printer
//   has taken every byte, asking the port's PrinterWait as it waits (see there). A failed write
//   has written the first `written` bytes and no others; the port stays open.
// - close() on a closed port does nothing and succeeds. close() always leaves the port closed,
//   also when it reports a failure (for a spooler: the job could not be submitted).
// - status() is PRINTSTAT's answer for this printer (printer_status.hpp): 144 exactly when the
//   printer can take output now. It has no other effect; it waits only for a spooler's answer,
//   a bounded time, and answers the PrinterWait meanwhile.
class PrinterPort {
 public:
  virtual ~PrinterPort() = default;
  virtual IoResult open() = 0;
  virtual IoResult write(std::string_view bytes) = 0;
  virtual IoResult close() = 0;
  virtual bool is_open() const = 0;
  virtual int16_t status() = 0;

  // The PrinterWait this port asks while it waits (lent, not owned; nullptr: none).
  virtual void set_wait(PrinterWait* wait) { wait_ = wait; }
  PrinterWait* wait() const { return wait_; }

 protected:
  // Asks the PrinterWait whether to go on waiting; without one, always.
  bool keep_waiting() { return wait_ == nullptr || wait_->keep_waiting(); }
  // Asks the PrinterWait whether to retry after problem; without one, never.
  bool retry(const IoResult& problem) { return wait_ != nullptr && wait_->retry(problem); }

 private:
  PrinterWait* wait_ = nullptr;
};

// How long a printer reached by a path may take no bytes at all before the printout asks the
// user to check it ("Please check printer status"). Long enough for a printer's warm-up pause or
// a paper feed, short enough that a stuck printer is named soon.
inline constexpr int kDefaultStallMs = 5000;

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
// to; it must outlive the port). stall_ms: how long a path may take no bytes before its write
// asks (PathPort).
std::unique_ptr<PrinterPort> make_printer_port(const PrinterChoice& choice, CupsClient& cups,
                                               int stall_ms = kDefaultStallMs);

// A closed port for the printer that TAVORIN_PRINTER names, reached through the system's libcups;
// a path is written in batches (BatchingPort).
// TAVORIN_PRINTER_STALL_MS, when set to a positive number, replaces the stall time; it is there
// for tests, which cannot wait the real one.
std::unique_ptr<PrinterPort> configured_printer();

// A port that lets several reports share one printout. The first open() opens the inner port;
// close() leaves the inner port open (a report's close releases only its own use of the
// printer); finish() closes the inner port and reports how that went (for a spooler: the job's
// submission). The destructor finishes a printout that is still open. The inner port must
// outlive this one. status() and the PrinterWait are the inner port's.
//
// The printer receives a prefix of the bytes written, never a stream with holes: once a write has
// failed (the user cancelled, or gave up on a printer that failed), every later write of the
// printout fails at once with ECANCELED and writes nothing; cut() tells the printout to stop.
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
  void set_wait(PrinterWait* wait) override { inner_.set_wait(wait); }

  // Ends the printout: closes the inner port if this port opened it. Idempotent.
  IoResult finish();
  // A write has failed: nothing more is written until the printout is finished.
  bool cut() const { return cut_; }

 private:
  PrinterPort& inner_;
  bool open_ = false;     // a report holds this port open
  bool started_ = false;  // this port opened the inner port and has not finished yet
  bool cut_ = false;      // a write failed; the rest of the printout is not written
};

}  // namespace tav::print
