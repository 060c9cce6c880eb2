// File services that answer reads from a read-only shared mapping of each file while bulk reads
// are on (set_bulk_reads): the printout of the whole collection reads every record and memo slot
// in name order, which the files do not keep, and each such read would otherwise be one system
// call. Outside bulk reads every call goes to `inner` as it is, and no file is mapped: the pages
// a mapping has read count in the process's resident memory until it is given up, which the
// recipe list's browsing must not pay for. Bulk reads off gives up every mapping.
//
// Over the system's file services only (`inner`'s handles are file descriptors). Everything but
// a read goes to `inner` as it is. A file is mapped at its first read, as long as it is then;
// reads inside the mapping are a copy, reads outside it go to `inner`. The mapping shares the
// system's cache of the file, so it sees every write through `inner` at once. The files only grow
// through these services (writes past the end, allocate), never shrink; once they have grown a
// good deal past the mapping (kRemapBytes, or an eighth of the mapping when that is more) the
// next read past it maps the longer file.
//
// A file made shorter behind the store's back (another program ignoring its lock) turns a read
// of the lost part of the mapping into SIGBUS. A read through the mapping catches that signal:
// the file is no longer mapped, and that read and every later one go to `inner`, which answers
// what the file now holds (a short read). SIGBUS that is not such a read goes to the handler
// there was before. The catch is set up when a file is mapped; a handler installed for SIGBUS
// after that (opening the terminal) takes it over until the next mapping.
//
// Not safe for use by two threads at once, as the store itself is not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/keyed/file_services.hpp"

namespace tav::keyed {

class MappedFileServices : public ForwardingFileServices {
 public:
  static constexpr uint64_t kRemapBytes = uint64_t{1} << 20;

  explicit MappedFileServices(FileServices& inner) : ForwardingFileServices(inner) {}
  ~MappedFileServices() override;
  MappedFileServices(const MappedFileServices&) = delete;
  MappedFileServices& operator=(const MappedFileServices&) = delete;

  int open(const std::string& path, OpenMode mode, int& handle) override;
  int close(int handle) override;
  int read(int handle, uint64_t off, void* buf, size_t n, size_t& got) override;
  int write(int handle, uint64_t off, const void* buf, size_t n) override;
  int allocate(int handle, uint64_t off, uint64_t len) override;
  void set_bulk_reads(bool on) override;

  // Reads answered from a mapping, and mappings given up because the file had become shorter,
  // since the services were made; for tests and benchmarks.
  uint64_t mapped_reads() const { return mapped_reads_; }
  uint64_t faults() const { return faults_; }

 private:
  struct File {
    int handle = -1;
    const char* base = nullptr;  // the mapping, or null
    uint64_t mapped = 0;         // its length
    uint64_t at_least = 0;       // bytes the file is known to hold: its length when mapped, and
                                 // every write and allocation since
    bool mappable = true;        // false once a read through the mapping faulted
    bool read_yet = false;       // mapped at the first read of bulk reads
  };
  File* find(int handle);
  // Maps (or maps again, longer) `f` when its first read comes, or when it has grown enough
  // past the mapping for a read that ends at `end` to fall inside.
  void map_for(File& f, uint64_t end);
  void unmap(File& f);

  std::vector<File> files_;
  bool bulk_ = false;
  uint64_t mapped_reads_ = 0;
  uint64_t faults_ = 0;
};

}  // namespace tav::keyed
