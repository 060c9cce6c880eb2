// Sorts fixed-length entries in bounded memory: entries gather in a buffer of `budget` bytes
// (their bytes and one sort key each); a full buffer is sorted and written to a temporary file
// as one run; finish() sorts what is left and merges it with the runs, reading each run through
// a small window. Entries compare by unsigned bytes over their whole length; equal entries all
// come out.
//
// The buffer is a list of fixed-size blocks taken as entries come, so that a small sort costs
// only its own size and growing never copies (nor holds an old and a new buffer at once).
//
// Entries of at most 16 bytes (a word index's) are held instead as two integers each, their
// bytes big-endian, which is the whole entry: they sort without a look at the blocks, a full
// buffer in slices on several threads, and the slices are merged as the run is written.
//
// The temporary file goes through FileServices (so the store's fault-injecting twin sees it) and
// is removed by finish() or the destructor. Every int result is 0 or a store code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "runtime/keyed/file_services.hpp"

namespace tav::keyed {

class RunSorter {
 public:
  RunSorter(FileServices& fs, std::string temp_path, uint32_t entry_length, size_t budget);
  ~RunSorter();
  RunSorter(const RunSorter&) = delete;
  RunSorter& operator=(const RunSorter&) = delete;

  int add(const char* entry);
  // Ends the input; afterwards next() gives the entries in order.
  int finish();
  // Points `entry` at the next entry (valid until the next call), or sets it to nullptr at the
  // end.
  int next(const char*& entry);

  uint64_t count() const { return count_; }
  size_t runs() const { return runs_.size(); }

 private:
  struct Run {
    uint64_t begin, end;       // entry offsets in the temporary file
    uint64_t next_read;        // next entry to read into the window
    std::vector<char> window;  // entries read, not yet given out
    size_t at = 0;             // first entry of the window not given out
  };
  int spill();
  int refill(Run& r);
  void sort_buffer();
  // The next entry of the sorted buffer, or nullptr when all are out.
  const char* next_buffered();
  char* slot(size_t i) const { return blocks_[i >> shift_].get() + (i & mask_) * len_; }
  const char* head(size_t run) const { return runs_[run].window.data() + runs_[run].at * len_; }
  void remove_temp();

  FileServices& fs_;
  std::string path_;
  const uint32_t len_;
  size_t cap_;          // entries per buffer
  uint32_t shift_ = 0;  // log2 of the entries per block
  size_t mask_ = 0;     // entries per block, less one
  // The merge of the runs is a tournament of their heads: tree_[0] is the run with the smallest
  // head, tree_[n] (n from 1) the loser of the match at node n, whose children are nodes 2n and
  // 2n + 1; nodes from runs_.size() on are the runs themselves. A new head plays only the
  // losers on its way up.
  bool beats(uint32_t a, uint32_t b) const;  // run a's head before run b's
  uint32_t play(size_t node);                // the winner below `node`, its losers kept

  std::vector<std::unique_ptr<char[]>> blocks_;
  // A sort key: the entry's first kPrefixBytes bytes, big-endian, above its number in the
  // buffer (kIndexBits bits), so that most comparisons are one of integers.
  using SortKey = uint64_t;
  static constexpr uint32_t kPrefixBytes = 5, kIndexBits = 24;
  static constexpr SortKey kIndexMask = (SortKey(1) << kIndexBits) - 1;
  const char* entry_of(SortKey k) const { return slot(size_t(k & kIndexMask)); }
  std::vector<SortKey> order_;
  // An entry of at most 16 bytes as one integer pair, whose order is the bytes' order.
  struct ShortEntry {
    uint64_t high, low;
    bool operator<(const ShortEntry& o) const {
      return high != o.high ? high < o.high : low < o.low;
    }
  };
  ShortEntry to_short(const char* entry) const;
  const char* from_short(const ShortEntry& e, char* out) const;
  // The buffer's short entries, sorted in slices (sort_buffer): the next of each is merged out.
  struct Slices {
    std::vector<size_t> at, end;
    size_t smallest(const std::vector<ShortEntry>& entries) const;  // at.size() when done
  };
  const bool short_;
  std::vector<ShortEntry> short_entries_;
  Slices slices_;
  char short_out_[16];  // the entry next() gave last from the buffer
  size_t used_ = 0;     // entries in the blocks, or in short_entries_
  uint64_t count_ = 0, spilled_ = 0;
  int handle_ = -1;
  std::vector<Run> runs_;
  std::vector<uint32_t> tree_;
  bool merging_ = false;
  size_t out_ = 0;     // entries of the sorted buffer given out
  int last_run_ = -1;  // the run whose head was given out last
};

}  // namespace tav::keyed
