// Runs a program in a real pseudo-terminal under a private tmux server, for end-to-end tests:
// type keys with send-keys, read the screen with capture-pane. No shell is involved: tmux and
// the program are started from argument vectors.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tav::testing {

// Runs argv and returns its standard output (and exit status through *status when given).
std::string run_command(const std::vector<std::string>& argv, int* status = nullptr);
// Runs argv with its standard output to /dev/null and waits for it.
void run_detached(const std::vector<std::string>& argv);

class TmuxSession {
 public:
  static bool available();

  // Starts `command` in a new 80x25 (or cols x rows) session in directory `cwd`, with `env`
  // added to its environment. The pane stays after the program ends so its exit status can be
  // read.
  TmuxSession(std::vector<std::string> command, std::string cwd,
              std::vector<std::pair<std::string, std::string>> env = {}, int cols = 80,
              int rows = 25);
  ~TmuxSession();
  TmuxSession(const TmuxSession&) = delete;
  TmuxSession& operator=(const TmuxSession&) = delete;

  // Key names as tmux knows them ("Enter", "Escape", "F5", "C-c", "Down", "NPage") or literal
  // text when `literal`.
  void send_keys(const std::vector<std::string>& keys);
  void send_text(std::string_view text);

  // The screen as text (UTF-8); with escapes, with tmux's SGR sequences for the colours.
  std::string capture(bool escapes = false) const;
  std::vector<std::string> lines(bool escapes = false) const;

  // Polls the screen until it contains `text` (true) or the time runs out (false).
  bool wait_for(std::string_view text, int timeout_ms = 10000) const;
  // Polls until the program has ended; its exit status in *status. False on timeout.
  bool wait_exit(int* status, int timeout_ms = 10000) const;

  void resize(int cols, int rows);
  // From now on, every byte the program writes to its pane is appended to the file `path`.
  void record_output(const std::string& path) const;
  const std::string& socket() const { return socket_; }

 private:
  std::vector<std::string> tmux(std::vector<std::string> args) const;
  std::string socket_;
  std::string config_;
};

}  // namespace tav::testing
