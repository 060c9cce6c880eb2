// Key storm: the whole program, from TAVORIN down, under tens of thousands of seeded random
// keystrokes on a headless terminal, over a real recipe file in a temporary directory.
//
// The keys are chosen one burst at a time by looking at the screen the program is waiting on
// (menu, list, form, delete confirmation, stop window, printout), weighted so that the storm
// really adds, changes, deletes and prints; a share of every burst mix is drawn from the whole
// key universe (every key code of keys.hpp, characters 32-255 of code page 437, Ctrl-Break, Esc
// storms) whatever the screen. Every way the program ends (the stop window's quit keys, leaving
// the main menu) starts it again over the same directory, so the storm goes on across quits.
//
// A model of the file: UPD_TAV is wrapped; each time the real form returns with ACTION 0 the
// model takes what the add or change left in the record buffer, or drops the deleted record.
// Whenever the program is not running (after each quit and at the end) a fresh RecipeFile opens
// the directory and must hold exactly the model: the same records in name order, every field
// and the instructions byte for byte.
//
// A hang is a program that keeps reading the terminal without taking a key: more than
// kReadsWithoutKey reads (each poll_break reads once every 256 calls) between two keys fails the
// run. A loop that never reads at all is caught by the ctest time-out.
//
// Environment (docs/testing.md): TAVORIN_STORM_SEED (default 20261220) and TAVORIN_STORM_KEYS
// (default 50000) replay a failing run or make a longer one.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "app/procedures.hpp"
#include "app/program.hpp"
#include "data/recipe_file.hpp"
#include "files/recipes.hpp"
#include "procedure_table.hpp"
#include "runtime/keyed/keyed_file.hpp"
#include "runtime/platform/headless_terminal.hpp"
#include "runtime/platform/keys.hpp"
#include "runtime/text/fixed_text.hpp"
#include "support/program_fixture.hpp"

namespace {

namespace app = tav::app;
namespace data = tav::data;
namespace files = tav::files;
namespace keyed = tav::keyed;
namespace keys = tav::keys;
namespace platform = tav::platform;
namespace text = tav::text;
namespace support = tav::testing;
using support::ProgramFixture;

constexpr long kReadsWithoutKey = 100000;

uint64_t env_number(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  unsigned long long n = std::strtoull(v, &end, 10);
  return (end && *end == '\0') ? n : fallback;
}

app::ProcBody body_of(app::Program& p, std::string_view name) {
  for (const auto& e : p.procedures())
    if (e.name == name) return e.body;
  return nullptr;
}

// What a recipe is on disk: the 569-byte record and the 760-byte instructions.
struct Saved {
  std::string record, memo;
  bool operator==(const Saved&) const = default;
};

Saved snapshot(keyed::KeyedFile& f) {
  return {std::string(f.record().data(), f.record().size()),
          std::string(f.memo().data(), f.memo().size())};
}

std::string name_of(const Saved& s) {
  return s.record.substr(0, 34);
}

// The name key's value: capitals of the 34-byte blank-padded name. Keys order byte by byte,
// unsigned, as std::string compares.
std::string key_of(const std::string& name) {
  return text::capitals(name);
}

struct Hang {
  long reads;
};

// The headless terminal as the program sees it, counting the reads that bring no key.
class WatchedTerminal : public platform::Terminal {
 public:
  explicit WatchedTerminal(platform::HeadlessTerminal& inner) : inner_(inner) {}
  void present(const platform::CellGrid& cells, const platform::Cursor& cursor) override {
    inner_.present(cells, cursor);
  }
  platform::Input read_input(int timeout_ms) override {
    platform::Input in = inner_.read_input(timeout_ms);
    if (in.kind == platform::InputKind::kKey || in.kind == platform::InputKind::kBreak)
      idle_reads_ = 0;
    else if (++idle_reads_ > kReadsWithoutKey)
      throw Hang{idle_reads_};
    return in;
  }
  void beep(int hz, int hundredths) override { inner_.beep(hz, hundredths); }

 private:
  platform::HeadlessTerminal& inner_;
  long idle_reads_ = 0;
};

enum class Screen { kStop, kErrorLine, kPrinting, kConfirm, kForm, kList, kMenu, kOther };

bool has(const std::string& row, std::string_view text) {
  return row.find(text) != std::string::npos;
}

Screen classify(const platform::HeadlessTerminal& t) {
  if (has(t.row_text(15), "Press Esc to quit program")) return Screen::kStop;
  const std::string bottom = t.row_text(25);
  if (has(bottom, "Please check printer status")) return Screen::kErrorLine;
  if (has(bottom, "Generating report")) return Screen::kPrinting;
  if (has(bottom, " SAVE") && has(t.row_text(3), "NAME")) {
    return has(t.row_text(1), "ENTER TO DELETE") ? Screen::kConfirm : Screen::kForm;
  }
  if (has(bottom, "[F2]")) return Screen::kList;
  if (has(t.row_text(4), "M A I N   M E N U")) return Screen::kMenu;
  return Screen::kOther;
}

struct Stats {
  long adds = 0, changes = 0, deletes = 0, prints = 0, runs = 0, quits = 0, breaks = 0;
  std::map<Screen, long> seen;
};

// The storm: a seeded key generator driven by the screen, and the model it checks.
class Storm {
 public:
  Storm(ProgramFixture& fx, uint64_t seed, long keys)
      : fx_(fx), watched_(fx.term), rng_(seed), seed_(seed), keys_total_(keys), keys_left_(keys) {}

  std::string replay() const {
    return "replay with TAVORIN_STORM_SEED=" + std::to_string(seed_) +
           " TAVORIN_STORM_KEYS=" + std::to_string(keys_total_) + " (key " +
           std::to_string(keys_total_ - keys_left_) + " of the script)";
  }

  // Seeds `n` recipes with every field filled, through the store, and takes them as the model.
  void seed_collection(int n) {
    fx_.create_file();
    auto& rf = fx_.recipes();
    for (int i = 0; i < n; ++i) {
      rf.file().clear_record();
      text::assign(rf.name(), pick_name() + " " + std::to_string(i));
      text::assign(rf.bake_time(), std::to_string(10 + i) + " min");
      text::assign(rf.bake_temp(), std::to_string(150 + i));
      text::assign(rf.servings(), std::to_string(1 + i % 12));
      for (int k = 1; k <= 14; ++k)
        if (k <= 1 + i % 14) text::assign(rf.ingredient(k), pick_words(37));
      for (int l = 1; l <= 10; ++l)
        if ((i + l) % 3 != 0) text::assign(rf.line(l), pick_words(76));
      ASSERT_EQ(rf.file().add_record(), 0) << keyed::error_text();
      model_[rf.file().record_pointer()] = snapshot(rf.file());
    }
  }

  // Runs TAVORIN again and again until the script is used up.
  void run() {
    printer_ = fx_.dir.file("out.prn");
    setenv("TAVORIN_PRINTER", printer_.c_str(), 1);
    fx_.program.reset();  // the fixture's own program: its file is closed here
    check_file("before the storm");
    schedule();
    for (;;) {
      start_program();
      ++stats_.runs;
      ProgramFixture::End end = ProgramFixture::End::kReturned;
      try {
        end = fx_.run("TAVORIN");
      } catch (const Hang& h) {
        FAIL() << "no key taken for " << h.reads << " terminal reads: a hang; " << replay();
      }
      if (end == ProgramFixture::End::kQuit) {
        ++stats_.quits;
        ASSERT_EQ(fx_.quit_code, 0) << replay();
      }
      fx_.program.reset();  // as the process ending: the files are closed
      // The file is compared after every run that wrote to it, and at the end.
      if (changed_ || end == ProgramFixture::End::kScriptEnded) check_file("after a run");
      changed_ = false;
      if (HasFatalFailure() || end == ProgramFixture::End::kScriptEnded) break;
      // A printout file that only grows would make long runs slow; every printout is checked
      // as it ends, so the file is emptied while no program runs.
      // The file does not exist until the first printout.
      if (truncate(printer_.c_str(), 0) != 0) {
        EXPECT_EQ(errno, ENOENT) << printer_;
      }
    }
    unsetenv("TAVORIN_PRINTER");
  }

  const Stats& stats() const { return stats_; }
  size_t model_size() const { return model_.size(); }

 private:
  static bool HasFatalFailure() { return ::testing::Test::HasFatalFailure(); }

  void start_program() {
    auto& p = fx_.program;
    p = std::make_unique<app::Program>(watched_, fx_.clock, fx_.dir.path());
    p->quit = [](int code) { throw support::ProgramQuit{code}; };
    p->keyboard.set_terminate_handler([] { throw support::ScriptEnded{}; });
    tav::register_all_procedures(*p);
    real_form_ = body_of(*p, "UPD_TAV");
    real_printout_ = body_of(*p, "PRN_TAV");
    ASSERT_NE(real_form_, nullptr);
    ASSERT_NE(real_printout_, nullptr);
    active_ = this;
    app::register_procedure(*p, {"UPD_TAV", app::ProcKind::kProcedure, {}, &form_wrapper});
    app::register_procedure(*p, {"PRN_TAV", app::ProcKind::kProcedure, {}, &printout_wrapper});
  }

  // UPD_TAV as the list calls it; the model follows every operation reported done.
  static long form_wrapper(app::Program& p, const app::Params& params) {
    Storm& s = *active_;
    keyed::KeyedFile& f = files::recipes(p).file();
    const int action = p.globals.ACTION;
    const uint32_t chosen = f.record_pointer();  // the recipe to change or delete
    const long r = s.real_form_(p, params);
    if (p.globals.ACTION != 0) return r;
    s.changed_ = true;
    const uint32_t now = f.record_pointer();
    switch (action) {
      case 1:
        EXPECT_NE(now, 0u) << "an add reported done left no current record; " << s.replay();
        EXPECT_EQ(s.model_.count(now), 0u) << "an add reused a live record; " << s.replay();
        s.model_[now] = snapshot(f);
        ++s.stats_.adds;
        break;
      case 2:
        EXPECT_EQ(now, chosen) << "a change moved to another record; " << s.replay();
        EXPECT_EQ(s.model_.count(chosen), 1u) << s.replay();
        s.model_[chosen] = snapshot(f);
        ++s.stats_.changes;
        break;
      case 3:
        EXPECT_EQ(s.model_.erase(chosen), 1u) << "deleted a record not in the file; " << s.replay();
        ++s.stats_.deletes;
        break;
      default:
        ADD_FAILURE() << "UPD_TAV called with ACTION " << action << "; " << s.replay();
    }
    return r;
  }

  // PRN_TAV as the menu calls it; a printout that returns has written at least one whole page.
  static long printout_wrapper(app::Program& p, const app::Params& params) {
    Storm& s = *active_;
    struct stat st {};
    const off_t before = stat(s.printer_.c_str(), &st) == 0 ? st.st_size : 0;
    const long r = s.real_printout_(p, params);
    const off_t after = stat(s.printer_.c_str(), &st) == 0 ? st.st_size : 0;
    EXPECT_GT(after, before) << "a printout to a ready file printer wrote nothing; " << s.replay();
    ++s.stats_.prints;
    return r;
  }

  // The file as a fresh RecipeFile sees it must be exactly the model.
  void check_file(const char* when) {
    data::RecipeFile rf(fx_.dir.path());
    keyed::KeyedFile& f = rf.file();
    ASSERT_EQ(f.open_file(), 0) << when << ": " << keyed::error_text() << "; " << replay();
    EXPECT_EQ(f.record_count(), model_.size()) << when << "; " << replay();
    std::vector<std::pair<std::string, uint32_t>> expected;  // key value, record number
    for (const auto& [n, saved] : model_) expected.emplace_back(key_of(name_of(saved)), n);
    std::sort(expected.begin(), expected.end());
    ASSERT_EQ(f.set_position(data::kByName), 0);
    size_t i = 0;
    while (!f.at_end()) {
      ASSERT_EQ(f.next_record(), 0) << when << ": " << keyed::error_text() << "; " << replay();
      const uint32_t n = f.record_pointer();
      ASSERT_LT(i, expected.size())
          << when << ": more recipes in the file than saved; " << replay();
      ASSERT_EQ(n, expected[i].second)
          << when << ": name order differs at " << i << ": file has '" << name_of(snapshot(f))
          << "', the model '" << name_of(model_.at(expected[i].second)) << "'; " << replay();
      EXPECT_TRUE(snapshot(f) == model_.at(n))
          << when << ": record " << n << " '" << name_of(model_.at(n)) << "' differs; " << replay();
      ++i;
    }
    EXPECT_EQ(i, expected.size()) << when << ": recipes missing from the name order; " << replay();
    ASSERT_EQ(f.close_file(), 0);
  }

  // Key generation.
  int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool chance(int percent) { return uniform(1, 100) <= percent; }

  std::string pick_name() {
    static const char* const kNames[] = {"Apple Pie",
                                         "Cherry Cake",
                                         "chili",
                                         "Cr\x82me Br\x81l\x82"
                                         "e",
                                         "apple pie",
                                         "Gulasch",
                                         "\x8e"
                                         "pfel",
                                         "Zimtsterne",
                                         "Linzer Torte",
                                         "Bread",
                                         "bread pudding",
                                         "Quiche",
                                         "Soup \x9c",
                                         "Stollen",
                                         "Strudel"};
    return kNames[uniform(0, static_cast<int>(std::size(kNames)) - 1)];
  }
  std::string pick_words(int width) {
    static const char* const kWords[] = {"flour", "sugar", "2 eggs",    "butter",  "salt",
                                         "bake",  "stir",  "\x82t\x82", "1/2 cup", "mix well"};
    std::string s;
    while (static_cast<int>(s.size()) < width - 10)
      s += std::string(kWords[uniform(0, static_cast<int>(std::size(kWords)) - 1)]) + " ";
    return s;
  }
  // A name for the form: often one of a small pool (so duplicates happen), sometimes numbered.
  std::string form_name() {
    std::string n = pick_name();
    if (chance(70)) n += " " + std::to_string(uniform(1, 60));
    return n;
  }

  int any_key() {
    static const int kSpecial[] = {
        keys::kEsc,       keys::kEnter,    keys::kBackspace, keys::kTab,      keys::kHome,
        keys::kUp,        keys::kPgUp,     keys::kLeft,      keys::kRight,    keys::kEnd,
        keys::kDown,      keys::kPgDn,     keys::kIns,       keys::kDel,      keys::kShiftTab,
        keys::kCtrlEnter, keys::kCtrlLeft, keys::kCtrlRight, keys::kCtrlPgUp, keys::kCtrlHome,
        keys::kCtrlEnd,   keys::kCtrlPgDn};
    const int r = uniform(1, 100);
    if (r <= 40) return kSpecial[uniform(0, static_cast<int>(std::size(kSpecial)) - 1)];
    if (r <= 50) return keys::f(uniform(1, 10));
    if (r <= 58) return keys::ctrl(static_cast<char>('A' + uniform(0, 25)));
    return uniform(32, 255);
  }
  int one_of(std::initializer_list<int> ks) {
    return *(ks.begin() + uniform(0, static_cast<int>(ks.size()) - 1));
  }

  void key(int k) {
    fx_.term.push_key(k);
    --keys_left_;
  }
  void text(const std::string& s) {
    for (char c : s) key(static_cast<unsigned char>(c));
  }

  void schedule() {
    fx_.term.push_action([this] { step(); });
  }

  // Runs at each wait for a key: pushes the next burst and the next step behind it. Once the
  // script is used up nothing more is pushed, the wait finds the end and the run ends.
  void step() {
    if (keys_left_ <= 0) return;
    const Screen s = classify(fx_.term);
    ++stats_.seen[s];
    if (chance(6)) {
      chaos();
    } else {
      switch (s) {
        case Screen::kStop:
          stop_window();
          break;
        case Screen::kMenu:
          menu();
          break;
        case Screen::kList:
          list();
          break;
        case Screen::kForm:
          form();
          break;
        case Screen::kConfirm:
          confirm();
          break;
        case Screen::kPrinting:
        case Screen::kErrorLine:
        case Screen::kOther:
          key(chance(20) ? keys::kF5 : any_key());
          break;
      }
    }
    schedule();
  }

  void chaos() {
    const int r = uniform(1, 100);
    if (r <= 25) {  // an Esc storm
      for (int i = uniform(3, 40); i > 0; --i) key(keys::kEsc);
    } else if (r <= 40) {  // Ctrl-Break
      fx_.term.push_break();
      --keys_left_;
      ++stats_.breaks;
    } else {  // a burst of anything, typed ahead
      for (int i = uniform(2, 30); i > 0; --i) key(any_key());
    }
  }

  void stop_window() {
    const int r = uniform(1, 100);
    if (r <= 70)
      key(one_of({keys::kEnter, keys::kCtrlEnter}));
    else if (r <= 82)
      key(keys::kEsc);
    else if (r <= 86)
      key(keys::kCtrlQ);
    else
      key(any_key());
  }

  void menu() {
    const int r = uniform(1, 100);
    if (r <= 60)
      key(one_of({'T', 't'}));
    else if (r <= 70)
      key(one_of({'P', 'p'}));
    else if (r <= 74)
      key(one_of({keys::kEsc, 'Q', 'q', keys::kF5}));
    else if (r <= 90)
      key(one_of({keys::kUp, keys::kDown, keys::kEnter, keys::kF10, keys::kF4}));
    else
      key(any_key());
  }

  void list() {
    const int r = uniform(1, 100);
    if (r <= 18)
      key(one_of({keys::kF2, keys::kIns}));
    else if (r <= 38)
      key(one_of({keys::kEnter, keys::kF4, keys::kF10}));
    else if (r <= 48)
      key(one_of({keys::kDel, keys::kF3}));
    else if (r <= 68)
      key(one_of({keys::kUp, keys::kDown, keys::kPgUp, keys::kPgDn, keys::kHome, keys::kEnd,
                  keys::kCtrlPgUp, keys::kCtrlPgDn, keys::kTab, keys::kShiftTab, keys::kLeft,
                  keys::kRight}));
    else if (r <= 80) {  // the locator, typed ahead
      std::string n = pick_name();
      text(n.substr(0, static_cast<size_t>(uniform(1, static_cast<int>(n.size())))));
      if (chance(30)) key(keys::kBackspace);
    } else if (r <= 84)
      key(one_of({keys::kEsc, keys::kF5}));
    else
      key(any_key());
  }

  void form() {
    const int r = uniform(1, 100);
    if (r <= 22) {
      text(form_name());
      key(keys::kEnter);
    } else if (r <= 40) {
      key(keys::kEnter);
    } else if (r <= 50) {
      text(pick_words(uniform(12, 40)).substr(0, static_cast<size_t>(uniform(1, 30))));
      key(one_of({keys::kEnter, keys::kTab, keys::kDown}));
    } else if (r <= 62) {
      key(keys::kF10);
    } else if (r <= 66) {
      for (int i = uniform(5, 25); i > 0; --i) key(keys::kEnter);
    } else if (r <= 70) {
      key(keys::kF5);
    } else if (r <= 75) {
      key(keys::kEsc);
    } else if (r <= 85) {
      key(one_of({keys::kUp, keys::kDown, keys::kLeft, keys::kRight, keys::kHome, keys::kEnd,
                  keys::kBackspace, keys::kDel, keys::kIns, keys::kTab, keys::kShiftTab,
                  keys::kCtrlLeft, keys::kCtrlRight, keys::kCtrlHome, keys::kCtrlEnd}));
    } else {
      key(any_key());
    }
  }

  void confirm() {
    const int r = uniform(1, 100);
    if (r <= 60)
      key(keys::kEnter);
    else if (r <= 75)
      key(keys::kEsc);
    else if (r <= 85)
      key(keys::kF10);
    else
      key(any_key());
  }

  inline static Storm* active_ = nullptr;
  ProgramFixture& fx_;
  WatchedTerminal watched_;
  std::mt19937_64 rng_;
  uint64_t seed_;
  long keys_total_;
  long keys_left_;
  std::map<uint32_t, Saved> model_;
  std::string printer_;
  app::ProcBody real_form_ = nullptr;
  app::ProcBody real_printout_ = nullptr;
  Stats stats_;
  bool changed_ = false;
};

void report(const Stats& s, size_t recipes) {
  std::printf(
      "storm: %ld runs, %ld quits, %ld adds, %ld changes, %ld deletes, %ld printouts, %ld "
      "breaks; %zu recipes at the end\n",
      s.runs, s.quits, s.adds, s.changes, s.deletes, s.prints, s.breaks, recipes);
  static const char* const kNames[] = {"stop", "errorline", "printing", "confirm",
                                       "form", "list",      "menu",     "other"};
  std::printf("storm: screens waited on:");
  for (const auto& [screen, n] : s.seen)
    std::printf(" %s %ld", kNames[static_cast<int>(screen)], n);
  std::printf("\n");
}

TEST(KeyStorm, SeededCollection) {
  const uint64_t seed = env_number("TAVORIN_STORM_SEED", 20261220);
  const long keys = static_cast<long>(env_number("TAVORIN_STORM_KEYS", 50000));
  ProgramFixture fx;
  Storm storm(fx, seed, keys);
  storm.seed_collection(30);
  if (HasFatalFailure()) return;
  storm.run();
  report(storm.stats(), storm.model_size());
  // The mix must have done every kind of work, or the storm proves little.
  if (keys >= 20000) {
    const Stats& s = storm.stats();
    EXPECT_GT(s.adds, 0) << storm.replay();
    EXPECT_GT(s.changes, 0) << storm.replay();
    EXPECT_GT(s.deletes, 0) << storm.replay();
    EXPECT_GT(s.prints, 0) << storm.replay();
    EXPECT_GT(s.quits, 0) << storm.replay();
    EXPECT_GT(s.breaks, 0) << storm.replay();
  }
}

// From an empty file: the list sends the user straight into the form, abandoning it closes the
// list, and the collection is built by the storm alone.
TEST(KeyStorm, EmptyFile) {
  const uint64_t seed = env_number("TAVORIN_STORM_SEED", 20261220) + 1;
  const long keys = static_cast<long>(env_number("TAVORIN_STORM_KEYS", 50000)) / 5;
  ProgramFixture fx;
  Storm storm(fx, seed, keys);
  storm.seed_collection(0);
  if (HasFatalFailure()) return;
  storm.run();
  report(storm.stats(), storm.model_size());
  if (keys >= 10000) {
    EXPECT_GT(storm.stats().adds, 0) << storm.replay();
  }
}

}  // namespace
