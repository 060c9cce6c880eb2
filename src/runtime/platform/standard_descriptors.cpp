#include "runtime/platform/standard_descriptors.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tav::platform {

bool ensure_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open(2) gives the lowest free descriptor: with fd closed and every lower one open, that
    // is fd itself. Anything else means the descriptors are not as they seem: give up.
    int opened;
    do opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    while (opened < 0 && errno == EINTR);
    if (opened != fd) {
      if (opened >= 0) close(opened);
      return false;
    }
  }
  return true;
}

}  // namespace tav::platform
