// The integrity check of each index against the records (checker.hpp): a walk of the tree whose
// digest of the entries it holds must equal the digest of those the records call for, and only
// when it does not, a comparison entry by entry that names each difference.
#include <unistd.h>

#include "runtime/keyed/bytes.hpp"
#include "runtime/keyed/checker.hpp"
#include "runtime/keyed/format.hpp"
#include "runtime/keyed/key_values.hpp"

namespace tav::keyed::detail {

using bytes::get32be;

int Checker::check_index(size_t index) {
  const std::string name = file(codec::index_ext(index + 1).c_str());
  const bool redo = survey_.salvage || !survey_.pending.empty();
  IndexFile tree(fs_, codec::file_path(survey_.directory, desc_.name, codec::index_ext(index + 1)),
                 codec::params_for(desc_, index, survey_.file_id));
  int code = tree.open(survey_.checkpoint, true, kKeyFileMustBeRebuilt);
  if (code == kInvalidKeyFile && tree.open(0, false, kKeyFileMustBeRebuilt) == 0) {
    if (!survey_.salvage)
      problem(name, "header", "made for another checkpoint than the data file's",
              redo ? kRebuilds : kSetsAside);
    code = 0;
  }
  if (code == kKeyFileMustBeRebuilt) {
    problem(name, "", "missing", redo ? kRebuilds : "rebuilds it (KEY FILE MUST BE REBUILT)");
    return 0;
  }
  if (code == kInvalidKeyFile) {
    problem(name, "header", "not this file's index, damaged, or its root page fails its checks",
            redo ? kRebuilds : kSetsAside);
    return 0;
  }
  if (code) return failed(code, name, "opening it");
  // First the digest of what the tree holds against that of what the records call for. Only
  // when they differ, or a page is damaged, or a unique key's value comes twice, are the two
  // compared entry by entry to name each difference (a second walk, the records read again).
  const uint32_t length = entry_length(index), value_length = length - 4;
  const bool unique = index < desc_.keys.size() && desc_.keys[index].unique;
  const uint64_t share_start = last_slot_ * (index + 1);
  EntryDigest held;
  uint64_t entries = 0;
  bool pages_damaged = false, value_twice = false;
  std::string last_value;  // of the last entry taken into the digest, for a unique key
  code = tree.walk(
      [&](uint32_t, const std::string&) { pages_damaged = true; },
      [&](const char* entry) {
        if (++entries % 16384 == 0)
          progress_to(share_start + last_slot_ * entries / std::max(entries, tree.entry_count()));
        if (survey_.salvage || excluded(get32be(entry + value_length))) return 0;
        held.add(entry, length);
        if (unique) {
          value_twice = value_twice || (!last_value.empty() &&
                                        !std::memcmp(last_value.data(), entry, value_length));
          last_value.assign(entry, value_length);
        }
        return 0;
      });
  if (code) return failed(code, name, "reading its pages");
  if (pages_damaged || value_twice || (!survey_.salvage && held != wanted_[index])) {
    if (int error = compare_entries(index, tree, name)) return error;
  } else if (!redo && entries != tree.entry_count()) {
    count_problem(name, tree, entries);
  }
  progress_to(share_start + last_slot_);  // this index's share done
  return 0;
}

void Checker::count_problem(const std::string& name, const IndexFile& tree, uint64_t entries) {
  problem(name, "header",
          "counts " + std::to_string(tree.entry_count()) + " entries, the tree holds " +
              std::to_string(entries),
          "keeps the count until the index is rebuilt");
}

// Index `index` against the records entry by entry, both in order: the records' entries sorted
// in bounded memory (spilled under temp_directory), merged with a walk of the tree. Names each
// damaged page, each entry missing or out of place, and a unique key's value held twice.
int Checker::compare_entries(size_t index, IndexFile& tree, const std::string& name) {
  const bool redo = survey_.salvage || !survey_.pending.empty();
  const bool companion = index == desc_.keys.size();
  const uint32_t length = entry_length(index), value_length = length - 4;
  const bool unique = !companion && desc_.keys[index].unique;
  FileServices& temp = options_.temp_fs ? *options_.temp_fs : posix_file_services();
  const std::string temp_path = options_.temp_directory + "/" + desc_.name + "-check-" +
                                std::to_string(getpid()) + "." + codec::index_ext(index + 1);
  RunSorter expected(
      temp, temp_path, length,
      std::max<size_t>(1, companion ? options_.companion_sort_budget : options_.sort_budget));
  auto sort_failed = [&](int code) {
    return failure_.code == code ? code : failed(code, temp_path, "sorting the expected entries");
  };
  if (!survey_.salvage)  // a salvage compares no entries
    if (int code = sort_wanted(index, expected)) return sort_failed(code);
  if (int code = expected.finish()) return sort_failed(code);
  const char* want = nullptr;
  std::string last_value;  // of the last expected entry taken, for a unique key
  auto next_wanted = [&]() {
    for (;;) {
      if (int code = expected.next(want)) return sort_failed(code);
      if (!want || !unique) return 0;
      if (!last_value.empty() && std::memcmp(last_value.data(), want, value_length) == 0) {
        problem(name, record_at(get32be(want + value_length)),
                "holds the value " + quoted({want, value_length}) +
                    " of a unique key, which a record before it holds too",
                "a rebuild keeps the first of them in the index and leaves this one out");
        continue;
      }
      last_value.assign(want, value_length);
      return 0;
    }
  };
  if (int code = next_wanted()) return code;
  const char* in_tree = "a read that meets it rebuilds every index";
  auto extra = [&](const char* entry) {
    const uint32_t record = get32be(entry + value_length);
    // The companion may name a deleted record, or a value its record no longer holds (see the
    // header); only an entry naming no record slot at all is wrong.
    if (companion && record >= 1 && record <= slot_count_) return;
    problem(name, record_at(record),
            "an entry " + quoted({entry, value_length}) +
                (companion ? " names it, though the file has no such record slot"
                           : " names it, though the record is not live or holds another value"),
            redo ? kRebuilds : in_tree);
  };
  auto missing = [&](const char* entry) {
    problem(name, record_at(get32be(entry + value_length)),
            "has no entry for its value " + quoted({entry, value_length}),
            redo        ? kRebuilds
            : companion ? "a search of this index misses the record until the indexes are rebuilt"
                        : "the record is left out of this order until the indexes are rebuilt");
  };
  uint64_t entries = 0;
  bool pages_damaged = false;
  int code = tree.walk(
      [&](uint32_t page, const std::string& what) {
        pages_damaged = true;
        problem(name, "page " + std::to_string(page), what, redo ? kRebuilds : kRebuildsOnRead);
      },
      [&](const char* entry) {
        ++entries;
        if (survey_.salvage || excluded(get32be(entry + value_length))) return 0;
        while (want && std::memcmp(want, entry, length) < 0) {
          if (!pages_damaged) missing(want);
          if (int error = next_wanted()) return error;
        }
        if (want && std::memcmp(want, entry, length) == 0) return next_wanted();
        extra(entry);
        return 0;
      });
  if (code) return failure_.code == code ? code : failed(code, name, "reading its pages");
  while (want && !survey_.salvage && !pages_damaged) {
    missing(want);
    if (int error = next_wanted()) return error;
  }
  if (!redo && !pages_damaged && entries != tree.entry_count()) count_problem(name, tree, entries);
  return 0;
}

}  // namespace tav::keyed::detail
