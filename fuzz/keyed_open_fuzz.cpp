// Fuzz entry for the keyed store's open-and-scan path: any bytes as the data, index, memo and
// journal files must give a code or a fatal report, never a crash, a hang or an overrun.
//
// Input: three little-endian u32 lengths (data, index, memo file; the top bit set means the
// file is missing), the three files' bytes, and the rest of the input as the journal.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "runtime/keyed/keyed_file.hpp"
#include "runtime/keyed/mem_file_services.hpp"

using namespace tav::keyed;

namespace {

struct Fatal {};
void throw_fatal(std::string_view, int, std::string_view) {
  throw Fatal{};
}

}  // namespace

// The description the fuzz inputs are opened with (also used by make_corpus).
FileDescription fuzz_description() {
  FileDescription d;
  d.name = "F";
  d.prefix = "F";
  d.record_name = "REC";
  d.memo_name = "NOTE";
  d.record_length = 24;
  d.fields = {{"F:NAME", 0, 10}, {"F:DATA", 10, 14}};
  d.keys = {{"F:BY_NAME", 10, true, true, true, {{0}}}};
  d.memo_length = 40;
  d.create = true;
  d.reclaim = true;
  d.encrypt = false;
  return d;
}

namespace {

// Runs every reading and writing operation on whatever the input opened. The fuzzer examines
// no outcome (keyed::ignore_code): it looks for crashes, hangs and sanitizer reports, and any
// code is a valid answer to damaged files.
void scan(KeyedFile& f) {
  ignore_code(f.set_position(1));
  for (int i = 0; i < 5000 && !f.at_end(); ++i) {
    if (f.next_record() == kRecordNotAvailable) break;
  }
  ignore_code(f.set_position(1));
  for (int i = 0; i < 5000 && !f.at_start(); ++i) {
    if (f.previous_record() == kRecordNotAvailable) break;
  }
  ignore_code(f.set_position(0));
  for (int i = 0; i < 5000; ++i) {
    if (f.next_record() == kRecordNotAvailable) break;
  }
  for (uint32_t r = 0; r <= f.slot_count() && r < 200; ++r) ignore_code(f.get_record(r));
  for (const char* probe : {"", "M", "zzzz"}) {
    std::memset(f.record().data(), ' ', 10);
    std::memcpy(f.record().data(), probe, std::strlen(probe));
    ignore_code(f.seek_key(1));
    ignore_code(f.next_record());
    ignore_code(f.skip_records(-1));
    ignore_code(f.previous_record());
    f.duplicate_test(1);
  }
  // The write paths on whatever was opened.
  f.clear_record();
  std::memcpy(f.record().data(), "fuzzed", 6);
  ignore_code(f.add_record());
  ignore_code(f.put_record());
  ignore_code(f.delete_record());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  set_fatal_handler(throw_fatal);
  KeyedFile::set_journal_entries(4);
  MemFileServices fs;
  const char* names[] = {"/f/F.DAT", "/f/F.K01", "/f/F.MEM"};
  size_t at = 12;
  if (size < at) return 0;
  for (int i = 0; i < 3; ++i) {
    uint32_t n;
    std::memcpy(&n, data + 4 * i, 4);
    if (n & 0x80000000u) continue;
    size_t len = std::min<size_t>(n, size - at);
    fs.set_contents(names[i], std::string(reinterpret_cast<const char*>(data + at), len));
    at += len;
  }
  fs.set_contents("/f/F.JNL", std::string(reinterpret_cast<const char*>(data + at), size - at));
  try {
    KeyedFile f(fuzz_description(), "/f", fs);
    if (f.open_file() == kKeyFileMustBeRebuilt) ignore_code(f.build_keys());  // as scan
    if (f.is_open()) {
      scan(f);
      ignore_code(f.close_file());
      ignore_code(f.open_file());
      if (f.is_open()) scan(f);
    }
  } catch (const Fatal&) {
  }
  set_fatal_handler(nullptr);
  KeyedFile::set_journal_entries(0);
  return 0;
}
