// A private CUPS spooler for tests: its own cupsd in a temporary directory, listening only on a
// unix socket there, with raw queues whose jobs land byte for byte in files. While it runs, this
// process's libcups and every child it starts (the real binary under tmux, lpstat, ...) talk to
// it through CUPS_SERVER; HOME points into the directory too, so no user lpoptions leak in.
//
// The queues use the test backend "tavout" (test_backend.cpp) in a private ServerBin: a raw
// queue on a file: device would accept jobs and write nothing. Creating "<output>.offline" makes
// the backend report the printer off-line (an error-level reason) and stop the queue at its
// next job.
//
// Typical use:
//   PrivateSpooler spooler;
//   std::string error;
//   if (!PrivateSpooler::installed()) GTEST_SKIP() << "cupsd is not installed";
//   ASSERT_TRUE(spooler.start(&error)) << error;
//   ASSERT_TRUE(spooler.add_queue("tavtest", &error)) << error;
//   ... print to "tavtest" ...
//   ASSERT_TRUE(spooler.wait_completed("tavtest", 1));
//   EXPECT_EQ(spooler.output("tavtest"), expected_bytes);
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tav::testing {

class PrivateSpooler {
 public:
  PrivateSpooler() = default;
  ~PrivateSpooler() { stop(); }
  PrivateSpooler(const PrivateSpooler&) = delete;
  PrivateSpooler& operator=(const PrivateSpooler&) = delete;

  // Whether cupsd and the CUPS admin commands are installed (tests skip when they are not).
  static bool installed();

  // Makes the directory tree and configuration, starts cupsd in the foreground, waits until it
  // answers on its socket (at most a few seconds) and points this process at it (CUPS_SERVER,
  // HOME; LPDEST and PRINTER are removed). false with a reason (and the tail of cupsd's log) on
  // failure, leaving nothing running.
  bool start(std::string* error);

  // Stops cupsd (SIGTERM, then SIGKILL after a few seconds), restores the environment and
  // removes the directory. Idempotent; the destructor calls it.
  void stop();

  bool running() const { return pid_ > 0; }
  const std::string& root() const { return root_; }
  const std::string& socket_path() const { return socket_; }
  std::string log_path() const { return root_ + "/log/error_log"; }

  // Adds an enabled, accepting raw queue called name, whose jobs are appended to
  // output_path(name). With make_default it also becomes the server's default queue.
  bool add_queue(const std::string& name, std::string* error, bool make_default = false);
  std::string output_path(const std::string& queue) const;
  // The bytes the queue's jobs have delivered so far (empty when none).
  std::string output(const std::string& queue) const;
  // Makes the queue's backend report the printer off-line (or stop doing so).
  void set_offline(const std::string& queue, bool offline) const;

  // Runs a CUPS command (lpadmin, cupsdisable, cupsenable, cupsaccept, cupsreject, lpstat, ...)
  // found on PATH or in /usr/sbin, with exactly these arguments and no shell, pointed at this
  // spooler. Returns its exit status (-1 when it could not run); its output goes to *output.
  int run(const std::vector<std::string>& argv, std::string* output = nullptr) const;

  // Waits until the queue has no pending or processing job and at least `completed` completed
  // jobs in its history. false when that does not happen within timeout_ms.
  bool wait_completed(const std::string& queue, int completed, int timeout_ms = 15000) const;

  // Titles of the queue's completed jobs, oldest first.
  std::vector<std::string> completed_titles(const std::string& queue) const;

 private:
  bool fail(std::string* error, const std::string& why);
  std::string log_tail() const;

  std::string root_;
  std::string socket_;
  pid_t pid_ = -1;
  // The environment variables start() changed, with their earlier values (nullopt: unset).
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

}  // namespace tav::testing
