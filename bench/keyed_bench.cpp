// The keyed store against SQLite on the same 100,000 recipes, case by case, with the ratio
// store / SQLite printed at the end (at or below 1.0: the store is at least as fast).
#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <memory>

#include "bench/bench_data.hpp"

namespace tav::bench {
namespace {

std::vector<std::string>& prefixes() {
  static std::vector<std::string> p = [] {
    std::vector<std::string> out;
    std::mt19937_64 rng(7);
    std::vector<Recipe> rs = make_recipes();
    for (int i = 0; i < 4096; ++i) {
      const std::string& n = rs[rng() % rs.size()].record;
      out.push_back(n.substr(0, 1 + rng() % 6));
    }
    return out;
  }();
  return p;
}

struct Store {
  data::RecipeFile rf{data_dir()};
  Store() {
    rf.file().open_file();
    if (keyed::error_code() != 0) {
      std::fprintf(stderr, "store open: %d %s\n", keyed::error_code(),
                   std::string(keyed::error_text()).c_str());
      std::exit(1);
    }
    rf.file().set_key_cache(data::kByName, 0.25);
  }
  void name(const std::string& s) { text::assign(rf.name(), s); }
};

struct Sql {
  sqlite3* db = open_sqlite(data_dir() + "/recipes.db");
  sqlite3_stmt* locate = prep(
      "SELECT r.id, r.rec, m.text FROM recipe r JOIN memo m ON m.id = r.id "
      "WHERE r.name >= ?1 COLLATE NOCASE ORDER BY r.name COLLATE NOCASE LIMIT 1");
  sqlite3_stmt* page = prep(
      "SELECT r.id, r.rec, m.text FROM recipe r JOIN memo m ON m.id = r.id "
      "WHERE r.name >= ?1 COLLATE NOCASE ORDER BY r.name COLLATE NOCASE LIMIT 18");
  sqlite3_stmt* ins = prep("INSERT INTO recipe(name, rec) VALUES(?1, ?2)");
  sqlite3_stmt* ins_memo = prep("INSERT INTO memo(id, text) VALUES(?1, ?2)");
  sqlite3_stmt* get =
      prep("SELECT r.rec, m.text FROM recipe r JOIN memo m ON m.id = r.id WHERE r.id = ?1");
  sqlite3_stmt* upd = prep("UPDATE recipe SET name = ?2, rec = ?3 WHERE id = ?1");
  sqlite3_stmt* upd_memo = prep("UPDATE memo SET text = ?2 WHERE id = ?1");
  sqlite3_stmt* begin = prep("BEGIN");
  sqlite3_stmt* commit = prep("COMMIT");
  sqlite3_stmt* prep(const char* sql) {
    sqlite3_stmt* s = nullptr;
    check(sqlite3_prepare_v2(db, sql, -1, &s, nullptr), db, sql);
    return s;
  }
  static void run(sqlite3_stmt* s) {
    sqlite3_step(s);
    sqlite3_reset(s);
  }
  ~Sql() {
    for (auto* s : {locate, page, ins, ins_memo, get, upd, upd_memo, begin, commit})
      sqlite3_finalize(s);
    sqlite3_close(db);
  }
};

std::unique_ptr<Store> g_store;
Store& store() {
  if (!g_store) g_store = std::make_unique<Store>();
  return *g_store;
}

const Recipe& sample() {
  static Recipe r = make_recipes()[0];
  return r;
}
Sql& sql() {
  static Sql s;
  return s;
}

// Touches the bytes a caller would read, so neither side can skip the copy.
void consume(const void* p, size_t n) {
  benchmark::DoNotOptimize(p);
  benchmark::DoNotOptimize(n ? static_cast<const char*>(p)[n - 1] : 0);
}

void Locator_Store(benchmark::State& state) {
  Store& s = store();
  size_t i = 0;
  for (auto _ : state) {
    s.name(prefixes()[i++ % prefixes().size()]);
    s.rf.file().seek_key(data::kByName);
    s.rf.file().next_record();
    consume(s.rf.file().record().data(), 569);
  }
}
BENCHMARK(Locator_Store);

void Locator_SQLite(benchmark::State& state) {
  Sql& q = sql();
  size_t i = 0;
  for (auto _ : state) {
    const std::string& p = prefixes()[i++ % prefixes().size()];
    sqlite3_bind_text(q.locate, 1, p.data(), int(p.size()), SQLITE_STATIC);
    if (sqlite3_step(q.locate) == SQLITE_ROW) {
      consume(sqlite3_column_blob(q.locate, 1), size_t(sqlite3_column_bytes(q.locate, 1)));
      consume(sqlite3_column_blob(q.locate, 2), size_t(sqlite3_column_bytes(q.locate, 2)));
    }
    sqlite3_reset(q.locate);
  }
}
BENCHMARK(Locator_SQLite);

// A page: position at a name, then 17 records in name order.
void Page17_Store(benchmark::State& state) {
  Store& s = store();
  size_t i = 0;
  for (auto _ : state) {
    s.name(prefixes()[i++ % prefixes().size()]);
    s.rf.file().seek_key(data::kByName);
    for (int k = 0; k < 17; ++k) {
      s.rf.file().next_record();
      consume(s.rf.file().record().data(), 569);
    }
  }
}
BENCHMARK(Page17_Store);

void Page17_SQLite(benchmark::State& state) {
  Sql& q = sql();
  size_t i = 0;
  for (auto _ : state) {
    const std::string& p = prefixes()[i++ % prefixes().size()];
    sqlite3_bind_text(q.page, 1, p.data(), int(p.size()), SQLITE_STATIC);
    for (int k = 0; k < 17 && sqlite3_step(q.page) == SQLITE_ROW; ++k) {
      consume(sqlite3_column_blob(q.page, 1), size_t(sqlite3_column_bytes(q.page, 1)));
      consume(sqlite3_column_blob(q.page, 2), size_t(sqlite3_column_bytes(q.page, 2)));
    }
    sqlite3_reset(q.page);
  }
}
BENCHMARK(Page17_SQLite);

std::string added_name(const char* who, int64_t n) {
  return std::string("Bench ") + who + " Loaf " + std::to_string(n);
}

void AddDurable_Store(benchmark::State& state) {
  Store& s = store();
  static int64_t n = 0;
  const Recipe& one = sample();
  for (auto _ : state) {
    std::copy(one.record.begin(), one.record.end(), s.rf.file().record().begin());
    std::copy(one.memo.begin(), one.memo.end(), s.rf.file().memo().begin());
    s.name(added_name("S", n++) + std::to_string(getpid()));
    s.rf.file().add_record();
    if (keyed::error_code() != 0) state.SkipWithError("add failed");
  }
}
BENCHMARK(AddDurable_Store)->Iterations(400);

void AddDurable_SQLite(benchmark::State& state) {
  Sql& q = sql();
  static int64_t n = 0;
  const Recipe& r = sample();
  for (auto _ : state) {
    std::string name = added_name("Q", n++) + std::to_string(getpid());
    Sql::run(q.begin);
    sqlite3_bind_text(q.ins, 1, name.data(), int(name.size()), SQLITE_STATIC);
    sqlite3_bind_blob(q.ins, 2, r.record.data(), 569, SQLITE_STATIC);
    Sql::run(q.ins);
    sqlite3_bind_int64(q.ins_memo, 1, sqlite3_last_insert_rowid(q.db));
    sqlite3_bind_blob(q.ins_memo, 2, r.memo.data(), 760, SQLITE_STATIC);
    Sql::run(q.ins_memo);
    Sql::run(q.commit);
  }
}
BENCHMARK(AddDurable_SQLite)->Iterations(400);

// Read a recipe by number, give it another name, rewrite it durably.
void PutRename_Store(benchmark::State& state) {
  Store& s = store();
  int64_t n = 0;
  for (auto _ : state) {
    uint32_t r = uint32_t(1 + (n * 7919) % 50000);
    s.rf.file().get_record(r);
    std::string nm(s.rf.name().data(), 34);
    nm = nm.substr(0, nm.find_last_not_of(' ') + 1);
    nm = nm.back() == '~' ? nm.substr(0, nm.size() - 1) : (nm.size() < 34 ? nm + "~" : nm);
    s.name(nm);
    s.rf.file().put_record();
    ++n;
  }
}
BENCHMARK(PutRename_Store)->Iterations(400);

void PutRename_SQLite(benchmark::State& state) {
  Sql& q = sql();
  int64_t n = 0;
  for (auto _ : state) {
    int64_t r = 1 + (n * 7919) % 50000;
    sqlite3_bind_int64(q.get, 1, r);
    std::string rec(569, ' '), memo(760, ' ');
    if (sqlite3_step(q.get) == SQLITE_ROW) {
      std::memcpy(rec.data(), sqlite3_column_blob(q.get, 0), 569);
      std::memcpy(memo.data(), sqlite3_column_blob(q.get, 1), 760);
    }
    sqlite3_reset(q.get);
    std::string nm = rec.substr(0, 34);
    nm = nm.substr(0, nm.find_last_not_of(' ') + 1);
    nm = nm.back() == '~' ? nm.substr(0, nm.size() - 1) : (nm.size() < 34 ? nm + "~" : nm);
    rec.replace(0, 34, fit(nm, 34));
    Sql::run(q.begin);
    sqlite3_bind_int64(q.upd, 1, r);
    sqlite3_bind_text(q.upd, 2, nm.data(), int(nm.size()), SQLITE_STATIC);
    sqlite3_bind_blob(q.upd, 3, rec.data(), 569, SQLITE_STATIC);
    Sql::run(q.upd);
    sqlite3_bind_int64(q.upd_memo, 1, r);
    sqlite3_bind_blob(q.upd_memo, 2, memo.data(), 760, SQLITE_STATIC);
    Sql::run(q.upd_memo);
    Sql::run(q.commit);
    ++n;
  }
}
BENCHMARK(PutRename_SQLite)->Iterations(400);

void BuildKeys_Store(benchmark::State& state) {
  Store& s = store();
  for (auto _ : state) {
    s.rf.file().build_keys();
    if (keyed::error_code() != 0) state.SkipWithError("build_keys failed");
  }
  s.rf.file().set_key_cache(data::kByName, 0.25);
}
BENCHMARK(BuildKeys_Store)->Iterations(5)->Unit(benchmark::kMillisecond);

void BuildKeys_SQLite(benchmark::State& state) {
  Sql& q = sql();
  for (auto _ : state) {
    exec(q.db,
         "BEGIN; DROP INDEX by_name; CREATE UNIQUE INDEX by_name ON recipe(name COLLATE "
         "NOCASE); COMMIT;");
  }
}
BENCHMARK(BuildKeys_SQLite)->Iterations(5)->Unit(benchmark::kMillisecond);

void OpenFirstPage_Store(benchmark::State& state) {
  g_store.reset();  // the shared open file would hold the lock
  for (auto _ : state) {
    data::RecipeFile rf(data_dir());
    rf.file().open_file();
    rf.file().set_position(data::kByName);
    for (int k = 0; k < 17; ++k) {
      rf.file().next_record();
      consume(rf.file().record().data(), 569);
    }
    rf.file().close_file();
  }
}

void OpenFirstPage_SQLite(benchmark::State& state) {
  for (auto _ : state) {
    sqlite3* db = nullptr;
    sqlite3_open_v2((data_dir() + "/recipes.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT r.id, r.rec, m.text FROM recipe r JOIN memo m ON m.id = r.id "
                       "ORDER BY r.name COLLATE NOCASE LIMIT 17",
                       -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) {
      consume(sqlite3_column_blob(st, 1), size_t(sqlite3_column_bytes(st, 1)));
      consume(sqlite3_column_blob(st, 2), size_t(sqlite3_column_bytes(st, 2)));
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
  }
}

// Records each benchmark's time per iteration for the ratio table.
class Reporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ns;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (!r.error_occurred)
        ns[r.benchmark_name()] =
            r.GetAdjustedRealTime() * (r.time_unit == benchmark::kMillisecond   ? 1e6
                                       : r.time_unit == benchmark::kMicrosecond ? 1e3
                                                                                : 1.0);
    ConsoleReporter::ReportRuns(runs);
  }
};

void explain() {
  Sql& q = sql();
  sqlite3_stmt* st = q.prep(
      "EXPLAIN QUERY PLAN SELECT r.id, r.rec, m.text FROM recipe r JOIN memo m ON m.id = r.id "
      "WHERE r.name >= ?1 COLLATE NOCASE ORDER BY r.name COLLATE NOCASE LIMIT 1");
  std::printf("SQLite locate plan:\n");
  while (sqlite3_step(st) == SQLITE_ROW)
    std::printf("  %s\n", reinterpret_cast<const char*>(sqlite3_column_text(st, 3)));
  sqlite3_finalize(st);
}

}  // namespace
}  // namespace tav::bench

int main(int argc, char** argv) {
  using namespace tav::bench;
  ensure_data();
  explain();
  prefixes();
  sample();
  store();
  BENCHMARK(OpenFirstPage_Store);
  BENCHMARK(OpenFirstPage_SQLite);
  benchmark::Initialize(&argc, argv);
  Reporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  std::printf("\n%-16s %14s %14s %8s\n", "case", "store ns", "SQLite ns", "ratio");
  for (const char* c :
       {"Locator", "Page17", "AddDurable", "PutRename", "BuildKeys", "OpenFirstPage"}) {
    auto find = [&](const std::string& who) -> double {
      for (auto& [name, v] : rep.ns)
        if (name.rfind(std::string(c) + "_" + who, 0) == 0) return v;
      return 0;
    };
    double a = find("Store"), b = find("SQLite");
    std::printf("%-16s %14.0f %14.0f %8.2f%s\n", c, a, b, b > 0 ? a / b : 0.0,
                b > 0 && a / b > 1.0 ? "  (store slower)" : "");
  }
  return 0;
}
