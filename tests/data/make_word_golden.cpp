// Writes the golden sets of a recipe file with its word index, which every later build must open
// and search the same:
//   clean/    TAVORIN.DAT .K01 .K02 .MEM .JNL after a clean close (adds, a change, a delete)
//   unclean/  the same files as a kill -9 leaves them: more saves journalled, no close
// and, for each set, expected.txt: one line per query, "query|name|name...".
// Usage: data_make_word_golden DIR (run once by the version that wrote the sets; never later).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "data/recipe_search.hpp"
#include "runtime/keyed/mem_file_services.hpp"

using namespace tav;

namespace {

const char* const kQueries[] = {"cinnamon",  "cafe",        "cherr*", "bake -apples",
                                "-cinnamon", "plums flour", "creme"};

void must(int code) {
  if (code == 0) return;
  std::fprintf(stderr, "store error %d\n", code);
  std::exit(1);
}

void set(std::span<char> field, const std::string& text) {
  for (size_t i = 0; i < field.size(); ++i) field[i] = i < text.size() ? text[i] : ' ';
}

void fill(data::RecipeFile& rf, const std::string& name, const std::vector<std::string>& lines,
          const std::string& instructions) {
  rf.file().clear_record();
  set(rf.name(), name);
  for (size_t k = 0; k < lines.size(); ++k) set(rf.ingredient(int(k + 1)), lines[k]);
  set(rf.line(1), instructions);
}

void load(data::RecipeFile& rf, const std::string& name) {
  set(rf.name(), name);
  must(rf.file().seek_key(data::kByName));
  must(rf.file().next_record());
}

void emit(keyed::MemFileServices& fs, data::RecipeFile& rf, const std::string& out) {
  std::filesystem::create_directories(out);
  for (const char* extension : {"DAT", "K01", "K02", "MEM", "JNL"})
    std::ofstream(out + "/TAVORIN." + extension, std::ios::binary)
        << fs.contents(std::string("/g/TAVORIN.") + extension);
  std::ofstream expected(out + "/expected.txt", std::ios::binary);
  for (const char* query : kQueries) {
    std::vector<data::FoundRecipe> found;
    must(data::find_recipes(rf, data::parse_query(query), found));
    expected << query;
    for (const data::FoundRecipe& recipe : found)
      expected << '|' << recipe.name.substr(0, recipe.name.find_last_not_of(' ') + 1);
    expected << '\n';
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string out = argv[1];
  keyed::KeyedFile::set_journal_entries(8);  // a small journal keeps the sets small
  keyed::MemFileServices fs;
  data::RecipeFile rf("/g", fs);
  must(rf.file().create_file());
  fill(rf, "Cherry Clafoutis",
       {"500 g cherries", "3 eggs",
        "Cr\x8A"
        "me fra\x8C"
        "che"},
       "Butter the dish, bake until set.");
  must(rf.file().add_record());
  fill(rf, "Apple Pie", {"6 apples", "1 tsp cinnamon", "pastry"}, "Bake 45 minutes.");
  must(rf.file().add_record());
  fill(rf, "Caf\x82 Brulot", {"coffee", "cinnamon stick", "cognac"}, "Flame at the table.");
  must(rf.file().add_record());
  fill(rf,
       "Stra\xE1"
       "enbrot",
       {"flour", "yeast"}, "Bake one hour.");
  must(rf.file().add_record());
  load(rf, "Caf\x82 Brulot");
  set(rf.ingredient(3), "brandy");
  must(rf.file().put_record());
  load(rf,
       "Stra\xE1"
       "enbrot");
  must(rf.file().delete_record());
  must(rf.file().close_file());
  must(rf.file().open_file());
  emit(fs, rf, out + "/clean");
  // Saves after the checkpoint, then the files as a kill leaves them.
  fill(rf, "Plum Cake", {"plums", "flour", "sugar"}, "Bake until golden.");
  must(rf.file().add_record());
  load(rf, "Apple Pie");
  set(rf.ingredient(2), "1 tsp nutmeg");
  must(rf.file().put_record());
  emit(fs, rf, out + "/unclean");
  return 0;
}
