// File services that remember the last few reads, for a store that reads the same slots again
// and again: the printout asks whether a next record exists (which reads its slots), reads it,
// and later reads it and the one before once more. Each of those reads is a system call that a
// copy in memory answers as well.
//
// The copies are always those of the files as this process last left them: every write,
// allocation, open and close through these services forgets every copy first, and nothing else
// writes the files while the store holds their lock. Only whole reads (`got` equal to the size
// asked for) of at most kMaxBytes are kept, kEntries of them, the oldest given up first.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/keyed/file_services.hpp"

namespace tav::keyed {

class ReadCacheFileServices : public ForwardingFileServices {
 public:
  static constexpr size_t kEntries = 8;
  static constexpr size_t kMaxBytes = 4096;

  explicit ReadCacheFileServices(FileServices& inner) : ForwardingFileServices(inner) {}

  int open(const std::string& path, OpenMode mode, int& handle) override;
  int close(int handle) override;
  int read(int handle, uint64_t off, void* buf, size_t n, size_t& got) override;
  int write(int handle, uint64_t off, const void* buf, size_t n) override;
  int allocate(int handle, uint64_t off, uint64_t len) override;

  // Reads answered from memory since the services were made, for tests and benchmarks.
  uint64_t hits() const { return hits_; }

 private:
  struct Entry {
    int handle = -1;  // -1: empty
    uint64_t off = 0;
    std::vector<char> bytes;
  };
  void forget();

  std::array<Entry, kEntries> entries_{};
  size_t next_ = 0;  // the entry the next kept read replaces
  uint64_t hits_ = 0;
};

// The system's file services, reading through mappings of the files during bulk reads
// (MappedFileServices), with a read cache in front: one for the whole program.
FileServices& cached_posix_file_services();

}  // namespace tav::keyed
