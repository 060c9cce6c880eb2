// The seam between Tavorin and the CUPS spooler: the two things the printer layer asks of it
// (the state of a queue, and submitting one raw job), behind an interface so that tests can run
// without a spooler. system_cups() is the real one over libcups; it talks to the server that
// libcups is configured for (CUPS_SERVER, client.conf, the local default socket). The program does
// not link libcups: the client loads it when a queue is first asked about.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "print/printer_port.hpp"

namespace tav::print {

// What a lookup found.
enum class QueueReach {
  kFound,      // the spooler answered and has the queue
  kNoQueue,    // the spooler answered but has no such queue (or, for the default, no default)
  kNoSpooler,  // no spooler could be reached
};

// The state of one queue as the spooler reports it (meaningful when reach is kFound).
struct QueueInfo {
  QueueReach reach = QueueReach::kNoSpooler;
  std::string name;                  // the queue's own name (the default resolved to a name)
  int state = 3;                     // printer-state: 3 idle, 4 processing, 5 stopped
  bool accepting = true;             // printer-is-accepting-jobs
  std::vector<std::string> reasons;  // printer-state-reasons keywords; "none" is not listed
};

class CupsClient {
 public:
  // How long a status question may take in all (connecting included): PRINTSTAT against a
  // spooler that accepts the connection and never answers says "not ready" within 3 seconds.
  static constexpr int kLookupMs = 2500;
  // How long the spooler may take to accept the connection for a job, and to answer each step
  // of the job (creating it, taking each piece of data, finishing it).
  static constexpr int kJobStepMs = 10000;

  virtual ~CupsClient() = default;

  // The state of the queue called name, or of the default queue when name is empty (the default
  // honours LPDEST, PRINTER, the user's lpoptions and then the server's default). Answers within
  // kLookupMs; a spooler that does not answer in time counts as kNoSpooler. While it waits,
  // wait (when not nullptr) is asked to keep waiting every PrinterWait::kTickMs; when it says no,
  // the question is abandoned and answers kNoSpooler.
  virtual QueueInfo lookup(std::string_view name, PrinterWait* wait) = 0;

  // Submits one job of raw data titled title holding exactly data to the queue called name (the
  // default queue when name is empty). Success means the spooler accepted the whole job; a
  // failure (code EIO, ENOENT when there is no such queue, ETIMEDOUT for a spooler that stopped
  // answering, ECANCELED when wait said no) leaves no job behind where the spooler allows it to
  // be cancelled. Waits as lookup does, each step bounded by kJobStepMs.
  // data is shared so that it stays alive for a spooler conversation that outlives the call.
  virtual IoResult submit_raw(std::string_view name, std::string_view title,
                              std::shared_ptr<const std::string> data, PrinterWait* wait) = 0;
};

// The library the real client loads: libcups by the soname of its ABI.
inline constexpr std::string_view kCupsLibrary = "libcups.so.2";

// A spooler client over the libcups called soname, loaded by its first question. While the
// library cannot be loaded (missing, or without a function the client calls), every lookup
// answers kNoSpooler and every job fails with EIO and a text that says why.
std::unique_ptr<CupsClient> library_cups(std::string soname);

// The process's real spooler client: library_cups(kCupsLibrary), one for the process.
CupsClient& system_cups();

// The title of every printout job.
inline constexpr std::string_view kJobTitle = "Tavorin recipes";

// A CUPS queue as a printer port. The bytes of one printout are kept in memory from open() to
// close() and submitted at close() as one raw job titled kJobTitle, so a job always holds exactly
// the bytes written and a write never waits for the spooler. A submission that fails is offered
// to the PrinterWait: on retry the whole job is submitted again; otherwise close() reports the
// failure and the printout is dropped. queue_name empty means the default queue, resolved when
// the job is submitted.
class CupsQueuePort : public PrinterPort {
 public:
  CupsQueuePort(CupsClient& cups, std::string queue_name)
      : cups_(cups), queue_(std::move(queue_name)) {}
  ~CupsQueuePort() override = default;  // an unclosed printout is dropped, not submitted

  IoResult open() override;
  IoResult write(std::string_view bytes) override;
  IoResult close() override;
  bool is_open() const override { return open_; }
  int16_t status() override;

 private:
  CupsClient& cups_;
  std::string queue_;
  std::string pending_;
  bool open_ = false;
};

}  // namespace tav::print
