/*
 * Converts an index header to and from page bytes, and seals and verifies tree pages. The
 * functions work on buffers the caller supplies and keep no state between calls. Encoding a header
 * or sealing a page computes its checksum last, and the matching check recomputes it before using
 * counts or child numbers. A check stops at the first failure and returns a short name for it, or
 * an empty Fault when everything passes.
 */
#include "runtime/keyed/index_pages.hpp"

#include <cstring>

#include "runtime/keyed/bytes.hpp"
#include "runtime/keyed/crc32c.hpp"
#include "runtime/keyed/format.hpp"

namespace tav::keyed::codec {

namespace f = format;
using bytes::get16;
using bytes::get32;
using bytes::get64;
using bytes::put32;
using bytes::put64;

constexpr uint32_t P = f::kPageSize;

void encode_index_header(unsigned char* page, const IndexParams& params,
                         const IndexHeader& header) {
  namespace field = f::index_header;
  // Zeroing first gives the bytes between and after the fields a fixed value, including those the
  // checksum covers.
  std::memset(page, 0, P);
  std::memcpy(page + field::kMagic, f::kIndexMagic, 8);
  put32(page + field::kVersion, f::kVersion);
  put32(page + field::kPageSize, P);
  put32(page + field::kKeyLength, params.key_length);
  put32(page + field::kKeyFlags, params.key_flags);
  put32(page + field::kKeyNumber, params.key_number);
  put32(page + field::kRoot, header.root);
  put32(page + field::kHeight, header.height);
  put32(page + field::kPageCount, header.pages);
  put64(page + field::kFileId, params.file_id);
  put64(page + field::kGeneration, header.generation);
  put64(page + field::kEntryCount, header.entries);
  // Must stay last: a covered field stored after this would make decode_index_header report
  // "checksum".
  put32(page + field::kChecksum, crc32c(page, f::kIndexHeaderBytes));
}

Fault decode_index_header(const unsigned char* bytes, const IndexParams& params, uint64_t file_size,
                          IndexHeader& out) {
  namespace field = f::index_header;
  if (std::memcmp(bytes + field::kMagic, f::kIndexMagic, 8) != 0) return "magic";
  if (get32(bytes + field::kChecksum) != crc32c(bytes, f::kIndexHeaderBytes)) return "checksum";
  if (get32(bytes + field::kVersion) != f::kVersion) return "version";
  if (get32(bytes + field::kPageSize) != P) return "page size";
  if (get32(bytes + field::kKeyLength) != params.key_length) return "key length";
  if (get32(bytes + field::kKeyFlags) != params.key_flags) return "key flags";
  if (get32(bytes + field::kKeyNumber) != params.key_number) return "key number";
  if (get64(bytes + field::kFileId) != params.file_id) return "file id";
  // From here `out` is overwritten even if a range check below fails; the earlier faults leave it
  // untouched. The generation is handed back unjudged.
  out.root = get32(bytes + field::kRoot);
  out.height = get32(bytes + field::kHeight);
  out.pages = get32(bytes + field::kPageCount);
  out.generation = get64(bytes + field::kGeneration);
  out.entries = get64(bytes + field::kEntryCount);
  // Two pages are the least possible, the header as page 0 and one tree page. The product is taken
  // in 64 bits so a large count cannot wrap; a file longer than its pages is accepted.
  if (out.pages < 2 || uint64_t(out.pages) * P > file_size) return "page count";
  if (out.root < 1 || out.root >= out.pages) return "root";
  if (out.height < 1 || out.height > f::kMaxHeight) return "height";
  return {};
}

void seal_page(unsigned char* page, uint32_t number) {
  put32(page + f::page::kNumber, number);
  put32(page + f::page::kChecksum, crc32c(page + f::page::kNumber, P - f::page::kNumber));
}

uint32_t leaf_capacity(uint32_t entry_length) {
  return (P - f::kPageHeader) / entry_length;
}

uint32_t internal_capacity(uint32_t entry_length) {
  // The extra 4 bytes are the leftmost child, since n separators divide n + 1 children.
  return (P - f::kPageHeader - 4) / (entry_length + 4);
}

Fault check_page(const unsigned char* page, uint32_t number, uint32_t entry_length, uint32_t height,
                 uint32_t page_count) {
  const uint32_t e = entry_length;
  const uint8_t kind = page[f::page::kKind], level = page[f::page::kLevel];
  const uint32_t count = get16(page + f::page::kCount);
  if (get32(page + f::page::kChecksum) != crc32c(page + 4, P - 4)) return "checksum";
  if (get32(page + f::page::kNumber) != number) return "page number";
  const unsigned char* entries = page + f::page::kEntries;
  if (kind == f::kPageLeaf) {
    if (level != 0) return "level";
    // Bounding the count first keeps the loop inside the page. A count of 0 passes, as an emptied
    // leaf is legal.
    if (count > leaf_capacity(e)) return "count";
    for (uint32_t i = 1; i < count; ++i)
      if (std::memcmp(entries + (i - 1) * e, entries + i * e, e) >= 0) return "order";
    return {};
  }
  if (kind != f::kPageInternal) return "kind";
  if (level == 0 || level >= height) return "level";
  if (count > internal_capacity(e)) return "count";
  // Inclusive, for count + 1 children. With e = 12, children sit at offsets 0, 16 and 32, and
  // separators at 4 and 20.
  for (uint32_t i = 0; i <= count; ++i) {
    const uint32_t child = i == 0 ? get32(entries) : get32(entries + 4 + (i - 1) * (e + 4) + e);
    if (child < 1 || child >= page_count) return "child";
    // Separators i - 2 and i - 1 are compared, so the first pair exists at i = 2; equal ones fail
    // too.
    if (i >= 2 &&
        std::memcmp(entries + 4 + (i - 2) * (e + 4), entries + 4 + (i - 1) * (e + 4), e) >= 0)
      return "order";
  }
  return {};
}

}  // namespace tav::keyed::codec
