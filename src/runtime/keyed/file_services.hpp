// The keyed store's only door to the file system. Every call returns 0 on success or a positive
// errno value; nothing throws. The store owns the handles it opens and closes each one.
//
// posix_file_services() is the real implementation. MemFileServices (mem_file_services.hpp) is
// its in-memory twin for tests: it injects failures, records every call and can build the files
// a power cut would leave behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tav::keyed {

enum class OpenMode {
  kReadWrite,          // an existing file, through a symbolic link too (the data file)
  kReadWriteNoFollow,  // an existing file that is not a symbolic link (ELOOP) (companions)
  kCreateNew,          // a new empty file; EEXIST when the name exists, a symbolic link too
  kOpenOrCreate,       // an existing file, or a new empty one; never truncates (the data file)
  kReadOnly,           // an existing file, for reading only, through a symbolic link too
};

class FileServices {
 public:
  virtual ~FileServices() = default;
  virtual int open(const std::string& path, OpenMode mode, int& handle) = 0;
  virtual int close(int handle) = 0;
  // Reads up to n bytes at off; `got` is less than n only at the end of the file.
  virtual int read(int handle, uint64_t off, void* buf, size_t n, size_t& got) = 0;
  // Writes all n bytes at off or fails.
  virtual int write(int handle, uint64_t off, const void* buf, size_t n) = 0;
  virtual int sync_data(int handle) = 0;  // fdatasync
  // Advice: the store rewrites small parts of this file in place (its slots, its index pages),
  // scattered over the whole file. The services may then keep the file's cached pages small, so
  // that such a write touches only the pages it changes. Nothing else changes; a failure only
  // loses the advice.
  virtual int advise_in_place_writes(int handle) = 0;
  virtual int size(int handle, uint64_t& bytes) = 0;
  // Reserves [off, off + len) so later writes there cannot fail for lack of space; the file
  // grows to off + len if it is shorter.
  virtual int allocate(int handle, uint64_t off, uint64_t len) = 0;
  // An exclusive advisory lock held until the handle is closed; EWOULDBLOCK when another handle
  // (in this or another process) holds it.
  virtual int lock(int handle) = 0;
  // The save lock: a short exclusive advisory lock on an open file, waited for when another
  // handle holds it, and given back by release. The store holds it on the journal while a save
  // or a checkpoint writes, and a backup while it reads the journal (docs/file-format.md,
  // "Backup while in use").
  virtual int hold(int handle) = 0;
  virtual int release(int handle) = 0;
  virtual int rename(const std::string& from, const std::string& to) = 0;
  virtual int remove(const std::string& path) = 0;
  // Makes creations, renames and removals in the directory durable.
  virtual int sync_dir(const std::string& dir) = 0;
  // The directory holding the file `path` names: its own directory, or, when `path` is a
  // symbolic link, the directory of the file the link leads to (companion files live there).
  virtual int real_directory(const std::string& path, std::string& directory) = 0;
  // A hint, nothing more: true while a great many reads follow, all over the files and in an
  // order they do not keep (the printout of the whole collection in name order); false after.
  // Services may answer those reads another way meanwhile (MappedFileServices); what a read
  // answers never changes.
  virtual void set_bulk_reads(bool on) { (void)on; }
  // A hint, nothing more: the `len` bytes at `off` just written will be synced before long, so
  // the disk may start on them now, while the writer goes on (a large file written in order).
  // Nothing becomes durable by it; the sync still decides.
  virtual void start_writeback(int handle, uint64_t off, uint64_t len) {
    (void)handle;
    (void)off;
    (void)len;
  }
};

// The hint above for as long as the object lives.
class BulkReads {
 public:
  explicit BulkReads(FileServices& fs) : fs_(fs) { fs_.set_bulk_reads(true); }
  ~BulkReads() { fs_.set_bulk_reads(false); }
  BulkReads(const BulkReads&) = delete;
  BulkReads& operator=(const BulkReads&) = delete;

 private:
  FileServices& fs_;
};

// Services over other services that pass every call on to `inner` as it is; a service that
// answers some calls another way (a read cache, mappings) overrides only those.
class ForwardingFileServices : public FileServices {
 public:
  explicit ForwardingFileServices(FileServices& inner) : inner_(inner) {}

  int open(const std::string& path, OpenMode mode, int& handle) override {
    return inner_.open(path, mode, handle);
  }
  int close(int handle) override { return inner_.close(handle); }
  int read(int handle, uint64_t off, void* buf, size_t n, size_t& got) override {
    return inner_.read(handle, off, buf, n, got);
  }
  int write(int handle, uint64_t off, const void* buf, size_t n) override {
    return inner_.write(handle, off, buf, n);
  }
  int sync_data(int handle) override { return inner_.sync_data(handle); }
  int advise_in_place_writes(int handle) override { return inner_.advise_in_place_writes(handle); }
  int size(int handle, uint64_t& bytes) override { return inner_.size(handle, bytes); }
  int allocate(int handle, uint64_t off, uint64_t len) override {
    return inner_.allocate(handle, off, len);
  }
  int lock(int handle) override { return inner_.lock(handle); }
  int hold(int handle) override { return inner_.hold(handle); }
  int release(int handle) override { return inner_.release(handle); }
  int rename(const std::string& from, const std::string& to) override {
    return inner_.rename(from, to);
  }
  int remove(const std::string& path) override { return inner_.remove(path); }
  int sync_dir(const std::string& dir) override { return inner_.sync_dir(dir); }
  int real_directory(const std::string& path, std::string& directory) override {
    return inner_.real_directory(path, directory);
  }
  void set_bulk_reads(bool on) override { inner_.set_bulk_reads(on); }
  void start_writeback(int handle, uint64_t off, uint64_t len) override {
    inner_.start_writeback(handle, off, len);
  }

 protected:
  FileServices& inner_;
};

FileServices& posix_file_services();

}  // namespace tav::keyed
