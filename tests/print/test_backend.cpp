// A CUPS backend for the private test spooler: appends each job's bytes, unchanged, to the file
// its device URI names ("tavout:/absolute/path"). Called without arguments it lists itself, as
// backends do for device discovery. When "<path>.offline" exists it reports the printer off-line
// (an error-level reason) and stops the queue, holding the job, so tests can see an off-line
// printer; the next job that goes through clears the reason again.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int kBackendOk = 0;
constexpr int kBackendFailed = 1;
constexpr int kBackendStop = 4;  // stop the queue

bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 1) {
    std::puts("direct tavout \"Unknown\" \"Tavorin test output\"");
    return kBackendOk;
  }
  if (argc < 6 || argc > 7) {
    std::fprintf(stderr, "Usage: %s job-id user title copies options [file]\n", argv[0]);
    return kBackendFailed;
  }
  const char* uri = std::getenv("DEVICE_URI");
  if (uri == nullptr || std::strncmp(uri, "tavout:", 7) != 0 || uri[7] != '/') {
    std::fprintf(stderr, "ERROR: bad device URI\n");
    return kBackendFailed;
  }
  std::string path = uri + 7;
  if (::access((path + ".offline").c_str(), F_OK) == 0) {
    std::fprintf(stderr, "STATE: +offline-error\nERROR: printer is off-line\n");
    return kBackendStop;
  }
  std::fprintf(stderr, "STATE: -offline-error\n");  // the printer is back, as real backends say
  int in = 0;
  if (argc == 7) {
    in = ::open(argv[6], O_RDONLY | O_CLOEXEC);
    if (in < 0) {
      std::fprintf(stderr, "ERROR: cannot open print file: %s\n", std::strerror(errno));
      return kBackendFailed;
    }
  }
  int out = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (out < 0) {
    std::fprintf(stderr, "ERROR: cannot open %s: %s\n", path.c_str(), std::strerror(errno));
    return kBackendFailed;
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::fprintf(stderr, "ERROR: read failed: %s\n", std::strerror(errno));
      return kBackendFailed;
    }
    if (n == 0) break;
    if (!write_all(out, buf, static_cast<size_t>(n))) {
      std::fprintf(stderr, "ERROR: write failed: %s\n", std::strerror(errno));
      return kBackendFailed;
    }
  }
  if (::close(out) != 0) return kBackendFailed;
  return kBackendOk;
}
