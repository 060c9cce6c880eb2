/*
 * Drives a program inside a private tmux server. The constructor writes a small configuration and
 * starts a detached session; later calls are short tmux client runs that reach the same server
 * through its socket name. Keys go in with send-keys, the screen comes back through capture-pane,
 * and the waiting methods poll until a text shows or the program has ended. The destructor stops
 * the server and removes the configuration.
 */
#include "support/tmux_session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/temp_dir.hpp"

extern char** environ;

namespace tav::testing {

namespace {

// Starts argv with its standard output to `out_fd` (or /dev/null when -1); its pid, or -1.
int spawn_child(const std::vector<std::string>& argv, int out_fd, int close_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out_fd >= 0)
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // Closes the child's copy of the pipe's read end, which it has no use for.
  if (close_fd >= 0) posix_spawn_file_actions_addclose(&actions, close_fd);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  return pid;
}

}  // namespace

void run_detached(const std::vector<std::string>& argv) {
  int pid = spawn_child(argv, -1, -1);
  int st = 0;
  // Waits for the started process itself, so no zombie is left; for new-session that is the tmux
  // client, while the server runs on.
  if (pid > 0) waitpid(pid, &st, 0);
}

std::string run_command(const std::vector<std::string>& argv, int* status) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  int pid = spawn_child(argv, fds[1], fds[0]);
  // The parent must drop its write end before reading, or read() would never see the end of the
  // output.
  close(fds[1]);
  std::string out;
  if (pid > 0) {
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  // Stays -1 when the command could not be started, so a missing tmux does not look like exit
  // status 0.
  int st = -1;
  if (pid > 0) waitpid(pid, &st, 0);
  if (status) *status = st;
  return out;
}

bool TmuxSession::available() {
  int st = 0;
  run_command({"tmux", "-V"}, &st);
  return st == 0;
}

TmuxSession::TmuxSession(std::vector<std::string> command, std::string cwd,
                         std::vector<std::pair<std::string, std::string>> env, int cols, int rows) {
  static std::atomic<int> counter{0};
  // The process id keeps test binaries running side by side apart, and the counter keeps sessions
  // within one process apart, so each session talks to its own server.
  socket_ = "tav-test-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
  config_ = temp_base() + "/" + socket_ + ".conf";
  // tmux gives its panes TERM from default-terminal, whatever the environment says.
  std::string term = "tmux-256color";
  for (const auto& [k, v] : env)
    if (k == "TERM") term = v;
  {
    // The inner block closes the stream, so the file is fully written before tmux reads it.
    std::ofstream conf(config_);
    // With remain-on-exit the pane outlives its program, so the last screen can still be captured
    // and wait_exit() can ask for the exit status.
    conf << "set -g remain-on-exit on\n"
         << "set -g status off\n"
         << "set -g default-terminal \"" << term << "\"\n"
         << "set -sg escape-time 0\n"
         << "set -g history-limit 0\n";
  }
  std::vector<std::string> args = {
      "new-session",        "-d", "-s", "main", "-x", std::to_string(cols), "-y",
      std::to_string(rows), "-c", cwd};
  // The program follows the locale: a UTF-8 one unless the test sets its own, whatever the
  // locale the tests were started in.
  bool locale_set = false;
  for (const auto& [k, v] : env) locale_set = locale_set || k == "LC_ALL" || k == "LANG";
  if (!locale_set) env.emplace_back("LC_ALL", "C.UTF-8");
  for (const auto& [k, v] : env) {
    // TERM has already gone into the configuration as default-terminal.
    if (k == "TERM") continue;
    args.push_back("-e");
    args.push_back(k + "=" + v);
  }
  // Ends the tmux options, so a dash at the start of a command word is not read as one.
  args.push_back("--");
  for (auto& c : command) args.push_back(c);
  // The server this starts keeps the standard output it was given: never a pipe we read.
  std::vector<std::string> argv = {"tmux", "-u", "-L", socket_, "-f", config_};
  argv.insert(argv.end(), args.begin(), args.end());
  run_detached(argv);
}

TmuxSession::~TmuxSession() {
  tmux({"kill-server"});
  std::remove(config_.c_str());
}

std::vector<std::string> TmuxSession::tmux(std::vector<std::string> args) const {
  // Names the same socket as the constructor did, which is how the command finds this session's
  // server.
  std::vector<std::string> argv = {"tmux", "-u", "-L", socket_, "-f", config_};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out = run_command(argv);
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

void TmuxSession::send_keys(const std::vector<std::string>& keys) {
  // Without -l tmux looks up key names, so "Enter" presses that key; send_text() would type its
  // five letters.
  std::vector<std::string> args = {"send-keys", "-t", "main"};
  args.insert(args.end(), keys.begin(), keys.end());
  tmux(args);
}

void TmuxSession::send_text(std::string_view text) {
  tmux({"send-keys", "-t", "main", "-l", std::string(text)});
}

std::string TmuxSession::capture(bool escapes) const {
  std::string out;
  for (const auto& l : lines(escapes)) out += l + "\n";
  return out;
}

std::vector<std::string> TmuxSession::lines(bool escapes) const {
  std::vector<std::string> args = {"capture-pane", "-p", "-t", "main"};
  if (escapes) args.push_back("-e");
  return tmux(args);
}

bool TmuxSession::wait_for(std::string_view text, int timeout_ms) const {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // Looks at the screen before checking the time, so even a timeout of 0 gets one look.
  do {
    if (capture().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

bool TmuxSession::wait_exit(int* status, int timeout_ms) const {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  do {
    auto out = tmux({"display-message", "-p", "-t", "main", "#{pane_dead} #{pane_dead_status}"});
    // A dead pane that exited with status 3 answers "1 3": the prefix "1 " matches, and the number
    // is read from offset 2. A live pane answers with a leading 0 and is asked again after 50 ms.
    if (!out.empty() && out[0].rfind("1 ", 0) == 0) {
      if (status) *status = std::atoi(out[0].c_str() + 2);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

void TmuxSession::resize(int cols, int rows) {
  tmux({"resize-window", "-t", "main", "-x", std::to_string(cols), "-y", std::to_string(rows)});
}

void TmuxSession::record_output(const std::string& path) const {
  // Appends what the pane prints from this call on; earlier output is not in the file.
  tmux({"pipe-pane", "-t", "main", "-o", "cat >> " + path});
}

}  // namespace tav::testing
