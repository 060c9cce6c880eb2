#include "interchange/search_command.hpp"

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "data/recipe_search.hpp"
#include "interchange/charset.hpp"

namespace tav::interchange {
namespace {

const char kSynopsis[] = "tavorin search WORD...\n";
const char kDetails[] =
    "  search   prints the names of the recipes holding every WORD (in the name,\n"
    "           ingredients or instructions; case and accents do not matter), in\n"
    "           name order: WORD* matches words beginning with WORD, -WORD leaves\n"
    "           out the recipes holding WORD. Exit status: 0 some recipes match,\n"
    "           1 none, 2 usage error, 3 store error.\n";

int usage_error(const std::string& what) {
  std::fprintf(stderr, "tavorin: search: %s\nTry 'tavorin --help'.\n", what.c_str());
  return 2;
}

// A word as typed (UTF-8 from the shell) in the collection's code page; bytes that are not
// UTF-8 are taken as they are.
std::string in_code_page(std::string_view typed) {
  return is_utf8(typed) ? to_cp437(decode_utf8(typed)) : std::string(typed);
}

}  // namespace

const char* search_synopsis() {
  return kSynopsis;
}
const char* search_details() {
  return kDetails;
}

int run_search(int argc, char** argv) {
  std::string typed;
  for (int i = 2; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--help" || a == "-h") {
      std::printf("Usage: %s%s", kSynopsis, kDetails);
      return 0;
    }
    if (a.substr(0, 2) == "--") return usage_error("unknown option '" + std::string(a) + "'");
    typed += in_code_page(a) + ' ';
  }
  const data::Query query = data::parse_query(typed);
  if (query.empty()) return usage_error("no WORD given");

  data::RecipeFile rf(".");
  if (!data::open_for_command(rf, false, [](const std::string& line) {
        std::fprintf(stderr, "tavorin: %s\n", line.c_str());
      }))
    return 3;
  std::vector<data::FoundRecipe> found;
  const int code = data::find_recipes(rf, query, found);
  std::string names;
  for (const data::FoundRecipe& recipe : found) {
    std::string_view name = recipe.name;
    names += cp437_to_utf8(name.substr(0, name.find_last_not_of(' ') + 1)) + '\n';
  }
  // A search wrote nothing to the store: its close has nothing to lose.
  keyed::ignore_code(rf.file().close_file());
  if (code != 0) {
    std::fprintf(stderr, "tavorin: TAVORIN.DAT: %s\n", std::string(keyed::text_for(code)).c_str());
    return 3;
  }
  std::fputs(names.c_str(), stdout);
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fputs("tavorin: standard output: writing failed\n", stderr);
    return 3;
  }
  return found.empty() ? 1 : 0;
}

}  // namespace tav::interchange
