#include "runtime/keyed/index_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "runtime/keyed/bytes.hpp"
#include "runtime/keyed/crc32c.hpp"
#include "runtime/keyed/errors.hpp"
#include "runtime/keyed/format.hpp"
#include "runtime/keyed/index_pages.hpp"

namespace tav::keyed {

namespace f = format;
using bytes::get16;
using bytes::get32;
using bytes::get64;
using bytes::put16;
using bytes::put32;
using bytes::put64;

namespace {

constexpr size_t kMinCache = 16;
// The generation a header carries while a checkpoint writes its pages: it matches no meta copy.
constexpr uint64_t kUnfinishedCheckpoint = UINT64_MAX;
constexpr uint32_t P = f::kPageSize;

int cmp(const unsigned char* a, std::string_view b, size_t n) {
  return std::memcmp(a, b.data(), n);
}

// The first of a leaf's `count` entries of `len` bytes (they start at byte 16) that is not below
// `e`, and whether it equals `e`.
struct LeafSlot {
  uint32_t pos;
  bool equal;
};
LeafSlot find_in_leaf(const unsigned char* leaf, uint32_t count, std::string_view e, uint32_t len) {
  uint32_t pos = 0;
  while (pos < count && cmp(leaf + 16 + pos * len, e, len) < 0) ++pos;
  return {pos, pos < count && cmp(leaf + 16 + pos * len, e, len) == 0};
}

}  // namespace

IndexFile::IndexFile(FileServices& fs, std::string path, IndexParams params)
    : fs_(fs), path_(std::move(path)), params_(params) {}

IndexFile::~IndexFile() {
  close();
}

uint32_t IndexFile::leaf_cap() const {
  return codec::leaf_capacity(entry_length());
}
uint32_t IndexFile::internal_cap() const {
  return codec::internal_capacity(entry_length());
}

void IndexFile::close() {
  if (handle_ >= 0) fs_.close(handle_);
  handle_ = -1;
  frames_.clear();
  frame_of_.clear();
  free_frames_.clear();
  newest_frame_ = oldest_frame_ = kNoFrame;
  cached_ = 0;
  dirty_.clear();  // changes since the checkpoint: the journal has them
  cursor_ok_[0] = cursor_ok_[1] = false;
}

int IndexFile::open(uint64_t generation, bool check_generation, int missing_code) {
  close();
  int err = fs_.open(path_, OpenMode::kReadWriteNoFollow, handle_);
  if (err != 0) {
    handle_ = -1;
    return err == ELOOP ? kInvalidKeyFile : code_for_errno(err, missing_code);  // ELOOP: a link
  }
  auto fail = [&](int code) {
    close();
    return code;
  };
  unsigned char bytes[f::kIndexHeaderBytes + 4];
  size_t got = 0;
  if (int error = fs_.read(handle_, 0, bytes, sizeof bytes, got))
    return fail(code_for_errno(error, kReadFault));
  if (got != sizeof bytes || std::memcmp(bytes, f::kIndexMagic, 8) != 0 ||
      get32(bytes + f::index_header::kChecksum) != crc32c(bytes, f::kIndexHeaderBytes))
    return fail(kInvalidKeyFile);
  uint64_t size = 0;
  if (int error = fs_.size(handle_, size)) return fail(code_for_errno(error, kReadFault));
  codec::IndexHeader header;
  if (!codec::decode_index_header(bytes, params_, size, header).empty() ||
      (check_generation && header.generation != generation))
    return fail(kInvalidKeyFile);
  root_ = header.root;
  height_ = header.height;
  page_count_ = header.pages;
  allocated_pages_ = static_cast<uint32_t>(std::min<uint64_t>(size / P, UINT32_MAX));
  entries_ = header.entries;
  const unsigned char* rp;
  budget_ = 4;
  if (int e = peek(root_, int(height_) - 1, rp)) return fail(e);
  return 0;
}

int IndexFile::peek(uint32_t no, int expected_level, const unsigned char*& p) {
  if (budget_ == 0) return kInvalidKeyFile;  // more visits than a sound tree ever needs
  --budget_;
  if (no < 1 || no >= page_count_) return kInvalidKeyFile;
  if (auto it = dirty_.empty() ? dirty_.end() : dirty_.find(no); it != dirty_.end()) {
    p = it->second.data();
  } else if (uint32_t frame = cached_frame(no); frame != kNoFrame) {
    make_newest(frame);
    p = frames_[frame].bytes.data();
  } else {
    // Read straight into a frame; it enters the cache only once the page passed its checks.
    frame = take_frame();
    auto refuse = [&](int code) {
      free_frames_.push_back(frame);
      return code;
    };
    unsigned char* b = frames_[frame].bytes.data();
    size_t got = 0;
    if (int e = fs_.read(handle_, uint64_t(no) * P, b, P, got))
      return refuse(code_for_errno(e, kReadFault));
    ++page_reads_;
    if (got != P || !codec::check_page(b, no, entry_length(), height_, page_count_).empty())
      return refuse(kInvalidKeyFile);
    enter(frame, no);
    p = b;
  }
  if (expected_level >= 0 && p[9] != expected_level) return kInvalidKeyFile;
  return 0;
}

uint32_t IndexFile::cached_frame(uint32_t no) const {
  return no < frame_of_.size() ? frame_of_[no] - 1 : kNoFrame;  // 0 - 1 is kNoFrame
}

void IndexFile::unlink(uint32_t frame) {
  Frame& x = frames_[frame];
  (x.newer != kNoFrame ? frames_[x.newer].older : newest_frame_) = x.older;
  (x.older != kNoFrame ? frames_[x.older].newer : oldest_frame_) = x.newer;
}

void IndexFile::link_newest(uint32_t frame) {
  Frame& x = frames_[frame];
  x.newer = kNoFrame;
  x.older = newest_frame_;
  (newest_frame_ != kNoFrame ? frames_[newest_frame_].newer : oldest_frame_) = frame;
  newest_frame_ = frame;
}

void IndexFile::make_newest(uint32_t frame) {
  if (frame == newest_frame_) return;
  unlink(frame);
  link_newest(frame);
}

uint32_t IndexFile::take_frame() {
  while (cached_ >= cache_cap_ && oldest_frame_ != kNoFrame) drop(oldest_frame_);
  uint32_t frame;
  if (!free_frames_.empty()) {
    frame = free_frames_.back();
    free_frames_.pop_back();
  } else {
    frame = uint32_t(frames_.size());
    frames_.emplace_back();
  }
  frames_[frame].bytes.resize(P);
  return frame;
}

void IndexFile::enter(uint32_t frame, uint32_t no) {
  if (no >= frame_of_.size()) frame_of_.resize(std::max<size_t>(no + 1, page_count_), 0);
  frames_[frame].no = no;
  link_newest(frame);
  frame_of_[no] = frame + 1;
  ++cached_;
}

void IndexFile::drop(uint32_t frame) {
  unlink(frame);
  frame_of_[frames_[frame].no] = 0;
  free_frames_.push_back(frame);
  --cached_;
}

void IndexFile::cache_insert(uint32_t no, const Page& page) {
  uint32_t frame = cached_frame(no);
  if (frame != kNoFrame) {
    make_newest(frame);
  } else {
    frame = take_frame();
    enter(frame, no);
  }
  frames_[frame].bytes = page;
}

int IndexFile::put_page(uint32_t no, Page& page) {
  cursor_ok_[0] = cursor_ok_[1] = false;  // the tree changes: a kept path may lead astray
  codec::seal_page(page.data(), no);
  // Held until the checkpoint: the file keeps the checkpoint's tree until then.
  if (uint32_t frame = cached_frame(no); frame != kNoFrame) drop(frame);
  dirty_[no] = page;
  ++page_writes_;
  return 0;
}

namespace {
uint32_t child_at(const unsigned char* p, uint32_t j, uint32_t e) {
  return j == 0 ? get32(p + 16) : get32(p + 20 + (j - 1) * (e + 4) + e);
}
}  // namespace

int IndexFile::descend(std::string_view e, bool upper, std::vector<Step>& path,
                       const unsigned char*& leaf) {
  path.clear();
  ++descents_;
  uint32_t no = root_;
  int level = int(height_) - 1;
  const uint32_t len = entry_length();
  for (;;) {
    const unsigned char* p;
    if (int r = peek(no, level, p)) return r;
    if (p[8] == f::kPageLeaf) {
      path.push_back({no, 0});
      leaf = p;
      return 0;
    }
    uint32_t count = get16(p + 10), lo = 0, hi = count;  // j = number of separators below e
    while (lo < hi) {
      uint32_t mid = (lo + hi) / 2;
      int c = cmp(p + 20 + mid * (len + 4), e, len);
      if (c < 0 || (upper && c == 0))
        lo = mid + 1;
      else
        hi = mid;
    }
    path.push_back({no, lo});
    no = child_at(p, lo, len);
    --level;
  }
}

int IndexFile::move_leaf(std::vector<Step>& path, bool right, const unsigned char*& leaf,
                         bool& ok) {
  ok = false;
  path.pop_back();
  const uint32_t len = entry_length();
  while (!path.empty()) {
    Step& top = path.back();
    int level = int(height_) - int(path.size());
    const unsigned char* p;
    if (int r = peek(top.page, level, p)) return r;
    uint32_t count = get16(p + 10);
    if (right ? top.child < count : top.child > 0) {
      top.child += right ? 1 : -1;
      uint32_t no = child_at(p, top.child, len);
      for (--level;; --level) {
        if (int r = peek(no, level, p)) return r;
        if (p[8] == f::kPageLeaf) {
          path.push_back({no, 0});
          leaf = p;
          ok = true;
          return 0;
        }
        uint32_t c = right ? 0 : get16(p + 10);
        path.push_back({no, c});
        no = child_at(p, c, len);
      }
    }
    path.pop_back();
  }
  return 0;
}

int IndexFile::search(std::string_view e, bool forward, bool inclusive, std::string& out,
                      bool& found) {
  found = false;
  hit_has_before_ = hit_has_after_ = false;
  if (handle_ < 0) return kInvalidKeyFile;
  const uint32_t len = entry_length();
  if (e.size() != len) return kInvalidKeyFile;
  budget_ = 2 * uint64_t(page_count_) + 64;
  std::vector<Step>& path = search_path_;  // swapped into a kept path below: no allocation
  path.clear();
  const unsigned char* leaf = nullptr;
  // Reading in order: when e lies within one of the two leaves the last searches ended in, the
  // answer is in that leaf or its neighbours, and the path kept from that search leads to them.
  // Two, because reading across a leaf boundary asks about both sides of it; the newer first.
  // When e is the very entry that search found, its place in the leaf is known.
  uint32_t known = UINT32_MAX;
  for (int k = 0; k < 2 && !leaf; ++k) {
    const int i = k == 0 ? newest_ : 1 - newest_;
    if (!cursor_ok_[i]) continue;
    const unsigned char* p;
    if (int r = peek(cursor_[i].back().page, 0, p)) return r;
    uint32_t n = get16(p + 10);
    if (cursor_hit_[i] < n && cmp(p + 16 + cursor_hit_[i] * len, e, len) == 0) {
      known = cursor_hit_[i];
    } else if (n == 0 || cmp(p + 16, e, len) > 0 || cmp(p + 16 + (n - 1) * len, e, len) < 0) {
      continue;
    }
    path = cursor_[i];
    leaf = p;
  }
  // Backward exclusive search descends to the lower side of an equal separator.
  bool upper = !(forward == false && inclusive == false);
  if (!leaf)
    if (int r = descend(e, upper, path, leaf)) return r;
  uint32_t count = get16(leaf + 10);
  // Index of the first entry above (upper) or not below (lower) e in this leaf.
  bool want_upper = forward ? !inclusive : inclusive;
  uint32_t lo = 0, hi = count;
  if (known != UINT32_MAX) lo = hi = known + (want_upper ? 1 : 0);  // the entries are distinct
  while (lo < hi) {
    uint32_t mid = (lo + hi) / 2;
    int c = cmp(leaf + 16 + mid * len, e, len);
    if (c < 0 || (want_upper && c == 0))
      lo = mid + 1;
    else
      hi = mid;
  }
  const unsigned char* hit = nullptr;
  if (forward && lo < count) hit = leaf + 16 + lo * len;
  if (!forward && lo > 0) hit = leaf + 16 + (lo - 1) * len;
  while (!hit) {
    bool ok;
    if (int r = move_leaf(path, forward, leaf, ok)) return r;
    if (!ok) return 0;
    uint32_t n = get16(leaf + 10);
    if (n > 0) hit = forward ? leaf + 16 : leaf + 16 + (n - 1) * len;
  }
  int c = cmp(hit, e, len);
  bool good = forward ? (inclusive ? c >= 0 : c > 0) : (inclusive ? c <= 0 : c < 0);
  if (!good) return kInvalidKeyFile;  // the tree is not ordered
  out.assign(reinterpret_cast<const char*>(hit), len);
  found = true;
  const uint32_t at = uint32_t(hit - (leaf + 16)) / len;
  hit_has_before_ = at > 0;
  hit_has_after_ = at + 1 < get16(leaf + 10);
  // Keep this path in place of the same leaf's, else of the older of the two.
  int slot = cursor_ok_[newest_] && cursor_[newest_].back().page == path.back().page ? newest_
                                                                                     : 1 - newest_;
  if (cursor_ok_[1 - slot] && cursor_[1 - slot].back().page == path.back().page)
    cursor_ok_[1 - slot] = false;
  cursor_[slot].swap(path);
  cursor_hit_[slot] = at;
  cursor_ok_[slot] = true;
  newest_ = slot;
  return 0;
}

int IndexFile::first_ge(std::string_view e, std::string& out, bool& found) {
  return search(e, true, true, out, found);
}
int IndexFile::first_gt(std::string_view e, std::string& out, bool& found) {
  return search(e, true, false, out, found);
}
int IndexFile::last_lt(std::string_view e, std::string& out, bool& found) {
  return search(e, false, false, out, found);
}
int IndexFile::last_le(std::string_view e, std::string& out, bool& found) {
  return search(e, false, true, out, found);
}

int IndexFile::reserve(uint32_t inserts) {
  return allocate_to(uint64_t(page_count_) + uint64_t(inserts) * (height_ + 1) + 1);
}

int IndexFile::reserve_many(uint64_t inserts) {
  return allocate_to(pages_after(inserts));
}

uint64_t IndexFile::pages_after(uint64_t inserts) const {
  // A split leaves both halves at least half full, so no page beyond twice the pages the
  // entries fill (leaves, then each level above) is ever new, whatever the order of the inserts.
  const uint64_t entries = entries_ + inserts;
  uint64_t level = 2 * entries / leaf_cap() + 1, bound = page_count_ + height_ + 2;
  for (uint32_t i = 0; i <= f::kMaxHeight; ++i) {
    bound += level;
    if (level <= 1) break;
    level = 2 * level / internal_cap() + 1;
  }
  return std::min(bound, uint64_t(page_count_) + inserts * (height_ + 1) + 1);
}

int IndexFile::reserve_for(const std::vector<std::string_view>& sorted) {
  if (handle_ < 0) return kInvalidKeyFile;
  if (sorted.empty()) return 0;
  // Entries that all come after the last one of the index are appended at its right edge, where
  // they fill each new leaf (and each new internal page but one separator) before they start
  // the next (see insert): only those pages, and one more per level for the one left part full.
  std::string last;
  bool found = false;
  if (int code = last_le(std::string(entry_length(), '\xFF'), last, found)) return code;
  if (!found || last < sorted.front()) {
    uint64_t level = sorted.size() / leaf_cap() + 2, bound = page_count_ + height_ + 2;
    for (uint32_t i = 0; i <= f::kMaxHeight; ++i) {
      bound += level;
      if (level <= 1) break;
      level = level / (internal_cap() - 1) + 1;
    }
    return allocate_to(bound);
  }
  // Each leaf the entries go to: a leaf holding c entries that gets k more splits only past its
  // capacity, and every page a split leaves holds at least half a page (h), so it splits at most
  // (c + k) / h - 1 times. Every new page adds one separator a level up, which splits at most one
  // page there: at most height + 1 pages per new leaf, the new root included.
  const uint64_t half = (leaf_cap() + 1) / 2;
  const uint64_t descents = descents_;  // these descents are the reservation's, not searches
  uint64_t new_leaves = 0, c = 0, k = 0;
  uint32_t leaf_no = 0;
  auto close_leaf = [&] {
    if (c + k > leaf_cap()) new_leaves += (c + k) / half - 1;
  };
  std::vector<Step> path;
  for (std::string_view e : sorted) {
    budget_ = 4 * uint64_t(height_) + 8;
    const unsigned char* leaf;
    if (int r = descend(e, true, path, leaf)) {
      descents_ = descents;
      return r;
    }
    if (path.back().page != leaf_no) {
      close_leaf();
      leaf_no = path.back().page;
      c = get16(leaf + 10);
      k = 0;
    }
    ++k;
  }
  close_leaf();
  descents_ = descents;
  const uint64_t pages = new_leaves == 0 ? 0 : new_leaves * (height_ + 1) + 1;
  return allocate_to(std::min(page_count_ + pages, pages_after(sorted.size())));
}

int IndexFile::allocate_to(uint64_t need) {
  if (handle_ < 0) return kInvalidKeyFile;
  if (need >= UINT32_MAX - 1024) return kDiskFull;
  if (need <= allocated_pages_) return 0;
  uint32_t target = static_cast<uint32_t>(need + std::max<uint64_t>(8, need / 8));
  if (int e = fs_.allocate(handle_, uint64_t(allocated_pages_) * P,
                           uint64_t(target - allocated_pages_) * P))
    return code_for_errno(e, kWriteFault);
  allocated_pages_ = target;
  return 0;
}

int IndexFile::insert(std::string_view e) {
  if (handle_ < 0) return kInvalidKeyFile;
  const uint32_t len = entry_length();
  budget_ = 4 * uint64_t(height_) + 8;
  std::vector<Step> path;
  const unsigned char* lp;
  if (int r = descend(e, true, path, lp)) return r;
  Page leaf(lp, lp + P);
  uint32_t count = get16(leaf.data() + 10);
  const auto [pos, equal] = find_in_leaf(leaf.data(), count, e, len);
  if (equal) return 0;
  std::vector<unsigned char> all(leaf.begin() + 16, leaf.begin() + 16 + count * len);
  all.insert(all.begin() + pos * len, e.begin(), e.end());
  ++count;
  ++entries_;
  if (count <= leaf_cap()) {
    std::memcpy(leaf.data() + 16, all.data(), all.size());
    put16(leaf.data() + 10, uint16_t(count));
    return put_page(path.back().page, leaf);
  }
  // An entry past the last of the rightmost leaf (names in rising order, as a bulk batch inserts
  // them into a new index) splits off a page holding only the new entry, so that the leaves fill
  // as a rebuild fills them; elsewhere a split halves the page. Only the page on the right edge
  // is left part full this way, so the bound of reserve_many still holds.
  const bool append = pos + 1 == count && on_right_edge(path, path.size() - 1);
  uint32_t left_n = append ? count - 1 : count / 2, right_n = count - left_n;
  uint32_t right_no = page_count_++;
  Page right(P, 0);
  right[8] = f::kPageLeaf;
  put16(right.data() + 10, uint16_t(right_n));
  std::memcpy(right.data() + 16, all.data() + left_n * len, right_n * len);
  std::memset(leaf.data() + 16, 0, P - 16);
  std::memcpy(leaf.data() + 16, all.data(), left_n * len);
  put16(leaf.data() + 10, uint16_t(left_n));
  if (int r = put_page(right_no, right)) return r;
  if (int r = put_page(path.back().page, leaf)) return r;
  std::string sep(reinterpret_cast<const char*>(right.data() + 16), len);
  return insert_into_parent(path, path.size() - 1, sep, right_no);
}

// Puts separator `sep` with its right child `child` into the parent of path[level].
int IndexFile::insert_into_parent(std::vector<Step>& path, size_t level, std::string sep,
                                  uint32_t child) {
  const uint32_t len = entry_length(), w = len + 4;
  if (level == 0) {  // the root split: a new root above it
    if (height_ >= f::kMaxHeight) return kInvalidKeyFile;
    uint32_t no = page_count_++;
    Page r(P, 0);
    r[8] = f::kPageInternal;
    r[9] = uint8_t(height_);
    put16(r.data() + 10, 1);
    put32(r.data() + 16, root_);
    std::memcpy(r.data() + 20, sep.data(), len);
    put32(r.data() + 20 + len, child);
    if (int e = put_page(no, r)) return e;
    root_ = no;
    ++height_;
    return 0;
  }
  Step& node = path[level - 1];
  const unsigned char* pp;
  budget_ += 2;
  if (int e = peek(node.page, int(height_) - int(level), pp)) return e;
  Page page(pp, pp + P);
  uint32_t count = get16(page.data() + 10);
  std::vector<unsigned char> seps(page.begin() + 20, page.begin() + 20 + count * w);
  std::vector<unsigned char> item(w);
  std::memcpy(item.data(), sep.data(), len);
  put32(item.data() + len, child);
  seps.insert(seps.begin() + node.child * w, item.begin(), item.end());
  ++count;
  if (count <= internal_cap()) {
    std::memcpy(page.data() + 20, seps.data(), seps.size());
    put16(page.data() + 10, uint16_t(count));
    return put_page(node.page, page);
  }
  // Split: separators [0, m) stay, m goes up, (m, count) move right with m's child first. A
  // separator appended to the page on the right edge leaves the rest full, as in a leaf.
  const bool append = node.child + 1 == count && on_right_edge(path, level - 1);
  uint32_t m = append ? count - 2 : count / 2;
  uint32_t right_no = page_count_++;
  Page right(P, 0);
  right[8] = f::kPageInternal;
  right[9] = page[9];
  put32(right.data() + 16, get32(seps.data() + m * w + len));
  uint32_t rn = count - m - 1;
  std::memcpy(right.data() + 20, seps.data() + (m + 1) * w, rn * w);
  put16(right.data() + 10, uint16_t(rn));
  std::string up(reinterpret_cast<const char*>(seps.data() + m * w), len);
  std::memset(page.data() + 20, 0, P - 20);
  std::memcpy(page.data() + 20, seps.data(), m * w);
  put16(page.data() + 10, uint16_t(m));
  if (int e = put_page(right_no, right)) return e;
  if (int e = put_page(node.page, page)) return e;
  return insert_into_parent(path, level - 1, up, right_no);
}

bool IndexFile::on_right_edge(const std::vector<Step>& path, size_t levels) {
  // The pages were visited by the descent just now: looking again spends none of its budget.
  const auto budget = budget_;
  bool last = true;
  for (size_t k = 0; k < levels && last; ++k) {
    budget_ = 1;
    const unsigned char* p;
    last = peek(path[k].page, int(height_) - 1 - int(k), p) == 0 && path[k].child == get16(p + 10);
  }
  budget_ = budget;
  return last;
}

int IndexFile::erase(std::string_view e, bool must_exist) {
  if (handle_ < 0) return kInvalidKeyFile;
  const uint32_t len = entry_length();
  budget_ = 2 * uint64_t(height_) + 4;
  std::vector<Step> path;
  const unsigned char* lp;
  if (int r = descend(e, true, path, lp)) return r;
  Page leaf(lp, lp + P);
  const uint32_t count = get16(leaf.data() + 10);
  const auto [pos, equal] = find_in_leaf(leaf.data(), count, e, len);
  if (!equal) return must_exist ? kInvalidKeyFile : 0;
  unsigned char* b = leaf.data() + 16;
  std::memmove(b + pos * len, b + (pos + 1) * len, (count - pos - 1) * len);
  std::memset(b + (count - 1) * len, 0, len);
  put16(leaf.data() + 10, uint16_t(count - 1));
  if (entries_ > 0) --entries_;
  return put_page(path.back().page, leaf);
}

int IndexFile::checkpoint(uint64_t generation) {
  if (handle_ < 0) return kInvalidKeyFile;
  Page h(P);
  auto write_header = [&](uint64_t g) {
    codec::encode_index_header(h.data(), params_, {root_, height_, page_count_, g, entries_});
    if (int e = fs_.write(handle_, 0, h.data(), P)) return code_for_errno(e, kWriteFault);
    if (int e = fs_.sync_data(handle_)) return code_for_errno(e, kWriteFault);
    return 0;
  };
  if (!dirty_.empty()) {
    // Until the new header is down, the header names no checkpoint: a crash in between leaves
    // a file that matches none, which the next open rebuilds.
    if (int x = write_header(kUnfinishedCheckpoint)) return x;
    std::vector<uint32_t> order;
    order.reserve(dirty_.size());
    for (const auto& [no, page] : dirty_) order.push_back(no);
    std::sort(order.begin(), order.end());
    std::vector<unsigned char> run;
    for (size_t i = 0; i < order.size(); ++i) {  // runs of neighbouring pages, one write each
      const Page& page = dirty_.at(order[i]);
      run.insert(run.end(), page.begin(), page.end());
      const bool ends =
          i + 1 == order.size() || order[i + 1] != order[i] + 1 || run.size() >= 64 * P;
      if (!ends) continue;
      const uint64_t first = order[i] + 1 - run.size() / P;
      if (int e = fs_.write(handle_, first * P, run.data(), run.size()))
        return code_for_errno(e, kWriteFault);
      run.clear();
    }
    if (int e = fs_.sync_data(handle_)) return code_for_errno(e, kWriteFault);
  }
  if (int x = write_header(generation)) return x;
  for (auto& [no, page] : dirty_) cache_insert(no, page);
  dirty_.clear();
  return 0;
}

void IndexFile::set_cache(double fraction) {
  if (!(fraction > 0)) fraction = 0;
  if (fraction > 1) fraction = 1;
  cache_cap_ = std::max<size_t>(kMinCache, size_t(std::ceil(fraction * page_count_)));
}

void IndexFile::free_cache() {
  cache_cap_ = kMinCache;
  while (cached_ > cache_cap_) drop(oldest_frame_);
  for (uint32_t frame : free_frames_) Page().swap(frames_[frame].bytes);
}

}  // namespace tav::keyed
