/*
 * Describes the recipe store to the keyed-file layer and wraps the opened store in fixed-width
 * views. The description and the views both take their offsets and widths from the schema, so they
 * agree on where each field lies. The views alias the store's own record and memo buffers: writing
 * through one changes the buffer, and reading another recipe changes what it shows.
 */
#include "data/recipe_file.hpp"

#include "data/recipe_words.hpp"

namespace tav::data {

namespace {

std::span<char> view(keyed::KeyedFile& file, const schema::RecordField& field) {
  return file.record().subspan(field.offset, field.width);
}

}  // namespace

keyed::FileDescription recipe_description() {
  keyed::FileDescription d;
  d.name = "TAVORIN";
  d.prefix = "TAV";
  d.record_name = "RECORD";
  d.memo_name = "INSTRUCTIONS";
  d.record_length = schema::kRecordLength;
  for (const schema::RecordField& f : schema::kRecordFields)
    d.fields.push_back({std::string(f.name), f.offset, f.width});
  d.keys = {{"TAV:BY_NAME", schema::kName.width, true, true, true, {{0}}}};
  d.memo_length = schema::kInstructionsLength;
  // The search cuts its probes to this same length, so a 13-letter word is looked up by its first
  // 12 letters.
  d.companion.value_length = kIndexedWordLength;
  d.companion.values = [](std::span<const char> record, std::span<const char> memo,
                          std::vector<std::string>& values) {
    append_recipe_words(record, memo, values);  // the store sorts them and drops repeats
  };
  d.create = true;
  d.reclaim = true;
  d.encrypt = false;
  return d;
}

// Only a reference to fs is kept, so it must outlive this object.
RecipeFile::RecipeFile(std::string directory, keyed::FileServices& fs)
    : services_(fs), file_(recipe_description(), std::move(directory), fs) {}

std::span<char> RecipeFile::name() {
  return view(file_, schema::kName);
}
std::span<char> RecipeFile::bake_time() {
  return view(file_, schema::kBakeTime);
}
std::span<char> RecipeFile::bake_temp() {
  return view(file_, schema::kBakeTemp);
}
std::span<char> RecipeFile::servings() {
  return view(file_, schema::kServings);
}

std::span<char> RecipeFile::ingredient(int k) {
  // Checked while k is still signed; a zero or negative k would otherwise wrap to a huge unsigned
  // index.
  if (k < 1 || k > int(schema::kIngredients))
    keyed::fatal(file_.description().name, keyed::kSubscriptOutOfRange);
  return view(file_, schema::ingredient_field(uint32_t(k)));
}

std::span<char> RecipeFile::line(int k) {
  if (k < 1 || k > int(schema::kInstructionLines))
    keyed::fatal(file_.description().name, keyed::kSubscriptOutOfRange);
  return file_.memo().subspan(schema::kLineWidth * size_t(k - 1), schema::kLineWidth);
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
    // Repeated names do not stop the command: the rebuild leaves the later records out of the name
    // index.
    if (code == keyed::kDuplicateKey) code = 0;
  }
  if (code == 0) return true;
  say(store_failure(code));
  return false;
}

std::string store_failure(int code) {
  const keyed::Status& last = keyed::error_status();
  // On a mismatch the empty file name makes the overload below fall back to the data file.
  return store_failure(last.code == code ? last : keyed::Status{code, {}, {}});
}

std::string store_failure(const keyed::Status& status) {
  const std::string file = status.file.empty() ? recipe_description().name + ".DAT" : status.file;
  return file + ": " + std::string(keyed::text_for(status.code));
}

}  // namespace tav::data
