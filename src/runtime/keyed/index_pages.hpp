// An index file's header and tree pages (docs/file-format.md, "Index file"): the header's
// fields, a page's seal, and the checks a page read from the file must pass.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/keyed/decode_fault.hpp"
#include "runtime/keyed/index_file.hpp"

namespace tav::keyed::codec {

struct IndexHeader {
  uint32_t root = 0, height = 0, pages = 0;
  uint64_t generation = 0, entries = 0;
};

// Fills a header page (format::kPageSize bytes).
void encode_index_header(unsigned char* page, const IndexParams& params, const IndexHeader& header);
// Reads format::kIndexHeaderBytes + 4 bytes of a file of `file_size` bytes made for `params`.
Fault decode_index_header(const unsigned char* bytes, const IndexParams& params, uint64_t file_size,
                          IndexHeader& out);

// Seals a tree page: its number, then the checksum of everything after the checksum.
void seal_page(unsigned char* page, uint32_t number);
// The checks of tree page `number` (format::kPageSize bytes) of a tree of `height` levels and
// `page_count` pages whose entries are `entry_length` bytes: its seal, its kind and level, its
// count within the page, its entries in ascending order, an internal page's children within
// the file.
Fault check_page(const unsigned char* page, uint32_t number, uint32_t entry_length, uint32_t height,
                 uint32_t page_count);

// The entries a leaf and an internal page hold at most.
uint32_t leaf_capacity(uint32_t entry_length);
uint32_t internal_capacity(uint32_t entry_length);

}  // namespace tav::keyed::codec
