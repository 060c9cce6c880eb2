#include "interchange/input_text.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

namespace tav::interchange {

InputText::~InputText() {
  close();
}

InputText::InputText(InputText&& other) noexcept {
  *this = std::move(other);
}

InputText& InputText::operator=(InputText&& other) noexcept {
  if (this != &other) {
    close();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapping_ = std::exchange(other.mapping_, nullptr);
  }
  return *this;
}

void InputText::close() {
  if (mapping_) munmap(mapping_, size_);
  data_ = nullptr;
  size_ = 0;
  mapping_ = nullptr;
}

bool InputText::map(int fd) {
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
  return true;
}

bool InputText::open(std::FILE* f) {
  struct stat st;
  const int fd = fileno(f);
  if (fstat(fd, &st) != 0) return false;
  if (S_ISREG(st.st_mode) && lseek(fd, 0, SEEK_CUR) == 0) return map(fd);
  // A pipe or a device: copied into a temporary file that has no name (it goes with the
  // mapping), then mapped.
  std::FILE* copy = std::tmpfile();
  if (!copy) return false;
  char buf[1 << 16];
  size_t n;
  bool ok = true;
  while (ok && (n = std::fread(buf, 1, sizeof buf, f)) > 0) ok = std::fwrite(buf, 1, n, copy) == n;
  ok = ok && !std::ferror(f) && std::fflush(copy) == 0 && map(fileno(copy));
  const int saved = errno;
  std::fclose(copy);
  if (!ok) errno = std::ferror(f) ? EIO : saved;
  return ok;
}

bool InputText::open(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  const bool ok = open(f);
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

}  // namespace tav::interchange
