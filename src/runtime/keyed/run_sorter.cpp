#include "runtime/keyed/run_sorter.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "runtime/keyed/errors.hpp"
#include "runtime/keyed/parallel.hpp"

namespace tav::keyed {

namespace {

constexpr size_t kWriteChunk = 64 * 1024;
constexpr size_t kBlockBytes = 64 * 1024;
// A buffer of at least this many short entries is sorted in slices on several threads; a
// smaller one on the calling thread alone.
constexpr size_t kThreadedSort = 1 << 16;

// Eight bytes at `e`, big-endian.
uint64_t be64(const char* e) {
  uint64_t v;
  std::memcpy(&v, e, 8);
  return __builtin_bswap64(v);
}

void put_be64(char* e, uint64_t v) {
  v = __builtin_bswap64(v);
  std::memcpy(e, &v, 8);
}

// The first `n` bytes of an entry, big-endian, so that integer order is byte order.
uint64_t prefix(const char* e, uint32_t len, uint32_t n) {
  if (len >= 8) return be64(e) >> (64 - 8 * n);
  uint64_t p = 0;
  for (uint32_t i = 0; i < n; ++i) p = p << 8 | (i < len ? uint8_t(e[i]) : 0);
  return p;
}

// Whether entry a orders before entry b (both `len` bytes) when their first `from` bytes are
// equal. The rest is compared eight bytes at a time as integers; the last eight bytes may
// overlap those compared before, which are equal by then. Shorter rests go to memcmp.
bool rest_less(const char* a, const char* b, uint32_t from, uint32_t len) {
  if (len < from + 8) return std::memcmp(a + from, b + from, len - from) < 0;
  for (uint32_t at = from;; at += 8) {
    if (at + 8 > len) at = len - 8;
    const uint64_t x = be64(a + at), y = be64(b + at);
    if (x != y) return x < y;
    if (at + 8 == len) return false;
  }
}

}  // namespace

bool RunSorter::beats(uint32_t a, uint32_t b) const {
  if (runs_[b].window.empty()) return !runs_[a].window.empty();  // a run given out loses
  if (runs_[a].window.empty()) return false;
  return rest_less(head(a), head(b), 0, len_);
}

uint32_t RunSorter::play(size_t node) {
  if (node >= runs_.size()) return uint32_t(node - runs_.size());  // a leaf: its run
  uint32_t left = play(2 * node), right = play(2 * node + 1);
  if (beats(right, left)) std::swap(left, right);
  tree_[node] = right;
  return left;
}

RunSorter::RunSorter(FileServices& fs, std::string temp_path, uint32_t entry_length, size_t budget)
    : fs_(fs), path_(std::move(temp_path)), len_(entry_length), short_(entry_length <= 16) {
  // Each buffered entry costs its bytes and one sort key (a short one its integer pair).
  cap_ = std::clamp<size_t>(budget / std::max<size_t>(len_ + sizeof(SortKey), 16), 2,
                            size_t(1) << kIndexBits);
  // Blocks hold a power of two of entries (an entry's block is a shift away), at most
  // kBlockBytes of them and no more than the buffer needs.
  while (shift_ < 31 && (size_t(2) << shift_) * len_ <= kBlockBytes && (size_t(1) << shift_) < cap_)
    ++shift_;
  mask_ = (size_t(1) << shift_) - 1;
}

RunSorter::~RunSorter() {
  remove_temp();
}

void RunSorter::remove_temp() {
  if (handle_ < 0) return;
  fs_.close(handle_);
  handle_ = -1;
  fs_.remove(path_);
}

RunSorter::ShortEntry RunSorter::to_short(const char* entry) const {
  char bytes[16] = {};
  std::memcpy(bytes, entry, len_);
  return {be64(bytes), be64(bytes + 8)};
}

const char* RunSorter::from_short(const ShortEntry& e, char* out) const {
  put_be64(out, e.high);
  put_be64(out + 8, e.low);
  return out;
}

size_t RunSorter::Slices::smallest(const std::vector<ShortEntry>& entries) const {
  size_t best = at.size();
  for (size_t k = 0; k < at.size(); ++k)
    if (at[k] < end[k] && (best == at.size() || entries[at[k]] < entries[at[best]])) best = k;
  return best;
}

int RunSorter::add(const char* entry) {
  if (merging_) return kInvalidKeyFile;
  if (used_ == cap_)
    if (int x = spill()) return x;
  if (short_) {
    // A small sort takes only a little; one that outgrows it the whole buffer, once.
    if (short_entries_.size() == short_entries_.capacity())
      short_entries_.reserve(short_entries_.empty() ? std::min<size_t>(cap_, 4096) : cap_);
    short_entries_.push_back(to_short(entry));
    ++used_;
    ++count_;
    return 0;
  }
  if ((used_ >> shift_) == blocks_.size()) {  // the blocks taken so far are full
    const size_t n = std::min(mask_ + 1, cap_ - used_);
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(n * len_));
  }
  std::memcpy(slot(used_), entry, len_);
  ++used_;
  ++count_;
  return 0;
}

void RunSorter::sort_buffer() {
  out_ = 0;
  if (short_) {
    const size_t n = short_entries_.size();
    const size_t slices = n < kThreadedSort ? 1 : parallel_threads();
    slices_.at.assign(slices, 0);
    slices_.end.assign(slices, 0);
    for (size_t k = 0; k < slices; ++k) {
      slices_.at[k] = n * k / slices;
      slices_.end[k] = n * (k + 1) / slices;
    }
    in_parallel(slices, [this](size_t k) {
      std::sort(short_entries_.begin() + std::ptrdiff_t(slices_.at[k]),
                short_entries_.begin() + std::ptrdiff_t(slices_.end[k]));
    });
    return;
  }
  order_.resize(used_);
  for (size_t i = 0; i < used_; ++i)
    order_[i] = prefix(slot(i), len_, kPrefixBytes) << kIndexBits | i;
  // Entries that share their first bytes (the same word in many records) are told apart by
  // the rest, compared as integers too.
  const uint32_t from = std::min(len_, kPrefixBytes);
  std::sort(order_.begin(), order_.end(), [this, from](SortKey x, SortKey y) {
    if ((x ^ y) >> kIndexBits) return x < y;
    return rest_less(entry_of(x), entry_of(y), from, len_);
  });
}

int RunSorter::spill() {
  if (handle_ < 0) {
    fs_.remove(path_);  // a leftover of an interrupted sort
    if (int e = fs_.open(path_, OpenMode::kCreateNew, handle_)) {
      handle_ = -1;
      return code_for_errno(e, kWriteFault);
    }
  }
  sort_buffer();
  std::vector<char> chunk;
  chunk.reserve(kWriteChunk + len_);
  uint64_t off = spilled_ * len_;
  for (size_t i = 0; i < used_; ++i) {
    const char* e = next_buffered();
    chunk.insert(chunk.end(), e, e + len_);
    if (chunk.size() >= kWriteChunk || i + 1 == used_) {
      if (int e2 = fs_.write(handle_, off, chunk.data(), chunk.size()))
        return code_for_errno(e2, kWriteFault);
      off += chunk.size();
      chunk.clear();
    }
  }
  runs_.push_back({spilled_, spilled_ + used_, spilled_, {}, 0});
  spilled_ += used_;
  used_ = 0;
  short_entries_.clear();
  return 0;
}

const char* RunSorter::next_buffered() {
  if (out_ == used_) return nullptr;
  ++out_;
  if (!short_) return entry_of(order_[out_ - 1]);
  const size_t k = slices_.smallest(short_entries_);
  return from_short(short_entries_[slices_.at[k]++], short_out_);
}

int RunSorter::refill(Run& r) {
  r.at = 0;
  const size_t window = std::max<size_t>(16, cap_ / std::max<size_t>(1, runs_.size()));
  const uint64_t n = std::min<uint64_t>(window, r.end - r.next_read);
  r.window.resize(n * len_);
  if (n == 0) return 0;
  size_t got = 0;
  if (int e = fs_.read(handle_, r.next_read * len_, r.window.data(), r.window.size(), got))
    return code_for_errno(e, kReadFault);
  if (got != r.window.size()) return kReadFault;
  r.next_read += n;
  return 0;
}

int RunSorter::finish() {
  if (merging_) return 0;
  merging_ = true;
  if (runs_.empty()) {  // everything fitted: give it out from the buffer
    sort_buffer();
    return 0;
  }
  if (used_ > 0)
    if (int x = spill()) return x;
  // The buffer is done with: its entries are all in the runs now, and the merge's windows need
  // the memory.
  std::vector<std::unique_ptr<char[]>>().swap(blocks_);
  std::vector<SortKey>().swap(order_);
  std::vector<ShortEntry>().swap(short_entries_);
  for (uint32_t i = 0; i < runs_.size(); ++i)
    if (int x = refill(runs_[i])) return x;
  tree_.assign(runs_.size(), 0);
  tree_[0] = play(1);
  return 0;
}

int RunSorter::next(const char*& entry) {
  entry = nullptr;
  if (!merging_) return kInvalidKeyFile;
  if (runs_.empty()) {
    entry = next_buffered();
    return 0;
  }
  if (last_run_ >= 0) {  // the entry given out last time is done with now
    Run& r = runs_[size_t(last_run_)];
    if (++r.at * len_ >= r.window.size())
      if (int x = refill(r)) return x;
    // Its new head plays the losers on the way up from its leaf.
    uint32_t winner = uint32_t(last_run_);
    for (size_t node = (runs_.size() + winner) / 2; node >= 1; node /= 2)
      if (beats(tree_[node], winner)) std::swap(tree_[node], winner);
    tree_[0] = winner;
    last_run_ = -1;
  }
  if (runs_[tree_[0]].window.empty()) {  // the best run is given out: all are
    remove_temp();
    return 0;
  }
  last_run_ = int(tree_[0]);
  entry = head(tree_[0]);
  return 0;
}

}  // namespace tav::keyed
