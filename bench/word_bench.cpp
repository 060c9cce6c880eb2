// The word index (TAVORIN.K02) against SQLite FTS5 on the same recipes (the bench collection of
// bench_data.hpp, TAV_BENCH_RECIPES of them), case by case, both sides in turn (A B B A) over
// TAV_BENCH_REPS repetitions (default 5), each case the median of each side and their ratio.
//
// FTS5: an external-content table over recipe(name, ingredients, instructions) in words.db
// (WAL, synchronous=FULL: one sync a commit, as the store), tokenizer unicode61 with
// remove_diacritics 2 (case and accents folded, as the store folds them), kept by triggers.
//
// Cases:
//   TwoWords     a dish word of 1 % and a common word, the names in name order (in the process)
//   RareTwoWords a number some few names carry and the common word
//   Prefix       a prefix query, the names in name order
//   SearchProcess  `tavorin search` as a whole process against the sqlite3 shell
//   IndexSize    TAVORIN.K02's pages against the FTS5 tables' pages (MiB)
//   DurableSave  a change of an ingredient line, durable, in batches of one journal (the store
//                pays one checkpoint a batch); against FTS5, and against the same store without
//                the word index (a copy in plain/)
//   Rebuild, RebuildPeakMemory  build_keys with TAVORIN.K02 deleted (both indexes built) against
//                FTS5's 'rebuild', in children
//   Page17       a page of 17 among found recipes (the F7 list) against a page of the whole list
// TAV_BENCH_CASES (names separated by commas) runs only those.
#include <fcntl.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>

#include "bench/bench_data.hpp"
#include "bench/bench_util.hpp"
#include "data/recipe_search.hpp"
#include "runtime/keyed/format.hpp"
#include "screens/list_rows.hpp"

namespace tav::bench {
namespace {

const char kRare[] = "kugelhopf";  // one dish word of about a hundred: about 1 % of the names
const char kCommon[] = "mix";      // in every recipe's instructions
const char kPrefix[] = "kugel*";

std::string trimmed(std::string_view s) {
  return std::string(s.substr(0, s.find_last_not_of(' ') + 1));
}

// The recipe's ingredient lines (or instruction lines), one text for FTS5.
std::string lines_of(std::string_view bytes, size_t first, size_t width, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    std::string line = trimmed(bytes.substr(first + i * width, width));
    if (line.empty()) continue;
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

std::string words_db() {
  return data_dir() + "/words.db";
}
std::string plain_dir() {
  return data_dir() + "/plain";
}

sqlite3_stmt* prep(sqlite3* db, const char* sql) {
  sqlite3_stmt* s = nullptr;
  check(sqlite3_prepare_v2(db, sql, -1, &s, nullptr), db, sql);
  return s;
}

// words.db, made once from the same recipes.
void ensure_fts() {
  struct stat st;
  if (stat(words_db().c_str(), &st) == 0) return;
  std::fprintf(stderr, "making %s (once)...\n", words_db().c_str());
  sqlite3* db = open_sqlite(words_db() + ".new");
  exec(db,
       "CREATE TABLE recipe(id INTEGER PRIMARY KEY, name TEXT NOT NULL, ingredients TEXT, "
       "instructions TEXT);"
       "CREATE VIRTUAL TABLE words USING fts5(name, ingredients, instructions, "
       "content='recipe', content_rowid='id', tokenize='unicode61 remove_diacritics 2');"
       "CREATE TRIGGER recipe_ai AFTER INSERT ON recipe BEGIN INSERT INTO words(rowid, name, "
       "ingredients, instructions) VALUES (new.id, new.name, new.ingredients, new.instructions); "
       "END;"
       "CREATE TRIGGER recipe_au AFTER UPDATE ON recipe BEGIN INSERT INTO words(words, rowid, "
       "name, ingredients, instructions) VALUES('delete', old.id, old.name, old.ingredients, "
       "old.instructions); INSERT INTO words(rowid, name, ingredients, instructions) VALUES "
       "(new.id, new.name, new.ingredients, new.instructions); END;");
  exec(db, "BEGIN");
  sqlite3_stmt* ins =
      prep(db, "INSERT INTO recipe(id, name, ingredients, instructions) VALUES(?1, ?2, ?3, ?4)");
  RecipeMaker maker;
  for (uint32_t id = 1; id <= recipe_count(); ++id) {
    Recipe r = maker.next();
    const std::string name = trimmed(std::string_view(r.record).substr(0, 34));
    const std::string ingredients = lines_of(r.record, 51, 37, 14);
    const std::string instructions = lines_of(r.memo, 0, 76, 10);
    sqlite3_bind_int(ins, 1, int(id));
    sqlite3_bind_text(ins, 2, name.data(), int(name.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 3, ingredients.data(), int(ingredients.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 4, instructions.data(), int(instructions.size()), SQLITE_TRANSIENT);
    check(sqlite3_step(ins), db, "insert");
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  exec(db, "COMMIT");
  exec(db, "INSERT INTO words(words) VALUES('optimize')");  // as a rebuild leaves it
  exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  sqlite3_close(db);
  std::filesystem::rename(words_db() + ".new", words_db());
}

// plain/: the store's files without the word index, for the cost of a save without it.
void ensure_plain() {
  namespace fs = std::filesystem;
  if (fs::exists(plain_dir() + "/TAVORIN.DAT")) return;
  fs::create_directories(plain_dir() + ".new");
  for (const char* ext : {"DAT", "MEM", "K01", "JNL"})
    fs::copy_file(data_dir() + "/TAVORIN." + ext, plain_dir() + ".new/TAVORIN." + ext,
                  fs::copy_options::overwrite_existing);
  fs::rename(plain_dir() + ".new", plain_dir());
}

keyed::FileDescription plain_description() {
  keyed::FileDescription d = data::recipe_description();
  d.companion = {};
  return d;
}

struct Row {
  std::string name, unit, other;
  double store, sqlite;
};
std::vector<Row> g_rows;

// A and B in turn (interleaved, after one untimed round of each), and the row.
void ab(const std::string& name, const std::string& unit, const std::function<double()>& a,
        const std::function<double()>& b, const std::string& other = "FTS5") {
  if (!wanted(name)) return;
  const auto [store, them] = interleaved(a, b, true);
  Row r{name, unit, other, store, them};
  std::printf("%-24s store %12.3f  %-10s %12.3f %-4s ratio %5.2f\n", r.name.c_str(), r.store,
              other.c_str(), r.sqlite, r.unit.c_str(), r.store / r.sqlite);
  std::fflush(stdout);
  g_rows.push_back(r);
}

// The SQLite side of a query: the names in name order.
const char kQuerySql[] =
    "SELECT name FROM recipe WHERE id IN (SELECT rowid FROM words WHERE words MATCH ?1) "
    "ORDER BY name COLLATE NOCASE";

size_t store_query(data::RecipeFile& rf, const std::string& text) {
  std::vector<data::FoundRecipe> found;
  if (data::find_recipes(rf, data::parse_query(text), found) != 0) fail("store search");
  for (const data::FoundRecipe& recipe : found) consume(recipe.name.data(), recipe.name.size());
  return found.size();
}

size_t sql_query(sqlite3* db, sqlite3_stmt* q, const std::string& text) {
  sqlite3_bind_text(q, 1, text.data(), int(text.size()), SQLITE_TRANSIENT);
  size_t n = 0;
  int rc;
  while ((rc = sqlite3_step(q)) == SQLITE_ROW) {
    consume(sqlite3_column_text(q, 0), size_t(sqlite3_column_bytes(q, 0)));
    ++n;
  }
  check(rc, db, "query");
  sqlite3_reset(q);
  return n;
}

// Milliseconds per query, over enough runs to take a tenth of a second or more.
double ms_per(const std::function<void()>& run) {
  auto t0 = Clock::now();
  int n = 0;
  do {
    run();
    ++n;
  } while (seconds_since(t0) < 0.1);
  return seconds_since(t0) * 1e3 / n;
}

void query_cases() {
  data::RecipeFile rf(data_dir());
  if (rf.file().open_file() != 0) fail("store open");
  sqlite3* db = open_sqlite(words_db());
  sqlite3_stmt* q = prep(db, kQuerySql);
  const std::string two = std::string(kRare) + " " + kCommon;
  const size_t found = store_query(rf, two), sql_found = sql_query(db, q, two);
  const size_t pfound = store_query(rf, kPrefix), sql_pfound = sql_query(db, q, kPrefix);
  std::printf("'%s': %zu recipes (FTS5 %zu); '%s': %zu (FTS5 %zu)\n", two.c_str(), found, sql_found,
              kPrefix, pfound, sql_pfound);
  if (found != sql_found || pfound != sql_pfound) {
    std::fprintf(stderr, "the two sides disagree\n");
    std::exit(1);
  }
  ab(
      "TwoWords", "ms", [&] { return ms_per([&] { store_query(rf, two); }); },
      [&] { return ms_per([&] { sql_query(db, q, two); }); });
  // A rare word: the first number from 1000 on that some name carries (names taken already get
  // one), with the common word.
  std::string rare;
  for (int n = 1000; wanted("RareTwoWords") && n < 10000 && rare.empty(); ++n)
    if (store_query(rf, std::to_string(n) + " " + kCommon) > 0)
      rare = std::to_string(n) + " " + kCommon;
  if (!rare.empty()) {
    const size_t rare_found = store_query(rf, rare), sql_rare_found = sql_query(db, q, rare);
    std::printf("'%s': %zu recipes (FTS5 %zu)\n", rare.c_str(), rare_found, sql_rare_found);
    if (rare_found != sql_rare_found) {
      std::fprintf(stderr, "the two sides disagree\n");
      std::exit(1);
    }
    ab(
        "RareTwoWords", "ms", [&] { return ms_per([&] { store_query(rf, rare); }); },
        [&] { return ms_per([&] { sql_query(db, q, rare); }); });
  }
  ab(
      "Prefix", "ms", [&] { return ms_per([&] { store_query(rf, kPrefix); }); },
      [&] { return ms_per([&] { sql_query(db, q, kPrefix); }); });
  if (wanted("IndexSize")) {
    const auto stats = rf.file().index_stats(data::kByName + 1);
    sqlite3_stmt* size = prep(db,
                              "SELECT sum(pgsize) FROM dbstat WHERE name IN ('words_data', "
                              "'words_idx', 'words_docsize', 'words_config')");
    check(sqlite3_step(size), db, "dbstat");
    const double fts = double(sqlite3_column_int64(size, 0)) / (1 << 20);
    sqlite3_finalize(size);
    Row r{"IndexSize", "MiB", "FTS5", double(stats.pages) * 4096 / (1 << 20), fts};
    std::printf("%-24s store %12.3f  FTS5       %12.3f MiB  ratio %5.2f\n", r.name.c_str(), r.store,
                r.sqlite, r.store / r.sqlite);
    g_rows.push_back(r);
  }
  sqlite3_finalize(q);
  sqlite3_close(db);
  if (rf.file().close_file() != 0) fail("store close");
}

// Wall time of a whole process, in milliseconds.
double process_ms(std::vector<std::string> argv) {
  auto t0 = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(data_dir().c_str()) != 0) _exit(126);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
    std::fprintf(stderr, "%s exited with status %d\n", argv[0].c_str(), st);
    std::exit(1);
  }
  return seconds_since(t0) * 1e3;
}

void process_cases() {
  const std::string sql = std::string(kQuerySql).replace(
      std::string(kQuerySql).find("?1"), 2, std::string("'") + kRare + " " + kCommon + "'");
  ab(
      "SearchProcess", "ms",
      [&] {
        return process_ms({TAV_BINARY, "search", kRare, kCommon});
      },
      [&] {
        return process_ms({"sqlite3", words_db(), sql});
      },
      "sqlite3");
}

// Durable saves of the first ingredient line of records 1 .. n, each batch alternating between
// the original lines and changed ones, so that every save changes the recipe's words and the
// collection ends as it began.
struct Saves {
  std::vector<std::string> lines;  // the originals
  uint32_t round = 0;
  std::string line(uint32_t i) const {
    return round % 2 ? "2 cups quince and rhubarb " + std::to_string(i) : lines[i];
  }
};

double store_saves(keyed::KeyedFile& f, Saves& s) {
  const uint32_t n = uint32_t(s.lines.size());
  ++s.round;
  auto t0 = Clock::now();
  for (uint32_t i = 0; i < n; ++i) {
    if (f.get_record(i + 1) != 0) fail("store read");
    text::assign(f.record().subspan(51, 37), s.line(i));
    if (f.put_record() != 0) fail("store save");
  }
  return seconds_since(t0) * 1e6 / n;
}

void save_cases() {
  if (!wanted("DurableSave") && !wanted("DurableSaveNoWordIndex")) return;
  const uint32_t n = journal_saves();
  Saves with, plain, sql_saves;
  {
    std::vector<Recipe> first = make_recipes(n);
    for (const Recipe& r : first) with.lines.push_back(trimmed(r.record.substr(51, 37)));
    plain.lines = sql_saves.lines = with.lines;
  }
  data::RecipeFile rf(data_dir());
  if (rf.file().open_file() != 0) fail("store open");
  keyed::KeyedFile pf(plain_description(), plain_dir());
  if (pf.open_file() != 0) fail("plain store open");
  sqlite3* db = open_sqlite(words_db());
  sqlite3_stmt* get = prep(db, "SELECT ingredients FROM recipe WHERE id = ?1");
  sqlite3_stmt* upd = prep(db, "UPDATE recipe SET ingredients = ?2 WHERE id = ?1");
  auto sql = [&] {
    ++sql_saves.round;
    auto t0 = Clock::now();
    for (uint32_t i = 0; i < n; ++i) {
      sqlite3_bind_int(get, 1, int(i + 1));
      check(sqlite3_step(get), db, "get");
      std::string text(reinterpret_cast<const char*>(sqlite3_column_text(get, 0)),
                       size_t(sqlite3_column_bytes(get, 0)));
      sqlite3_reset(get);
      text = sql_saves.line(i) + text.substr(std::min(text.size(), text.find('\n')));
      sqlite3_bind_int(upd, 1, int(i + 1));
      sqlite3_bind_text(upd, 2, text.data(), int(text.size()), SQLITE_TRANSIENT);
      check(sqlite3_step(upd), db, "update");
      sqlite3_reset(upd);
    }
    return seconds_since(t0) * 1e6 / n;
  };
  ab(
      "DurableSave", "us", [&] { return store_saves(rf.file(), with); }, sql);
  ab(
      "DurableSaveNoWordIndex", "us", [&] { return store_saves(rf.file(), with); },
      [&] { return store_saves(pf, plain); }, "no K02");
  // Back to the original lines where a run ended on the changed ones.
  if (with.round % 2) store_saves(rf.file(), with);
  if (plain.round % 2) store_saves(pf, plain);
  if (sql_saves.round % 2) sql();
  sqlite3_finalize(get);
  sqlite3_finalize(upd);
  sqlite3_close(db);
  if (rf.file().close_file() != 0 || pf.close_file() != 0) fail("store close");
}

// A page of 17 from a name: through the found recipes of a word every recipe holds (the F7
// list over the whole collection) against the name index (the list as it was).
void page_cases() {
  if (!wanted("Page17")) return;
  data::RecipeFile rf(data_dir());
  if (rf.file().open_file() != 0) fail("store open");
  rf.file().set_key_cache(data::kByName, 0.25);
  screens::ListRows whole(rf), found(rf);
  size_t count = 0;
  if (found.show_only(data::parse_query(kCommon), count) != 0 || count != recipe_count())
    fail("found rows");
  std::vector<Recipe> names = make_recipes(std::min<uint32_t>(recipe_count(), 4096));
  auto page = [&](screens::ListRows& rows) {
    auto t0 = Clock::now();
    for (const Recipe& r : names) {
      text::assign(rf.name(), std::string_view(r.record).substr(0, 20));
      keyed::ignore_code(rows.seek());  // a probe past the last name rightly reads nothing
      for (int i = 0; i < 17 && !rows.at_end(); ++i) {
        if (rows.next() != 0) break;
        consume(rf.name().data(), rf.name().size());
      }
    }
    return seconds_since(t0) * 1e6 / double(names.size());
  };
  ab(
      "Page17", "us", [&] { return page(found); }, [&] { return page(whole); }, "whole list");
  if (rf.file().close_file() != 0) fail("store close");
}

// ---- children: the rebuilds, with their peak memory ------------------------------------------

int child(const std::string& mode) {
  // build_keys keeps a word index that opens as it is: without it, both indexes are built.
  if (mode == "store") unlink((data_dir() + "/TAVORIN.K02").c_str());
  auto t0 = Clock::now();
  if (mode == "store") {
    data::RecipeFile rf(data_dir());
    const int code = rf.file().open_file();
    if (code != 0 && code != keyed::kKeyFileMustBeRebuilt) fail("store open");
    if (rf.file().build_keys() != 0) fail("store build_keys");
    if (rf.file().close_file() != 0) fail("store close");
  } else {
    sqlite3* db = open_sqlite(words_db());
    exec(db, "INSERT INTO words(words) VALUES('rebuild')");
    sqlite3_close(db);
  }
  std::printf("%.6f %ld\n", seconds_since(t0), vm_hwm_kib());
  return 0;
}

std::pair<double, long> run_child(const char* mode) {
  int st = 0;
  const std::string out = run_self("word_bench", mode, st);
  double seconds = 0;
  long kib = 0;
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0 ||
      std::sscanf(out.c_str(), "%lf %ld", &seconds, &kib) != 2) {
    std::fprintf(stderr, "child %s failed: '%s'\n", mode, out.c_str());
    std::exit(1);
  }
  return {seconds, kib};
}

void rebuild_cases() {
  std::vector<long> store_kib, sql_kib;
  ab(
      "Rebuild", "s",
      [&] {
        auto [s, kib] = run_child("store");
        store_kib.push_back(kib);
        return s;
      },
      [&] {
        auto [s, kib] = run_child("sqlite");
        sql_kib.push_back(kib);
        return s;
      });
  if (store_kib.empty()) return;
  auto peak = [](const std::vector<long>& v) {
    return double(*std::max_element(v.begin(), v.end())) / 1024;
  };
  Row r{"RebuildPeakMemory", "MiB", "FTS5", peak(store_kib), peak(sql_kib)};
  std::printf("%-24s store %12.3f  FTS5       %12.3f MiB  ratio %5.2f\n", r.name.c_str(), r.store,
              r.sqlite, r.store / r.sqlite);
  g_rows.push_back(r);
}

}  // namespace
}  // namespace tav::bench

int main(int argc, char** argv) {
  using namespace tav::bench;
  if (argc == 3 && std::string(argv[1]) == "--child") return child(argv[2]);
  // The files are made in a child, so that making them leaves nothing behind in this process.
  if (!in_child([] {
        ensure_data();
        ensure_fts();
        ensure_plain();
      }))
    return 1;
  const std::string load = load_average();
  std::printf("%u recipes in %s, %d repetitions, load %s", recipe_count(), data_dir().c_str(),
              reps(), load.c_str());
  query_cases();
  process_cases();
  save_cases();
  page_cases();
  rebuild_cases();
  std::printf("\n| case | store | other side | ratio |\n|---|---|---|---|\n");
  for (const Row& r : g_rows)
    std::printf("| %s | %.3f %s | %s %.3f %s | %.2f |\n", r.name.c_str(), r.store, r.unit.c_str(),
                r.other.c_str(), r.sqlite, r.unit.c_str(), r.store / r.sqlite);
  return 0;
}
