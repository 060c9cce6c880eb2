#include "interchange/collection.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "interchange/charset.hpp"
#include "interchange/command_line.hpp"
#include "interchange/detect.hpp"
#include "interchange/parallel.hpp"
#include "interchange/reader_text.hpp"
#include "runtime/keyed/entry_walk.hpp"
#include "runtime/text/fixed_text.hpp"

namespace tav::interchange {
namespace {

std::string quoted_name(const std::string& record) {
  return "\"" + cp437_to_utf8(field_text(record, kName)) + "\"";
}

// The name key's value of a record, as the store makes it.
std::string key_of(const std::string& record) {
  static const keyed::FileDescription description = data::recipe_description();
  return keyed::key_value(description, data::kByName, record);
}

// The collection's names, looked up in its name index one at a time: each look-up reads one
// path of index pages and one record, so the duplicate check stays near flat however large the
// collection is, and nothing of the index is held.
class CollectionNames {
 public:
  // An empty collection (a first import) has no name to look up.
  explicit CollectionNames(keyed::KeyedFile& file)
      : file_(file), empty_(!file.is_open() || file.record_count() == 0) {}
  // A record that holds the name but cannot be read (its slot is damaged).
  static constexpr uint32_t kUnreadable = UINT32_MAX;
  // The record named by the key value `key` (the name in capitals, 34 bytes), kUnreadable for a
  // damaged one, 0 when none (and when the store fails: `failure()` then has its code).
  uint32_t find(const std::string& key) {
    if (failure_.code || empty_) return 0;
    uint32_t found = 0;
    // The first entry not below the name is the only one that can hold it.
    const int code = keyed::walk_entries(file_, data::kByName, key, [&](const auto& entry) {
      if (entry.value == key) found = entry.record;
      return false;
    });
    if (code != 0) {
      failure_ = keyed::error_status();
      return 0;
    }
    if (found) return found;
    // The reads pass over a damaged record: whether the index holds the name all the same is
    // told by its entries alone (the record read, if any, has another name).
    const bool taken = keyed::holds_value(file_, data::kByName, key);
    if (keyed::error_code() != 0) failure_ = keyed::error_status();
    return taken ? kUnreadable : 0;
  }
  int failure() const { return failure_.code; }
  // The failure as the store said it, kept: later operations set their own.
  const keyed::Status& failure_status() const { return failure_; }

 private:
  keyed::KeyedFile& file_;
  bool empty_;
  keyed::Status failure_;
};

void load(data::RecipeFile& rf, const StoredRecipe& r) {
  auto rec = rf.file().record();
  std::memcpy(rec.data(), r.record.data(), rec.size());
  auto memo = rf.instructions();
  std::memcpy(memo.data(), r.instructions.data(), memo.size());
}

// Why nothing of a file was imported.
std::string unread_message(const std::string& name, const ParseResult& r) {
  const ParseError& e = r.error;
  if (!r.file_is.empty()) {
    bool says_why = r.file_is.find("recipe") != std::string::npos || r.file_is == "an empty file";
    return name + ": " + r.file_is +
           (says_why ? "" : ", which is not a recipe format that is read") +
           "; nothing imported from this file";
  }
  return name + ":" + std::to_string(e.line) + ": " + e.what() +
         "; nothing imported from this file";
}

// What reading a file has to say besides its recipes: the encoding it was read in, its lines
// with stray bytes, the recipes passed over. False when the file is not read at all.
bool report_reading(Report& rep, const InputFile& file, const ParseResult& parsed) {
  if (!parsed.ok) {
    rep.messages.push_back(unread_message(file.name, parsed));
    rep.refuse(kUnparsedFile);
    return false;
  }
  if (parsed.encoding != Encoding::kUtf8)
    rep.encodings.push_back(file.name + " read as " + encoding_label(parsed.encoding));
  for (size_t line : parsed.stray_lines)
    rep.messages.push_back(file.name + ":" + std::to_string(line) +
                           ": bytes that are not UTF-8 read as Windows-1252");
  for (const SkippedRecipe& s : parsed.skipped) {
    rep.messages.push_back(file.name + ":" + std::to_string(s.error.line) + ": " + s.error.what() +
                           "; the recipe at line " + std::to_string(s.line) + " is skipped");
    rep.skip(kUnreadRecipe);
  }
  for (const ReadNote& note : parsed.notes) {
    rep.messages.push_back(file.name + (note.line ? ":" + std::to_string(note.line) : "") + ": " +
                           note.text);
    if (note.loss) rep.skip(kPartlyRead);
  }
  if (!parsed.not_kept.empty())
    rep.messages.push_back(file.name + ": " + not_kept_line(parsed.not_kept));
  return true;
}

// What the reader said of one recipe: the fields it dropped, its notes.
void report_source(Report& rep, const std::string& where, const std::string& name,
                   const std::vector<std::string>& dropped, const std::vector<std::string>& notes) {
  if (!dropped.empty()) {
    std::string list;
    for (const std::string& d : dropped) list += (list.empty() ? "" : ", ") + d;
    rep.messages.push_back(where + ": " + name + " dropped: " + list);
  }
  for (const std::string& n : notes) rep.messages.push_back(where + ": " + name + ": " + n);
}

// One import's recipes on their way to the store: fitted a stretch at a time as the readers hand
// them out, checked for taken names, and added to the one open batch as they come, so that only
// a stretch is held at once and the import is still one commit. A file that fails part way (a
// JSON array element that does not parse) is taken back whole from the batch. Rewrites of the
// collection's recipes go into the same batch, whatever their number.
class Importer {
 public:
  Importer(data::RecipeFile& rf, Duplicates mode, Report& rep)
      : existing(rf.file()), rf_(rf), mode_(mode), rep_(rep), create_(!rf.file().is_open()) {}

  void begin_file() {
    mark_ = {rep_.messages.size(), rep_.done,   rep_.skipped,           rep_.shortened,
             rep_.kinds,           batch_open_, rf_.file().batch_mark()};
    last_before_file_ = last_;
  }
  // Takes back everything of the file since begin_file.
  void drop_file() {
    if (code_ == 0 && batch_open_ && mark_.batch_open) fail(rf_.file().abandon_to(mark_.batch));
    if (code_ == 0 && batch_open_ && !mark_.batch_open) {  // the batch began with this file
      keyed::ignore_code(rf_.file().abandon_batch());
      batch_open_ = false;
    }
    last_ = std::move(last_before_file_);
    rep_.messages.resize(mark_.messages);
    rep_.done = mark_.done;
    rep_.skipped = mark_.skipped;
    rep_.shortened = mark_.shortened;
    rep_.kinds = mark_.kinds;
  }
  size_t messages_mark() const { return mark_.messages; }

  // Fits the recipes on the worker threads (their text let go there too), then checks and keeps
  // each in order: here, or, while read_on_own_thread runs the reader, on the thread that called
  // it, to which the stretch is handed once the one before is kept.
  void take(const std::string& file, bool json, std::vector<SourceRecipe>& recipes) {
    auto stretch = std::make_unique<Stretch>(Stretch{file, json, std::move(recipes), {}, {}});
    recipes.clear();
    std::vector<SourceRecipe>& source = stretch->recipes;
    stretch->fitted.resize(source.size());
    stretch->keys.resize(source.size());
    parallel_for(source.size(), [&](size_t i) {
      stretch->fitted[i] = fit_recipe(source[i]);
      stretch->keys[i] = key_of(stretch->fitted[i].stored.record);
      std::vector<std::u32string>().swap(source[i].ingredients);
      std::vector<std::u32string>().swap(source[i].instructions);
    });
    std::unique_lock<std::mutex> lock(handover_.mutex);
    if (!handover_.reading) {
      lock.unlock();
      keep_stretch(*stretch);
      return;
    }
    handover_.changed.wait(lock, [&] { return !handover_.stretch || handover_.closed; });
    if (handover_.closed) return;  // the keeping thread gave up: nothing more is kept
    handover_.stretch = std::move(stretch);
    handover_.changed.notify_all();
  }

  // Runs `read` on a thread of its own and keeps the stretches it hands out here as they come,
  // so that the reading of one stretch and the keeping of the one before overlap, while the store
  // is worked on this thread alone (and its memory comes from this thread's heap).
  ParseResult read_on_own_thread(const std::function<ParseResult()>& read) {
    handover_.reading = true;
    handover_.closed = false;
    std::future<ParseResult> reading = std::async(std::launch::async, [&] {
      struct Done {
        Handover& handover;
        ~Done() {
          std::lock_guard<std::mutex> lock(handover.mutex);
          handover.reading = false;
          handover.changed.notify_all();
        }
      } done{handover_};
      return read();
    });
    try {
      for (;;) {
        std::unique_ptr<Stretch> stretch;
        {
          std::unique_lock<std::mutex> lock(handover_.mutex);
          handover_.changed.wait(lock, [&] { return handover_.stretch || !handover_.reading; });
          if (!handover_.stretch) break;
          stretch = std::move(handover_.stretch);
          handover_.changed.notify_all();
        }
        keep_stretch(*stretch);
      }
    } catch (...) {
      std::lock_guard<std::mutex> lock(handover_.mutex);
      handover_.closed = true;  // the reader must not wait for this thread any more
      handover_.changed.notify_all();
      throw;
    }
    return reading.get();
  }

  // Commits the batch. 0 or the first failure.
  int finish();
  // The line that says what became of the import when finish failed.
  std::string failure_outcome(int code);

  CollectionNames existing;

 private:
  // A stretch of recipes of one file as read, fitted, and their names' key values.
  struct Stretch {
    std::string file;
    bool json;
    std::vector<SourceRecipe> recipes;
    std::vector<FittedRecipe> fitted;
    std::vector<std::string> keys;
  };
  void keep_stretch(Stretch& stretch) {
    for (size_t i = 0; i < stretch.fitted.size(); ++i) {
      const SourceRecipe& recipe = stretch.recipes[i];
      // A recipe's place ("file:line") is made only for a message.
      auto where = [&] {
        return stretch.file + (stretch.json ? ": recipe " : ":") + std::to_string(recipe.line);
      };
      if (!recipe.dropped_fields.empty() || !recipe.notes.empty())
        report_source(rep_, where(), quoted_name(stretch.fitted[i].stored.record),
                      recipe.dropped_fields, recipe.notes);
      keep(where, stretch.fitted[i], stretch.keys[i]);
    }
  }
  // The one stretch on its way from the reading thread to the keeping one.
  struct Handover {
    std::mutex mutex;
    std::condition_variable changed;
    std::unique_ptr<Stretch> stretch;
    bool reading = false;  // the reader runs on its own thread
    bool closed = false;   // the keeping thread failed: stretches are dropped
  };
  template <typename Where>
  void keep(const Where& where, FittedRecipe& fitted, std::string& key);
  // Hands `recipe` to the store: a new record, the rewrite of record `replaces`, or the rewrite
  // of the batch's add `rewrite` (an earlier recipe of this import).
  void store(StoredRecipe& recipe, uint32_t replaces, const uint32_t* rewrite);
  bool fail(int code) {
    if (code && code_ == 0) {
      code_ = code;
      if (batch_open_) keyed::ignore_code(rf_.file().abandon_batch());
    }
    return code != 0;
  }
  bool stored_after_failure(size_t all, size_t& stored);

  static constexpr uint32_t kNowhere = UINT32_MAX;
  // The batch's add (its position) of the recipe of this import whose key value is `key`, or
  // kNowhere.
  uint32_t earlier_place(const std::string& key) const {
    if (!batch_open_ || code_ != 0) return kNowhere;
    const uint32_t add = rf_.file().batch_add_with(data::kByName, key);
    return add == keyed::KeyedFile::kNotInBatch ? kNowhere : add;
  }
  data::RecipeFile& rf_;
  Duplicates mode_;
  Report& rep_;
  bool create_, batch_open_ = false;
  int code_ = 0;  // the first failure of the store; nothing more is stored
  // The last recipe handed to the batch: after a failure, whether the collection holds it says
  // whether the batch was committed.
  StoredRecipe last_, last_before_file_;
  struct Mark {
    size_t messages, done, skipped, shortened;
    Tally kinds;
    bool batch_open;
    keyed::KeyedFile::BatchMark batch;
  } mark_{};
  Handover handover_;
};

void Importer::store(StoredRecipe& recipe, uint32_t replaces, const uint32_t* rewrite) {
  keyed::KeyedFile& f = rf_.file();
  if (code_) return;
  if (!batch_open_) {
    if (create_ && fail(f.create_file())) return;
    create_ = false;
    if (fail(f.begin_batch())) return;
    batch_open_ = true;
  }
  if (rewrite) {
    load(rf_, recipe);
    if (fail(f.rewrite_batch_add(*rewrite))) return;
  } else if (replaces) {
    if (fail(f.get_record(replaces))) return;
    load(rf_, recipe);
    if (fail(f.put_record())) return;
  } else {
    load(rf_, recipe);
    if (fail(f.add_record())) return;
  }
  last_ = std::move(recipe);
}

template <typename Where>
void Importer::keep(const Where& where, FittedRecipe& fitted, std::string& key) {
  std::string& rec = fitted.stored.record;
  if (field_text(rec, kName).empty()) {
    rep_.messages.push_back(where() + ": recipe without a name skipped");
    rep_.skip(kNamelessSkipped);
    return;
  }
  uint32_t old = existing.find(key);
  uint32_t earlier = earlier_place(key);
  bool taken = old != 0 || earlier != kNowhere;
  uint32_t replaces = 0;
  if (taken && mode_ == Duplicates::kSkip) {
    rep_.messages.push_back(where() + ": " + quoted_name(rec) + " skipped: " +
                            (earlier != kNowhere ? "the same name comes earlier in "
                                                   "this import"
                                                 : "the collection has this name"));
    rep_.skip(kDuplicateSkipped);
    return;
  }
  if (taken && mode_ == Duplicates::kRename) {
    std::string base(field_text(rec, kName)), name, renamed = rec;
    for (int n = 2;; ++n) {
      std::string suffix = " (" + std::to_string(n) + ")";
      name = std::string(text::clip(base.substr(0, kName.width - suffix.size()))) + suffix;
      text::assign(std::span<char>(renamed.data() + kName.offset, kName.width), name);
      key = key_of(renamed);
      if (earlier_place(key) == kNowhere && !existing.find(key)) break;
    }
    rep_.messages.push_back(where() + ": " + quoted_name(rec) + " renamed to \"" +
                            cp437_to_utf8(name) + "\"");
    rec = std::move(renamed);
    earlier = kNowhere;
    old = 0;
  }
  bool replaces_earlier = false;
  if (taken && mode_ == Duplicates::kReplace) {
    replaces_earlier = earlier != kNowhere;
    if (!replaces_earlier && old == CollectionNames::kUnreadable) {
      rep_.messages.push_back(where() + ": " + quoted_name(rec) +
                              " cannot replace the recipe of this name: it cannot be read");
      rep_.skip(kDuplicateSkipped);
      return;
    }
    rep_.messages.push_back(
        where() + ": " + quoted_name(rec) + " replaces the recipe of this " +
        (replaces_earlier ? "name earlier in this import" : "name in the collection"));
    if (!replaces_earlier) replaces = old;
  }
  if (fitted.shortened()) {
    rep_.messages.push_back(where() + ": " + quoted_name(rec) + " shortened: " + fitted.losses());
    rep_.shorten(fitted.cuts.empty() ? kCharactersDropped : kCutToFit);
  }
  if (replaces_earlier) {
    store(fitted.stored, 0, &earlier);
    return;
  }
  ++rep_.done;
  store(fitted.stored, replaces, nullptr);
}

int Importer::finish() {
  keyed::KeyedFile& f = rf_.file();
  if (code_ || !batch_open_) return code_;
  batch_open_ = false;
  return code_ = f.commit_batch();
}

// Whether a recipe is in the collection as `recipe` says, looked up by its name.
bool holds(data::RecipeFile& rf, CollectionNames& names, const StoredRecipe& recipe) {
  keyed::KeyedFile& f = rf.file();
  const uint32_t at = names.find(key_of(recipe.record));
  if (at == 0 || at == CollectionNames::kUnreadable || f.get_record(at) != 0) return false;
  return std::string_view(f.record().data(), f.record().size()) == recipe.record &&
         std::string_view(rf.instructions().data(), rf.instructions().size()) ==
             recipe.instructions;
}

// What a failed import left in the collection, found out as the next start would: the file is
// closed and opened again (which redoes whatever reached the journal's commit point). The batch
// is there whole or not at all, which its last recipe tells.
// False when the collection cannot be opened again: then nobody knows yet.
bool Importer::stored_after_failure(size_t all, size_t& stored) {
  keyed::KeyedFile& f = rf_.file();
  stored = 0;
  // The close after a final write failure writes nothing; the open below recovers.
  keyed::ignore_code(f.close_file());
  if (f.open_file() != 0) return false;
  CollectionNames names(f);
  if (holds(rf_, names, last_)) stored = all;
  return true;
}

std::string Importer::failure_outcome(int code) {
  std::string line = "storing the import failed: " + data::store_failure(code);
  const size_t all = rep_.done;
  size_t& stored = rep_.done;
  if (!stored_after_failure(all, stored))
    return line + "; the import may or may not be complete: start Tavorin to find out";
  const std::string checked = " (the collection was opened again to check)";
  if (stored == 0) return line + "; nothing was imported" + checked;
  if (stored == all)
    return line + " after its commit point; all " + std::to_string(stored) +
           " recipes are in the collection" + checked;
  return line + "; " + std::to_string(stored) + " of " + std::to_string(all) +
         " recipes are in the collection" + checked;
}

}  // namespace

Report import_recipes(data::RecipeFile& rf, const std::vector<InputFile>& files, Duplicates mode,
                      const ReadOptions& read) {
  Report rep;
  Importer importer(rf, mode, rep);
  CollectionNames& existing = importer.existing;
  size_t photos = 0;
  for (const InputFile& file : files) {
    InputText opened;
    if (!file.text && !file.path.empty() && !opened.open(file.path)) {
      rep.messages.push_back(file.name + ": cannot be read: " + std::strerror(errno));
      rep.refuse(kUnreadableFile);
      continue;
    }
    const InputText* text = file.text ? file.text.get() : file.path.empty() ? nullptr : &opened;
    importer.begin_file();
    // The readers of MealMaster and JSON hand the recipes out a stretch at a time, so that the
    // source text of only one stretch is held at once; the others give them all at the end.
    bool numbered = false;
    ReadOptions options = read;
    options.recipes = [&](std::vector<SourceRecipe>& stretch) {
      importer.take(file.name, numbered, stretch);
    };
    const std::string_view bytes = text ? text->bytes() : std::string_view(file.bytes);
    if (text) options.let_go = text->releaser();
    numbered = detect_content(bytes, file.name, options.let_go).content == Content::kJson;
    ParseResult parsed =
        importer.read_on_own_thread([&] { return read_any(bytes, file.name, options); });
    if (text) text->let_go(bytes);  // whatever the reader still held of it
    if (!parsed.ok) importer.drop_file();
    if (!parsed.ok && !file.path.empty() && is_image(parsed.file_is)) {
      ++photos;  // found in a directory, beside the recipes
      continue;
    }
    // What reading said of the file comes before what its recipes say.
    std::vector<std::string> of_recipes(
        rep.messages.begin() + std::ptrdiff_t(importer.messages_mark()), rep.messages.end());
    rep.messages.resize(importer.messages_mark());
    const bool read_ok = report_reading(rep, file, parsed);
    for (std::string& m : of_recipes) rep.messages.push_back(std::move(m));
    if (read_ok) importer.take(file.name, parsed.numbered, parsed.recipes);
  }
  if (existing.failure()) {
    keyed::ignore_code(rf.file().abandon_batch());
    rep.store_error = existing.failure();
    rep.messages.push_back(
        "reading the name index failed: " + data::store_failure(existing.failure_status()) +
        "; nothing was imported");
    rep.done = 0;
    return rep;
  }
  if (photos)
    rep.messages.push_back(std::to_string(photos) + " image" + (photos == 1 ? "" : "s") +
                           " beside the recipes not imported (photos are not kept)");
  if (int code = importer.finish()) {
    rep.store_error = code;
    rep.messages.push_back(importer.failure_outcome(code));
  }
  return rep;
}

int close_after_import(data::RecipeFile& rf, Report& rep) {
  // Each stored recipe was made durable by its commit; a checkpoint that fails at the close is
  // redone from the journal by the next open, but it is a fault of the disk all the same.
  const int closed = rf.file().is_open() ? rf.file().close_file() : 0;
  if (closed != 0 && rep.store_error == 0) {
    rep.store_error = closed;
    rep.messages.push_back("closing the collection failed: " + data::store_failure(closed) +
                           "; every imported recipe is in its journal, and the next start "
                           "completes the files");
  }
  return exit_status(rep.store_error != 0, rep.refused > 0, rep.skipped || rep.shortened);
}

std::string write_recipe(const StoredRecipe& recipe, Format format) {
  return format == Format::kJson ? write_json(recipe) : write_mealmaster(recipe);
}

bool reads_back_exactly(const StoredRecipe& recipe, Format format, const std::string& text,
                        std::string* which) {
  ParseResult back = format == Format::kJson ? read_json(text) : read_mealmaster(text);
  if (!back.ok || back.recipes.size() != 1) {
    if (which) *which = "the whole recipe";
    return false;
  }
  FittedRecipe f = fit_recipe(back.recipes[0]);
  // JSON carries the instructions as paragraphs: they come back as the same paragraphs, wrapped
  // into lines anew.
  const bool same_instructions =
      f.stored.instructions == recipe.instructions ||
      (format == Format::kJson && instruction_paragraphs(f.stored.instructions) ==
                                      instruction_paragraphs(recipe.instructions));
  if (f.stored.record == recipe.record && same_instructions) return true;
  if (which) {
    std::string out;
    auto differs = [&](const RecordField& fl, const char* name) {
      if (field_text(f.stored.record, fl) != field_text(recipe.record, fl))
        out += std::string(out.empty() ? "" : ", ") + name;
    };
    differs(kName, "name");
    differs(kBakeTime, "baking time");
    differs(kBakeTemp, "baking temperature");
    differs(kServings, "servings");
    if (std::string_view(f.stored.record).substr(51) != std::string_view(recipe.record).substr(51))
      out += std::string(out.empty() ? "" : ", ") + "ingredients";
    if (!same_instructions) out += std::string(out.empty() ? "" : ", ") + "instructions";
    *which = out;
  }
  return false;
}

namespace {

// One stretch of the export: the recipes as read, then their text and the messages of the
// read-back check, made on a worker thread.
struct Chunk {
  std::vector<StoredRecipe> recipes;
  std::string text;
  std::vector<std::string> messages;
  size_t count = 0;             // recipes in `text`
  size_t without_servings = 0;  // MealMaster: written with "Servings: 1"
};

void write_chunk(Chunk& c, Format format, bool first_chunk) {
  bool first = first_chunk;
  c.count = c.recipes.size();
  for (StoredRecipe& r : c.recipes) {
    std::string which, text = write_recipe(r, format);
    // A MealMaster recipe needs a number of servings: one without is written with 1, as the
    // format's own writers do, and reads back so.
    if (format == Format::kMealMaster && field_text(r.record, kServings).empty()) {
      r.record.replace(kServings.offset, 1, "1");
      ++c.without_servings;
    }
    if (!reads_back_exactly(r, format, text, &which))
      c.messages.push_back(quoted_name(r.record) + " will not read back exactly: " + which);
    if (format == Format::kJson) {
      if (!first) c.text += ",\n";
      c.text += "  ";
      for (char ch : text) {
        c.text.push_back(ch);
        if (ch == '\n') c.text += "  ";
      }
    } else {
      if (!first) c.text += "\n";
      c.text += text;
    }
    first = false;
  }
  c.recipes.clear();
}

// What a damaged record still reads as, made writable: control bytes (which the checksum
// could not vouch for and no writer should pass on) become '?'.
StoredRecipe readable_part(const keyed::KeyedFile::DamagedRecord& damaged) {
  StoredRecipe r{damaged.record_bytes, damaged.memo_bytes};
  for (std::string* bytes : {&r.record, &r.instructions})
    for (char& ch : *bytes)
      if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) ch = '?';
  return r;
}

// The text of a salvaged recipe: as written in `format`, its name marked.
std::string salvaged_text(const StoredRecipe& r, uint32_t record, Format format) {
  std::string text = write_recipe(r, format);
  const std::string name = cp437_to_utf8(field_text(r.record, kName));
  const std::string mark = " (salvaged from record " + std::to_string(record) + ")";
  const std::string field = format == Format::kJson ? "\"name\": \"" : "Title: ";
  size_t at = text.find(field);
  if (at != std::string::npos) text.insert(at + field.size() + name.size(), mark);
  return text;
}

// Names every damaged record, counts it as skipped and, with `salvage`, writes what can still be
// read of it after the others, through `put`. Gives the sound live records not exported (of
// `exported`): those without a name. `first` says whether nothing has been written yet, and is
// kept up to date.
size_t account_for_damage(keyed::KeyedFile& f, Format format, bool salvage, size_t exported,
                          bool& first, Report& rep,
                          const std::function<bool(std::string_view)>& put) {
  std::vector<keyed::KeyedFile::DamagedRecord> damaged;
  uint32_t live = 0;
  if (int code = f.find_damaged(damaged, live)) {
    rep.store_error = code;
    rep.messages.push_back("reading the collection failed: " + data::store_failure(code));
    return 0;
  }
  for (const auto& d : damaged) {
    StoredRecipe r = readable_part(d);
    std::string name = cp437_to_utf8(field_text(r.record, kName));
    rep.messages.push_back(
        "record " + std::to_string(d.record) + " is damaged (" +
        std::string(keyed::text_for(d.code)) +
        (d.code == keyed::kInvalidMemoFile ? ", its instructions" : "") + "), its name reads \"" +
        name + "\": " +
        (salvage ? "written as salvaged" : "not exported; --salvage writes what can be read"));
    rep.skip(salvage ? kDamagedSalvaged : kDamagedSkipped);
    if (!salvage) continue;
    std::string text = salvaged_text(r, d.record, format);
    if (format == Format::kJson) {
      std::string indented = first ? "  " : ",\n  ";
      for (char ch : text) {
        indented.push_back(ch);
        if (ch == '\n') indented += "  ";
      }
      text = std::move(indented);
    } else if (!first) {
      text.insert(0, "\n");
    }
    put(text);
    first = false;
  }
  return live > exported ? live - exported : 0;
}

}  // namespace

Report export_recipes(data::RecipeFile& rf, Format format, std::FILE* out, bool salvage) {
  Report rep;
  keyed::KeyedFile& f = rf.file();
  // The store is read here, in name order; the texts are made and checked on worker threads,
  // stretch by stretch, and written out in the same order.
  constexpr size_t kChunk = 512;
  const size_t workers = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
  std::deque<std::future<Chunk>> running;
  bool first = true;
  size_t written = 0;  // recipes whose text the output took
  // Writes `bytes`; false, with the system's reason kept, once the output has failed.
  auto put = [&](std::string_view bytes) {
    if (rep.output_error) return false;
    errno = 0;
    if (std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size()) return true;
    rep.output_error = errno ? errno : EIO;
    return false;
  };
  auto drain = [&](size_t keep) {
    while (running.size() > keep) {
      Chunk c = running.front().get();
      running.pop_front();
      if (rep.output_error) continue;  // what was not written is not reported on
      for (std::string& m : c.messages) {
        rep.messages.push_back(std::move(m));
        rep.shorten(kNotExact);
      }
      rep.without_servings += c.without_servings;
      if (put(c.text)) written += c.count;
    }
  };
  if (format == Format::kJson) put("[\n");
  Chunk next;
  auto launch = [&] {
    if (next.recipes.empty()) return;
    drain(2 * workers);
    bool first_chunk = first;
    first = false;
    running.push_back(
        std::async(std::launch::async, [c = std::move(next), format, first_chunk]() mutable {
          write_chunk(c, format, first_chunk);
          return std::move(c);
        }));
    next = Chunk();
  };
  keyed::ignore_code(f.set_position(data::kByName));  // a key the file has: it cannot fail
  while (!rep.output_error) {
    const int code = f.next_record();
    if (code == keyed::kRecordNotAvailable) break;
    if (code != 0) {
      rep.store_error = code;
      rep.messages.push_back("reading the collection failed: " + data::store_failure(code));
      drain(0);
      rep.done = written;
      return rep;
    }
    next.recipes.push_back({std::string(f.record().data(), f.record().size()),
                            std::string(rf.instructions().data(), rf.instructions().size())});
    if (next.recipes.size() == kChunk) launch();
  }
  launch();
  drain(0);
  const size_t unnamed = account_for_damage(f, format, salvage, written, first, rep, put);
  if (format == Format::kJson) put(first ? "]\n" : "\n]\n");
  rep.done = written;
  if (rep.output_error || rep.store_error) return rep;
  if (size_t n = rep.without_servings)
    rep.messages.push_back(
        std::to_string(n) + (n == 1 ? " recipe has" : " recipes have") +
        " no servings: written as \"Servings: 1\", as MealMaster needs a number");
  if (unnamed) {
    rep.messages.push_back(std::to_string(unnamed) +
                           (unnamed == 1 ? " recipe has" : " recipes have") +
                           " a blank name and is not exported");
    rep.skip(kNamelessSkipped, unnamed);
  }
  return rep;
}

}  // namespace tav::interchange
