// IndexFile::build: a whole index written from sorted entries, every page once (the bulk load of
// a rebuild, and of each index a creation makes empty).
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "runtime/keyed/bytes.hpp"
#include "runtime/keyed/errors.hpp"
#include "runtime/keyed/format.hpp"
#include "runtime/keyed/index_file.hpp"
#include "runtime/keyed/index_pages.hpp"

namespace tav::keyed {

namespace f = format;
using bytes::put16;
using bytes::put32;

namespace {
constexpr uint32_t P = f::kPageSize;
}  // namespace

int IndexFile::build(FileServices& fs, const std::string& path, const IndexParams& params,
                     uint64_t generation, const EntrySource& next_entry) {
  const uint32_t len = params.key_length + 4, w = len + 4;
  const uint32_t lcap = (P - f::kPageHeader) / len, icap = (P - f::kPageHeader - 4) / w;
  const uint32_t lfill = std::max<uint32_t>(1, lcap - lcap / 10);
  const uint32_t ifill = std::max<uint32_t>(2, icap - icap / 10 + 1);  // children per page
  int h = -1;
  // A new file only: an existing one (or a symbolic link) under this name is never replaced.
  if (int e = fs.open(path, OpenMode::kCreateNew, h))
    return e == EEXIST ? kInvalidKeyFile : code_for_errno(e, kWriteFault);
  // Pages go out kWritePages at a time through a buffer taken once, at its full size.
  constexpr size_t kWritePages = 16;
  std::vector<unsigned char> buf;
  buf.reserve(kWritePages * P);
  uint32_t next = 1, buf_first = 1;
  int err = 0;
  // The pages written are handed to the disk every few megabytes, so that little is left for
  // the sync at the end (a large index is written while its entries are still being merged).
  constexpr uint64_t kWritebackBytes = 8u << 20;
  uint64_t unhanded_from = P;
  auto flush = [&] {
    if (err == 0 && !buf.empty())
      if (int e = fs.write(h, uint64_t(buf_first) * P, buf.data(), buf.size()))
        err = code_for_errno(e, kWriteFault);
    buf.clear();
    buf_first = next;
    if (const uint64_t written = uint64_t(next) * P; written - unhanded_from >= kWritebackBytes) {
      fs.start_writeback(h, unhanded_from, written - unhanded_from);
      unhanded_from = written;
    }
  };
  auto emit = [&](std::vector<unsigned char>& page) {
    codec::seal_page(page.data(), next++);
    buf.insert(buf.end(), page.begin(), page.end());
    if (buf.size() >= kWritePages * P) flush();
  };
  // One level of the tree: each page's first entry (len bytes) and page number.
  struct Level {
    std::vector<char> firsts;
    std::vector<uint32_t> pages;
  };
  Level level;
  auto leaf_page = [&](const char* entries, uint32_t n) {
    std::vector<unsigned char> page(P, 0);
    page[8] = f::kPageLeaf;
    put16(page.data() + 10, uint16_t(n));
    if (n) std::memcpy(page.data() + 16, entries, size_t(n) * len);
    level.firsts.insert(level.firsts.end(), entries, entries + (n ? len : 0));
    if (!n) level.firsts.resize(level.firsts.size() + len, '\0');
    level.pages.push_back(next);
    emit(page);
  };
  // Leaves of lfill entries; the last two share their entries evenly so that no leaf is
  // nearly empty. `held` is the full leaf before the one being filled.
  std::vector<char> held, cur;
  uint64_t count = 0;
  for (;;) {
    const char* e = nullptr;
    if (int x = next_entry(e)) {
      err = x;
      break;
    }
    if (!e) break;
    ++count;
    if (cur.size() == size_t(lfill) * len) {
      if (!held.empty()) leaf_page(held.data(), lfill);
      held.swap(cur);
      cur.clear();
    }
    cur.insert(cur.end(), e, e + len);
  }
  if (!held.empty()) {
    uint32_t total = uint32_t((held.size() + cur.size()) / len);
    held.insert(held.end(), cur.begin(), cur.end());
    uint32_t left = total - total / 2;
    leaf_page(held.data(), left);
    leaf_page(held.data() + size_t(left) * len, total - left);
  } else {
    leaf_page(cur.data(), uint32_t(cur.size() / len));
  }
  uint32_t height = 1;
  while (level.pages.size() > 1) {
    const size_t m = level.pages.size(), pages = (m + ifill - 1) / ifill;
    Level up;
    size_t c = 0;
    for (size_t i = 0; i < pages; ++i) {
      size_t n = m / pages + (i < m % pages ? 1 : 0);
      std::vector<unsigned char> page(P, 0);
      page[8] = f::kPageInternal;
      page[9] = uint8_t(height);
      put16(page.data() + 10, uint16_t(n - 1));
      put32(page.data() + 16, level.pages[c]);
      for (size_t k = 1; k < n; ++k) {
        std::memcpy(page.data() + 20 + (k - 1) * w, level.firsts.data() + (c + k) * len, len);
        put32(page.data() + 20 + (k - 1) * w + len, level.pages[c + k]);
      }
      up.firsts.insert(up.firsts.end(), level.firsts.begin() + long(c * len),
                       level.firsts.begin() + long((c + 1) * len));
      up.pages.push_back(next);
      c += n;
      emit(page);
    }
    level = std::move(up);
    ++height;
  }
  flush();
  std::vector<unsigned char> hdr(P);
  codec::encode_index_header(hdr.data(), params, {level.pages[0], height, next, generation, count});
  if (err == 0)
    if (int e = fs.write(h, 0, hdr.data(), P)) err = code_for_errno(e, kWriteFault);
  if (err == 0)
    if (int e = fs.sync_data(h)) err = code_for_errno(e, kWriteFault);
  fs.close(h);
  return err;
}

}  // namespace tav::keyed
