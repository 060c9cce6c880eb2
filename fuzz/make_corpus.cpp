// Writes the seed corpus of keyed_open_fuzz: valid file sets in a few states (empty, with
// records, after deletes, with a pending journal, with a missing index) in the fuzz input
// framing. Usage: make_corpus DIR
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include "runtime/keyed/keyed_file.hpp"
#include "runtime/keyed/mem_file_services.hpp"

using namespace tav::keyed;

FileDescription fuzz_description();  // from keyed_open_fuzz.cpp

namespace {

// A step of the fixed sequence that fails stops the tool: no corpus is written
// from a sequence that went otherwise.
void must(int code) {
  if (code == 0) return;
  std::fprintf(stderr, "store error %d: %s\n", code, std::string(text_for(code)).c_str());
  std::exit(1);
}

void emit(MemFileServices& fs, const std::string& path, bool drop_index) {
  std::string out;
  const char* names[] = {"/f/F.DAT", "/f/F.K01", "/f/F.MEM"};
  std::string parts[3];
  for (int i = 0; i < 3; ++i) {
    bool missing = !fs.exists(names[i]) || (i == 1 && drop_index);
    parts[i] = missing ? "" : fs.contents(names[i]);
    uint32_t n = missing ? 0x80000000u : uint32_t(parts[i].size());
    out.append(reinterpret_cast<char*>(&n), 4);
  }
  for (auto& p : parts) out += p;
  out += fs.contents("/f/F.JNL");
  std::ofstream(path, std::ios::binary) << out;
}

void add(KeyedFile& f, const char* name) {
  f.clear_record();
  std::memcpy(f.record().data(), name, std::strlen(name));
  std::memcpy(f.memo().data(), name, std::strlen(name));
  must(f.add_record());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::string dir = argv[1];
  KeyedFile::set_journal_entries(4);
  {
    MemFileServices fs;
    KeyedFile f(fuzz_description(), "/f", fs);
    must(f.create_file());
    must(f.close_file());
    emit(fs, dir + "/empty", false);
    must(f.open_file());
    for (const char* n : {"pie", "Cake", "bread", "", "apple", "Fig", "jam"}) add(f, n);
    must(f.close_file());
    emit(fs, dir + "/seven", false);
    emit(fs, dir + "/no_index", true);
    must(f.open_file());
    must(f.get_record(2));
    must(f.delete_record());
    must(f.get_record(5));
    must(f.delete_record());
    add(f, "reused");
    // Leave a journal with pending entries: take the files without closing.
    std::mt19937_64 rng(1);
    auto image = fs.crash_image(rng);
    emit(*image, dir + "/pending_journal", false);
    must(f.close_file());
    emit(fs, dir + "/after_deletes", false);
  }
  return 0;
}
