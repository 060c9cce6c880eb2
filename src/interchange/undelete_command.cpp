// `tavorin deleted` and `tavorin undelete NAME [--rename]`: the deleted recipes the collection
// can still bring back, and bringing one back.
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "data/recipe_file.hpp"
#include "interchange/charset.hpp"
#include "interchange/command_line.hpp"
#include "interchange/store_commands.hpp"
#include "runtime/text/fixed_text.hpp"

namespace tav::interchange {
namespace {

std::string name_of(data::RecipeFile& recipes) {
  return std::string(text::clip(std::string_view(recipes.name().data(), recipes.name().size())));
}

std::string when(int64_t seconds) {
  const std::time_t t = std::time_t(seconds);
  std::tm local{};
  char text[32];
  if (!localtime_r(&t, &local) || !std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local))
    return "(unknown time)";
  return text;
}

// The most recent deletion whose name is `name` (in the name index's sense: letter case aside),
// 0 when there is none. The buffers hold it when found.
uint32_t find_deletion(data::RecipeFile& recipes, const std::string& name, int& code) {
  keyed::KeyedFile& file = recipes.file();
  const std::string wanted = text::capitals(text::clip(name));
  code = 0;
  for (const keyed::KeyedFile::Deletion& deletion : file.deletions()) {
    if (int read = file.read_deletion(deletion.record)) {
      code = read;  // a damaged slot: said below, the others are still looked at
      continue;
    }
    if (text::capitals(name_of(recipes)) == wanted) return deletion.record;
  }
  return 0;
}

// Renames the recipe in the buffers "NAME (2)", "NAME (3)"... until the name is free, as import
// --rename does.
void rename_until_free(data::RecipeFile& recipes) {
  const std::string base = name_of(recipes);
  const size_t width = recipes.name().size();
  for (int n = 2;; ++n) {
    const std::string suffix = " (" + std::to_string(n) + ")";
    const std::string name =
        std::string(text::clip(base.substr(0, width - std::min(width, suffix.size())))) + suffix;
    text::assign(recipes.name(), name);
    if (!recipes.file().duplicate_test(data::kByName)) return;
  }
}

}  // namespace

int run_deleted(int argc, char** argv) {
  bool unused = false;
  std::vector<std::string> none;
  if (int status = parse_arguments(argc, argv, "", 0, unused, none); status >= 0) return status;
  data::RecipeFile recipes(".");
  if (!open_collection(recipes)) return 3;
  int status = 0;
  const auto deletions = recipes.file().deletions();
  for (const keyed::KeyedFile::Deletion& deletion : deletions) {
    if (int code = recipes.file().read_deletion(deletion.record)) {
      say("deleted recipe " + std::to_string(deletion.record) +
          " cannot be brought back: " + data::store_failure(code));
      status = 3;
      continue;
    }
    std::printf("%s  %s\n", when(deletion.time).c_str(), cp437_to_utf8(name_of(recipes)).c_str());
  }
  if (deletions.empty()) say("no deleted recipes to bring back");
  keyed::ignore_code(recipes.file().close_file());  // nothing was written
  return flush_out(status);
}

int run_undelete(int argc, char** argv) {
  bool rename = false;
  std::vector<std::string> names;
  if (int status = parse_arguments(argc, argv, "--rename", 1, rename, names); status >= 0)
    return status;
  if (names.size() != 1) return usage_error("undelete: one NAME is needed");
  data::RecipeFile recipes(".");
  if (!open_collection(recipes)) return 3;
  keyed::KeyedFile& file = recipes.file();
  const std::string name = to_cp437(decode_utf8(names[0]));
  int damaged = 0;
  const uint32_t record = find_deletion(recipes, name, damaged);
  int status = 0;
  if (record == 0) {
    say("no deleted recipe named \"" + names[0] + "\"" +
        (damaged ? " that can be read (" + std::string(keyed::text_for(damaged)) + ")" : ""));
    status = damaged ? 3 : 1;
  } else {
    const std::string old_name = cp437_to_utf8(name_of(recipes));
    if (rename && file.duplicate_test(data::kByName)) rename_until_free(recipes);
    const int code = file.undelete_record(record);
    if (code == keyed::kDuplicateKey) {
      say("\"" + old_name +
          "\" is the name of another recipe now; --rename brings it back "
          "under a numbered name");
      status = 1;
    } else if (code != 0) {
      say(data::store_failure(code));
      status = 3;
    } else {
      const std::string now = cp437_to_utf8(name_of(recipes));
      say("brought back \"" + old_name + "\"" + (now != old_name ? " as \"" + now + "\"" : ""));
    }
  }
  // The undelete was made durable by its commit; a checkpoint that fails at the close is redone
  // from the journal by the next open.
  keyed::ignore_code(file.close_file());
  return status;
}

}  // namespace tav::interchange
