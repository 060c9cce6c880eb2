// Shared pieces of the keyed store tests: a small file description, temporary directories, a
// fatal handler that throws, and a model of the file's content.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/keyed/bytes.hpp"
#include "runtime/keyed/crc32c.hpp"
#include "runtime/keyed/format.hpp"
#include "runtime/keyed/keyed_check.hpp"
#include "runtime/keyed/keyed_file.hpp"
#include "runtime/keyed/mem_file_services.hpp"
#include "support/temp_dir.hpp"

namespace tav::keyed::test {

// Record of 24 bytes: NAME 0..9 (the unique, case-blind key 1, blanks left out), TAG 10..13
// (key 2: exact case, duplicates allowed), DATA 14..23; a memo of 40 bytes.
inline FileDescription small_description(std::string name = "T") {
  FileDescription d;
  d.name = std::move(name);
  d.prefix = "T";
  d.record_name = "REC";
  d.memo_name = "NOTE";
  d.record_length = 24;
  d.fields = {{"T:NAME", 0, 10}, {"T:TAG", 10, 4}, {"T:DATA", 14, 10}};
  d.keys = {{"T:BY_NAME", 10, true, true, true, {{0}}},
            {"T:BY_TAG", 4, false, false, false, {{1}}}};
  d.memo_length = 40;
  d.create = true;
  d.reclaim = true;
  d.encrypt = false;
  return d;
}

// small_description() with a companion index T.K03: the blank-separated words of NAME and of the
// memo, cut to 6 bytes (so "elevenses" is stored as "eleven").
inline FileDescription words_description() {
  FileDescription d = small_description();
  d.companion.value_length = 6;
  d.companion.values = [](std::span<const char> record, std::span<const char> memo,
                          std::vector<std::string>& values) {
    for (std::string_view text :
         {std::string_view(record.data(), 10), std::string_view(memo.data(), memo.size())}) {
      std::istringstream words{std::string(text)};
      for (std::string word; words >> word;) values.push_back(word);
    }
  };
  return d;
}

struct FatalError {
  std::string file;
  int code;
};

inline void throwing_handler(std::string_view file, int code, std::string_view) {
  throw FatalError{std::string(file), code};
}

using tav::testing::TempDir;

inline void put_field(std::span<char> rec, size_t off, size_t width, std::string_view v) {
  for (size_t i = 0; i < width; ++i) rec[off + i] = i < v.size() ? v[i] : ' ';
}

inline std::string clip(std::string_view s) {
  size_t n = s.size();
  while (n && s[n - 1] == ' ') --n;
  return std::string(s.substr(0, n));
}

inline std::string name_of(KeyedFile& f) {
  return clip({f.record().data(), 10});
}

inline std::string raised(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return s;
}

// Content of a file: record number to record and memo bytes.
struct Content {
  std::map<uint32_t, std::pair<std::string, std::string>> records;
  bool operator==(const Content&) const = default;
};

// Reads every live record in record order (key 0) and checks the name index against it.
inline Content read_all(KeyedFile& f, std::string* problem = nullptr) {
  Content c;
  int code = f.set_position(0);
  while (code == 0 && (code = f.next_record()) == 0)
    c.records[f.record_pointer()] = {std::string(f.record().data(), f.record().size()),
                                     std::string(f.memo().data(), f.memo().size())};
  if (problem && code != kRecordNotAvailable)
    *problem = "record order scan ended with code " + std::to_string(code);
  return c;
}

// Changes the record bytes of slot r of a data file and seals the slot again, as the store would.
template <typename Edit>
void reseal_slot(MemFileServices& fs, const std::string& path, uint32_t r, uint32_t slot_size,
                 Edit edit) {
  std::string d = fs.contents(path);
  size_t off = format::kSlotsOffset + size_t(r - 1) * slot_size;
  std::string rec = d.substr(off + format::kSlotHeader, slot_size - format::kSlotHeader);
  edit(rec);
  d.replace(off + format::kSlotHeader, rec.size(), rec);
  unsigned char rn[4];
  bytes::put32(rn, r);
  bytes::put32(d.data() + off, crc32c(d.data() + off + 4, slot_size - 4, crc32c(rn, 4)));
  fs.set_contents(path, d);
}

// A random add / put / delete workload over small_description() files, and its checks.
struct Op {
  enum Kind { kAdd, kPut, kDelete } kind = kAdd;
  uint32_t target = 0;  // put and delete: the record read first
  std::string rec, memo;
};

inline Op make_op(std::mt19937_64& rng, const Content& model) {
  static const char* const kNames[] = {"apple",  "Bread", "cake",  "Dough", "eclair", "fig",
                                       "gateau", "honey", "ice",   "jam",   "kiwi",   "lemon",
                                       "mousse", "nut",   "olive", "pie",   "quiche", "rye"};
  Op op;
  int roll = int(rng() % 10);
  if (model.records.empty() || roll < 5) {
    op.kind = Op::kAdd;
  } else {
    op.kind = roll < 8 ? Op::kPut : Op::kDelete;
    auto it = model.records.begin();
    std::advance(it, rng() % model.records.size());
    op.target = it->first;
  }
  std::string name = rng() % 20 == 0 ? "" : kNames[rng() % 18];
  for (char& c : name)
    if (rng() % 3 == 0) c = char(c ^ 0x20);  // random case
  op.rec.assign(24, ' ');
  op.rec.replace(0, name.size(), name);
  op.rec.replace(10, 1, 1, char('a' + rng() % 3));
  for (int i = 14; i < 24; ++i) op.rec[size_t(i)] = char('0' + rng() % 10);
  op.memo.assign(40, ' ');
  for (auto& c : op.memo) c = char(32 + rng() % 95);
  // Half the puts leave the memo as it is: the store keeps the memo slot then.
  if (op.kind == Op::kPut && rng() % 2 == 0) op.memo = model.records.at(op.target).second;
  return op;
}

// Runs op on the store; recno receives the record added. The result is the error code.
inline int run_op(KeyedFile& f, const Op& op, uint32_t& recno) {
  recno = 0;
  if (op.kind != Op::kAdd)
    if (int code = f.get_record(op.target)) return code;
  std::copy(op.rec.begin(), op.rec.end(), f.record().begin());
  std::copy(op.memo.begin(), op.memo.end(), f.memo().begin());
  int code = 0;
  if (op.kind == Op::kAdd) code = f.add_record();
  if (op.kind == Op::kPut) code = f.put_record();
  if (op.kind == Op::kDelete) code = f.delete_record();
  recno = f.record_pointer();
  return code;
}

inline void apply(Content& m, const Op& op, uint32_t recno) {
  if (op.kind == Op::kAdd) m.records[recno] = {op.rec, op.memo};
  if (op.kind == Op::kPut) m.records[op.target] = {op.rec, op.memo};
  if (op.kind == Op::kDelete) m.records.erase(op.target);
}

// The name index entries (key 1) the content calls for.
inline std::vector<std::string> name_entries(const Content& c) {
  std::set<std::string> s;
  for (const auto& [r, v] : c.records) {
    std::string key = raised(v.first.substr(0, 10));
    if (key.find_first_not_of(' ') == std::string::npos) continue;
    char b[4] = {char(r >> 24), char(r >> 16), char(r >> 8), char(r)};
    s.insert(key + std::string(b, 4));
  }
  return {s.begin(), s.end()};
}

inline std::vector<std::string> tag_entries(const Content& c) {
  std::set<std::string> s;
  for (const auto& [r, v] : c.records) {
    char b[4] = {char(r >> 24), char(r >> 16), char(r >> 8), char(r)};
    s.insert(v.first.substr(10, 4) + std::string(b, 4));
  }
  return {s.begin(), s.end()};
}

// "" when got is `before`, or `before` with the in-flight op done; otherwise what differs.
inline std::string compare_after_crash(const Content& got, const Content& before, const Op* op) {
  if (got == before) return "";
  if (!op) return "content differs from the acknowledged operations";
  if (op->kind != Op::kAdd) {
    Content after = before;
    apply(after, *op, 0);
    return got == after ? "" : "content is neither before nor after the operation in flight";
  }
  if (got.records.size() != before.records.size() + 1) return "record count wrong after add";
  for (const auto& [r, v] : got.records) {
    if (before.records.count(r)) continue;
    Content after = before;
    apply(after, *op, r);
    return got == after ? "" : "the added record is not the one in flight";
  }
  return "no new record";
}

inline std::string check_indexes(KeyedFile& f, const Content& c) {
  if (f.index_entries(1) != name_entries(c)) return "name index differs from the data";
  if (f.index_entries(2) != tag_entries(c)) return "tag index differs from the data";
  return "";
}

// The integrity check of the files of `description` in /m of `fs`: its problems, one line
// each ("FILE: WHERE: WHAT; next open: ..."), and its result. Its sort goes to a scratch file
// system of its own, so that `fs` sees only what the check itself does.
struct CheckRun {
  CheckResult result;
  std::vector<std::string> lines;
  std::string text() const {
    std::string all;
    for (const std::string& line : lines) all += line + "\n";
    return all;
  }
};

inline CheckRun run_check(MemFileServices& fs, size_t sort_budget = 1u << 20,
                          const FileDescription& description = small_description()) {
  CheckRun run;
  MemFileServices scratch;
  CheckOptions options;
  options.temp_directory = "/tmp";
  options.temp_fs = &scratch;
  options.sort_budget = sort_budget;
  options.companion_sort_budget = sort_budget;
  run.result = check_file(
      description, "/m", fs,
      [&](const CheckProblem& p) {
        run.lines.push_back(p.file + ": " + (p.where.empty() ? "" : p.where + ": ") + p.what +
                            "; next open: " + p.next_open);
      },
      options);
  return run;
}

}  // namespace tav::keyed::test
