// The companion index's entries: what the store derives from a record and its memo through the
// description's CompanionDesc, and the change a commit makes to the index. The index file itself
// is an IndexFile (index_file.hpp) like a key's; docs/file-format.md, "Companion index".
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "runtime/keyed/index_file.hpp"
#include "runtime/keyed/keyed_file.hpp"

namespace tav::keyed {

// The index parameters of the companion of `description` (key number: keys + 1).
IndexParams companion_params(const FileDescription& description, uint64_t file_id);

// The companion entries of record `record_number` with these images (memo nullptr: a file
// without memo, or a memo that cannot be read, taken as blanks): value, then the big-endian
// record number, sorted, without repeats. A value of another length is cut or blank padded.
// each_companion_entry hands them to `take` one at a time (valid for the call).
void each_companion_entry(const FileDescription& description, const char* record, const char* memo,
                          uint32_t record_number,
                          const std::function<void(const char* entry)>& take);
std::vector<std::string> companion_entries(const FileDescription& description, const char* record,
                                           const char* memo, uint32_t record_number);

// Makes the index hold `after` instead of `before` (both sorted, as companion_entries gives
// them): the entries only in `before` out (one that is not there is passed over: the index may
// lack what an unclean end left unsaid), those only in `after` in.
int apply_companion_change(IndexFile& index, const std::vector<std::string>& before,
                           const std::vector<std::string>& after);

// The records named by entries whose value begins with `prefix` (cut to the value length), in
// ascending order without repeats. At most `limit` entries are taken: `complete` is false when
// more were there.
int companion_search(IndexFile& index, std::string prefix, size_t limit,
                     std::vector<uint32_t>& records, bool& complete);

}  // namespace tav::keyed
