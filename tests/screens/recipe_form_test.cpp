// The recipe form UPD_TAV on the headless terminal: its screen cell for cell in the three modes,
// and key scripts run the way the recipe list runs the form, each checked against what the
// recipe file holds on disk afterwards.
#include "screens/recipe_form.hpp"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/program.hpp"
#include "files/recipes.hpp"
#include "runtime/keyed/keyed_file.hpp"
#include "runtime/keyed/mem_file_services.hpp"
#include "runtime/platform/clock.hpp"
#include "runtime/platform/keys.hpp"
#include "screens/screen_test_support.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace tav;
namespace k = tav::keys;

// A recipe as the file holds it: the clipped fields, the non-blank ingredient lines and the
// non-blank instruction lines by number.
struct Recipe {
  std::string name, time, temp, serves;
  std::map<int, std::string> lines;
  std::map<int, std::string> instructions;
  bool operator==(const Recipe&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Recipe& r) {
  os << "{" << r.name << " | " << r.time << " | " << r.temp << " | " << r.serves;
  for (const auto& [n, s] : r.lines) os << " | I_" << n << "=" << s;
  for (const auto& [n, s] : r.instructions) os << " | L" << n << "=" << s;
  return os << "}";
}

std::string clipped(std::span<const char> s) {
  return std::string(text::clip(std::string_view(s.data(), s.size())));
}

// The file's recipes, read into Recipe values in name order through `rf`.
std::vector<Recipe> list_recipes(data::RecipeFile& rf) {
  std::vector<Recipe> out;
  EXPECT_EQ(rf.file().set_position(data::kByName), 0);
  for (;;) {
    if (rf.file().next_record() != 0) break;
    Recipe r{clipped(rf.name()),
             clipped(rf.bake_time()),
             clipped(rf.bake_temp()),
             clipped(rf.servings()),
             {},
             {}};
    for (int i = 1; i <= 14; ++i)
      if (std::string s = clipped(rf.ingredient(i)); !s.empty()) r.lines[i] = s;
    for (int i = 1; i <= 10; ++i)
      if (std::string s = clipped(rf.line(i)); !s.empty()) r.instructions[i] = s;
    out.push_back(std::move(r));
  }
  return out;
}

struct ProgramQuit {
  int code;
};
struct ScriptEnded {};

// One program on a headless terminal in a fresh directory with an empty recipe file,
// UPD_TAV registered. Runs the form the way the recipe list does.
class Rig {
 public:
  // With `fs` the recipe files live in those file services (the fault-injecting twin).
  explicit Rig(keyed::FileServices* fs = nullptr) {
    program_ = std::make_unique<app::Program>(term, clock_, dir_.path());
    program_->file_services = fs;
    program_->quit = [](int code) { throw ProgramQuit{code}; };
    program_->keyboard.set_terminate_handler([] { throw ScriptEnded{}; });
    screens::register_recipe_form(*program_);
    EXPECT_EQ(recipes().file().create_file(), 0);
  }
  ~Rig() { program_.reset(); }

  app::Program& program() { return *program_; }
  data::RecipeFile& recipes() { return files::recipes(*program_); }
  const std::string& dir() const { return dir_.path(); }

  void store(const Recipe& r) {
    data::RecipeFile& rf = recipes();
    rf.file().clear_record();
    text::assign(rf.name(), r.name);
    text::assign(rf.bake_time(), r.time);
    text::assign(rf.bake_temp(), r.temp);
    text::assign(rf.servings(), r.serves);
    for (const auto& [n, s] : r.lines) text::assign(rf.ingredient(n), s);
    for (const auto& [n, s] : r.instructions) text::assign(rf.line(n), s);
    ASSERT_EQ(rf.file().add_record(), 0) << keyed::error_text();
  }

  // Puts the record for `action` into the buffer as the list does (a cleared record with none
  // current for an add, the named recipe read and current otherwise), sets ACTION and calls
  // UPD_TAV. False when the script ran out before the form returned.
  bool run_form(int action, std::string_view name = {}) {
    data::RecipeFile& rf = recipes();
    rf.file().clear_record();
    if (action == 1) {
      EXPECT_EQ(rf.file().get_record(0), keyed::kRecordNotFound);  // none current
    } else {
      text::assign(rf.name(), name);
      EXPECT_EQ(rf.file().seek_key(data::kByName), 0);
      EXPECT_EQ(rf.file().next_record(), 0);
      EXPECT_EQ(clipped(rf.name()), name) << "the recipe to open is not in the file";
    }
    program_->globals.ACTION = static_cast<int16_t>(action);
    try {
      app::call(*program_, "UPD_TAV");
    } catch (const ScriptEnded&) {
      return false;
    }
    return true;
  }

  // What the files on disk hold: the program's file is closed and the files are read by a
  // second, freshly opened recipe file.
  std::vector<Recipe> on_disk() {
    EXPECT_EQ(recipes().file().close_file(), 0);
    data::RecipeFile fresh(dir_.path(), program_->file_services ? *program_->file_services
                                                                : keyed::posix_file_services());
    EXPECT_EQ(fresh.file().open_file(), 0) << keyed::error_text();
    std::vector<Recipe> out = list_recipes(fresh);
    EXPECT_EQ(fresh.file().close_file(), 0);
    EXPECT_EQ(recipes().file().open_file(), 0);
    return out;
  }

  platform::HeadlessTerminal term;

 private:
  platform::FixedClock clock_{{2026, 3, 14, 10, 30, 0}};
  tav::testing::TempDir dir_;
  std::unique_ptr<app::Program> program_;
};

const Recipe kCherry{
    "Cherry Cake",
    "45 min",
    "180",
    "8",
    {{1, "250 g flour"}, {2, "200 g cherries"}, {8, "2 eggs"}, {14, "icing sugar to dust"}},
    {{1, "Mix the flour and the eggs."},
     {2, "Bake for 45 minutes."},
     {10,
      "0123456789012345678901234567890123456789012345678901234567890123456789"
      "012345"}}};
const Recipe kApple{"Apple Pie", "50 min",          "190",
                    "6",         {{1, "6 apples"}}, {{1, "Peel the apples."}}};

// The message area, clipped of the blanks that centre it.
std::string message(const platform::HeadlessTerminal& t) {
  return std::string(text::trim(t.text(1, 26, 30)));
}

// ---- the screen ---------------------------------------------------------------------------------

TEST(RecipeForm, ScreenInEachMode) {
  struct Case {
    const char* golden;
    int action;
    bool with_cherry;
  } cases[] = {
      {"form_add.txt", 1, false}, {"form_change.txt", 2, true}, {"form_delete.txt", 3, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.golden);
    Rig rig;
    if (c.with_cherry) rig.store(kCherry);
    bool checked = false;
    rig.term.push_action([&] {
      checked = true;
      EXPECT_TRUE(tav::testing::matches_golden(rig.term, c.golden));
    });
    rig.term.push_key(k::kF5);
    EXPECT_TRUE(rig.run_form(c.action, c.with_cherry ? "Cherry Cake" : ""));
    EXPECT_TRUE(checked);
  }
}

// While the name is edited the cursor is on its first cell; the form's own screen is gone once
// it returns.
TEST(RecipeForm, CursorAndClosing) {
  Rig rig;
  rig.store(kCherry);
  rig.program().screen.show_text(10, 10, "beneath", 0x07);
  rig.program().screen.flush();
  rig.term.push_action([&] {
    EXPECT_TRUE(rig.term.cursor().visible);
    EXPECT_EQ(rig.term.cursor().row, 2);  // 0-based: row 3
    EXPECT_EQ(rig.term.cursor().col, 7);  // column 8
  });
  rig.term.push_key(k::kF5);
  ASSERT_TRUE(rig.run_form(2, "Cherry Cake"));
  EXPECT_EQ(rig.program().engine.depth(), 0);
  EXPECT_EQ(rig.program().screen.cell(10, 10).ch, 'b');
}

// ---- flows --------------------------------------------------------------------------------------

// One step of a script: a key, a text typed character by character, or a check that runs once
// the form waits for the next key.
struct Step {
  Step(int key) : key(key) {}                           // NOLINT: scripts read as lists of keys
  Step(const char* typed) : typed(typed) {}             // NOLINT
  Step(std::string typed) : typed(std::move(typed)) {}  // NOLINT
  Step(std::function<void(Rig&)> check) : check(std::move(check)) {}  // NOLINT
  int key = 0;
  std::string typed;
  std::function<void(Rig&)> check;
};

std::vector<Step> times(int n, int key) {
  return std::vector<Step>(static_cast<size_t>(n), key);
}

std::vector<Step> join(std::initializer_list<std::vector<Step>> parts) {
  std::vector<Step> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Step message_is(std::string want) {
  return Step(std::function<void(Rig&)>(
      [want](Rig& rig) { EXPECT_EQ(message(rig.term), want) << "message area"; }));
}

// The name field is the field being edited (its cells in the edit attribute).
Step editing_name() {
  return Step(std::function<void(Rig&)>([](Rig& rig) {
    EXPECT_EQ(rig.term.cell(3, 8).attr, 0x30);
    EXPECT_EQ(rig.term.cell(3, 41).attr, 0x30);
    EXPECT_EQ(rig.term.cursor().row, 2);
  }));
}

using Beeps = std::vector<std::pair<int, int>>;
const std::pair<int, int> kLongHigh{200, 48}, kLongLow{100, 48}, kDefault{150, 16};

struct Flow {
  const char* title;
  std::vector<Recipe> before;
  int action;
  const char* open;  // the recipe opened for a change or a delete
  std::vector<Step> script;
  int action_after;
  std::vector<Recipe> after;        // on disk, in name order
  std::optional<Beeps> beeps = {};  // every tone asked for, when given
  std::function<void(Rig&)> then = {};
};

void run_flow(const Flow& f) {
  SCOPED_TRACE(f.title);
  Rig rig;
  for (const Recipe& r : f.before) rig.store(r);
  for (const Step& s : f.script) {
    if (s.check)
      rig.term.push_action([&rig, c = s.check] { c(rig); });
    else if (!s.typed.empty())
      rig.term.push_text(s.typed);
    else
      rig.term.push_key(s.key);
  }
  ASSERT_TRUE(rig.run_form(f.action, f.open ? f.open : "")) << "the form did not return";
  EXPECT_EQ(rig.term.pending(), 0u) << "keys left over";
  EXPECT_EQ(rig.program().globals.ACTION, f.action_after);
  if (f.beeps) {
    EXPECT_EQ(rig.term.beeps(), *f.beeps);
  }
  if (f.then) f.then(rig);
  EXPECT_EQ(rig.on_disk(), f.after);
}

Recipe with_time(Recipe r, std::string t) {
  r.time = std::move(t);
  return r;
}
Recipe renamed(Recipe r, std::string n) {
  r.name = std::move(n);
  return r;
}

TEST(RecipeForm, AddFlows) {
  Recipe every{"Apple Pie", "50 min", "190", "6", {}, {{1, "Peel the apples."}, {2, "Bake."}}};
  for (int i = 1; i <= 14; ++i) every.lines[i] = "line " + std::to_string(i);
  std::vector<Step> every_keys = {"Apple Pie", k::kEnter, "50 min", k::kEnter,
                                  "190",       k::kEnter, "6",      k::kEnter};
  for (int i : {1, 2, 3, 4, 5, 6, 7, 14, 8, 9, 10, 11, 12, 13}) {
    every_keys.push_back("line " + std::to_string(i));
    every_keys.push_back(k::kEnter);
  }

  Recipe ten_lines{"Long Notes", "", "", "", {}, {}};
  std::string typed_760;
  for (int i = 1; i <= 10; ++i) {
    std::string line = "L" + std::to_string(i) + ":";
    for (size_t j = line.size(); j < 76; ++j) line.push_back(static_cast<char>('a' + (i + j) % 26));
    ten_lines.instructions[i] = line;
    typed_760 += line;
  }

  Recipe fourteen{"Fourteen", "", "", "", {}, {}};
  const char* words[] = {"one", "two", "three", "four", "five", "six", "seven"};
  std::vector<Step> fourteen_keys = times(4, k::kEnter);
  fourteen_keys.insert(fourteen_keys.begin(), "Fourteen");
  for (int i = 0; i < 7; ++i) {
    fourteen.lines[i + 1] = words[i];
    fourteen_keys.push_back(words[i]);
    fourteen_keys.push_back(k::kEnter);
  }
  fourteen.lines[14] = "the fourteenth line";
  fourteen_keys.insert(fourteen_keys.end(), {"the fourteenth line", k::kEnter, k::kEnter, k::kF10});

  const Flow flows[] = {
      {"through every field, leaving the instructions forward from column 1 of line 10",
       {},
       1,
       nullptr,
       join({every_keys, {"Peel the apples.", k::kEnter, "Bake."}, times(9, k::kEnter)}),
       0,
       {every},
       Beeps{}},
      {"F10 in the time field with a blank first ingredient line",
       {},
       1,
       nullptr,
       {"Plain Bread", k::kEnter, "40 min", k::kF10},
       0,
       {{"Plain Bread", "40 min", "", "", {}, {}}}},
      {"a line typed into the first line of the right column is line 14",
       {},
       1,
       nullptr,
       fourteen_keys,
       0,
       {fourteen}},
      {"ten full instruction lines; a character past the last one beeps",
       {},
       1,
       nullptr,
       join({{"Long Notes"}, times(5, k::kEnter), {typed_760, "!", k::kF10}}),
       0,
       {ten_lines},
       Beeps{kDefault}},
      {"a name that differs only in case is a duplicate; another name clears the message",
       {kCherry},
       1,
       nullptr,
       {"CHERRY CAKE", k::kEnter, message_is("CREATES DUPLICATE ENTRY"), editing_name(),
        "CHERRY TART", k::kEnter, message_is("ADDING NEW RECORD"), k::kF10},
       0,
       {kCherry, {"CHERRY TART", "", "", "", {}, {}}},
       Beeps{kDefault}},
      {"the name is required: Enter and F10 on a blank name stay in it",
       {},
       1,
       nullptr,
       {k::kEnter, k::kF10, editing_name(), message_is("ADDING NEW RECORD"), k::kF5},
       1,
       {},
       Beeps{kDefault, kDefault}},
      {"F5 after some fields abandons the new recipe",
       {kApple},
       1,
       nullptr,
       {"Bread", k::kEnter, "30 min", k::kEnter, k::kF5},
       1,
       {kApple}},
  };
  for (const Flow& f : flows) run_flow(f);
}

TEST(RecipeForm, ChangeFlows) {
  const Flow flows[] = {
      {"a change without touching the name passes the duplicate test",
       {kCherry, kApple},
       2,
       "Cherry Cake",
       {message_is("EDITING THIS RECORD"), k::kEnter, "55 min", k::kF10},
       0,
       {kApple, with_time(kCherry, "55 min")},
       Beeps{}},
      {"renaming keeps everything else, the instructions too",
       {kCherry, kApple},
       2,
       "Cherry Cake",
       {"Sour Cherry Cake", k::kEnter, k::kF10},
       0,
       {kApple, renamed(kCherry, "Sour Cherry Cake")}},
      {"F5 with a change in the current field stores nothing and writes nothing",
       {kCherry},
       2,
       "Cherry Cake",
       {k::kEnter, "99 min", k::kF5},
       2,
       {kCherry},
       Beeps{},
       [](Rig& rig) { EXPECT_EQ(clipped(rig.recipes().bake_time()), "45 min"); }},
      {"Esc in the unchanged name field abandons the form",
       {kCherry},
       2,
       "Cherry Cake",
       {k::kEsc},
       2,
       {kCherry}},
      {"F10 in the name field with another recipe's name stays in the name field",
       {kCherry, kApple},
       2,
       "Apple Pie",
       {"cherry cake", k::kF10, message_is("CREATES DUPLICATE ENTRY"), editing_name(), k::kF5},
       2,
       {kApple, kCherry},
       Beeps{kDefault}},
      {"Esc in the instructions restores them; the save keeps the old text",
       {kCherry},
       2,
       "Cherry Cake",
       join({times(6, k::kEnter), {k::kEnter, "XXXX", k::kEsc, k::kF10}}),
       0,
       {kCherry}},
  };
  for (const Flow& f : flows) run_flow(f);
}

TEST(RecipeForm, DeleteFlows) {
  const Flow flows[] = {
      {"Enter deletes",
       {kCherry, kApple},
       3,
       "Cherry Cake",
       {message_is("ENTER TO DELETE - ESC TO ABORT"), k::kEnter},
       0,
       {kApple},
       Beeps{kLongHigh, kLongLow}},
      {"Esc keeps the recipe",
       {kCherry, kApple},
       3,
       "Cherry Cake",
       {k::kEsc},
       3,
       {kApple, kCherry},
       Beeps{kLongHigh}},
      {"F5 keeps the recipe",
       {kCherry, kApple},
       3,
       "Cherry Cake",
       {k::kF5},
       3,
       {kApple, kCherry},
       Beeps{kLongHigh}},
      {"F10, another key and Up beep and wait again; Esc then keeps the recipe",
       {kCherry, kApple},
       3,
       "Cherry Cake",
       {k::kF10, 'y', k::kUp, k::kEsc},
       3,
       {kApple, kCherry},
       Beeps{kLongHigh, kLongLow, kDefault, kLongLow, kDefault, kLongHigh}},
  };
  for (const Flow& f : flows) run_flow(f);
}

// ---- a write the store refuses
// -------------------------------------------------------------------

// The stop window shows the store's text in quotes.
Step stop_window_shows(std::string want) {
  return Step(std::function<void(Rig&)>([want](Rig& rig) {
    EXPECT_NE(rig.term.row_text(13).find("'" + want + "'"), std::string::npos)
        << "stop window row: " << rig.term.row_text(13);
  }));
}

// A write that fails with an error other than a duplicate key is shown in the stop window. Going
// on with Enter must not report the recipe as saved: ACTION keeps its value, nothing is in the
// file, and an add or a change is back in the name field with the typed values still there, so
// the user can save again once the fault is gone or abandon the form.
TEST(RecipeForm, WriteErrorIsNotReportedAsSaved) {
  struct Case {
    const char* title;
    int action;
    std::vector<Step> script;  // after the fault is armed; the first write then fails
    int action_after;
    std::vector<Recipe> after;
  };
  const std::string fault(keyed::text_for(keyed::kWriteFault));
  const Case cases[] = {
      {"add, then abandoned",
       1,
       {"Plain Bread", k::kEnter, "40 min", k::kF10, stop_window_shows(fault), k::kEnter,
        message_is(fault), editing_name(), k::kF5},
       1,
       {kCherry}},
      {"add, saved again once the fault is gone",
       1,
       {"Plain Bread", k::kEnter, "40 min", k::kF10, stop_window_shows(fault), k::kEnter,
        message_is(fault), editing_name(), k::kF10},
       0,
       {kCherry, {"Plain Bread", "40 min", "", "", {}, {}}}},
      {"change, then abandoned",
       2,
       {k::kEnter, "55 min", k::kF10, stop_window_shows(fault), k::kEnter, message_is(fault),
        editing_name(), k::kF5},
       2,
       {kCherry}},
      {"delete", 3, {k::kEnter, stop_window_shows(fault), k::kEnter}, 3, {kCherry}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    keyed::MemFileServices mem;
    Rig rig(&mem);
    rig.store(kCherry);
    mem.fail_nth_write(1, EIO);
    for (const Step& s : c.script) {
      if (s.check)
        rig.term.push_action([&rig, f = s.check] { f(rig); });
      else if (!s.typed.empty())
        rig.term.push_text(s.typed);
      else
        rig.term.push_key(s.key);
    }
    ASSERT_TRUE(rig.run_form(c.action, c.action == 1 ? "" : "Cherry Cake"));
    EXPECT_EQ(rig.term.pending(), 0u);
    EXPECT_EQ(rig.program().globals.ACTION, c.action_after);
    EXPECT_EQ(rig.on_disk(), c.after);
  }
}

// Esc in the stop window ends the program; nothing was written.
TEST(RecipeForm, QuitFromTheStopWindowAfterAWriteError) {
  keyed::MemFileServices mem;
  Rig rig(&mem);
  mem.fail_nth_write(1, EIO);
  rig.term.push_text("Plain Bread");
  rig.term.push_key(k::kF10);
  rig.term.push_key(k::kEsc);
  int code = -1;
  try {
    rig.run_form(1);
  } catch (const ProgramQuit& q) {
    code = q.code;
  }
  EXPECT_EQ(code, 0);
  EXPECT_EQ(rig.program().globals.ACTION, 1);
  EXPECT_EQ(rig.on_disk(), std::vector<Recipe>{});
}

}  // namespace
