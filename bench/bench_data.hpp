// The benchmark collection: 100,000 recipes with realistic, distinct names, generated the same
// way every time, kept in one store file set (TAVORIN.*) and one SQLite database in the bench
// data directory ($TAV_BENCH_DIR, default ./bench-data) and made only when missing.
#pragma once

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "data/recipe_file.hpp"
#include "runtime/text/fixed_text.hpp"

namespace tav::bench {

inline constexpr uint32_t kRecipes = 100000;

inline std::string data_dir() {
  const char* d = getenv("TAV_BENCH_DIR");
  std::string dir = d && *d ? d : "bench-data";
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

// Names like "Smoky Apricot Galette" or "Aunt May's Lemon Drizzle Cake".
inline std::vector<Recipe> make_recipes() {
  static const char* adj[] = {"Smoky",     "Spiced",       "Rustic",   "Golden",    "Honey",
                              "Lemon",     "Brown Butter", "Toasted",  "Sticky",    "Classic",
                              "Quick",     "Crispy",       "Creamy",   "Grandma's", "Aunt May's",
                              "Country",   "Maple",        "Ginger",   "Vanilla",   "Dark",
                              "Summer",    "Winter",       "Harvest",  "Easy",      "Old-Fashioned",
                              "Farmhouse", "Sunday",       "Midnight", "Wild",      "Double"};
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
  std::mt19937_64 rng(20240601);
  std::set<std::string> seen;
  std::vector<Recipe> out;
  const char* units[] = {"cups", "tbsp", "tsp", "g", "ml", "pinch of"};
  while (out.size() < kRecipes) {
    std::string name = std::string(adj[rng() % 30]) + " " + ing[rng() % 50] + " " +
                       dish[rng() % (sizeof dish / sizeof *dish)];
    if (rng() % 4 == 0) name = std::string(ing[rng() % 50]) + " & " + name;
    if (name.size() > 34) continue;
    if (seen.count(upper(fit(name, 34)))) {
      name += " " + std::to_string(rng() % 90 + 10);
      if (name.size() > 34 || seen.count(upper(fit(name, 34)))) continue;
    }
    seen.insert(upper(fit(name, 34)));
    Recipe r;
    r.record = fit(name, 34) + fit(std::to_string(20 + rng() % 70) + " min", 11) +
               fit(std::to_string(150 + 10 * (rng() % 8)), 3) +
               fit(std::to_string(2 + rng() % 10), 3);
    for (int i = 0; i < 14; ++i)
      r.record += fit(i < 6 + int(rng() % 6) ? std::to_string(1 + rng() % 4) + " " +
                                                   units[rng() % 6] + " " + ing[rng() % 50]
                                             : "",
                      37);
    for (int l = 0; l < 10; ++l)
      r.memo += fit(l < 5 ? "Step " + std::to_string(l + 1) + ": mix the " + ing[rng() % 50] +
                                " with the " + ing[rng() % 50] + " and rest it."
                          : "",
                    76);
    out.push_back(std::move(r));
  }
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

// Makes both files unless they are already there.
inline void ensure_data() {
  std::string dir = data_dir();
  struct stat st;
  bool have_store = stat((dir + "/TAVORIN.DAT").c_str(), &st) == 0;
  bool have_sql = stat((dir + "/recipes.db").c_str(), &st) == 0;
  if (have_store && have_sql) return;
  std::fprintf(stderr, "making the 100,000-recipe files in %s (once)...\n", dir.c_str());
  std::vector<Recipe> recipes = make_recipes();
  if (!have_store) {
    data::RecipeFile rf(dir);
    rf.file().create_file();
    for (const Recipe& r : recipes) {
      std::copy(r.record.begin(), r.record.end(), rf.file().record().begin());
      std::copy(r.memo.begin(), r.memo.end(), rf.file().memo().begin());
      rf.file().add_record();
      if (keyed::error_code() != 0) {
        std::fprintf(stderr, "store add: %d\n", keyed::error_code());
        std::exit(1);
      }
    }
    rf.file().close_file();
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
    int id = 1;
    for (const Recipe& r : recipes) {
      std::string name = r.record.substr(0, 34);
      while (!name.empty() && name.back() == ' ') name.pop_back();
      sqlite3_bind_int(a, 1, id);
      sqlite3_bind_text(a, 2, name.data(), int(name.size()), SQLITE_TRANSIENT);
      sqlite3_bind_blob(a, 3, r.record.data(), 569, SQLITE_TRANSIENT);
      check(sqlite3_step(a), db, "insert");
      sqlite3_reset(a);
      sqlite3_bind_int(b, 1, id++);
      sqlite3_bind_blob(b, 2, r.memo.data(), 760, SQLITE_TRANSIENT);
      check(sqlite3_step(b), db, "insert memo");
      sqlite3_reset(b);
    }
    sqlite3_finalize(a);
    sqlite3_finalize(b);
    exec(db, "COMMIT");
    sqlite3_close(db);
  }
}

}  // namespace tav::bench
