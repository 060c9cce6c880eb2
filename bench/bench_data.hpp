// The benchmark collection: TAV_BENCH_RECIPES recipes (10000, 100000 or 1000000; default
// 100000) with realistic, distinct names, generated the same way every time, kept in one store
// file set (TAVORIN.*) and one SQLite database in $TAV_BENCH_DIR/<count> (TAV_BENCH_DIR defaults
// to ./bench-data) and made only when missing.
#pragma once

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "data/recipe_file.hpp"
#include "runtime/keyed/file_services.hpp"
#include "runtime/text/fixed_text.hpp"

namespace tav::bench {

inline uint32_t recipe_count() {
  const char* v = getenv("TAV_BENCH_RECIPES");
  long n = v && *v ? std::strtol(v, nullptr, 10) : 100000;
  if (n != 10000 && n != 100000 && n != 1000000) {
    std::fprintf(stderr, "TAV_BENCH_RECIPES must be 10000, 100000 or 1000000\n");
    std::exit(2);
  }
  return uint32_t(n);
}

inline std::string data_dir() {
  const char* d = getenv("TAV_BENCH_DIR");
  std::string dir = d && *d ? d : "bench-data";
  mkdir(dir.c_str(), 0755);
  dir += "/" + std::to_string(recipe_count());
  mkdir(dir.c_str(), 0755);
  return dir;
}

struct Recipe {
  std::string record;  // 569 bytes
  std::string memo;    // 760 bytes
};

inline std::string fit(std::string s, size_t w) {
  s.resize(w, ' ');
  return s;
}

inline std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = char(c - 32);
  return s;
}

// Names like "Smoky Apricot Galette" or "Aunt May's Lemon Drizzle Cake", made one at a time so
// that a million of them never sit in memory together.
class RecipeMaker {
 public:
  Recipe next() {
    static const char* adj[] = {
        "Smoky",         "Spiced",    "Rustic",     "Golden",   "Honey",   "Lemon",
        "Brown Butter",  "Toasted",   "Sticky",     "Classic",  "Quick",   "Crispy",
        "Creamy",        "Grandma's", "Aunt May's", "Country",  "Maple",   "Ginger",
        "Vanilla",       "Dark",      "Summer",     "Winter",   "Harvest", "Easy",
        "Old-Fashioned", "Farmhouse", "Sunday",     "Midnight", "Wild",    "Double"};
    static const char* ing[] = {
        "Apple",    "Apricot",    "Almond",    "Banana",     "Blueberry", "Cherry",   "Chocolate",
        "Cinnamon", "Coconut",    "Cranberry", "Date",       "Fig",       "Hazelnut", "Lemon",
        "Lime",     "Mango",      "Oat",       "Orange",     "Peach",     "Pear",     "Pecan",
        "Plum",     "Pumpkin",    "Raisin",    "Raspberry",  "Rhubarb",   "Rye",      "Sesame",
        "Spelt",    "Strawberry", "Walnut",    "Poppy Seed", "Carrot",    "Zucchini", "Potato",
        "Onion",    "Cheddar",    "Olive",     "Rosemary",   "Thyme",     "Tomato",   "Spinach",
        "Leek",     "Mushroom",   "Pistachio", "Caramel",    "Coffee",    "Molasses", "Buttermilk",
        "Quince"};
    static const char* dish[] = {"Pie",         "Tart",         "Galette",
                                 "Cake",        "Loaf",         "Bread",
                                 "Muffins",     "Scones",       "Cookies",
                                 "Crumble",     "Cobbler",      "Bars",
                                 "Buns",        "Rolls",        "Focaccia",
                                 "Brioche",     "Strudel",      "Pudding",
                                 "Biscotti",    "Shortbread",   "Flapjacks",
                                 "Bundt",       "Sponge",       "Roulade",
                                 "Cheesecake",  "Pavlova",      "Quiche",
                                 "Pasties",     "Turnovers",    "Danish",
                                 "Babka",       "Bagels",       "Pretzels",
                                 "Crackers",    "Madeleines",   "Financiers",
                                 "Clafoutis",   "Torte",        "Gratin",
                                 "Souffle",     "Fritters",     "Pancakes",
                                 "Waffles",     "Blondies",     "Brownies",
                                 "Eclairs",     "Profiteroles", "Macarons",
                                 "Meringues",   "Drizzle Cake", "Upside-Down Cake",
                                 "Tea Loaf",    "Flatbread",    "Sourdough",
                                 "Cornbread",   "Soda Bread",   "Crostata",
                                 "Cannoli",     "Baklava",      "Stollen",
                                 "Panettone",   "Kugelhopf",    "Lebkuchen",
                                 "Tarte Tatin", "Hand Pies",    "Slab Pie",
                                 "Crisp",       "Buckle",       "Slump",
                                 "Tea Cakes"};
    static const char* units[] = {"cups", "tbsp", "tsp", "g", "ml", "pinch of"};
    for (;;) {
      std::string name = std::string(adj[rng_() % 30]) + " " + ing[rng_() % 50] + " " +
                         dish[rng_() % (sizeof dish / sizeof *dish)];
      if (rng_() % 4 == 0) name = std::string(ing[rng_() % 50]) + " & " + name;
      if (name.size() > 34) continue;
      // Past the first 100,000 most plain names are taken: a number tells them apart.
      for (int tries = 0; tries < 4 && seen_.count(upper(fit(name, 34))); ++tries) {
        std::string numbered = name + " " + std::to_string(rng_() % (tries < 2 ? 90 : 9000) + 10);
        if (numbered.size() <= 34) name = numbered;
      }
      if (name.size() > 34 || !seen_.insert(upper(fit(name, 34))).second) continue;
      Recipe r;
      r.record = fit(name, 34) + fit(std::to_string(20 + rng_() % 70) + " min", 11) +
                 fit(std::to_string(150 + 10 * (rng_() % 8)), 3) +
                 fit(std::to_string(2 + rng_() % 10), 3);
      for (int i = 0; i < 14; ++i)
        r.record += fit(i < 6 + int(rng_() % 6) ? std::to_string(1 + rng_() % 4) + " " +
                                                      units[rng_() % 6] + " " + ing[rng_() % 50]
                                                : "",
                        37);
      for (int l = 0; l < 10; ++l)
        r.memo += fit(l < 5 ? "Step " + std::to_string(l + 1) + ": mix the " + ing[rng_() % 50] +
                                  " with the " + ing[rng_() % 50] + " and rest it."
                            : "",
                      76);
      return r;
    }
  }

 private:
  std::mt19937_64 rng_{20240601};
  std::set<std::string> seen_;
};

// The first n recipes of the collection (only for small n: each is 1.3 KB).
inline std::vector<Recipe> make_recipes(size_t n) {
  RecipeMaker m;
  std::vector<Recipe> out;
  while (out.size() < n) out.push_back(m.next());
  return out;
}

inline void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "sqlite: %s: %s\n", what, sqlite3_errmsg(db));
    std::exit(1);
  }
}

inline void exec(sqlite3* db, const char* sql) {
  check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), db, sql);
}

// The same durability as the store: WAL with synchronous=FULL.
inline sqlite3* open_sqlite(const std::string& path) {
  sqlite3* db = nullptr;
  check(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), db,
        "open");
  exec(db, "PRAGMA journal_mode=WAL");
  exec(db, "PRAGMA synchronous=FULL");
  return db;
}

// Passes every call through but the syncs: the collection is made in one go and synced once at
// the end (a crash while making it only means making it again).
class NoSyncServices : public keyed::FileServices {
 public:
  keyed::FileServices& fs = keyed::posix_file_services();
  int open(const std::string& p, keyed::OpenMode m, int& h) override { return fs.open(p, m, h); }
  int close(int h) override { return fs.close(h); }
  int read(int h, uint64_t o, void* b, size_t n, size_t& g) override {
    return fs.read(h, o, b, n, g);
  }
  int write(int h, uint64_t o, const void* b, size_t n) override { return fs.write(h, o, b, n); }
  int sync_data(int) override { return 0; }
  int advise_in_place_writes(int h) override { return fs.advise_in_place_writes(h); }
  int size(int h, uint64_t& b) override { return fs.size(h, b); }
  int allocate(int h, uint64_t o, uint64_t l) override { return fs.allocate(h, o, l); }
  int lock(int h) override { return fs.lock(h); }
  int hold(int h) override { return fs.hold(h); }
  int release(int h) override { return fs.release(h); }
  int rename(const std::string& a, const std::string& b) override { return fs.rename(a, b); }
  int remove(const std::string& p) override { return fs.remove(p); }
  int sync_dir(const std::string&) override { return 0; }
  int real_directory(const std::string& p, std::string& d) override {
    return fs.real_directory(p, d);
  }
};

// Opens the store files in `dir` once and builds their indexes when one is missing (a
// collection made before the word index, or just made without it).
inline void build_missing_indexes(const std::string& dir) {
  NoSyncServices fast;
  data::RecipeFile rf(dir, fast);
  int code = rf.file().open_file();
  if (code == keyed::kKeyFileMustBeRebuilt) code = rf.file().build_keys();
  if (code == 0) code = rf.file().close_file();
  if (code != 0) {
    std::fprintf(stderr, "store indexes: %d\n", code);
    std::exit(1);
  }
  sync();
}

// Makes both files unless they are already there.
inline void ensure_data() {
  std::string dir = data_dir();
  struct stat st;
  bool have_store = stat((dir + "/TAVORIN.DAT").c_str(), &st) == 0;
  bool have_sql = stat((dir + "/recipes.db").c_str(), &st) == 0;
  if (have_store && stat((dir + "/TAVORIN.K02").c_str(), &st) != 0) build_missing_indexes(dir);
  if (have_store && have_sql) return;
  const uint32_t n = recipe_count();
  std::fprintf(stderr, "making the %u-recipe files in %s (once)...\n", n, dir.c_str());
  if (!have_store) {
    // Made without the word index, which is built in one go at the end: one add at a time would
    // keep a whole collection's words in memory until each checkpoint.
    NoSyncServices fast;
    keyed::FileDescription plain = data::recipe_description();
    plain.companion = {};
    keyed::KeyedFile file(plain, dir, fast);
    if (int code = file.create_file()) {
      std::fprintf(stderr, "store create: %d\n", code);
      std::exit(1);
    }
    RecipeMaker maker;
    for (uint32_t i = 0; i < n; ++i) {
      Recipe r = maker.next();
      std::copy(r.record.begin(), r.record.end(), file.record().begin());
      std::copy(r.memo.begin(), r.memo.end(), file.memo().begin());
      if (int code = file.add_record()) {
        std::fprintf(stderr, "store add: %d\n", code);
        std::exit(1);
      }
    }
    // The indexes are built once more in one go, as every later BuildKeys case leaves them:
    // the first run then measures the same indexes as the runs after it.
    if (int code = file.close_file()) {
      std::fprintf(stderr, "store close: %d\n", code);
      std::exit(1);
    }
    build_missing_indexes(dir);
  }
  if (!have_sql) {
    sqlite3* db = open_sqlite(dir + "/recipes.db");
    exec(db,
         "CREATE TABLE recipe(id INTEGER PRIMARY KEY, name TEXT NOT NULL, rec BLOB NOT NULL);"
         "CREATE TABLE memo(id INTEGER PRIMARY KEY, text BLOB NOT NULL);"
         "CREATE UNIQUE INDEX by_name ON recipe(name COLLATE NOCASE);");
    exec(db, "BEGIN");
    sqlite3_stmt *a, *b;
    check(sqlite3_prepare_v2(db, "INSERT INTO recipe(id, name, rec) VALUES(?1, ?2, ?3)", -1, &a,
                             nullptr),
          db, "prepare");
    check(sqlite3_prepare_v2(db, "INSERT INTO memo(id, text) VALUES(?1, ?2)", -1, &b, nullptr), db,
          "prepare");
    RecipeMaker maker;
    for (uint32_t id = 1; id <= n; ++id) {
      Recipe r = maker.next();
      std::string name = r.record.substr(0, 34);
      while (!name.empty() && name.back() == ' ') name.pop_back();
      sqlite3_bind_int(a, 1, int(id));
      sqlite3_bind_text(a, 2, name.data(), int(name.size()), SQLITE_TRANSIENT);
      sqlite3_bind_blob(a, 3, r.record.data(), 569, SQLITE_TRANSIENT);
      check(sqlite3_step(a), db, "insert");
      sqlite3_reset(a);
      sqlite3_bind_int(b, 1, int(id));
      sqlite3_bind_blob(b, 2, r.memo.data(), 760, SQLITE_TRANSIENT);
      check(sqlite3_step(b), db, "insert memo");
      sqlite3_reset(b);
    }
    sqlite3_finalize(a);
    sqlite3_finalize(b);
    exec(db, "COMMIT");
    exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
    sqlite3_close(db);
  }
}

}  // namespace tav::bench
