#include "interchange/search_command.hpp"

#include <string>
#include <string_view>
#include <vector>

#include "data/recipe_search.hpp"
#include "interchange/charset.hpp"
#include "interchange/command_line.hpp"

namespace tav::interchange {
namespace {

const char kSynopsis[] = "tavorin search WORD...\n";
const char kHelp[] =
    "Usage: tavorin search WORD...\n"
    "Prints the names of the recipes of the collection in the current directory that\n"
    "hold every WORD (in the name, the ingredients or the instructions; letter case\n"
    "and accents do not matter), in name order, one a line. WORD* matches the words\n"
    "beginning with WORD; -WORD leaves out the recipes holding WORD. It refuses to\n"
    "run while Tavorin has the collection open (FILE ALREADY OPEN).\n"
    "\n"
    "Exit status:\n"
    "  0  some recipes match\n"
    "  1  none does\n"
    "  2  a usage error (no WORD); nothing was done\n"
    "  3  the store failed (the collection missing, in use or damaged)\n";

// A word as typed (UTF-8 from the shell) in the collection's code page; bytes that are not
// UTF-8 are taken as they are.
std::string in_code_page(std::string_view typed) {
  return is_utf8(typed) ? to_cp437(decode_utf8(typed)) : std::string(typed);
}

}  // namespace

const char* search_synopsis() {
  return kSynopsis;
}

int run_search(int argc, char** argv) {
  std::string typed;
  Arguments args(argc, argv);
  std::string_view a;
  while (args.next(a)) {
    if (args.help()) return print_out(kHelp);
    // -WORD is a word (one that leaves recipes out); --anything an option, and none is known.
    if (args.option() && a.substr(0, 2) == "--")
      return usage_error("search: unknown option '" + std::string(a) + "'");
    typed += in_code_page(a) + ' ';
  }
  const data::Query query = data::parse_query(typed);
  if (query.empty()) return usage_error("search: no WORD given");

  data::RecipeFile rf(".");
  if (!open_collection(rf)) return kExitFailed;
  std::vector<data::FoundRecipe> found;
  const int code = data::find_recipes(rf, query, found);
  const std::string failure = code ? data::store_failure(code) : std::string();  // before the close
  std::string names;
  for (const data::FoundRecipe& recipe : found) {
    std::string_view name = recipe.name;
    names += cp437_to_utf8(name.substr(0, name.find_last_not_of(' ') + 1)) + '\n';
  }
  // A search wrote nothing to the store: its close has nothing to lose.
  keyed::ignore_code(rf.file().close_file());
  if (code != 0) {
    say(failure);
    return kExitFailed;
  }
  if (int status = print_out(names)) return status;
  return found.empty() ? 1 : kExitDone;  // 1: no recipe holds the words
}

}  // namespace tav::interchange
