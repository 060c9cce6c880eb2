/*
 * Runs a cupsd of its own out of a temporary directory and points this process at it, so that
 * printing reaches queues whose output lands in files. start() builds the directory tree and both
 * configuration files, switches the environment, spawns the daemon and polls its socket until it
 * answers; stop() undoes all of that. Queues are added by running lpadmin, which inherits the
 * changed environment and so talks to the private daemon. The server therefore has to be started
 * before any queue is added or job awaited, and output has to be read before stop() deletes the
 * directory.
 */
#include "print/private_spooler.hpp"

#include <cups/cups.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace tav::testing {

namespace fs = std::filesystem;

namespace {

constexpr const char* kCupsd = "/usr/sbin/cupsd";
constexpr const char* kSystemServerBin = "/usr/lib/cups";

// Searches a fixed list of directories instead of PATH. A name found nowhere comes back bare, and
// posix_spawn, which does no path search, then looks for it in the current directory.
std::string program_path(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    std::string p = std::string(dir) + "/" + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return name;
}

bool write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

// A file that cannot be opened reads as an empty string, so callers need no separate check for a
// log or output file that does not exist yet.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The unprivileged account cupsd runs its backends as when this process is root (cupsd refuses
// to run them as root), and the group that goes with it.
bool service_account(uid_t* uid, gid_t* gid, std::string* user, std::string* group_name) {
  if (::geteuid() != 0) {
    *uid = ::geteuid();
    *gid = ::getegid();
  } else {
    passwd* pw = nullptr;
    for (const char* name : {"lp", "daemon", "nobody"})
      if ((pw = ::getpwnam(name)) != nullptr) break;
    if (pw == nullptr) return false;
    *uid = pw->pw_uid;
    *gid = pw->pw_gid;
  }
  // The names are needed because cupsd's User and Group directives are written with them below. An
  // id without a passwd or group entry fails here. getpwuid may reuse the buffer getpwnam
  // returned, so the ids are copied out first.
  passwd* pw = ::getpwuid(*uid);
  struct group* gr = ::getgrgid(*gid);
  if (pw == nullptr || gr == nullptr) return false;
  *user = pw->pw_name;
  *group_name = gr->gr_name;
  return true;
}

// Keeps "unset" apart from "set to empty", so that stop() can put back exactly the state it found.
std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace

bool PrivateSpooler::installed() {
  return ::access(kCupsd, X_OK) == 0 && ::access(program_path("lpadmin").c_str(), X_OK) == 0 &&
         fs::exists(fs::path(kSystemServerBin) / "daemon" / "cups-exec");
}

bool PrivateSpooler::fail(std::string* error, const std::string& why) {
  // The message has to be complete before stop(), which deletes the directory holding the logs and
  // clears root_.
  if (error != nullptr) *error = why + (running() ? "" : "\n" + log_tail());
  stop();
  return false;
}

std::string PrivateSpooler::log_tail() const {
  if (root_.empty()) return {};
  // cupsd's own output comes last, so it survives when the 4000-byte limit cuts the front of a
  // long error log.
  std::string log = read_file(log_path()) + read_file(root_ + "/log/cupsd.out");
  return log.size() > 4000 ? log.substr(log.size() - 4000) : log;
}

bool PrivateSpooler::start(std::string* error) {
  if (running()) return true;
  char tmpl[] = "/tmp/tavcups-XXXXXX";  // short: the socket path must fit in sun_path
  // mkdtemp fills in the X's inside tmpl itself, hence a writable array. On failure root_ has not
  // been set from it, so there is no new directory to remove.
  if (::mkdtemp(tmpl) == nullptr) return fail(error, std::string("mkdtemp: ") + strerror(errno));
  root_ = tmpl;
  socket_ = root_ + "/cups.sock";
  uid_t uid;
  gid_t gid;
  std::string user, group;
  if (!service_account(&uid, &gid, &user, &group))
    return fail(error, "no unprivileged account to run the spooler's backends as");

  std::error_code ec;
  for (const char* d : {"etc", "spool", "spool/tmp", "cache", "state", "log", "bin", "bin/backend",
                        "bin/filter", "out", "home"})
    fs::create_directories(fs::path(root_) / d, ec);
  // The backends run as the service account: they must reach the output directory and write in
  // it; everything else stays root's (cupsd fixes its own spool directories' owners).
  ::chmod(root_.c_str(), 0755);
  ::chmod((root_ + "/out").c_str(), 0777);
  if (::geteuid() == 0 && ::chown((root_ + "/out").c_str(), uid, gid) != 0)
    return fail(error, std::string("chown out: ") + strerror(errno));
  // ServerBin is set to root_/bin, so cupsd looks for its helper programs there. These two
  // directories are borrowed from the installed CUPS, while backend and filter stay private.
  for (const char* d : {"daemon", "notifier"}) {
    fs::create_directory_symlink(fs::path(kSystemServerBin) / d, fs::path(root_) / "bin" / d, ec);
    if (ec) return fail(error, "symlink " + std::string(d) + ": " + ec.message());
  }
  // CUPS picks a backend by the scheme of the device URI, so this file name must match the
  // "tavout:" that add_queue() uses.
  fs::path backend = fs::path(root_) / "bin/backend/tavout";
  fs::copy_file(TAV_TEST_BACKEND, backend, ec);
  if (ec) return fail(error, "copy test backend: " + ec.message());
  ::chmod(backend.c_str(), 0755);  // not 0700: cupsd then runs it as the service account

  // The only Listen line is the socket, so no TCP port is opened. The policy allows every
  // operation without authentication, which lets lpadmin work for an ordinary user.
  // PreserveJobHistory keeps finished jobs listed; wait_completed() and completed_titles() depend
  // on that.
  std::string conf =
      "LogLevel debug\n"
      "Listen " +
      socket_ +
      "\n"
      "Browsing No\n"
      "BrowseLocalProtocols none\n"
      "WebInterface No\n"
      "DefaultAuthType None\n"
      "DefaultPolicy tavtest\n"
      "PreserveJobHistory Yes\n"
      "<Policy tavtest>\n  <Limit All>\n    Order allow,deny\n    Allow all\n  </Limit>\n"
      "</Policy>\n"
      "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n";
  // CUPS takes these directives from cups-files.conf, not cupsd.conf. Each path lies under root_,
  // so removing that directory removes everything the daemon was told to write.
  std::string files = "ServerRoot " + root_ + "/etc\n" + "RequestRoot " + root_ + "/spool\n" +
                      "TempDir " + root_ + "/spool/tmp\n" + "CacheDir " + root_ + "/cache\n" +
                      "StateDir " + root_ + "/state\n" + "ServerBin " + root_ + "/bin\n" +
                      "ErrorLog " + root_ + "/log/error_log\n" + "AccessLog " + root_ +
                      "/log/access_log\n" + "PageLog " + root_ + "/log/page_log\n" + "Printcap " +
                      root_ + "/printcap\n" + "User " + user + "\n" + "Group " + group + "\n" +
                      "SystemGroup root\n"
                      "FileDevice No\n";
  if (!write_file(root_ + "/cupsd.conf", conf) || !write_file(root_ + "/cups-files.conf", files))
    return fail(error, "cannot write the spooler's configuration");

  // Point this process and its children at the private spooler before anything talks to CUPS.
  auto set = [this](const char* name, const char* value) {
    // The old value is recorded before it is overwritten, and stop() restores the list from the
    // back. LPDEST and PRINTER are cleared because either would override the default queue set
    // with lpadmin -d.
    saved_env_.emplace_back(name, env_value(name));
    if (value != nullptr)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  };
  set("CUPS_SERVER", socket_.c_str());
  set("HOME", (root_ + "/home").c_str());
  set("LPDEST", nullptr);
  set("PRINTER", nullptr);
  cupsSetServer(nullptr);  // forget any server libcups has already chosen

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  std::string out = root_ + "/log/cupsd.out";
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // File actions run in the order added: descriptor 1 must already be the log file when it is
  // copied to 2.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::string c = root_ + "/cupsd.conf", s = root_ + "/cups-files.conf";
  // With -f cupsd stays in the foreground, so the spawned pid remains the daemon's own and can be
  // waited for and signalled.
  std::vector<char*> argv = {const_cast<char*>(kCupsd),
                             const_cast<char*>("-f"),
                             const_cast<char*>("-c"),
                             c.data(),
                             const_cast<char*>("-s"),
                             s.data(),
                             nullptr};
  pid_t pid;
  int rc = posix_spawn(&pid, kCupsd, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, so rc is used here and not errno.
  if (rc != 0) return fail(error, std::string("cannot start cupsd: ") + strerror(rc));
  pid_ = pid;

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    int status;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // waitpid has already reaped the child. Clearing pid_ keeps stop() from signalling a number
      // that may since belong to another process.
      pid_ = -1;
      return fail(error, "cupsd exited at start-up");
    }
    // A successful connection is the sign of readiness. Each attempt is limited to 200 ms, and the
    // loop goes on for about ten seconds.
    http_t* http = httpConnect2(socket_.c_str(), 631, nullptr, AF_UNSPEC, HTTP_ENCRYPTION_NEVER, 1,
                                200, nullptr);
    if (http != nullptr) {
      httpClose(http);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // fail() adds the log only when running() is false, but here the daemon was started and has not
  // exited, so the tail is fetched by hand before stop() removes it.
  std::string tail = log_tail();
  stop();
  if (error != nullptr) *error = "cupsd did not answer on " + socket_ + "\n" + tail;
  return false;
}

// Can be called after a start() that failed at any stage: each part checks its own state and
// resets it, so a second call finds nothing to do.
void PrivateSpooler::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status;
    // Zero means the child is still alive. After five seconds it is killed and then waited for
    // without a limit, so no zombie is left.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
  }
  for (auto it = saved_env_.rbegin(); it != saved_env_.rend(); ++it) {
    if (it->second)
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    else
      ::unsetenv(it->first.c_str());
  }
  // Makes libcups drop the private socket and choose its server again from the restored
  // environment.
  if (!saved_env_.empty()) cupsSetServer(nullptr);
  saved_env_.clear();
  // Comes after the daemon has ended, since until then it could still be writing into this tree.
  if (!root_.empty()) {
    std::error_code ec;
    fs::remove_all(root_, ec);
    root_.clear();
  }
}

// In lpadmin, -E after -p enables the queue and makes it accept jobs; before -p it would ask for
// encryption. The raw model leaves the bytes unfiltered. With root_ "/tmp/tavcups-Ab12Cd", queue
// "kitchen" gets the URI "tavout:/tmp/tavcups-Ab12Cd/out/kitchen.out".
bool PrivateSpooler::add_queue(const std::string& name, std::string* error, bool make_default) {
  std::string out;
  int rc =
      run({"lpadmin", "-p", name, "-E", "-v", "tavout:" + output_path(name), "-m", "raw"}, &out);
  if (rc == 0 && make_default) rc = run({"lpadmin", "-d", name}, &out);
  if (rc != 0) {
    if (error != nullptr) *error = "lpadmin failed (" + std::to_string(rc) + "): " + out;
    return false;
  }
  return true;
}

std::string PrivateSpooler::output_path(const std::string& queue) const {
  return root_ + "/out/" + queue + ".out";
}

std::string PrivateSpooler::output(const std::string& queue) const {
  return read_file(output_path(queue));
}

// The state is just whether an empty file such as "kitchen.out.offline" exists beside the output,
// so repeating a call changes nothing.
void PrivateSpooler::set_offline(const std::string& queue, bool offline) const {
  std::string marker = output_path(queue) + ".offline";
  if (offline)
    write_file(marker, "");
  else
    ::unlink(marker.c_str());
}

// Returns the program's exit code, or -1 if it could not be run or was ended by a signal. Standard
// output and error share one pipe, so output holds both as they were written.
int PrivateSpooler::run(const std::vector<std::string>& args, std::string* output) const {
  if (args.empty()) return -1;
  int fds[2];
  // O_CLOEXEC closes the original pipe ends in the child; the copies made by dup2 stay open. The
  // parent closes its own write end after the spawn, or the read loop would never see the end.
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  std::string path = program_path(args[0]);
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    if (output != nullptr) *output = "cannot run " + path + ": " + strerror(rc);
    return -1;
  }
  std::string text;
  char buf[4096];
  // The pipe is drained before waitpid: a child that writes more than the pipe holds would
  // otherwise block and never exit.
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (output != nullptr) *output = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {

// The queue's jobs that are still to print (which = CUPS_WHICHJOBS_ACTIVE) or that completed
// successfully (CUPS_WHICHJOBS_COMPLETED; cancelled and aborted jobs are not counted). -1 when
// the spooler does not answer.
int count_jobs(const std::string& queue, int which) {
  cups_job_t* jobs = nullptr;
  int n = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, queue.c_str(), 0, which);
  if (n < 0) return -1;
  int counted = 0;
  for (int i = 0; i < n; ++i)
    if (which == CUPS_WHICHJOBS_ACTIVE || jobs[i].state == IPP_JSTATE_COMPLETED) ++counted;
  cupsFreeJobs(n, jobs);
  return counted;
}

}  // namespace

// The count covers the queue's whole history, not just jobs sent since the call: after two
// finished jobs, waiting for one more means passing 3. Active jobs are asked for first, so a job
// finishing between the two queries is still counted. An unanswered query gives -1, which fails
// the test and is retried until the deadline.
bool PrivateSpooler::wait_completed(const std::string& queue, int completed, int timeout_ms) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (count_jobs(queue, CUPS_WHICHJOBS_ACTIVE) == 0 &&
        count_jobs(queue, CUPS_WHICHJOBS_COMPLETED) >= completed)
      return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Unlike count_jobs(), this does not look at the job state, so cancelled and aborted jobs are
// listed too. An unanswered query gives an empty list.
std::vector<std::string> PrivateSpooler::completed_titles(const std::string& queue) const {
  cups_job_t* jobs = nullptr;
  int n = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, queue.c_str(), 0, CUPS_WHICHJOBS_COMPLETED);
  std::vector<std::pair<int, std::string>> found;
  for (int i = 0; i < n; ++i)
    found.emplace_back(jobs[i].id, jobs[i].title != nullptr ? jobs[i].title : "");
  cupsFreeJobs(n, jobs);
  // Pairs compare by job id first, which puts the titles in the order the jobs were created.
  std::sort(found.begin(), found.end());
  std::vector<std::string> titles;
  for (auto& [id, title] : found) titles.push_back(title);
  return titles;
}

}  // namespace tav::testing
