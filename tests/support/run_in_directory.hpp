// Runs a program in a directory of its own choosing (a collection's), standard input from
// /dev/null, and collects its exit status, standard output and standard error. Header-only, for
// the end-to-end tests of the subcommands.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/run_program.hpp"

namespace tav::testing {

struct DirectoryOutcome {
  int status = -1;  // the exit status, -1 when the program did not exit
  std::string out, err;
};

// Whether `text` holds `part` (for the messages a run printed).
inline bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

inline DirectoryOutcome run_in_directory(const std::string& program, const std::string& dir,
                                         std::vector<std::string> args) {
  const std::string out = dir + "/.out", err = dir + "/.err";
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(120);
    int fi = open("/dev/null", O_RDONLY),
        fo = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600),
        fe = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fi, 0), dup2(fo, 1), dup2(fe, 2);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_whole_file(out), read_whole_file(err)};
}

}  // namespace tav::testing
