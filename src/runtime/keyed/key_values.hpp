// Names and key values: the file names of a collection, and what a record gives each index (its
// key values and index entries). Formats: docs/file-format.md, "Index file".
#pragma once

#include <cstdint>
#include <string>

#include "runtime/keyed/index_file.hpp"
#include "runtime/keyed/keyed_file.hpp"

namespace tav::keyed::codec {

// "DIR/NAME.EXT" ("./NAME.EXT" for an empty directory), and the extension of index `key` (from
// 1): "K01".
std::string file_path(const std::string& dir, const std::string& name, const std::string& ext);
std::string index_ext(size_t key);

// The indexes of a file: one per key, then the companion index, if any, numbered after them.
size_t index_count(const FileDescription& description);
// The key flag bits of a key as the data file's header and the index header keep them.
uint32_t key_flags(const KeyDesc& key);
// The parameters of index `key_index` (from 0; keys.size() is the companion index).
IndexParams params_for(const FileDescription& description, size_t key_index, uint64_t file_id);

// The key value of key `key_index` (from 0) of a record image: the components' bytes, cut or
// blank padded to the key's length, capitals for a case-blind key; `entry` false when it gets no
// index entry (an all-blank value of a key that excludes blanks).
std::string key_value(const FileDescription& description, size_t key_index, const char* record,
                      bool& entry);
// An index entry: the key value followed by the big-endian record number; and back.
std::string with_recno(std::string value, uint32_t record_number);
uint32_t recno_of(const std::string& entry);

}  // namespace tav::keyed::codec
