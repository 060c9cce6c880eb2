// A child process killed with SIGKILL at a chosen moment, for crash tests. The child runs `body`
// with the write end of a pipe, through which it tells what it has done (acknowledged saves,
// commits); after `delay_us` microseconds the parent kills it and collects all it wrote.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace tav::testing {

struct KilledChild {
  bool started = false;  // false: no pipe or no fork
  int status = 0;        // waitpid status: WIFSIGNALED unless the child ended by itself
  std::string said;      // everything the child wrote to the pipe before it died
};

inline KilledChild run_and_kill(const std::function<void(int fd)>& body, useconds_t delay_us) {
  KilledChild run;
  int p[2];
  if (pipe(p) != 0) return run;
  pid_t pid = fork();
  if (pid < 0) {
    close(p[0]);
    close(p[1]);
    return run;
  }
  if (pid == 0) {
    close(p[0]);
    body(p[1]);
    _exit(99);  // the body is meant to be killed, not to return
  }
  run.started = true;
  close(p[1]);
  usleep(delay_us);
  kill(pid, SIGKILL);
  waitpid(pid, &run.status, 0);
  char buf[4096];
  for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) run.said.append(buf, size_t(n));
  close(p[0]);
  return run;
}

}  // namespace tav::testing
