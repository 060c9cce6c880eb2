// The keyed store against SQLite on the same collection (size: TAV_BENCH_RECIPES, see
// bench_data.hpp), case by case. Both sides run in turn, A B B A, over several repetitions; each
// case reports the median time of each side and the ratio store / SQLite (at or below 1.0: the
// store is at least as fast). TAV_BENCH_REPS sets the repetitions (default 5).
//
// Fairness: SQLite runs WAL with synchronous=FULL (one sync per commit, as the store), without
// secure_delete (the store does not zero what it frees either), and gets a page cache of the
// same size as the store's key cache (the fraction the recipe list asks for); in a rebuild or a
// check, of the store's budget there (its 16 index pages and its 1 MiB sort). Both keep the same
// indexes: a name index, and a word index (TAVORIN.K02; on SQLite's side a WITHOUT ROWID table
// of (word, recipe) pairs changed in the same transaction as the recipe). A durable batch is one
// whole journal of saves, so the store pays exactly one checkpoint in each timed batch, and
// SQLite its automatic WAL checkpoints over the same number of commits.
//
// Cases run in child processes of this binary where the whole program counts: the peak memory
// (VmHWM) of a rebuild, the start after a kill -9 that followed a save, the start with the index
// file deleted. A child's time and peak are taken before it closes its files, on both sides.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_data.hpp"
#include "bench/bench_util.hpp"
#include "data/recipe_words.hpp"
#include "runtime/keyed/format.hpp"
#include "runtime/keyed/keyed_check.hpp"

namespace tav::bench {
namespace {

constexpr double kKeyCache = 0.25;  // the recipe list's key cache
// What the store's rebuild and check hold in memory: 16 index pages and the 1 MiB sort.
constexpr long kRebuildBudgetKib = 16 * 4 + 1024;

std::vector<std::string> make_prefixes() {
  std::vector<std::string> out;
  std::mt19937_64 rng(7);
  std::vector<Recipe> rs = make_recipes(std::min<uint32_t>(recipe_count(), 20000));
  for (int i = 0; i < 4096; ++i) {
    const std::string& n = rs[rng() % rs.size()].record;
    out.push_back(n.substr(0, 1 + rng() % 6));
  }
  return out;
}

struct Store {
  data::RecipeFile rf{data_dir()};
  keyed::KeyedFile& f = rf.file();
  Store() {
    if (f.open_file() != 0) fail("store open");
    f.set_key_cache(data::kByName, kKeyCache);
  }
  void name(const std::string& s) { text::assign(rf.name(), s); }
};

// The store's key cache in KiB, for SQLite's cache_size. The parent measures it once and hands
// it to its children, which must not open the store for it.
long store_cache_kib() {
  static long kib = [] {
    if (const char* v = getenv("TAV_BENCH_CACHE_KIB")) return std::atol(v);
    Store s;
    keyed::KeyedFile::IndexStats st = s.f.index_stats(data::kByName);
    return std::max<long>(16 * 4, long(std::ceil(kKeyCache * st.pages)) * 4);
  }();
  return kib;
}

sqlite3* open_sql(long cache_kib = store_cache_kib()) {
  sqlite3* db = open_sqlite(data_dir() + "/recipes.db");
  exec(db, ("PRAGMA cache_size=-" + std::to_string(cache_kib)).c_str());
  exec(db, "PRAGMA secure_delete=OFF");
  return db;
}

// The words TAVORIN.K02 holds for a recipe (sorted, without repeats).
std::vector<std::string> words_of(const std::string& record, const std::string& memo) {
  return data::recipe_words({record.data(), record.size()}, {memo.data(), memo.size()});
}

// The record with its name replaced.
std::string with_name(std::string record, const std::string& name) {
  return record.replace(0, 34, fit(name, 34));
}

// SQLite's twin of the store's word index: a table of (word, recipe) pairs, made once from the
// recipes, so that a durable save keeps the same indexes on both sides.
void ensure_word_table() {
  sqlite3* db = open_sqlite(data_dir() + "/recipes.db");
  sqlite3_stmt* st = nullptr;
  check(sqlite3_prepare_v2(db, "SELECT 1 FROM sqlite_master WHERE name = 'word'", -1, &st, nullptr),
        db, "word table");
  const bool made = sqlite3_step(st) == SQLITE_ROW;
  sqlite3_finalize(st);
  if (!made) {
    std::fprintf(stderr, "making SQLite's word table (once)...\n");
    exec(db, "BEGIN; CREATE TABLE word_fill(word TEXT NOT NULL, id INTEGER NOT NULL)");
    sqlite3_stmt* ins = nullptr;
    check(sqlite3_prepare_v2(db, "INSERT INTO word_fill VALUES(?1, ?2)", -1, &ins, nullptr), db,
          "word fill");
    check(sqlite3_prepare_v2(db,
                             "SELECT r.id, r.rec, m.text FROM recipe r JOIN memo m ON m.id = r.id",
                             -1, &st, nullptr),
          db, "recipes");
    while (sqlite3_step(st) == SQLITE_ROW) {
      const std::string rec(static_cast<const char*>(sqlite3_column_blob(st, 1)), 569);
      const std::string memo(static_cast<const char*>(sqlite3_column_blob(st, 2)), 760);
      for (const std::string& word : words_of(rec, memo)) {
        sqlite3_bind_text(ins, 1, word.data(), int(word.size()), SQLITE_STATIC);
        sqlite3_bind_int64(ins, 2, sqlite3_column_int64(st, 0));
        check(sqlite3_step(ins), db, "word fill");
        sqlite3_reset(ins);
      }
    }
    sqlite3_finalize(st);
    sqlite3_finalize(ins);
    exec(db,
         "CREATE TABLE word(word TEXT NOT NULL, id INTEGER NOT NULL, PRIMARY KEY(word, id)) "
         "WITHOUT ROWID; INSERT INTO word SELECT word, id FROM word_fill ORDER BY word, id; "
         "DROP TABLE word_fill; COMMIT; PRAGMA wal_checkpoint(TRUNCATE);");
  }
  sqlite3_close(db);
}

struct Sql {
  sqlite3* db = open_sql();
  sqlite3_stmt* locate = prep(
      "SELECT r.id, r.rec, m.text FROM recipe r JOIN memo m ON m.id = r.id "
      "WHERE r.name >= ?1 COLLATE NOCASE ORDER BY r.name COLLATE NOCASE LIMIT 1");
  sqlite3_stmt* page = prep(
      "SELECT r.id, r.rec, m.text FROM recipe r JOIN memo m ON m.id = r.id "
      "WHERE r.name >= ?1 COLLATE NOCASE ORDER BY r.name COLLATE NOCASE LIMIT 17");
  sqlite3_stmt* ins = prep("INSERT INTO recipe(name, rec) VALUES(?1, ?2)");
  sqlite3_stmt* ins_memo = prep("INSERT INTO memo(id, text) VALUES(?1, ?2)");
  sqlite3_stmt* get =
      prep("SELECT r.rec, m.text FROM recipe r JOIN memo m ON m.id = r.id WHERE r.id = ?1");
  sqlite3_stmt* upd = prep("UPDATE recipe SET name = ?2, rec = ?3 WHERE id = ?1");
  sqlite3_stmt* upd_memo = prep("UPDATE memo SET text = ?2 WHERE id = ?1");
  sqlite3_stmt* ins_word = prep("INSERT INTO word(word, id) VALUES(?1, ?2)");
  sqlite3_stmt* del_word = prep("DELETE FROM word WHERE word = ?1 AND id = ?2");
  sqlite3_stmt* begin = prep("BEGIN");
  sqlite3_stmt* commit = prep("COMMIT");
  sqlite3_stmt* prep(const char* sql) {
    sqlite3_stmt* s = nullptr;
    check(sqlite3_prepare_v2(db, sql, -1, &s, nullptr), db, sql);
    return s;
  }
  void run(sqlite3_stmt* s) {
    check(sqlite3_step(s), db, "step");
    sqlite3_reset(s);
  }
  // Deletes recipe id's words of `before` that `after` lacks and inserts those it adds (both
  // sorted), as the store's word index changes.
  void change_words(int64_t id, const std::vector<std::string>& before,
                    const std::vector<std::string>& after) {
    std::vector<std::string> gone, added;
    std::set_difference(before.begin(), before.end(), after.begin(), after.end(),
                        std::back_inserter(gone));
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                        std::back_inserter(added));
    for (auto [st, words] : {std::pair{del_word, &gone}, std::pair{ins_word, &added}})
      for (const std::string& word : *words) {
        sqlite3_bind_text(st, 1, word.data(), int(word.size()), SQLITE_STATIC);
        sqlite3_bind_int64(st, 2, id);
        run(st);
      }
  }
  // One durable add: the recipe, its memo and its words.
  void add(const std::string& name, const std::string& memo, const std::string& sample_record) {
    const std::string rec = with_name(sample_record, name);
    run(begin);
    sqlite3_bind_text(ins, 1, name.data(), int(name.size()), SQLITE_STATIC);
    sqlite3_bind_blob(ins, 2, rec.data(), 569, SQLITE_STATIC);
    run(ins);
    const int64_t id = sqlite3_last_insert_rowid(db);
    sqlite3_bind_int64(ins_memo, 1, id);
    sqlite3_bind_blob(ins_memo, 2, memo.data(), 760, SQLITE_STATIC);
    run(ins_memo);
    change_words(id, {}, words_of(rec, memo));
    run(commit);
  }
  ~Sql() {
    for (auto* s :
         {locate, page, ins, ins_memo, get, upd, upd_memo, ins_word, del_word, begin, commit})
      sqlite3_finalize(s);
    sqlite3_close(db);
  }
};

std::string renamed(std::string nm) {
  nm = nm.substr(0, nm.find_last_not_of(' ') + 1);
  return nm.back() == '~' ? nm.substr(0, nm.size() - 1) : (nm.size() < 34 ? nm + "~" : nm);
}

// The names of the recipes the durable cases and the crash children add; the collection loses
// them again after each run, so that it always holds exactly recipe_count() recipes.
const char* const kAddedPrefixes[] = {"Bench S Loaf ", "Bench Q Loaf ", "Crash Test Loaf "};

// Deletes the added recipes on both sides, untimed: the store's from the highest record number
// down, so that its free list gives the slots out again in ascending order.
void remove_added_recipes() {
  auto upper = [](std::string text) {
    for (char& c : text) c = char(std::toupper(uint8_t(c)));
    return text;
  };
  Store s;
  std::vector<uint32_t> added;
  for (const char* prefix : kAddedPrefixes) {
    const std::string wanted_prefix = upper(prefix);
    s.name(prefix);
    if (s.f.seek_key(data::kByName) != 0) fail("store seek");
    while (!s.f.at_end()) {
      if (s.f.next_record() != 0) fail("store next");
      if (upper(std::string(s.rf.name().data(), wanted_prefix.size())) != wanted_prefix) break;
      added.push_back(s.f.record_pointer());
    }
  }
  std::sort(added.rbegin(), added.rend());
  for (uint32_t record : added)
    if (s.f.get_record(record) != 0 || s.f.delete_record() != 0) fail("store delete");
  Sql q;
  exec(q.db, "BEGIN");
  sqlite3_stmt* added_rows = q.prep(
      "SELECT r.id, r.rec, m.text FROM recipe r JOIN memo m ON m.id = r.id WHERE r.name LIKE ?1");
  for (const char* prefix : kAddedPrefixes) {
    const std::string pattern = std::string(prefix) + "%";
    sqlite3_bind_text(added_rows, 1, pattern.data(), int(pattern.size()), SQLITE_STATIC);
    std::vector<std::pair<int64_t, std::vector<std::string>>> words;
    while (sqlite3_step(added_rows) == SQLITE_ROW)
      words.emplace_back(
          sqlite3_column_int64(added_rows, 0),
          words_of(std::string(static_cast<const char*>(sqlite3_column_blob(added_rows, 1)), 569),
                   std::string(static_cast<const char*>(sqlite3_column_blob(added_rows, 2)), 760)));
    sqlite3_reset(added_rows);
    for (const auto& [id, its_words] : words) q.change_words(id, its_words, {});
  }
  sqlite3_finalize(added_rows);
  for (const char* prefix : kAddedPrefixes)
    exec(q.db, ("DELETE FROM memo WHERE id IN (SELECT id FROM recipe WHERE name LIKE '" +
                std::string(prefix) + "%'); DELETE FROM recipe WHERE name LIKE '" + prefix + "%'")
                   .c_str());
  exec(q.db, "COMMIT");
  sqlite3_stmt* count = q.prep("SELECT count(*) FROM recipe");
  check(sqlite3_step(count), q.db, "count");
  const int64_t sql_count = sqlite3_column_int64(count, 0);
  sqlite3_finalize(count);
  if (s.f.record_count() != recipe_count() || sql_count != recipe_count()) {
    std::fprintf(stderr,
                 "the collection holds %u recipes in the store and %lld in SQLite, not %u\n",
                 s.f.record_count(), static_cast<long long>(sql_count), recipe_count());
    std::exit(1);
  }
}

// Reads the files through in order, 1 MiB at a time, as a copy or an export reads them, after
// dropping what the page cache holds of them (so that the reading fills it afresh). A file that
// is not there is passed over.
void read_in_order(const std::vector<std::string>& names) {
  std::vector<char> buffer(1 << 20);
  for (const std::string& name : names) {
    const int fd = ::open((data_dir() + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    while (::read(fd, buffer.data(), buffer.size()) > 0) {
    }
    ::close(fd);
  }
}

// ---- children -----------------------------------------------------------------------------

void store_first_page(keyed::KeyedFile& f) {
  if (f.set_position(data::kByName) != 0) fail("store first page");
  for (int k = 0; k < 17; ++k) {
    if (f.next_record() != 0) fail("store first page");
    consume(f.record().data(), 569);
  }
}

void sql_first_page(sqlite3* db) {
  sqlite3_stmt* st = nullptr;
  check(sqlite3_prepare_v2(db,
                           "SELECT r.id, r.rec, m.text FROM recipe r JOIN memo m ON m.id = r.id "
                           "ORDER BY r.name COLLATE NOCASE LIMIT 17",
                           -1, &st, nullptr),
        db, "first page");
  while (sqlite3_step(st) == SQLITE_ROW) {
    consume(sqlite3_column_blob(st, 1), size_t(sqlite3_column_bytes(st, 1)));
    consume(sqlite3_column_blob(st, 2), size_t(sqlite3_column_bytes(st, 2)));
  }
  sqlite3_finalize(st);
}

// One save, then kill -9 at once: the next start finds an unclean end.
[[noreturn]] void crash_after_save(bool store) {
  std::string name = "Crash Test Loaf " + std::to_string(getpid());
  Recipe r = make_recipes(1)[0];
  if (store) {
    Store s;
    std::copy(r.record.begin(), r.record.end(), s.f.record().begin());
    std::copy(r.memo.begin(), r.memo.end(), s.f.memo().begin());
    s.name(name);
    if (s.f.add_record() != 0) fail("store add");
    raise(SIGKILL);  // inside the scope: the file must not be closed
  } else {
    Sql q;
    q.add(name, r.memo, r.record);
    raise(SIGKILL);
  }
  _exit(1);
}

// Runs a child mode and prints "seconds peak_kib" on stdout, both taken before the files are
// closed (the store's close, after its RecipeFile goes out of scope, is not timed either).
int child(const std::string& mode) {
  auto report = [](Clock::time_point t0) {
    double s = seconds_since(t0);
    std::printf("%.9f %ld\n", s, vm_hwm_kib());
    return 0;
  };
  auto report_and_close = [&report](Clock::time_point t0, sqlite3* db) {
    report(t0);
    sqlite3_close(db);
    return 0;
  };
  if (mode == "crash-store" || mode == "crash-sql") crash_after_save(mode == "crash-store");
  if (mode == "start-store" || mode == "start-store-no-index") {
    if (mode == "start-store-no-index") unlink((data_dir() + "/TAVORIN.K01").c_str());
    auto t0 = Clock::now();
    data::RecipeFile rf(data_dir());
    int code = rf.file().open_file();
    if (code == keyed::kKeyFileMustBeRebuilt) code = rf.file().build_keys();
    if (code != 0) fail("store start");
    store_first_page(rf.file());
    return report(t0);
  }
  if (mode == "start-sql") {
    auto t0 = Clock::now();
    sqlite3* db = open_sql();
    sql_first_page(db);
    return report_and_close(t0, db);
  }
  if (mode == "rebuild-store") {
    auto t0 = Clock::now();
    data::RecipeFile rf(data_dir());
    if (rf.file().build_keys() != 0) fail("store rebuild");
    return report(t0);
  }
  if (mode == "check-store") {
    auto t0 = Clock::now();
    uint64_t problems = 0;
    const keyed::CheckResult result =
        keyed::check_file(data::recipe_description(), data_dir(), keyed::posix_file_services(),
                          [&problems](const keyed::CheckProblem&) { ++problems; });
    if (result.status.code != 0 || problems != 0) fail("store check");
    return report(t0);
  }
  if (mode == "check-sql") {
    auto t0 = Clock::now();
    sqlite3* db = open_sql(kRebuildBudgetKib);
    exec(db, "PRAGMA integrity_check;");
    return report_and_close(t0, db);
  }
  if (mode == "rebuild-sql") {
    auto t0 = Clock::now();
    sqlite3* db = open_sql(kRebuildBudgetKib);
    exec(db,
         "BEGIN; DROP INDEX by_name; CREATE UNIQUE INDEX by_name ON recipe(name COLLATE "
         "NOCASE); COMMIT;");
    return report_and_close(t0, db);
  }
  std::fprintf(stderr, "unknown child mode %s\n", mode.c_str());
  return 2;
}

struct ChildResult {
  double seconds = 0;
  long peak_kib = 0;
};

ChildResult run_child(const char* mode) {
  int st = 0;
  const std::string out = run_self("keyed_bench", mode, st);
  bool crashed = std::string(mode).rfind("crash", 0) == 0;
  if (crashed ? !(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL)
              : !(WIFEXITED(st) && !WEXITSTATUS(st))) {
    std::fprintf(stderr, "child %s failed (status %d)\n", mode, st);
    std::exit(1);
  }
  ChildResult r;
  if (!crashed && std::sscanf(out.c_str(), "%lf %ld", &r.seconds, &r.peak_kib) != 2) {
    std::fprintf(stderr, "child %s printed '%s'\n", mode, out.c_str());
    std::exit(1);
  }
  return r;
}

// ---- the table ----------------------------------------------------------------------------

struct Row {
  std::string name, unit;
  double store, sqlite;
};
std::vector<Row> g_rows;

// Runs a and b in turn (interleaved) and adds the row.
void ab(const std::string& name, const std::string& unit, const std::function<double()>& a,
        const std::function<double()>& b, bool warm = false) {
  if (!wanted(name)) return;
  const auto [store, sqlite] = interleaved(a, b, warm);
  Row r{name, unit, store, sqlite};
  std::printf("%-22s store %12.3f  SQLite %12.3f %-4s ratio %5.2f\n", r.name.c_str(), r.store,
              r.sqlite, r.unit.c_str(), r.store / r.sqlite);
  std::fflush(stdout);
  g_rows.push_back(r);
}

// Nanoseconds per operation over n operations.
double per_op(size_t n, const std::function<void(size_t)>& op) {
  auto t0 = Clock::now();
  for (size_t i = 0; i < n; ++i) op(i);
  return seconds_since(t0) * 1e9 / double(n);
}

void in_process_cases() {
  const std::vector<std::string> prefixes = make_prefixes();
  const Recipe sample = make_recipes(1)[0];
  auto s = std::make_unique<Store>();
  auto q = std::make_unique<Sql>();
  const uint32_t batch = journal_saves();
  const uint32_t count = recipe_count();
  size_t probe = 0;

  // The searches' codes are not examined (keyed::ignore_code): the time is what is measured, and
  // a probe after the last name rightly reads nothing.
  auto store_locate = [&](size_t) {
    s->name(prefixes[probe++ % prefixes.size()]);
    keyed::ignore_code(s->f.seek_key(data::kByName));
    keyed::ignore_code(s->f.next_record());
    consume(s->f.record().data(), 569);
  };
  auto sql_query = [&](sqlite3_stmt* st, int rows) {
    const std::string& p = prefixes[probe++ % prefixes.size()];
    sqlite3_bind_text(st, 1, p.data(), int(p.size()), SQLITE_STATIC);
    for (int k = 0; k < rows && sqlite3_step(st) == SQLITE_ROW; ++k) {
      consume(sqlite3_column_blob(st, 1), size_t(sqlite3_column_bytes(st, 1)));
      consume(sqlite3_column_blob(st, 2), size_t(sqlite3_column_bytes(st, 2)));
    }
    sqlite3_reset(st);
  };
  ab(
      "Locator", "ns", [&] { return per_op(4096, store_locate); },
      [&] { return per_op(4096, [&](size_t) { sql_query(q->locate, 1); }); }, true);
  ab(
      "Page17", "ns",
      [&] {
        return per_op(1024, [&](size_t) {
          s->name(prefixes[probe++ % prefixes.size()]);
          keyed::ignore_code(s->f.seek_key(data::kByName));
          for (int k = 0; k < 17; ++k) {
            keyed::ignore_code(s->f.next_record());
            consume(s->f.record().data(), 569);
          }
        });
      },
      [&] { return per_op(1024, [&](size_t) { sql_query(q->page, 17); }); },
      !wanted("Locator"));  // Locator has just warmed the same caches

  // Durable saves: one untimed journal first (warm), so that every timed batch holds one
  // checkpoint.
  int64_t added = 0;
  auto store_add = [&](size_t) {
    std::copy(sample.record.begin(), sample.record.end(), s->f.record().begin());
    std::copy(sample.memo.begin(), sample.memo.end(), s->f.memo().begin());
    s->name("Bench S Loaf " + std::to_string(added++) + "-" + std::to_string(getpid()));
    if (s->f.add_record() != 0) fail("store add");
  };
  auto sql_add = [&](size_t) {
    q->add("Bench Q Loaf " + std::to_string(added++) + "-" + std::to_string(getpid()), sample.memo,
           sample.record);
  };
  ab(
      "AddDurable", "us", [&] { return per_op(batch, store_add) / 1e3; },
      [&] { return per_op(batch, sql_add) / 1e3; }, true);

  int64_t ns = 0, nq = 0;
  auto store_rename = [&](size_t) {
    uint32_t r = uint32_t(1 + (ns++ * 7919) % (count / 2));
    if (s->f.get_record(r) != 0) fail("store get");
    s->name(renamed(std::string(s->rf.name().data(), 34)));
    if (s->f.put_record() != 0) fail("store put");
  };
  auto sql_rename = [&](size_t) {
    int64_t r = 1 + (nq++ * 7919) % (count / 2);
    sqlite3_bind_int64(q->get, 1, r);
    std::string rec(569, ' '), memo(760, ' ');
    if (sqlite3_step(q->get) == SQLITE_ROW) {
      std::memcpy(rec.data(), sqlite3_column_blob(q->get, 0), 569);
      std::memcpy(memo.data(), sqlite3_column_blob(q->get, 1), 760);
    }
    sqlite3_reset(q->get);
    const std::vector<std::string> words_before = words_of(rec, memo);
    std::string nm = renamed(rec.substr(0, 34));
    rec = with_name(rec, nm);
    q->run(q->begin);
    sqlite3_bind_int64(q->upd, 1, r);
    sqlite3_bind_text(q->upd, 2, nm.data(), int(nm.size()), SQLITE_STATIC);
    sqlite3_bind_blob(q->upd, 3, rec.data(), 569, SQLITE_STATIC);
    q->run(q->upd);
    sqlite3_bind_int64(q->upd_memo, 1, r);
    sqlite3_bind_blob(q->upd_memo, 2, memo.data(), 760, SQLITE_STATIC);
    q->run(q->upd_memo);
    q->change_words(r, words_before, words_of(rec, memo));
    q->run(q->commit);
  };
  ab(
      "PutRename", "us", [&] { return per_op(batch, store_rename) / 1e3; },
      [&] { return per_op(batch, sql_rename) / 1e3; }, true);
  // The same right after each side's files were read in order (untimed), as a copy, an export,
  // a printout or a rebuild leaves them in the page cache.
  ab(
      "PutRenameAfterScan", "us",
      [&] {
        read_in_order({"TAVORIN.DAT", "TAVORIN.MEM", "TAVORIN.K01", "TAVORIN.K02", "TAVORIN.JNL"});
        return per_op(batch, store_rename) / 1e3;
      },
      [&] {
        read_in_order({"recipes.db", "recipes.db-wal"});
        return per_op(batch, sql_rename) / 1e3;
      },
      true);
  s.reset();
  q.reset();
}

void child_cases() {
  ab(
      "BuildKeys", "ms", [] { return run_child("rebuild-store").seconds * 1e3; },
      [] { return run_child("rebuild-sql").seconds * 1e3; });
  ab(
      "RebuildPeakMemory", "MiB", [] { return run_child("rebuild-store").peak_kib / 1024.0; },
      [] { return run_child("rebuild-sql").peak_kib / 1024.0; });
  ab(
      "Check", "ms", [] { return run_child("check-store").seconds * 1e3; },
      [] { return run_child("check-sql").seconds * 1e3; });
  ab(
      "CheckPeakMemory", "MiB", [] { return run_child("check-store").peak_kib / 1024.0; },
      [] { return run_child("check-sql").peak_kib / 1024.0; });
  ab(
      "StartClean", "ms", [] { return run_child("start-store").seconds * 1e3; },
      [] { return run_child("start-sql").seconds * 1e3; });
  ab(
      "StartAfterKill", "ms",
      [] {
        run_child("crash-store");
        return run_child("start-store").seconds * 1e3;
      },
      [] {
        run_child("crash-sql");
        return run_child("start-sql").seconds * 1e3;
      });
  // SQLite has no index file to lose; its yardstick is the same start with the index rebuilt.
  ab(
      "StartIndexDeleted", "ms", [] { return run_child("start-store-no-index").seconds * 1e3; },
      [] { return run_child("rebuild-sql").seconds * 1e3 + run_child("start-sql").seconds * 1e3; });
}

}  // namespace
}  // namespace tav::bench

int main(int argc, char** argv) {
  using namespace tav::bench;
  if (argc == 3 && std::string(argv[1]) == "--child") return child(argv[2]);
  // The files are made in a child, so that making them leaves nothing behind in this process.
  if (!in_child([] {
        ensure_data();
        ensure_word_table();
      }))
    return 1;
  setenv("TAV_BENCH_CACHE_KIB", std::to_string(store_cache_kib()).c_str(), 1);
  const std::string load = load_average();
  remove_added_recipes();  // what an interrupted run left
  std::printf("%u recipes in %s, %d repetitions, key cache %ld KiB on both sides, load %s",
              recipe_count(), data_dir().c_str(), reps(), store_cache_kib(), load.c_str());
  in_process_cases();
  child_cases();
  remove_added_recipes();
  std::printf("\n| case | store | SQLite | ratio |\n|---|---|---|---|\n");
  bool all = true;
  for (const Row& r : g_rows) {
    double ratio = r.store / r.sqlite;
    all = all && ratio <= 1.0;
    std::printf("| %s | %.3f %s | %.3f %s | %.2f |\n", r.name.c_str(), r.store, r.unit.c_str(),
                r.sqlite, r.unit.c_str(), ratio);
  }
  if (!g_rows.empty())
    std::printf("%s\n", all ? "every ratio at or below 1.0" : "some ratio above 1.0");
  return 0;
}
