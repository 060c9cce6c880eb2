// The prior key values of a journal entry: in the padding after its images, the key values of
// the record before the operation, so that recovery can make the operation's index changes
// without a rebuild (docs/file-format.md, "Journal", version 3).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/keyed/decode_fault.hpp"
#include "runtime/keyed/keyed_file.hpp"

namespace tav::keyed::codec {

// The bytes the prior key values of the description's keys take.
uint32_t prior_keys_size(const FileDescription& description);
// Writes them after the first `body` bytes of an entry of `entry_size` bytes, when they fit (else
// nothing: recovery rebuilds the indexes): the key values of record image `prior` (nullptr: an
// add, no entries).
void encode_prior_keys(const FileDescription& description, uint32_t entry_size, uint32_t body,
                       char* bytes, uint64_t sequence, const char* prior);
// The prior key values of an entry with this sequence: per key, the value, or "" when the record
// had no entry. A fault when the entry carries none (an older journal, no room) or they are not
// sound.
Fault decode_prior_keys(const FileDescription& description, uint32_t entry_size, uint32_t body,
                        const char* bytes, uint64_t sequence, std::vector<std::string>& out);

}  // namespace tav::keyed::codec
