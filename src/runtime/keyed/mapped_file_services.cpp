#include "runtime/keyed/mapped_file_services.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <csetjmp>
#include <csignal>
#include <cstring>

namespace tav::keyed {
namespace {

// Where a SIGBUS inside copy_from_mapping() jumps to, while one runs on this thread.
thread_local sigjmp_buf* t_fault_exit = nullptr;
struct sigaction g_previous_bus {};

void on_bus(int sig, siginfo_t* info, void* context) {
  if (t_fault_exit != nullptr) siglongjmp(*t_fault_exit, 1);
  // Not a read through a mapping: whatever handled SIGBUS before does.
  if ((g_previous_bus.sa_flags & SA_SIGINFO) != 0) {
    g_previous_bus.sa_sigaction(sig, info, context);
    return;
  }
  if (g_previous_bus.sa_handler != SIG_DFL && g_previous_bus.sa_handler != SIG_IGN) {
    g_previous_bus.sa_handler(sig);
    return;
  }
  signal(sig, SIG_DFL);
  raise(sig);  // delivered at once: SA_NODEFER leaves SIGBUS unblocked here
}

// Puts on_bus in place unless it is there already, keeping the handler it replaces.
void catch_bus() {
  struct sigaction current {};
  if (sigaction(SIGBUS, nullptr, &current) != 0) return;
  if ((current.sa_flags & SA_SIGINFO) != 0 && current.sa_sigaction == on_bus) return;
  struct sigaction sa {};
  sa.sa_sigaction = on_bus;
  sigemptyset(&sa.sa_mask);
  // SA_NODEFER: the jump out of the handler leaves SIGBUS unblocked without restoring a mask.
  sa.sa_flags = SA_SIGINFO | SA_NODEFER;
  g_previous_bus = current;
  sigaction(SIGBUS, &sa, nullptr);
}

// Copies n bytes of a mapping; false when the file no longer holds them (SIGBUS).
[[gnu::noinline]] bool copy_from_mapping(void* to, const char* from, size_t n) {
  sigjmp_buf exit;
  if (sigsetjmp(exit, 0) != 0) {
    t_fault_exit = nullptr;
    return false;
  }
  t_fault_exit = &exit;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  std::memcpy(to, from, n);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  t_fault_exit = nullptr;
  return true;
}

}  // namespace

MappedFileServices::~MappedFileServices() {
  for (File& f : files_) unmap(f);
}

MappedFileServices::File* MappedFileServices::find(int handle) {
  for (File& f : files_)
    if (f.handle == handle) return &f;
  return nullptr;
}

void MappedFileServices::unmap(File& f) {
  if (f.base != nullptr) ::munmap(const_cast<char*>(f.base), f.mapped);
  f.base = nullptr;
  f.mapped = 0;
}

int MappedFileServices::open(const std::string& path, OpenMode mode, int& handle) {
  int error = inner_.open(path, mode, handle);
  if (error == 0) files_.push_back({.handle = handle});
  return error;
}

int MappedFileServices::close(int handle) {
  auto it = std::find_if(files_.begin(), files_.end(),
                         [handle](const File& f) { return f.handle == handle; });
  if (it != files_.end()) {
    unmap(*it);
    files_.erase(it);
  }
  return inner_.close(handle);
}

void MappedFileServices::map_for(File& f, uint64_t end) {
  if (!f.read_yet) {
    f.read_yet = true;
    uint64_t bytes = 0;
    if (inner_.size(f.handle, bytes) == 0) f.at_least = std::max(f.at_least, bytes);
  } else if (end > f.at_least || f.at_least - f.mapped < std::max(kRemapBytes, f.mapped / 8)) {
    return;  // past what the file is known to hold, or not grown enough to be worth a mapping
  }
  if (f.at_least == 0 || f.at_least != static_cast<size_t>(f.at_least)) return;
  auto length = static_cast<size_t>(f.at_least);
  void* p = f.base == nullptr
                ? ::mmap(nullptr, length, PROT_READ, MAP_SHARED, f.handle, 0)
                : ::mremap(const_cast<char*>(f.base), f.mapped, length, MREMAP_MAYMOVE);
  if (p == MAP_FAILED) return;  // reads go on through inner_ (a mapping made before stays)
  catch_bus();
  f.base = static_cast<const char*>(p);
  f.mapped = length;
}

void MappedFileServices::set_bulk_reads(bool on) {
  bulk_ = on;
  if (on) return;
  for (File& f : files_) {
    unmap(f);
    f.read_yet = false;
  }
}

int MappedFileServices::read(int handle, uint64_t off, void* buf, size_t n, size_t& got) {
  File* f = bulk_ ? find(handle) : nullptr;
  if (f != nullptr && f->mappable) {
    uint64_t end = off + n;
    if (end > f->mapped) map_for(*f, end);
    if (end <= f->mapped && end >= off) {
      if (copy_from_mapping(buf, f->base + off, n)) {
        got = n;
        ++mapped_reads_;
        return 0;
      }
      ++faults_;
      unmap(*f);
      f->mappable = false;
    }
  }
  return inner_.read(handle, off, buf, n, got);
}

int MappedFileServices::write(int handle, uint64_t off, const void* buf, size_t n) {
  int error = inner_.write(handle, off, buf, n);
  if (File* f = find(handle); error == 0 && f != nullptr)
    f->at_least = std::max(f->at_least, off + n);
  return error;
}

int MappedFileServices::allocate(int handle, uint64_t off, uint64_t len) {
  int error = inner_.allocate(handle, off, len);
  if (File* f = find(handle); error == 0 && f != nullptr)
    f->at_least = std::max(f->at_least, off + len);
  return error;
}

}  // namespace tav::keyed
