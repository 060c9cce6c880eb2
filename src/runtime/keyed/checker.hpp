// The integrity check's state, shared by its two halves: keyed_check.cpp reads the data file,
// the memo file and the journal as the next open would, and check_indexes.cpp matches each index
// against the records. Not for callers outside src/runtime/keyed/.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "runtime/keyed/entry_digest.hpp"
#include "runtime/keyed/errors.hpp"
#include "runtime/keyed/index_file.hpp"
#include "runtime/keyed/kept_deletions.hpp"
#include "runtime/keyed/keyed_check.hpp"
#include "runtime/keyed/open_survey.hpp"
#include "runtime/keyed/run_sorter.hpp"

namespace tav::keyed::detail {

// What the next open (or the first read after it) does about each kind of problem.
inline constexpr char kRefuses[] = "refuses the collection and writes nothing";
inline constexpr char kPassesOver[] = "passes over the record, keeps its bytes and reports it";
inline constexpr char kRebuildsOnRead[] = "the first read that meets it rebuilds every index";
inline constexpr char kRebuilds[] = "rebuilds every index from the data file";
inline constexpr char kSetsAside[] = "keeps it under the next free name .bad and rebuilds it";

inline bool blank(const char* bytes, size_t n) {
  return std::all_of(bytes, bytes + n, [](char byte) { return byte == 0; });
}

inline std::string quoted(std::string_view value) {
  while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
  return "\"" + std::string(value) + "\"";
}

inline std::string record_at(uint32_t record) {
  return "record " + std::to_string(record);
}

class Checker {
 public:
  Checker(const FileDescription& description, const std::string& directory, FileServices& fs,
          const CheckReport& report, const CheckOptions& options)
      : desc_(description), dir_(directory), fs_(fs), report_(report), options_(options) {}
  ~Checker() {
    for (int handle : {survey_.dat, survey_.mem, survey_.jnl})
      if (handle >= 0) fs_.close(handle);
  }

  CheckResult run();

 private:
  std::string file(const char* ext) const { return desc_.name + "." + ext; }
  // The indexes: one per key, then the companion, if any.
  size_t index_count() const { return desc_.keys.size() + (desc_.companion.value_length ? 1 : 0); }
  void problem(const std::string& file, const std::string& where, const std::string& what,
               const std::string& next_open) {
    ++result_.problems;
    report_({file, where, what, next_open});
  }
  uint32_t entry_length(size_t index) const {
    return (index == desc_.keys.size() ? desc_.companion.value_length : desc_.keys[index].length) +
           4;
  }
  void progress(uint64_t more) { progress_to(done_ + more); }
  // Moves the progress on to `done` (never back, never past the total) and reports it.
  void progress_to(uint64_t done) {
    done_ = std::min(total_, std::max(done_, done));
    if (options_.progress) options_.progress(done_, total_);
  }
  // Records why the check cannot go on (the file, what was being done) and gives the code back.
  int failed(int code, const std::string& file, std::string detail) {
    failure_ = {code, file, std::move(detail)};
    return code;
  }
  // A read of file NAME.`ext` failed with errno `error` (one no code names, EIO, a read fault).
  int read_failed(int error, const char* ext, const std::string& what) {
    return failed(code_for_errno(error, kReadFault), file(ext), what + ": " + std::strerror(error));
  }
  bool survey_problem();
  void check_meta_copies();
  void check_journal_loss();
  void take_journal();
  void take_replacements(const char* entry);
  using SlotVisit = std::function<int(uint32_t record, const char* slot, const char* memo)>;
  int each_slot(const SlotVisit& visit);
  void images(uint32_t record, const char*& slot, const char*& memo) const;
  template <class Take>
  int each_wanted(size_t index, uint32_t record, const char* slot, const char* memo, Take take);
  int scan_slots();
  int check_slot(uint32_t record, const char* disk, const char* disk_memo);
  int check_free_list();
  int check_kept_deletions();
  const char* pending_memo(uint32_t record) const;
  int check_index(size_t index);
  int sort_wanted(size_t index, RunSorter& sorter);
  int compare_entries(size_t index, IndexFile& tree, const std::string& name);
  void count_problem(const std::string& name, const IndexFile& tree, uint64_t entries);
  bool excluded(uint32_t record) const;
  int read_slot(uint32_t record, std::vector<char>& slot);

  const FileDescription& desc_;
  const std::string& dir_;
  FileServices& fs_;
  const CheckReport& report_;
  const CheckOptions& options_;
  CheckResult result_;
  Survey survey_;
  bool memo_usable_ = false;
  // The counts and last sequence as the next open leaves them, the journal's entries redone.
  uint32_t slot_count_ = 0, free_head_ = 0, live_ = 0;
  std::vector<KeptDeletion> kept_;
  std::vector<bool> on_free_list_;
  uint64_t last_sequence_ = 0;
  std::unordered_map<uint32_t, size_t> redone_;             // record: its last pending entry
  std::vector<std::pair<uint32_t, uint32_t>> bulk_ranges_;  // records a pending bulk entry adds
  // Records a pending bulk entry replaces: the free deleted slot it makes of each.
  struct Replaced {
    uint32_t link = 0;
    uint64_t sequence = 0;
  };
  std::unordered_map<uint32_t, Replaced> replaced_;
  mutable std::vector<char> replaced_image_;  // images()' copy of such a slot
  std::unordered_set<uint32_t> damaged_;      // records reported damaged
  std::vector<EntryDigest> wanted_;           // per index: the entries the records call for
  uint32_t live_found_ = 0, deleted_found_ = 0;
  uint64_t last_slot_ = 0;  // the slots read: those in the file, counted or a bulk entry adds
  Status failure_;          // why the check stopped, when it did
  // Work for the progress: each slot read, then each index's walk (a slot's worth per index).
  uint64_t total_ = 0, done_ = 0;
};

}  // namespace tav::keyed::detail
