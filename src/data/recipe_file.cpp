#include "data/recipe_file.hpp"

#include "data/recipe_words.hpp"

namespace tav::data {

keyed::FileDescription recipe_description() {
  keyed::FileDescription d;
  d.name = "TAVORIN";
  d.prefix = "TAV";
  d.record_name = "RECORD";
  d.memo_name = "INSTRUCTIONS";
  d.record_length = kRecordLength;
  d.fields = {{"TAV:NAME", 0, 34},
              {"TAV:BAKE_TIME", 34, 11},
              {"TAV:BAKE_TEMP", 45, 3},
              {"TAV:SERVINGS", 48, 3}};
  for (uint32_t n = 1; n <= kIngredients; ++n)
    d.fields.push_back({"TAV:I_" + std::to_string(n), 51 + 37 * (n - 1), 37});
  d.keys = {{"TAV:BY_NAME", 34, true, true, true, {{0}}}};
  d.memo_length = kInstructionsLength;
  d.companion.value_length = kIndexedWordLength;
  d.companion.values = [](std::span<const char> record, std::span<const char> memo,
                          std::vector<std::string>& values) {
    values = recipe_words(record, memo);
  };
  d.create = true;
  d.reclaim = true;
  d.encrypt = false;
  return d;
}

RecipeFile::RecipeFile(std::string directory, keyed::FileServices& fs)
    : services_(fs), file_(recipe_description(), std::move(directory), fs) {}

std::span<char> RecipeFile::name() {
  return file_.record().subspan(0, 34);
}
std::span<char> RecipeFile::bake_time() {
  return file_.record().subspan(34, 11);
}
std::span<char> RecipeFile::bake_temp() {
  return file_.record().subspan(45, 3);
}
std::span<char> RecipeFile::servings() {
  return file_.record().subspan(48, 3);
}

std::span<char> RecipeFile::ingredient(int k) {
  if (k < 1 || k > int(kIngredients))
    keyed::fatal(file_.description().name, keyed::kSubscriptOutOfRange);
  return file_.record().subspan(51 + 37 * size_t(k - 1), 37);
}

std::span<char> RecipeFile::line(int k) {
  if (k < 1 || k > int(kLines)) keyed::fatal(file_.description().name, keyed::kSubscriptOutOfRange);
  return file_.memo().subspan(kLineWidth * size_t(k - 1), kLineWidth);
}

std::span<char> RecipeFile::instructions() {
  return file_.memo();
}

bool open_for_command(RecipeFile& rf, bool create,
                      const std::function<void(const std::string&)>& say) {
  keyed::KeyedFile& f = rf.file();
  int code = f.open_file();
  if (code == keyed::kFileNotFound && create) {
    code = f.create_file();
  } else if (code == keyed::kKeyFileMustBeRebuilt) {
    // The rebuild always writes the name index again, and keeps a word index that opens sound.
    say("rebuilding the name index TAVORIN.K01, and the word index TAVORIN.K02 unless it is "
        "sound");
    code = f.build_keys();
    if (code == keyed::kDuplicateKey) code = 0;
  }
  if (code == 0) return true;
  say(keyed::error_message());  // "TAVORIN.JNL: INVALID JOURNAL FILE": the file it concerns
  return false;
}

}  // namespace tav::data
