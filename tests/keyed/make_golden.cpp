// Writes the golden version-1 file sets that every later build must open and read the same:
//   clean/    T.DAT T.K01 T.K02 T.MEM T.JNL after a clean close (adds, a put, deletes, a reuse)
//   unclean/  the same files as a kill -9 leaves them: more operations journalled, no close
// and, for each set, expected.txt: one line per record, "number|record|memo".
// Usage: keyed_make_golden DIR (run once by the version that wrote the set; never rerun later).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "keyed/keyed_test_util.hpp"

using namespace tav::keyed;
using namespace tav::keyed::test;

namespace {

// A step of the fixed sequence that fails stops the tool: no golden set is written
// from a sequence that went otherwise.
void must(int code) {
  if (code == 0) return;
  std::fprintf(stderr, "store error %d: %s\n", code, std::string(text_for(code)).c_str());
  std::exit(1);
}

void set_record(KeyedFile& file, const std::string& name, const std::string& tag,
                const std::string& data, const std::string& memo) {
  file.clear_record();
  put_field(file.record(), 0, 10, name);
  put_field(file.record(), 10, 4, tag);
  put_field(file.record(), 14, 10, data);
  put_field(file.memo(), 0, 40, memo);
}

void add(KeyedFile& file, const std::string& name, const std::string& tag, const std::string& data,
         const std::string& memo) {
  set_record(file, name, tag, data, memo);
  must(file.add_record());
}

void emit(MemFileServices& services, KeyedFile& file, const std::string& out) {
  std::filesystem::create_directories(out);
  for (const char* extension : {"DAT", "K01", "K02", "MEM", "JNL"}) {
    std::ofstream(out + "/T." + extension, std::ios::binary)
        << services.contents(std::string("/g/T.") + extension);
  }
  Content content = read_all(file);
  std::ofstream expected(out + "/expected.txt");
  for (const auto& [number, value] : content.records)
    expected << number << '|' << value.first << '|' << value.second << '\n';
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string out = argv[1];
  KeyedFile::set_journal_entries(8);
  MemFileServices services;
  KeyedFile file(small_description(), "/g", services);
  must(file.create_file());
  add(file, "pie", "a", "0000000001", "Bake forty-five minutes.");
  add(file, "Cake", "b", "0000000002", "Line the tin with paper.");
  add(file, "bread", "a", "0000000003", "Knead ten minutes, rest one hour.");
  add(file, "", "c", "0000000004", "A recipe with no name.");
  add(file, "apple", "b", "0000000005", "Peel, core and slice.");
  add(file, "Fig", "a", "0000000006", "Halve the figs.");
  add(file, "jam", "c", "0000000007", "Boil to setting point.");
  add(file, "kiwi", "b", "0000000008", "Slice thinly.");
  add(file, "lemon", "a", "0000000009", "Zest before juicing.");
  add(file, "mousse", "c", "0000000010", "Fold gently.");  // ten adds: one checkpoint
  must(file.get_record(2));
  must(file.delete_record());
  must(file.get_record(6));
  set_record(file, "Fig tart", "d", "0000000066", "Halve the figs, bake on pastry.");
  must(file.put_record());
  must(file.get_record(4));
  must(file.delete_record());
  add(file, "reused", "d", "0000000011", "Takes the slot freed last.");
  must(file.close_file());
  must(file.open_file());
  emit(services, file, out + "/clean");
  must(file.get_record(1));
  must(file.delete_record());
  add(file, "nut", "e", "0000000012", "Toast first.");
  must(file.get_record(3));
  set_record(file, "Bread roll", "a", "0000000033", "Shape into twelve rolls.");
  must(file.put_record());
  add(file, "olive", "e", "0000000013", "Stone and chop.");
  // A kill -9 now: the journal holds these four operations, the data and index files hold what
  // was written without a sync.
  emit(services, file, out + "/unclean");
  return 0;
}
