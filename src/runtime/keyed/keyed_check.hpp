// The integrity check of a keyed file: reads every file of it and changes none. It checks the
// header and stored description, both meta copies, every record slot and memo slot (checksums,
// the memo's sequence, the sequences against the journal), the free list and the live count,
// the journal as the next open would read it, and every index against the records (each page
// as a search checks it, the order across pages, one entry per record and key, each entry
// naming a live record with that value, the entry count). Records the journal still holds are
// taken from the journal, as the next open would write them.
//
// The companion index, when the description has one, is checked the same way, with its own
// rule for what it may hold: every value of every live record must have its entry, and an
// entry must name a record slot of the file; but an entry naming a deleted record, or a value
// its record no longer holds, is not a problem. Recovery after an unclean end leaves such
// entries (the journal does not carry a record's values before the operation), a clean close
// keeps them until the record changes again or the indexes are rebuilt, and the index's
// callers check each record they find, so they cannot tell damage from a past unclean end.
//
// The check holds the data file's lock while it runs, as an open does: a file in use by another
// program cannot be checked (code 51). It reads the slots in order in chunks, once, and keeps of
// the index entries the records call for only an order-independent digest per index
// (entry_digest.hpp), which a walk of each index in order matches against the entries it holds:
// memory stays constant and nothing is sorted. Only an index whose digest differs (or that has a
// damaged page, or a unique value twice) is compared entry by entry to name each difference: the
// slots are read again and that index's expected entries sorted in bounded memory (spilled into a
// temporary file under `temp_directory`), as a rebuild sorts them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "runtime/keyed/errors.hpp"
#include "runtime/keyed/file_services.hpp"
#include "runtime/keyed/keyed_file.hpp"

namespace tav::keyed {

// One problem: the file ("TAVORIN.DAT"), the place in it ("record 3", "page 7", "meta copy
// B", or ""), what is wrong, and what the next open does about it.
struct CheckProblem {
  std::string file, where, what, next_open;
};

// The sort below is made only for an index that does not match its records.
struct CheckOptions {
  std::string temp_directory = "/tmp";       // for the sort of the expected index entries
  FileServices* temp_fs = nullptr;           // where that directory is; nullptr: the real files
  KeyedFile::RebuildProgress progress;       // called now and then with (done, total), as a rebuild
  size_t sort_budget = 1u << 20;             // memory for that sort of a key's entries
  size_t companion_sort_budget = 16u << 20;  // the companion index's own, for its many entries
};

struct CheckResult {
  // Code 0: the check ran. Otherwise why it could not (2, 51, 30, ...), the file that stopped it
  // ("TAVORIN.K02", or the temporary file of the sort) and what it was doing there ("records 1
  // to 112: Permission denied", "opening it", "reading its pages").
  Status status;
  uint64_t problems = 0;  // problems reported
  uint32_t records = 0;   // live records the next open would find, those reported damaged aside
};

using CheckReport = std::function<void(const CheckProblem&)>;
CheckResult check_file(const FileDescription& description, const std::string& directory,
                       FileServices& fs, const CheckReport& report,
                       const CheckOptions& options = {});

}  // namespace tav::keyed
