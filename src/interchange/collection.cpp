#include "interchange/collection.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <future>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "interchange/charset.hpp"
#include "interchange/detect.hpp"
#include "interchange/parallel.hpp"
#include "interchange/reader_text.hpp"
#include "interchange/sources.hpp"
#include "runtime/text/fixed_text.hpp"

namespace tav::interchange {
namespace {

std::string quoted_name(const std::string& record) {
  return "\"" + cp437_to_utf8(field_text(record, kName)) + "\"";
}

// One recipe to store: a new one, or the replacement of record `replaces`.
struct Pending {
  StoredRecipe recipe;
  uint32_t replaces = 0;
};

// The collection's names: key value (the name in capitals, 34 bytes) to record number.
std::unordered_map<std::string, uint32_t> names_in(keyed::KeyedFile& file) {
  std::unordered_map<std::string, uint32_t> out;
  for (const std::string& e : file.index_entries(data::kByName)) {
    if (e.size() < 38) continue;
    auto b = [&](size_t i) { return uint32_t(static_cast<unsigned char>(e[i])); };
    size_t n = e.size();
    out.emplace(e.substr(0, 34), b(n - 4) << 24 | b(n - 3) << 16 | b(n - 2) << 8 | b(n - 1));
  }
  return out;
}

void load(data::RecipeFile& rf, const StoredRecipe& r) {
  auto rec = rf.file().record();
  std::memcpy(rec.data(), r.record.data(), rec.size());
  auto memo = rf.instructions();
  std::memcpy(memo.data(), r.instructions.data(), memo.size());
}

// Stores the import: the new recipes and the replacements in one batch with one commit, so that
// after a crash the collection holds all of it or none (a batch larger than the journal goes to
// the store's bulk path, still one commit). Should the replacements outgrow what one batch takes
// (about 680), the rest are rewritten one by one after the commit. `stored` counts what is
// durable when it returns.
struct Stored {
  int code = 0;
  size_t stored = 0;
};
Stored store_all(data::RecipeFile& rf, const std::vector<Pending>& pending) {
  keyed::KeyedFile& f = rf.file();
  Stored st;
  if (pending.empty()) return st;
  std::vector<const Pending*> adds, puts, later;
  for (const Pending& p : pending) (p.replaces ? puts : adds).push_back(&p);
  // Any failure inside the batch drops it (dropping cannot fail); its code is the one reported.
  auto failed = [&](int code) {
    st.code = code;
    if (code) keyed::ignore_code(f.abandon_batch());
    return code != 0;
  };
  if ((st.code = f.begin_batch()) != 0) return st;
  for (const Pending* add : adds) {
    load(rf, add->recipe);
    if (failed(f.add_record())) return st;
  }
  for (const Pending* p : puts) {
    if (failed(f.get_record(p->replaces))) return st;
    load(rf, p->recipe);
    const int code = f.put_record();
    if (code == keyed::kSubscriptOutOfRange) {  // the batch has no room for more rewrites
      later.push_back(p);
      continue;
    }
    if (failed(code)) return st;
  }
  if ((st.code = f.commit_batch()) != 0) return st;
  st.stored = pending.size() - later.size();
  for (const Pending* p : later) {
    if ((st.code = f.get_record(p->replaces)) != 0) return st;
    load(rf, p->recipe);
    if ((st.code = f.put_record()) != 0) return st;
    ++st.stored;
  }
  return st;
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
  return name + ":" + std::to_string(e.line) + ": expected " + e.expected +
         "; nothing imported from this file";
}

std::string key_of(const std::string& record) {
  return text::capitals(std::string_view(record).substr(kName.offset, kName.width));
}

}  // namespace

Report import_recipes(data::RecipeFile& rf, const std::vector<InputFile>& files, Duplicates mode) {
  Report rep;
  // A collection not open yet is made once there is something to store.
  const bool create = !rf.file().is_open();
  auto existing = create ? std::unordered_map<std::string, uint32_t>() : names_in(rf.file());
  std::unordered_map<std::string, size_t> in_import;  // key value to index in `pending`
  std::vector<Pending> pending;
  size_t photos = 0;
  for (const InputFile& file : files) {
    std::string loaded;
    if (!file.path.empty() && !read_path(file.path, loaded)) {
      rep.messages.push_back(file.name + ": cannot be read: " + std::strerror(errno));
      rep.refuse(kUnreadableFile);
      continue;
    }
    ParseResult parsed = read_any(file.path.empty() ? file.bytes : loaded, file.name);
    loaded = std::string();
    if (!parsed.ok && !file.path.empty() && is_image(parsed.file_is)) {
      ++photos;  // found in a directory, beside the recipes
      continue;
    }
    if (!parsed.ok) {
      rep.messages.push_back(unread_message(file.name, parsed));
      rep.refuse(kUnparsedFile);
      continue;
    }
    for (const ReadNote& note : parsed.notes) {
      rep.messages.push_back(file.name + (note.line ? ":" + std::to_string(note.line) : "") + ": " +
                             note.text);
      if (note.loss) rep.skip(kPartlyRead);
    }
    if (!parsed.not_kept.empty())
      rep.messages.push_back(file.name + ": " + listed(parsed.not_kept) +
                             (parsed.not_kept.size() == 1 ? " is" : " are") + " not kept");
    bool json = parsed.numbered;
    // Fitted on the worker threads, each with its name's key value; the source text is let go
    // there too.
    std::vector<FittedRecipe> all(parsed.recipes.size());
    std::vector<std::string> keys(all.size());
    std::vector<size_t> lines(all.size());
    parallel_for(all.size(), [&](size_t i) {
      all[i] = fit_recipe(parsed.recipes[i]);
      keys[i] = key_of(all[i].stored.record);
      lines[i] = parsed.recipes[i].line;
      parsed.recipes[i] = SourceRecipe();
    });
    for (size_t i = 0; i < all.size(); ++i) {
      auto where = [&] {
        return file.name + (json ? ": recipe " : ":") + std::to_string(lines[i]);
      };
      FittedRecipe& fitted = all[i];
      std::string& rec = fitted.stored.record;
      if (field_text(rec, kName).empty()) {
        rep.messages.push_back(where() + ": recipe without a name skipped");
        rep.skip(kNamelessSkipped);
        continue;
      }
      std::string& key = keys[i];
      auto old = existing.find(key);
      auto earlier = in_import.find(key);
      bool taken = old != existing.end() || earlier != in_import.end();
      uint32_t replaces = 0;
      if (taken && mode == Duplicates::kSkip) {
        rep.messages.push_back(where() + ": " + quoted_name(rec) + " skipped: " +
                               (earlier != in_import.end() ? "the same name comes earlier in "
                                                             "this import"
                                                           : "the collection has this name"));
        rep.skip(kDuplicateSkipped);
        continue;
      }
      if (taken && mode == Duplicates::kRename) {
        std::string base(field_text(rec, kName)), name;
        for (int n = 2;; ++n) {
          std::string suffix = " (" + std::to_string(n) + ")";
          name = std::string(text::clip(base.substr(0, kName.width - suffix.size()))) + suffix;
          std::string k = text::capitals(text::fit(name, kName.width));
          if (!existing.count(k) && !in_import.count(k)) break;
        }
        rep.messages.push_back(where() + ": " + quoted_name(rec) + " renamed to \"" +
                               cp437_to_utf8(name) + "\"");
        text::assign(std::span<char>(rec.data() + kName.offset, kName.width), name);
        key = key_of(rec);
        earlier = in_import.end();
        old = existing.end();
      }
      bool replaces_earlier = false;
      if (taken && mode == Duplicates::kReplace) {
        replaces_earlier = earlier != in_import.end();
        rep.messages.push_back(
            where() + ": " + quoted_name(rec) + " replaces the recipe of this " +
            (replaces_earlier ? "name earlier in this import" : "name in the collection"));
        if (!replaces_earlier) replaces = old->second;
      }
      if (fitted.shortened()) {
        rep.messages.push_back(where() + ": " + quoted_name(rec) +
                               " shortened: " + fitted.losses());
        rep.shorten(fitted.cuts.empty() ? kCharactersDropped : kCutToFit);
      }
      if (replaces_earlier) {
        pending[earlier->second].recipe = std::move(fitted.stored);
        continue;
      }
      ++rep.done;
      in_import.emplace(std::move(key), pending.size());
      pending.push_back({std::move(fitted.stored), replaces});
    }
  }
  if (photos)
    rep.messages.push_back(std::to_string(photos) + " image" + (photos == 1 ? "" : "s") +
                           " beside the recipes not imported (photos are not kept)");
  Stored st;
  if (create && !pending.empty()) st.code = rf.file().create_file();
  if (st.code == 0) st = store_all(rf, pending);
  if (st.code) {
    rep.store_error = st.code;
    rep.messages.push_back("storing the import failed: " + std::string(keyed::text_for(st.code)) +
                           (st.stored ? "; " + std::to_string(st.stored) + " recipes were stored"
                                      : "; nothing was imported"));
    rep.done = st.stored;
  }
  return rep;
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
    auto differs = [&](Field fl, const char* name) {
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

}  // namespace

Report export_recipes(data::RecipeFile& rf, Format format, std::FILE* out) {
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
      rep.messages.push_back("reading the collection failed: " +
                             std::string(keyed::text_for(code)));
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
  if (format == Format::kJson) put(first ? "]\n" : "\n]\n");
  rep.done = written;
  if (rep.output_error) return rep;
  if (size_t n = rep.without_servings)
    rep.messages.push_back(
        std::to_string(n) + (n == 1 ? " recipe has" : " recipes have") +
        " no servings: written as \"Servings: 1\", as MealMaster needs a number");
  size_t unnamed = f.record_count() > rep.done ? f.record_count() - rep.done : 0;
  if (unnamed) {
    rep.messages.push_back(std::to_string(unnamed) +
                           (unnamed == 1 ? " recipe has" : " recipes have") +
                           " a blank name and is not exported");
    rep.skip(kNamelessSkipped, unnamed);
  }
  return rep;
}

}  // namespace tav::interchange
