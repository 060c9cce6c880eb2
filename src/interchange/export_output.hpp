// Where an export goes: standard output, or a FILE that is written beside itself and takes its
// name only once complete, so that an existing FILE is never left half overwritten. A FILE that
// is no regular file (a device, a FIFO) is written in place.
#pragma once

#include <cstdio>
#include <string>

namespace tav::interchange {

class ExportOutput {
 public:
  // "-" or "" is standard output. False, with the system's errno kept, when FILE cannot be
  // written (its directory not writable, a path that does not exist).
  bool open(const std::string& target);
  ~ExportOutput();  // an output not committed is removed

  std::FILE* stream() const { return stream_; }
  // "standard output" or the FILE as given.
  const std::string& name() const { return name_; }
  // Standard output, or a FILE that is no regular file: written as the export goes.
  bool in_place() const { return in_place_; }
  bool replaces() const { return replaces_; }  // FILE existed before
  int error() const { return error_; }         // errno of what failed, 0 if nothing did

  // Makes what was written the output: flushes it, and for a FILE syncs it, closes it and
  // renames it into place. False, with error() set, when any step fails; a FILE is then as it
  // was and the written copy is gone.
  bool commit();

 private:
  void discard();
  std::string name_, final_path_, temp_path_;
  std::FILE* stream_ = nullptr;
  bool in_place_ = false, replaces_ = false;
  int error_ = 0;
};

}  // namespace tav::interchange
