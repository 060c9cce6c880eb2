#include "interchange/export_output.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace tav::interchange {

bool ExportOutput::open(const std::string& target) {
  if (target.empty() || target == "-") {
    name_ = "standard output";
    stream_ = stdout;
    in_place_ = true;
    // Unbuffered: each stretch of recipes is one write, so a failed write tells how far the
    // output got.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    return true;
  }
  name_ = final_path_ = target;
  struct stat st {};
  const bool exists = stat(target.c_str(), &st) == 0;
  replaces_ = exists;
  if (exists && !S_ISREG(st.st_mode)) {  // a device or a FIFO: there is nothing to keep whole
    in_place_ = true;
    stream_ = std::fopen(target.c_str(), "wb");
    if (!stream_) error_ = errno;
    if (stream_) std::setvbuf(stream_, nullptr, _IONBF, 0);
    return stream_ != nullptr;
  }
  // Through a symbolic link the file it names is replaced, not the link.
  char resolved[PATH_MAX];
  if (exists && realpath(target.c_str(), resolved)) final_path_ = resolved;
  temp_path_ = final_path_ + ".XXXXXX";
  const int fd = mkostemp(temp_path_.data(), O_CLOEXEC);
  if (fd < 0) {
    error_ = errno;
    temp_path_.clear();
    return false;
  }
  // The mode the file has, or the one a new file gets.
  mode_t mode = st.st_mode & 07777;
  if (!exists) {
    const mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  }
  if (fchmod(fd, mode) != 0 || !(stream_ = fdopen(fd, "wb"))) {
    error_ = errno;
    close(fd);
    discard();
    return false;
  }
  std::setvbuf(stream_, nullptr, _IONBF, 0);
  return true;
}

ExportOutput::~ExportOutput() {
  discard();
}

void ExportOutput::discard() {
  if (stream_ && stream_ != stdout) std::fclose(stream_);
  if (stream_ != stdout) stream_ = nullptr;
  if (!temp_path_.empty()) unlink(temp_path_.c_str());
  temp_path_.clear();
}

bool ExportOutput::commit() {
  if (!stream_) return false;
  auto failed = [this](int err) {
    error_ = err ? err : EIO;
    discard();
    return false;
  };
  errno = 0;
  if (std::fflush(stream_) != 0 || std::ferror(stream_)) return failed(errno);
  if (stream_ == stdout) return true;
  if (!temp_path_.empty() && fsync(fileno(stream_)) != 0) return failed(errno);
  std::FILE* f = stream_;
  stream_ = nullptr;
  if (std::fclose(f) != 0) return failed(errno);
  if (!temp_path_.empty() && rename(temp_path_.c_str(), final_path_.c_str()) != 0)
    return failed(errno);
  temp_path_.clear();
  return true;
}

}  // namespace tav::interchange
