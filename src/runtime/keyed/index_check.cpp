// The index's part of the integrity check: a walk over the whole tree that names each page
// failing its checks instead of stopping at the first one, as a search does.
#include <cstring>

#include "runtime/keyed/bytes.hpp"
#include "runtime/keyed/crc32c.hpp"
#include "runtime/keyed/errors.hpp"
#include "runtime/keyed/format.hpp"
#include "runtime/keyed/index_file.hpp"

namespace tav::keyed {

using bytes::get16;
using bytes::get32;

struct IndexFile::Walk {
  const PageProblem& damaged;
  const EntrySink& each;
  std::vector<bool> seen;           // pages reached so far
  std::string lower, upper;         // the bounds the separators above set on the page being walked
  std::string previous;             // the last entry given out
  std::vector<unsigned char> leaf;  // the leaf being given out (the cache may evict it)
};

namespace {

// Whether the `count` entries of `length` bytes at `entries` are each in their place: in
// ascending order, after the last entry given out and within the bounds the separators above set.
bool in_place(const std::string& lower, const std::string& upper, const std::string& previous,
              const char* entries, uint32_t count, uint32_t length) {
  if (count == 0) return true;
  const char* last = entries + size_t(count - 1) * length;
  if ((!lower.empty() && std::memcmp(entries, lower.data(), length) < 0) ||
      (!previous.empty() && std::memcmp(entries, previous.data(), length) <= 0) ||
      (!upper.empty() && std::memcmp(last, upper.data(), length) >= 0))
    return false;
  for (const char* entry = entries; entry < last; entry += length)
    if (std::memcmp(entry, entry + length, length) >= 0) return false;
  return true;
}

}  // namespace

// Why page `no` fails the checks peek makes when it reads a page from the file.
std::string IndexFile::page_fault(uint32_t no, int expected_level) {
  std::vector<unsigned char> b(format::kPageSize);
  size_t got = 0;
  if (fs_.read(handle_, uint64_t(no) * format::kPageSize, b.data(), b.size(), got) != 0)
    return "cannot be read";
  if (got != b.size()) return "cut short";
  if (get32(b.data()) != crc32c(b.data() + 4, b.size() - 4)) return "checksum mismatch";
  if (get32(b.data() + format::page::kNumber) != no)
    return "holds page " + std::to_string(get32(b.data() + 4));
  const uint8_t kind = b[format::page::kKind], level = b[format::page::kLevel];
  const uint32_t count = get16(b.data() + format::page::kCount);
  if (kind != format::kPageLeaf && kind != format::kPageInternal) return "unknown page kind";
  if ((kind == format::kPageLeaf) != (level == 0) || level != expected_level)
    return "at level " + std::to_string(level) + ", not " + std::to_string(expected_level);
  if (count > (kind == format::kPageLeaf ? leaf_cap() : internal_cap()))
    return "count " + std::to_string(count) + " beyond the page";
  if (kind == format::kPageInternal)
    return "child page number out of range or separators out of order";
  return "entries out of order";
}

int IndexFile::walk_page(Walk& walk, uint32_t no, int level) {
  if (no >= 1 && no < page_count_ && walk.seen[no]) {
    walk.damaged(no, "reached twice in the tree");
    return 0;
  }
  const unsigned char* p = nullptr;
  budget_ = 1;
  if (peek(no, level, p) != 0) {
    walk.damaged(no, no < 1 || no >= page_count_ ? "beyond the page count" : page_fault(no, level));
    return 0;
  }
  walk.seen[no] = true;
  const uint32_t e = entry_length(), count = get16(p + format::page::kCount);
  if (level == 0) {
    walk.leaf.assign(p, p + format::kPageSize);
    const char* entries = reinterpret_cast<const char*>(walk.leaf.data()) + format::page::kEntries;
    if (in_place(walk.lower, walk.upper, walk.previous, entries, count, e)) {  // mostly so
      for (uint32_t i = 0; i < count; ++i)
        if (int code = walk.each(entries + size_t(i) * e)) return code;
      if (count) walk.previous.assign(entries + size_t(count - 1) * e, e);
      return 0;
    }
    bool reported = false;
    for (uint32_t i = 0; i < count; ++i) {
      const char* entry = entries + size_t(i) * e;
      const bool below = !walk.lower.empty() && std::memcmp(entry, walk.lower.data(), e) < 0;
      const bool above = !walk.upper.empty() && std::memcmp(entry, walk.upper.data(), e) >= 0;
      const bool behind =
          !walk.previous.empty() && std::memcmp(entry, walk.previous.data(), e) <= 0;
      if ((below || above || behind) && !reported) {
        walk.damaged(no, "entries outside the range its parent gives it");
        reported = true;
      }
      if (behind) continue;
      walk.previous.assign(entry, e);
      if (int code = walk.each(entry)) return code;
    }
    return 0;
  }
  std::vector<unsigned char> page(p, p + format::kPageSize);
  const std::string lower = walk.lower, upper = walk.upper;
  for (uint32_t i = 0; i <= count; ++i) {
    const unsigned char* child_at =
        i == 0 ? page.data() + 16 : page.data() + 20 + (i - 1) * (e + 4) + e;
    walk.lower = i == 0 ? lower : std::string(reinterpret_cast<const char*>(child_at - e), e);
    walk.upper =
        i == count ? upper
                   : std::string(reinterpret_cast<const char*>(page.data() + 20 + i * (e + 4)), e);
    if (int code = walk_page(walk, get32(child_at), level - 1)) return code;
  }
  walk.lower = lower;
  walk.upper = upper;
  return 0;
}

int IndexFile::walk(const PageProblem& damaged, const EntrySink& each) {
  if (handle_ < 0) return kInvalidKeyFile;
  Walk state{damaged, each, std::vector<bool>(page_count_, false), {}, {}, {}, {}};
  return walk_page(state, root_, int(height_) - 1);
}

}  // namespace tav::keyed
