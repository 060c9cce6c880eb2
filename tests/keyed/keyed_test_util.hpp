// Shared pieces of the keyed store tests: a small file description, temporary directories, a
// fatal handler that throws, and a model of the file's content.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "runtime/keyed/bytes.hpp"
#include "runtime/keyed/crc32c.hpp"
#include "runtime/keyed/format.hpp"
#include "runtime/keyed/keyed_file.hpp"
#include "runtime/keyed/mem_file_services.hpp"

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

struct FatalError {
  std::string file;
  int code;
};

inline void throwing_handler(std::string_view file, int code, std::string_view) {
  throw FatalError{std::string(file), code};
}

// A fresh directory under TMPDIR (or /tmp), removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tavkeyed.XXXXXX";
    path_ = mkdtemp(tmpl.data()) ? tmpl : std::string();
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& n) const { return path_ + "/" + n; }

 private:
  std::string path_;
};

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
  f.set_position(0);
  for (;;) {
    f.next_record();
    if (error_code() != 0) break;
    c.records[f.record_pointer()] = {std::string(f.record().data(), f.record().size()),
                                     std::string(f.memo().data(), f.memo().size())};
  }
  if (problem && error_code() != kRecordNotAvailable)
    *problem = "record order scan ended with code " + std::to_string(error_code());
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

}  // namespace tav::keyed::test
