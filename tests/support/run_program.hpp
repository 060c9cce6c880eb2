// Runs a program from an argument vector (posix_spawnp, never through a shell), with standard
// input from /dev/null, and collects its exit status, standard output and standard error.
// Header-only, so every test binary can use it whatever it links.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.hpp"

extern char** environ;

namespace tav::testing {

struct ProgramOutcome {
  bool started = false;  // false: the program could not be started (not installed)
  int status = -1;       // waitpid status
  std::string out, err;
  bool exited_with(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
  bool exited_ok() const { return exited_with(0); }
};

inline std::string read_whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs argv with `extra_env` added to (or replacing entries of) the environment, in directory cwd
// when one is given. stdout and stderr go through temporary files, so neither can fill a pipe and
// stall the child.
inline ProgramOutcome run_program(
    const std::vector<std::string>& argv,
    const std::vector<std::pair<std::string, std::string>>& extra_env = {},
    const std::string& cwd = {}) {
  ProgramOutcome r;
  std::string out_path = temp_base() + "/tav-run-out-XXXXXX";
  std::string err_path = temp_base() + "/tav-run-err-XXXXXX";
  char* out_name = out_path.data();
  char* err_name = err_path.data();
  int out_fd = mkstemp(out_name);
  int err_fd = mkstemp(err_name);
  if (out_fd < 0 || err_fd < 0) {
    r.err = std::string("mkstemp: ") + std::strerror(errno);
    for (auto [fd, name] : {std::pair{out_fd, out_name}, std::pair{err_fd, err_name}}) {
      if (fd < 0) continue;
      close(fd);
      unlink(name);
    }
    return r;
  }
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    bool replaced = false;
    for (const auto& [k, v] : extra_env) replaced = replaced || entry.rfind(k + "=", 0) == 0;
    if (!replaced) env_strings.push_back(entry);
  }
  for (const auto& [k, v] : extra_env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args_copy = argv;
  std::vector<char*> args;
  for (auto& a : args_copy) args.push_back(a.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out_fd);
  close(err_fd);
  if (rc == 0) {
    r.started = true;
    waitpid(pid, &r.status, 0);
    // posix_spawnp may report a missing program as the child's exit status 127.
    if (WIFEXITED(r.status) && WEXITSTATUS(r.status) == 127) r.started = false;
  }
  r.out = read_whole_file(out_name);
  r.err = read_whole_file(err_name);
  unlink(out_name);
  unlink(err_name);
  return r;
}

}  // namespace tav::testing
