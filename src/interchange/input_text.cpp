#include "interchange/input_text.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

namespace tav::interchange {

namespace {

// A file mapped for reading that another program makes shorter meanwhile turns a read of its
// lost end into SIGBUS. The import cannot go on with bytes that are gone: the handler says which
// file and ends the process at once, before the batch's commit, so nothing of the import is
// stored (the slots it wrote past the collection's end are passed over at the next open).
struct Watched {
  std::atomic<const char*> begin{nullptr};
  std::atomic<size_t> size{0};
  char message[352] = {};
  size_t message_length = 0;
};
constexpr size_t kWatched = 256, kUnwatched = SIZE_MAX;
Watched watched[kWatched];

void on_bus_error(int signal, siginfo_t* info, void*) {
  const char* at = static_cast<const char*>(info->si_addr);
  for (Watched& w : watched) {
    const char* begin = w.begin.load();
    if (begin && at >= begin && at < begin + w.size.load()) {
      ssize_t ignored = ::write(2, w.message, w.message_length);
      (void)ignored;
      _exit(3);
    }
  }
  ::signal(signal, SIG_DFL);  // not a mapped input's: the fault it is
  raise(signal);
}

// The index of the watch now on the mapping at `begin` of `size` bytes, for the file `name`, or
// kUnwatched when every watch is taken (the mapping is read unwatched then).
size_t watch(const char* begin, size_t size, const std::string& name) {
  static const bool installed = [] {
    struct sigaction action {};
    action.sa_sigaction = on_bus_error;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    return sigaction(SIGBUS, &action, nullptr) == 0;
  }();
  if (!installed) return kUnwatched;
  for (size_t i = 0; i < kWatched; ++i) {
    if (watched[i].begin.load()) continue;
    const std::string text = "tavorin: " + name.substr(0, 250) +
                             ": the file was made shorter while it was read; nothing was "
                             "imported\n";
    std::memcpy(watched[i].message, text.data(), text.size());
    watched[i].message_length = text.size();
    watched[i].size.store(size);
    watched[i].begin.store(begin);
    return i;
  }
  return kUnwatched;
}

void unwatch(size_t index) {
  if (index < kWatched) watched[index].begin.store(nullptr);
}

}  // namespace

InputText::~InputText() {
  close();
}

InputText::InputText(InputText&& other) noexcept {
  *this = std::move(other);
}

InputText& InputText::operator=(InputText&& other) noexcept {
  if (this != &other) {
    close();
    const bool held = other.data_ == other.held_.data();
    held_ = std::move(other.held_);
    data_ = held ? held_.data() : std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapping_ = std::exchange(other.mapping_, nullptr);
    watch_ = std::exchange(other.watch_, kUnwatched);
    other.close();
  }
  return *this;
}

void InputText::close() {
  unwatch(std::exchange(watch_, kUnwatched));
  if (mapping_) munmap(mapping_, size_);
  data_ = nullptr;
  size_ = 0;
  mapping_ = nullptr;
  std::string().swap(held_);
}

bool InputText::hold(std::FILE* f) {
  close();
  char buf[1 << 16];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) held_.append(buf, n);
  if (std::ferror(f)) {
    errno = EIO;
    return false;
  }
  data_ = held_.data();
  size_ = held_.size();
  return true;
}

bool InputText::map(int fd, const std::string& name) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  close();
  data_ = "";
  if (st.st_size == 0) return true;
  void* at = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  if (at == MAP_FAILED) return false;
  // The readers go through the file from start to end, most of them more than once.
  madvise(at, size_t(st.st_size), MADV_SEQUENTIAL);
  mapping_ = at;
  data_ = static_cast<const char*>(at);
  size_ = size_t(st.st_size);
  if (!name.empty()) watch_ = watch(data_, size_, name);
  return true;
}

namespace {

// An unnamed temporary file, open for reading and writing, in $TMPDIR (or /tmp): -1, errno set,
// when none can be made.
int unnamed_temporary() {
  const char* dir = std::getenv("TMPDIR");
  const std::string base = dir && *dir ? dir : "/tmp";
  int fd = ::open(base.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  std::string name = base + "/tavorin-input-XXXXXX";  // a file system without unnamed files
  fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0) unlink(name.c_str());
  return fd;
}

// Writes all of `bytes` to `fd`; false, errno set, when it cannot.
bool write_all(int fd, std::string_view bytes) {
  for (size_t at = 0; at < bytes.size();) {
    const ssize_t w = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    at += size_t(w);
  }
  return true;
}

// Copies the rest of `f` to `fd`; false, errno set, when reading or writing fails.
bool copy_to(std::FILE* f, int fd) {
  char buf[1 << 16];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
    if (!write_all(fd, {buf, n})) return false;
  if (std::ferror(f)) errno = EIO;
  return !std::ferror(f);
}

}  // namespace

bool InputText::open(std::FILE* f, const std::string& name) {
  struct stat st;
  const int fd = fileno(f);
  if (fstat(fd, &st) != 0) return false;
  if (S_ISREG(st.st_mode) && lseek(fd, 0, SEEK_CUR) == 0) return map(fd, name);
  // A pipe or a device: copied into a temporary file that has no name (it goes with the
  // mapping), then mapped.
  const int copy = unnamed_temporary();
  if (copy < 0) return hold(f);
  const bool ok = copy_to(f, copy) && map(copy, "");  // a copy of our own: nobody shortens it
  const int saved = errno;
  ::close(copy);
  errno = saved;
  return ok;
}

bool InputText::open(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  const bool ok = open(f, path);
  const int saved = errno;
  std::fclose(f);
  errno = saved;
  return ok;
}

void InputText::let_go(std::string_view part) const {
  // Only pages of the mapping: anything else (a text converted from another encoding) is memory
  // of its own, which dropping would clear.
  if (!mapping_ || part.empty() || part.data() < data_ || part.data() + part.size() > data_ + size_)
    return;
  static const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
  // From the page `part` starts in up to the one it ends in (which the next piece may still be
  // in), so that pieces let go one after another leave no page between them behind.
  const uintptr_t begin = uintptr_t(part.data()) & ~(page - 1);
  const uintptr_t end = (uintptr_t(part.data()) + part.size()) & ~(page - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

SpooledText::SpooledText(Keep keep) : in_memory_(keep == Keep::kInMemory) {
  piece_.reserve(kPiece + 8);
}

SpooledText::~SpooledText() {
  if (fd_ >= 0) ::close(fd_);
}

void SpooledText::write_piece() {
  if (fd_ < 0 && !in_memory_ && !lost_) in_memory_ = (fd_ = unnamed_temporary()) < 0;
  if (fd_ >= 0 && !write_all(fd_, piece_)) lose();
  if (in_memory_) held_ += piece_;
  piece_.clear();
}

void SpooledText::lose() {
  ::close(fd_);
  fd_ = -1;
  lost_ = true;
}

InputText SpooledText::finish() {
  InputText text;
  if (fd_ >= 0) {
    write_piece();
    if (fd_ >= 0 && !text.map(fd_, "")) lose();  // a copy of our own: nobody shortens it
  } else if (in_memory_) {
    // Never more than a piece, no file to spool it to, or asked to hold it.
    text.held_ = std::move(held_) + piece_;
    text.data_ = text.held_.data();
    text.size_ = text.held_.size();
  } else if (!lost_) {
    text.held_ = std::move(piece_);  // one piece, never written out
    text.data_ = text.held_.data();
    text.size_ = text.held_.size();
  }
  held_.clear();
  piece_.clear();
  return text;
}

}  // namespace tav::interchange
