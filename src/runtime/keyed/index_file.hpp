// One key's index: an on-disk B+tree of fixed-length entries (key value, then the record number
// big-endian), ordered by unsigned byte comparison of the whole entry. Layout and checks:
// docs/file-format.md, "Index file".
//
// Pages are read through a small LRU cache (16 pages, or the fraction asked by set_cache) and
// every page is verified (checksum, page number, kind, level, count, child range) when it is read
// from the file. Changed pages stay in memory until checkpoint() writes them all and the header
// and syncs: between checkpoints the file holds the last checkpoint's tree untouched, so that
// after an unclean close the journal's changes can be made to it again.
// Deletions never merge pages (an emptied leaf stays until the next rebuild).
//
// Every int result is 0 or a store code (38 for a damaged index, 30 / 29 / 39 for I/O failures).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "runtime/keyed/file_services.hpp"

namespace tav::keyed {

struct IndexParams {
  uint32_t key_length = 0;
  uint32_t key_flags = 0;
  uint32_t key_number = 0;
  uint64_t file_id = 0;
};

class IndexFile {
 public:
  IndexFile(FileServices& fs, std::string path, IndexParams params);
  ~IndexFile();
  IndexFile(const IndexFile&) = delete;
  IndexFile& operator=(const IndexFile&) = delete;

  // Opens the existing file and checks its header against the parameters; when check_generation
  // is set the stored generation must equal `generation`. ENOENT gives `missing_code`.
  int open(uint64_t generation, bool check_generation, int missing_code);
  void close();

  // Bulk load: writes a complete index to `path` from sorted, distinct entries (each
  // entry_length() bytes), every page once, then syncs it. The caller renames it. `next` gives
  // one entry a call (valid until the next call) and nullptr after the last, or fails with a
  // store code. Only the first entry and page number of each leaf stay in memory. `path` must
  // not exist (created exclusively, never through a symbolic link): 38 when it does.
  using EntrySource = std::function<int(const char*& entry)>;
  static int build(FileServices& fs, const std::string& path, const IndexParams& params,
                   uint64_t generation, const EntrySource& next);

  uint32_t entry_length() const { return params_.key_length + 4; }

  // Searches. found is false when no entry qualifies. A search for an entry within the leaf the
  // previous one ended in starts from the path kept from that one (reading in order costs no
  // descent, only a leaf read when it crosses into the next leaf).
  int first_ge(std::string_view e, std::string& out, bool& found);
  int first_gt(std::string_view e, std::string& out, bool& found);
  int last_lt(std::string_view e, std::string& out, bool& found);
  int last_le(std::string_view e, std::string& out, bool& found);
  // After a search that found an entry: whether its leaf holds an entry before / after it (so
  // that one exists without searching). False says nothing.
  bool hit_has_before() const { return hit_has_before_; }
  bool hit_has_after() const { return hit_has_after_; }

  // Makes room on disk for the pages `inserts` insertions may add, before a commit point.
  int reserve(uint32_t inserts);
  // The same for a great many insertions, bounded by the pages a tree of that many entries can
  // take rather than by a split per insertion.
  int reserve_many(uint64_t inserts);
  // The same for inserting these entries (in ascending order), bounded by the leaves they go to:
  // only a leaf that overflows splits. Reads the pages a search for each reads: 38 or 30 when
  // one cannot be read (nothing reserved then).
  int reserve_for(const std::vector<std::string_view>& sorted);
  int insert(std::string_view e);
  // 38 when the entry is not there, unless must_exist is false (then nothing is done).
  int erase(std::string_view e, bool must_exist = true);
  // Writes the pages changed since the last checkpoint and the header with this generation,
  // and syncs the file. Until then changed pages stay in memory and the file holds the tree of
  // the last checkpoint, whole: what a crash leaves is that tree. While the pages are written
  // the header names no generation, so a crash then leaves a file no open accepts.
  int checkpoint(uint64_t generation);

  // The integrity check's walk (index_check.cpp): reads every page reachable from the root once,
  // checking each as a search does, and the order of the entries from one leaf to the next.
  // `each` receives the entries of the sound leaves in key order; `damaged` each page that fails
  // (its number, what is wrong), and the pages below a damaged one are passed over. Returns 0 or
  // the code of a failed read (or of `each`).
  using PageProblem = std::function<void(uint32_t page, const std::string& what)>;
  using EntrySink = std::function<int(const char* entry)>;
  int walk(const PageProblem& damaged, const EntrySink& each);

  void set_cache(double fraction);
  void free_cache();

  uint32_t page_count() const { return page_count_; }
  uint32_t height() const { return height_; }
  uint64_t entry_count() const { return entries_; }
  uint64_t page_reads() const { return page_reads_; }    // pages read from the file
  uint64_t page_writes() const { return page_writes_; }  // pages changed (written at checkpoints)
  uint64_t descents() const { return descents_; }        // searches that began at the root

 private:
  using Page = std::vector<unsigned char>;
  // The page cache: frames threaded into a list from the most to the least recently used, by
  // frame index, and found by page number through frame_of_ (no hashing, no allocation once
  // the frames and their blocks exist).
  static constexpr uint32_t kNoFrame = UINT32_MAX;
  static constexpr uint32_t kFrameBlock = 1024;  // pages per block of frame_of_
  struct Frame {
    uint32_t no = 0;
    uint32_t newer = kNoFrame, older = kNoFrame;
    Page bytes;
  };
  struct Step {
    uint32_t page;
    uint32_t child;  // index of the child taken (internal pages)
  };
  uint32_t leaf_cap() const;
  int allocate_to(uint64_t need);  // room on disk for `need` pages
  // The most pages the tree can have after `inserts` more entries, whatever they are.
  uint64_t pages_after(uint64_t inserts) const;
  uint32_t internal_cap() const;
  int peek(uint32_t no, int expected_level, const unsigned char*& p);
  int put_page(uint32_t no, Page& page);  // sets checksum and page number, writes, caches
  void cache_insert(uint32_t no, const Page& page);
  uint32_t cached_frame(uint32_t no) const;  // kNoFrame when page `no` is not cached
  void unlink(uint32_t frame);
  void link_newest(uint32_t frame);
  void make_newest(uint32_t frame);
  uint32_t take_frame();  // a frame out of the cache to fill, evicting the oldest when full
  void enter(uint32_t frame, uint32_t no);  // the frame, filled with page `no`, as the newest
  void drop(uint32_t frame);                // out of the cache, to the free frames
  int descend(std::string_view e, bool upper, std::vector<Step>& path, const unsigned char*& leaf);
  int move_leaf(std::vector<Step>& path, bool right, const unsigned char*& leaf, bool& ok);
  int search(std::string_view e, bool forward, bool inclusive, std::string& out, bool& found);
  int insert_into_parent(std::vector<Step>& path, size_t level, std::string sep, uint32_t child);
  // Whether path[0 .. levels) took the last child of each internal page: the page it leads to
  // is on the right edge of the tree.
  bool on_right_edge(const std::vector<Step>& path, size_t levels);
  std::string page_fault(uint32_t no, int expected_level);  // what makes a page fail: index_check
  struct Walk;
  int walk_page(Walk& walk, uint32_t no, int level);

  FileServices& fs_;
  std::string path_;
  IndexParams params_;
  int handle_ = -1;
  uint32_t root_ = 0, height_ = 0, page_count_ = 0, allocated_pages_ = 0;
  uint64_t entries_ = 0;
  size_t cache_cap_ = 16;
  std::vector<Frame> frames_;
  // By page number: its frame + 1, or 0 when not cached; in blocks of kFrameBlock pages, each
  // made when a page of it is first cached, so that an open costs nothing per page of the file.
  std::vector<std::unique_ptr<uint32_t[]>> frame_of_;
  std::vector<uint32_t> free_frames_;
  uint32_t newest_frame_ = kNoFrame, oldest_frame_ = kNoFrame;
  size_t cached_ = 0;
  std::unordered_map<uint32_t, Page> dirty_;  // pages changed since the checkpoint
  uint64_t page_reads_ = 0, page_writes_ = 0, descents_ = 0;
  uint64_t budget_ = 0;  // page visits left for the current search (guards damaged trees)
  // The paths from the root to the leaves of the last two successful searches, while the tree
  // is unchanged: a search next to one of them starts there instead of at the root.
  std::vector<Step> cursor_[2];
  std::vector<Step> search_path_;  // the path of the search under way
  bool cursor_ok_[2] = {false, false};
  uint32_t cursor_hit_[2] = {0, 0};  // where in its leaf each of those searches found its entry
  bool hit_has_before_ = false, hit_has_after_ = false;
  int newest_ = 0;
};

}  // namespace tav::keyed
