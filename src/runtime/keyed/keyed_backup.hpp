// A consistent copy of a keyed file's files, taken while a program has the file open or not.
//
// The copy takes no lock a program needs to open or save: it reads the files, and holds the save
// lock on the journal (FileServices::hold) only while it reads the meta copies and copies the
// journal, which a save or a checkpoint holds while it writes. Protocol (docs/file-format.md,
// "Backup while in use"):
//   1. under the save lock, note the checkpoint C of the newest meta copy;
//   2. copy the memo file, the indexes and the data file, without the lock: saves go on, and
//      every slot they change meanwhile is in the journal;
//   3. under the save lock again: when the checkpoint is still C, copy the journal (and the slots
//      of a bulk batch committed since C, which the journal names but does not hold); otherwise a
//      checkpoint came between and the copy starts again (a few times, then it gives up).
// The copy then holds the files at the moment of step 3: the next open of the copy redoes the
// journal's saves, as it would for the original after a kill then.
//
// Each file goes to DIR/NAME.EXT.new, is synced, and is renamed over DIR/NAME.EXT once every
// file is copied (the data file last), then the directory is synced.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/keyed/file_services.hpp"
#include "runtime/keyed/keyed_file.hpp"

namespace tav::keyed {

struct BackupOutcome {
  // Code 0 copied; 2 no data file; 36 not a data file, or no valid meta copy; 51 a checkpoint
  // came between every attempt (the file in constant use); 29, 30, 39 and the like I/O. The
  // file is the one the failure was met in: the collection's by its name ("NAME.K02"), the
  // copy's by its path as `to` gives it ("DIR/NAME.K02.new"), NAME.DAT when no I/O failed; the
  // detail, what was being done there ("read page 12").
  Status status;
  uint32_t attempts = 0;  // copies begun
};
inline constexpr uint32_t kBackupAttempts = 8;

BackupOutcome backup_file(const FileDescription& description, const std::string& from,
                          const std::string& to, FileServices& fs);

}  // namespace tav::keyed
