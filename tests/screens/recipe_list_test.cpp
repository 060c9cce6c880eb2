// The recipe list: its screen cell for cell, movement over short, full and long files, the name
// locator, the add, edit and delete keys through a stand-in form, and closing.
#include "screens/recipe_list.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "app/procedures.hpp"
#include "app/program.hpp"
#include "files/recipes.hpp"
#include "runtime/keyed/keyed_file.hpp"
#include "runtime/platform/clock.hpp"
#include "runtime/platform/keys.hpp"
#include "screens/main_menu.hpp"
#include "screens/screen_test_support.hpp"
#include "support/program_fixture.hpp"

namespace tav::screens {
namespace {

namespace k = tav::keys;

// The stand-in form: what the list asked of it, and what it is to do next. Each call takes the
// next plan; with none left it abandons (leaves ACTION as it is).
struct FormPlan {
  bool save = false;
  std::string name;          // add or change: the name to store (empty: keep the buffer's)
  std::string ingredient{};  // add or change: the first ingredient line (empty: keep it)
};
struct FormCall {
  int action = 0;
  std::string name;  // the record buffer's name when the form was called
};
struct FormStandIn {
  std::deque<FormPlan> plans;
  std::vector<FormCall> calls;
};
FormStandIn* g_form = nullptr;

std::string clipped(std::span<const char> s) {
  return std::string(text::clip(std::string_view(s.data(), s.size())));
}

// Adds, changes or deletes the record as the recipe form does, and sets ACTION to 0 when the
// file was changed.
long stand_in_form(app::Program& program, const app::Params&) {
  auto& rf = files::recipes(program);
  auto& file = rf.file();
  g_form->calls.push_back({program.globals.ACTION, clipped(rf.name())});
  if (g_form->plans.empty()) return 0;
  FormPlan plan = g_form->plans.front();
  g_form->plans.pop_front();
  if (!plan.save) return 0;
  if (!plan.name.empty()) text::assign(rf.name(), plan.name);
  if (!plan.ingredient.empty()) text::assign(rf.ingredient(1), plan.ingredient);
  int code = 0;
  switch (program.globals.ACTION) {
    case 1:
      code = file.add_record();
      break;
    case 2:
      code = file.put_record();
      break;
    case 3:
      code = file.delete_record();
      break;
    default:
      return 0;
  }
  if (code == 0) program.globals.ACTION = 0;
  return 0;
}

long stand_in_print(app::Program& program, const app::Params&) {
  g_form->calls.push_back({-1, "PRN_TAV"});
  (void)program;
  return 0;
}

// PRN_ONE as the list calls it: the record number it was given, and the name in that record;
// then the name of each found recipe it was handed in FOUND (action -3).
long stand_in_print_one(app::Program& program, const app::Params& params) {
  auto& rf = files::recipes(program);
  auto record = static_cast<uint32_t>(params.number(0));
  g_form->calls.push_back({-2, rf.file().get_record(record) == 0 ? clipped(rf.name()) : "?"});
  for (uint32_t found : program.globals.FOUND)
    g_form->calls.push_back({-3, rf.file().get_record(found) == 0 ? clipped(rf.name()) : "?"});
  return 0;
}

// What the list shows while it waits for a key.
struct View {
  std::string top;       // name on page row 1
  int bar = 0;           // page row under the bar (attribute 0x07), 0 if none
  std::string bar_name;  // its name
  int rows = 0;          // page rows holding a name
  bool operator==(const View&) const = default;
};

std::ostream& operator<<(std::ostream& os, const View& v) {
  return os << "{top '" << v.top << "', bar " << v.bar << " '" << v.bar_name << "', " << v.rows
            << " rows}";
}

class RecipeList : public ::testing::Test {
 protected:
  RecipeList() : term_(fx_.term), program_(*fx_.program) {
    g_form = &form_;
    register_recipe_list(program_);
    app::register_procedure(program_, {.name = "UPD_TAV",
                                       .kind = app::ProcKind::kProcedure,
                                       .params = {},
                                       .body = &stand_in_form});
    EXPECT_EQ(files::recipes(program_).file().create_file(), 0) << keyed::error_text();
  }
  ~RecipeList() override {
    g_form = nullptr;
    EXPECT_EQ(files::recipes(program_).file().close_file(), 0);
  }

  void add(std::string_view name) {
    auto& rf = files::recipes(program_);
    rf.file().clear_record();
    text::assign(rf.name(), name);
    ASSERT_EQ(rf.file().add_record(), 0) << keyed::error_text() << " adding " << name;
  }
  // "Recipe 01" ... "Recipe nn".
  void add_numbered(int n) {
    for (int i = 1; i <= n; ++i) add(numbered(i));
  }
  static std::string numbered(int i) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "Recipe %02d", i);
    return buf;
  }

  std::string name_at(int page_row) const {
    return std::string(text::clip(term_.text(4 + page_row, 24, 34)));
  }
  View view() const {
    View v;
    v.top = name_at(1);
    for (int r = 1; r <= 17; ++r) {
      if (!name_at(r).empty()) ++v.rows;
      if (term_.cell(4 + r, 23).attr == 0x07 && term_.cell(4 + r, 58).attr == 0x07) {
        v.bar = r;
        v.bar_name = name_at(r);
      }
    }
    return v;
  }
  std::string locator() const { return term_.text(23, 35, 34); }
  int cursor_col() const { return term_.cursor().col + 1; }  // 1-based

  // Runs SHO_TAV to its end; false when it still waited for keys when the script ran out.
  bool run_list() { return fx_.run("SHO_TAV") == testing::ProgramFixture::End::kReturned; }

  // Checks the view once the list waits again after each step's key.
  struct Step {
    std::vector<int> keys;
    View want;
  };
  void script_steps(const std::vector<Step>& steps) {
    for (size_t i = 0; i < steps.size(); ++i) {
      for (int key : steps[i].keys) term_.push_key(key);
      term_.push_action(
          [this, i, want = steps[i].want] { EXPECT_EQ(view(), want) << "after step " << i; });
    }
  }

  testing::ProgramFixture fx_;
  platform::HeadlessTerminal& term_;
  app::Program& program_;
  FormStandIn form_;
};

std::vector<int> repeat(int key, int n) {
  return std::vector<int>(static_cast<size_t>(n), key);
}

TEST_F(RecipeList, ScreenMatchesGolden) {
  for (const char* n : {"chili", "Cherry Cake", "Apple Pie"}) add(n);
  term_.push_action([&] {
    EXPECT_TRUE(testing::matches_golden(term_, "recipe_list.txt"));
    EXPECT_TRUE(term_.cursor().visible);
    EXPECT_EQ(term_.cursor().row + 1, 23);
    EXPECT_EQ(cursor_col(), 35);
  });
  term_.push_key(k::kF5);
  EXPECT_TRUE(run_list());
  EXPECT_EQ(term_.pending(), 0u);
}

TEST_F(RecipeList, MovementOnAShortFile) {
  add_numbered(5);
  const std::string r01 = numbered(1), r05 = numbered(5);
  term_.push_action([&] { EXPECT_EQ(view(), (View{r01, 1, r01, 5})); });
  script_steps({
      {{k::kEnd}, {r01, 5, r05, 5}},
      {{k::kDown}, {r01, 1, r01, 5}},  // past the last name: back to row 1
      {{k::kUp}, {r01, 1, r01, 5}},    // above the first: nothing to read
      {repeat(k::kDown, 4), {r01, 5, r05, 5}},
      {{k::kPgDn}, {r01, 5, r05, 5}},
      {{k::kHome}, {r01, 1, r01, 5}},
      {{k::kPgUp}, {r01, 1, r01, 5}},
      {{k::kCtrlPgDn}, {r01, 5, r05, 5}},
      {{k::kCtrlPgUp}, {r01, 1, r01, 5}},
      {{k::kTab, k::kTab}, {r01, 3, numbered(3), 5}},
      {{k::kLeft}, {r01, 2, numbered(2), 5}},
  });
  term_.push_action([&] {
    for (int r = 6; r <= 17; ++r) EXPECT_EQ(name_at(r), "") << "row " << r << " stays blank";
  });
  term_.push_key(k::kF5);
  EXPECT_TRUE(run_list());
  EXPECT_EQ(term_.pending(), 0u);
}

TEST_F(RecipeList, MovementOnExactlyOnePage) {
  add_numbered(17);
  const std::string r01 = numbered(1), r17 = numbered(17);
  script_steps({
      {repeat(k::kDown, 16), {r01, 17, r17, 17}},
      {{k::kDown}, {r01, 17, r17, 17}},  // the last recipe: nothing moves
      {{k::kPgDn}, {r01, 17, r17, 17}},
      {{k::kHome}, {r01, 1, r01, 17}},
      {{k::kUp}, {r01, 1, r01, 17}},
      {{k::kPgUp}, {r01, 1, r01, 17}},
      {{k::kEnd}, {r01, 17, r17, 17}},
      {{k::kCtrlPgUp}, {r01, 1, r01, 17}},
      {{k::kCtrlPgDn}, {r01, 17, r17, 17}},
  });
  term_.push_key(k::kF5);
  EXPECT_TRUE(run_list());
  EXPECT_EQ(term_.pending(), 0u);
}

TEST_F(RecipeList, MovementOnALongFile) {
  add_numbered(40);
  auto n = numbered;
  script_steps({
      {repeat(k::kDown, 16), {n(1), 17, n(17), 17}},
      {{k::kDown}, {n(2), 17, n(18), 17}},  // scrolls one name up
      {{k::kDown}, {n(3), 17, n(19), 17}},
      {{k::kHome}, {n(3), 1, n(3), 17}},
      {{k::kUp}, {n(2), 1, n(2), 17}},  // scrolls one name down
      {{k::kUp}, {n(1), 1, n(1), 17}},
      {{k::kUp}, {n(1), 1, n(1), 17}},  // the first recipe: nothing moves
      {repeat(k::kDown, 4), {n(1), 5, n(5), 17}},
      {{k::kPgDn}, {n(18), 5, n(22), 17}},
      {{k::kPgDn}, {n(24), 5, n(28), 17}},  // fewer than 17 followed: the last 17, same row
      {{k::kPgDn}, {n(24), 5, n(28), 17}},
      {{k::kPgUp}, {n(7), 5, n(11), 17}},
      {{k::kPgUp}, {n(1), 5, n(5), 17}},
      {{k::kPgUp}, {n(1), 5, n(5), 17}},  // the top page changes nothing
      {{k::kCtrlPgDn}, {n(24), 17, n(40), 17}},
      {{k::kDown}, {n(24), 17, n(40), 17}},
      {{k::kEnd}, {n(24), 17, n(40), 17}},
      {{k::kUp, k::kHome, k::kUp}, {n(23), 1, n(23), 17}},
      {{k::kCtrlPgUp}, {n(1), 1, n(1), 17}},
  });
  term_.push_key(k::kF5);
  EXPECT_TRUE(run_list());
  EXPECT_EQ(term_.pending(), 0u);
}

// The page is consecutive recipes in name order after any mix of moves.
TEST_F(RecipeList, PageStaysConsecutiveAfterScrolling) {
  add_numbered(30);
  for (int key : {k::kEnd, k::kDown, k::kDown, k::kDown, k::kHome, k::kUp, k::kPgDn, k::kUp})
    term_.push_key(key);
  term_.push_action([&] {
    const std::string top = name_at(1);
    ASSERT_EQ(top.rfind("Recipe ", 0), 0u) << top;
    const int first = std::stoi(top.substr(7));
    for (int r = 1; r <= 17; ++r) EXPECT_EQ(name_at(r), numbered(first + r - 1));
  });
  term_.push_key(k::kF5);
  EXPECT_TRUE(run_list());
}

class Locator : public RecipeList {
 protected:
  void SetUp() override {
    for (const char* n : {"Apple Pie", "Cherry Cake", "chili"}) add(n);
  }
  void add_tail() {
    for (int i = 1; i <= 20; ++i) {
      char buf[48];
      std::snprintf(buf, sizeof buf, "Zest Tart %02d", i);
      add(buf);
    }
  }
};

TEST_F(Locator, ThreeRecipes) {
  script_steps({
      {{'c'}, {"Apple Pie", 2, "Cherry Cake", 3}},
      {{'h'}, {"Apple Pie", 2, "Cherry Cake", 3}},
      {{'i'}, {"Apple Pie", 3, "chili", 3}},
      {{k::kBackspace, k::kBackspace, k::kBackspace}, {"Apple Pie", 3, "chili", 3}},
      {{'C', 'H', 'I'}, {"Apple Pie", 3, "chili", 3}},     // letter case plays no part
      {{k::kCtrlPgUp}, {"Apple Pie", 1, "Apple Pie", 3}},  // blanks the locator
      {{'d'}, {"Apple Pie", 3, "chili", 3}},               // after the last name: the last recipe
  });
  term_.push_key(k::kF5);
  EXPECT_TRUE(run_list());
  EXPECT_EQ(term_.pending(), 0u);
}

TEST_F(Locator, StartsThePageAtTheFoundName) {
  add_tail();  // 23 recipes
  script_steps({
      {{'c'}, {"Cherry Cake", 1, "Cherry Cake", 17}},
      {{'h'}, {"Cherry Cake", 1, "Cherry Cake", 17}},
      {{'i'}, {"chili", 1, "chili", 17}},
      {{k::kCtrlPgUp, 'B'}, {"Cherry Cake", 1, "Cherry Cake", 17}},
      {{k::kCtrlPgUp}, {"Apple Pie", 1, "Apple Pie", 17}},
      {{'z', 'z'}, {"Zest Tart 04", 17, "Zest Tart 20", 17}},  // the bottom page
      {{k::kBackspace}, {"Zest Tart 01", 1, "Zest Tart 01", 17}},
  });
  term_.push_action([&] {
    EXPECT_EQ(locator(), text::fit("z", 34));
    EXPECT_EQ(cursor_col(), 36);
  });
  term_.push_key(k::kBackspace);  // back to an empty locator: the page stays where it is
  term_.push_action([&] {
    EXPECT_EQ(view(), (View{"Zest Tart 01", 1, "Zest Tart 01", 17}));
    EXPECT_EQ(locator(), std::string(34, ' '));
    EXPECT_EQ(cursor_col(), 35);
  });
  term_.push_key(k::kBackspace);  // nothing to take back
  term_.push_action([&] { EXPECT_EQ(view(), (View{"Zest Tart 01", 1, "Zest Tart 01", 17})); });
  term_.push_key(k::kF5);
  EXPECT_TRUE(run_list());
  EXPECT_EQ(term_.pending(), 0u);
}

TEST_F(Locator, TextShownAndCursorFollows) {
  term_.push_text("cH");
  term_.push_action([&] {
    EXPECT_EQ(locator(), text::fit("cH", 34)) << "shown as typed";
    EXPECT_EQ(term_.cell(23, 35).attr, 0x0F);
    EXPECT_EQ(cursor_col(), 37);
    EXPECT_TRUE(term_.cursor().visible);
  });
  term_.push_key(k::kDown);  // a move inside the list leaves the locator alone
  term_.push_action([&] {
    EXPECT_EQ(locator(), text::fit("cH", 34));
    EXPECT_EQ(view().bar_name, "chili");
  });
  term_.push_key(k::kPgUp);  // any other key that completes the list blanks it
  term_.push_action([&] {
    EXPECT_EQ(locator(), std::string(34, ' '));
    EXPECT_EQ(cursor_col(), 35);
    EXPECT_EQ(view().bar_name, "chili");
  });
  const std::string typed34 = "c" + std::string(33, 'x');
  term_.push_text(typed34);
  term_.push_action([&] {
    EXPECT_EQ(locator(), typed34);
    EXPECT_EQ(cursor_col(), 69);
  });
  term_.push_key('y');  // a 35th character is ignored
  term_.push_action([&] {
    EXPECT_EQ(locator(), typed34);
    EXPECT_EQ(cursor_col(), 69);
    EXPECT_EQ(view().bar_name, "chili") << "CXXX... is after the last name";
  });
  term_.push_key(k::kBackspace);
  term_.push_action([&] {
    EXPECT_EQ(locator(), text::fit(typed34.substr(0, 33), 34));
    EXPECT_EQ(cursor_col(), 68);
  });
  term_.push_key(k::kF5);
  EXPECT_TRUE(run_list());
}

// Keys typed ahead are taken before the search runs: "z" then Backspace, typed together, end on
// an empty locator without ever searching, so the page does not move.
TEST_F(Locator, SearchWaitsForTypedAheadKeys) {
  add_tail();
  term_.push_key('z');
  term_.push_key(k::kBackspace);
  term_.push_action([&] {
    EXPECT_EQ(view(), (View{"Apple Pie", 1, "Apple Pie", 17}));
    EXPECT_EQ(locator(), std::string(34, ' '));
  });
  term_.push_text("zest tart 1");  // typed in one go: one search for the whole text
  term_.push_action([&] { EXPECT_EQ(view(), (View{"Zest Tart 04", 7, "Zest Tart 10", 17})); });
  term_.push_key(k::kF5);
  EXPECT_TRUE(run_list());
}

// Shift-Tab or Left on page row 1 only resets the locator's length and returns to the list: the
// text stays shown, and the next character starts a new one.
TEST_F(Locator, ShiftTabOnRowOneRestartsTheLocator) {
  term_.push_key('a');
  term_.push_action([&] { EXPECT_EQ(view().bar, 1); });
  term_.push_key(k::kShiftTab);
  term_.push_action([&] {
    EXPECT_EQ(locator(), text::fit("a", 34));
    EXPECT_EQ(cursor_col(), 35);
    EXPECT_EQ(view().bar, 1);
  });
  term_.push_key('c');
  term_.push_action([&] {
    EXPECT_EQ(locator(), text::fit("c", 34));
    EXPECT_EQ(view().bar_name, "Cherry Cake");
  });
  term_.push_key(k::kLeft);  // from row 2 it only moves up, inside the list field
  term_.push_action([&] {
    EXPECT_EQ(locator(), text::fit("c", 34));
    EXPECT_EQ(view().bar, 1);
  });
  term_.push_key(k::kF5);
  EXPECT_TRUE(run_list());
  EXPECT_EQ(term_.pending(), 0u);
}

TEST_F(RecipeList, EscBlanksTheLocatorAndCloses) {
  add_numbered(3);
  term_.push_text("re");
  term_.push_key(k::kEsc);
  EXPECT_TRUE(run_list());
  EXPECT_EQ(term_.pending(), 0u);
  EXPECT_EQ(program_.engine.depth(), 0) << "the list screen is closed";
  EXPECT_EQ(program_.globals.ACTION, 0);
}

TEST_F(RecipeList, F5ClosesAtOnce) {
  add_numbered(3);
  term_.push_keys({k::kDown, k::kF5});
  EXPECT_TRUE(run_list());
  EXPECT_EQ(term_.pending(), 0u);
  EXPECT_EQ(program_.engine.depth(), 0);
}

TEST_F(RecipeList, EachOpeningStartsOnTheTopPage) {
  add_numbered(30);
  term_.push_key(k::kCtrlPgDn);
  term_.push_action([&] { EXPECT_EQ(view(), (View{numbered(14), 17, numbered(30), 17})); });
  term_.push_text("recipe 1");
  term_.push_action([&] { EXPECT_EQ(view(), (View{numbered(10), 1, numbered(10), 17})); });
  term_.push_key(k::kF5);
  EXPECT_TRUE(run_list());
  term_.push_action([&] {
    EXPECT_EQ(view(), (View{numbered(1), 1, numbered(1), 17}));
    EXPECT_EQ(locator(), std::string(34, ' '));
  });
  term_.push_key(k::kF5);
  EXPECT_TRUE(run_list());
  EXPECT_EQ(term_.pending(), 0u);
}

TEST_F(RecipeList, F8PrintsTheHighlightedRecipeAndTheListStaysAsItWas) {
  app::register_procedure(program_, {.name = "PRN_ONE",
                                     .kind = app::ProcKind::kProcedure,
                                     .params = {{app::Param::Type::kNumber, 0}},
                                     .body = &stand_in_print_one});
  add_numbered(20);
  term_.push_keys({k::kPgDn, k::kDown, k::kDown, k::f(8)});
  term_.push_action([&] {
    EXPECT_EQ(view(), (View{numbered(4), 3, numbered(6), 17}));
    EXPECT_TRUE(term_.beeps().empty());
  });
  term_.push_key(k::kF5);
  EXPECT_TRUE(run_list());
  ASSERT_EQ(form_.calls.size(), 1u);
  EXPECT_EQ(form_.calls[0].action, -2);
  EXPECT_EQ(form_.calls[0].name, numbered(6));
}

TEST_F(RecipeList, OtherKeysBeep) {
  add_numbered(3);
  term_.push_keys({k::kF1, k::kCtrlQ});
  term_.push_action([&] {
    EXPECT_EQ(term_.beeps().size(), 2u);
    EXPECT_EQ(view(), (View{numbered(1), 1, numbered(1), 3}));
  });
  term_.push_key(k::kF5);
  EXPECT_TRUE(run_list());
}

// ---- the form's keys ----------------------------------------------------------------------------

TEST_F(RecipeList, EmptyFileOpensTheFormAndAbandoningCloses) {
  form_.plans = {{false, ""}};
  EXPECT_TRUE(run_list());
  ASSERT_EQ(form_.calls.size(), 1u);
  EXPECT_EQ(form_.calls[0].action, 1);
  EXPECT_EQ(form_.calls[0].name, "") << "a cleared record";
  EXPECT_EQ(program_.globals.ACTION, 0);
  EXPECT_EQ(term_.pending(), 0u);
}

TEST_F(RecipeList, EmptyFileSavingShowsTheNewRecipe) {
  form_.plans = {{true, "Soup"}};
  term_.push_action([&] { EXPECT_EQ(view(), (View{"Soup", 1, "Soup", 1})); });
  term_.push_key(k::kF5);
  EXPECT_TRUE(run_list());
  EXPECT_EQ(form_.calls.size(), 1u);
}

TEST_F(RecipeList, InsAddsAndShowsTheNewRecipe) {
  add_numbered(40);
  form_.plans = {{true, "Recipe 20a"}, {true, "Recipe 99"}, {false, ""}};
  term_.push_key(k::kIns);
  term_.push_action([&] { EXPECT_EQ(view(), (View{"Recipe 20a", 1, "Recipe 20a", 17})); });
  term_.push_key(k::kF2);  // reads as Ins
  term_.push_action([&] { EXPECT_EQ(view(), (View{numbered(25), 17, "Recipe 99", 17})); });
  term_.push_key(k::kIns);  // abandoned: nothing changes
  term_.push_action([&] { EXPECT_EQ(view(), (View{numbered(25), 17, "Recipe 99", 17})); });
  term_.push_key(k::kF5);
  EXPECT_TRUE(run_list());
  ASSERT_EQ(form_.calls.size(), 3u);
  for (const FormCall& c : form_.calls) {
    EXPECT_EQ(c.action, 1);
    EXPECT_EQ(c.name, "");
  }
}

// A command key typed just before more letters (F2 and then the new name, typed fast) is still
// carried out: only the locator's search waits for typed-ahead keys.
TEST_F(RecipeList, CommandKeyTypedAheadOfLettersIsNotLost) {
  add_numbered(3);
  form_.plans = {{true, "Recipe 02a"}};
  term_.push_key(k::kF2);
  term_.push_text("re");
  term_.push_key(k::kF5);
  EXPECT_TRUE(run_list());
  ASSERT_EQ(form_.calls.size(), 1u);
  EXPECT_EQ(form_.calls[0].action, 1);
}

TEST_F(RecipeList, EnterEditsTheHighlightedRecipe) {
  add_numbered(40);
  form_.plans = {{false, ""}, {true, "Recipe 10x"}, {true, ""}};
  term_.push_keys({k::kDown, k::kDown, k::kEnter});  // abandoned
  term_.push_action([&] { EXPECT_EQ(view(), (View{numbered(1), 3, numbered(3), 17})); });
  term_.push_keys({k::kDown, k::kF4});  // renamed: the page starts at its new place
  term_.push_action([&] { EXPECT_EQ(view(), (View{"Recipe 10x", 1, "Recipe 10x", 17})); });
  term_.push_key(k::kF10);  // saved unchanged
  term_.push_action([&] { EXPECT_EQ(view(), (View{"Recipe 10x", 1, "Recipe 10x", 17})); });
  term_.push_key(k::kF5);
  EXPECT_TRUE(run_list());
  ASSERT_EQ(form_.calls.size(), 3u);
  EXPECT_EQ(form_.calls[0].action, 2);
  EXPECT_EQ(form_.calls[0].name, numbered(3));
  EXPECT_EQ(form_.calls[1].name, numbered(4));
  EXPECT_EQ(form_.calls[2].name, "Recipe 10x");
}

TEST_F(RecipeList, DeleteRefillsThePage) {
  add_numbered(20);
  form_.plans = {{true, ""}, {false, ""}, {true, ""}};
  term_.push_key(k::kDel);  // row 1: the page starts at the next recipe, row 1 stays highlighted
  term_.push_action([&] { EXPECT_EQ(view(), (View{numbered(2), 1, numbered(2), 17})); });
  term_.push_keys({k::kDown, k::kF3});  // abandoned: nothing changes
  term_.push_action([&] { EXPECT_EQ(view(), (View{numbered(2), 2, numbered(3), 17})); });
  term_.push_key(k::kDel);  // a middle row: refilled from row 1, same row highlighted
  term_.push_action([&] {
    EXPECT_EQ(view(), (View{numbered(2), 2, numbered(4), 17}));
    EXPECT_EQ(name_at(17), numbered(19));
  });
  term_.push_key(k::kF5);
  EXPECT_TRUE(run_list());
  ASSERT_EQ(form_.calls.size(), 3u);
  EXPECT_EQ(form_.calls[0].action, 3);
  EXPECT_EQ(form_.calls[0].name, numbered(1));
  EXPECT_EQ(form_.calls[2].name, numbered(3));
}

TEST_F(RecipeList, DeletingTheLastNameOfAShortPageMovesToRowOne) {
  add_numbered(4);
  form_.plans = {{true, ""}};
  term_.push_keys({k::kEnd, k::kDel});
  term_.push_action([&] { EXPECT_EQ(view(), (View{numbered(1), 1, numbered(1), 3})); });
  term_.push_key(k::kF5);
  EXPECT_TRUE(run_list());
}

TEST_F(RecipeList, DeletingTheOnlyRecipeOpensTheFormToAdd) {
  add("Lonely Loaf");
  form_.plans = {{true, ""}, {true, "Fresh Start"}};
  term_.push_key(k::kDel);
  term_.push_action([&] { EXPECT_EQ(view(), (View{"Fresh Start", 1, "Fresh Start", 1})); });
  term_.push_key(k::kF5);
  EXPECT_TRUE(run_list());
  ASSERT_EQ(form_.calls.size(), 2u);
  EXPECT_EQ(form_.calls[0].action, 3);
  EXPECT_EQ(form_.calls[1].action, 1);
}

// A row whose recipe was removed behind the list's back: Enter rebuilds the page from the first
// recipe, Del does nothing.
TEST_F(RecipeList, VanishedRecipe) {
  add_numbered(20);
  term_.push_keys({k::kDown, k::kDown});
  term_.push_action([&] {
    auto& file = files::recipes(program_).file();
    ASSERT_EQ(file.set_position(data::kByName), 0);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(file.next_record(), 0);
    ASSERT_EQ(file.delete_record(), 0) << keyed::error_text();
  });
  term_.push_key(k::kDel);
  term_.push_action([&] { EXPECT_EQ(view(), (View{numbered(1), 3, numbered(3), 17})); });
  term_.push_key(k::kEnter);
  term_.push_action([&] { EXPECT_EQ(view(), (View{numbered(1), 1, numbered(1), 17})); });
  term_.push_key(k::kF5);
  EXPECT_TRUE(run_list());
  EXPECT_TRUE(form_.calls.empty());
}

// The aliases the list sets outlive it: after one visit F4 takes the menu's choice as Enter does.
TEST_F(RecipeList, F4ActsAsEnterInTheMenuAfterTheList) {
  register_main_menu(program_);
  app::register_procedure(program_, {.name = "PRN_TAV",
                                     .kind = app::ProcKind::kProcedure,
                                     .params = {},
                                     .body = &stand_in_print});
  add_numbered(2);
  term_.push_keys({'T', k::kF5});
  term_.push_action([&] {
    EXPECT_EQ(term_.cell(7, 34).attr, 0x0F) << "back in the menu on the database choice";
  });
  term_.push_keys({k::kDown, k::kF4, 'q'});
  EXPECT_EQ(fx_.run("MAIN"), testing::ProgramFixture::End::kReturned);
  ASSERT_EQ(form_.calls.size(), 1u);
  EXPECT_EQ(form_.calls[0].name, "PRN_TAV");
  EXPECT_EQ(term_.pending(), 0u);
}

// ---- F7: the word search -----------------------------------------------------------------------

class WordSearch : public RecipeList {
 protected:
  static constexpr int kF7 = k::f(7);
  // A recipe with one ingredient line.
  void add(std::string_view name, std::string_view ingredient) {
    auto& rf = files::recipes(program_);
    rf.file().clear_record();
    text::assign(rf.name(), name);
    text::assign(rf.ingredient(1), ingredient);
    ASSERT_EQ(rf.file().add_record(), 0) << keyed::error_text() << " adding " << name;
  }
  void search(std::string_view words) {
    term_.push_key(kF7);
    term_.push_text(words);
    term_.push_key(k::kEnter);
  }
  std::string title_row() const { return std::string(text::clip(term_.text(2, 2, 78))); }
  std::string title() const {
    const std::string row = title_row();
    return row.substr(std::min(row.size(), row.find_first_not_of(' ')));
  }
};

TEST_F(WordSearch, TheWindowInTheListsStyleAndWhatItFinds) {
  add("Cherry Pie", "cherries");
  add("Apple Pie", "apples");
  add("chilled cherry soup", "sour cherries");
  term_.push_key(kF7);
  term_.push_action([&] {
    // Frame, red title bar, white on blue inside, the entry in the form's colours, a shadow.
    EXPECT_EQ(term_.cell(8, 11).ch, 0xC9);
    EXPECT_EQ(term_.cell(8, 11).attr, 0x1F);
    EXPECT_EQ(term_.cell(15, 70).ch, 0xBC);
    EXPECT_EQ(term_.text(9, 29, 24), "FIND TAVORIN BY ANY WORD");
    EXPECT_EQ(term_.cell(9, 12).attr, 0x4F);
    EXPECT_EQ(term_.text(11, 13, 5), "Words");
    EXPECT_EQ(term_.cell(11, 22).attr, 0x30) << "the entry line being edited";
    EXPECT_EQ(term_.cell(16, 12).attr, 0x08) << "shadow";
    EXPECT_TRUE(term_.cursor().visible);
    EXPECT_EQ(term_.cursor().row + 1, 11);
    EXPECT_EQ(cursor_col(), 22);
  });
  term_.push_text("CHERR*");
  term_.push_key(k::kEnter);
  term_.push_action([&] {
    EXPECT_EQ(view(), (View{"Cherry Pie", 1, "Cherry Pie", 2}));
    EXPECT_EQ(name_at(2), "chilled cherry soup");
    EXPECT_EQ(title(), "2 RECIPES HOLD: cherr*");
    EXPECT_EQ(term_.cell(2, 40).attr, 0x4F);
    EXPECT_EQ(term_.cell(8, 11).ch, ' ') << "the window is gone";
    EXPECT_EQ(term_.cell(8, 11).attr, 0x1F);
    EXPECT_TRUE(term_.beeps().empty());
  });
  search("-cherries");  // a search among found recipes searches the whole collection again
  term_.push_action([&] {
    EXPECT_EQ(view(), (View{"Apple Pie", 1, "Apple Pie", 1}));
    EXPECT_EQ(title(), "1 RECIPE HOLDS: -cherries");
  });
  term_.push_key(k::kEsc);  // the whole collection again, the title back
  term_.push_action([&] {
    EXPECT_EQ(view(), (View{"Apple Pie", 1, "Apple Pie", 3}));
    EXPECT_EQ(title(), "VELMORANTE TAVORIN ON FILE");
    EXPECT_EQ(term_.text(2, 28, 26), "VELMORANTE TAVORIN ON FILE");
  });
  term_.push_key(k::kF5);
  EXPECT_TRUE(run_list());
  EXPECT_TRUE(form_.calls.empty());
}

TEST_F(WordSearch, NoMatchBeepsAndLeavesTheListAsItWas) {
  add("Cherry Pie", "cherries");
  add("Apple Pie", "apples");
  term_.push_key(k::kDown);
  search("plum  cherries");
  term_.push_action([&] {
    EXPECT_EQ(term_.beeps().size(), 1u);
    EXPECT_EQ(std::string(text::clip(term_.text(13, 13, 56))), "NO RECIPE HOLDS: plum cherries");
    EXPECT_EQ(term_.cell(13, 13).attr, 0x1E);
  });
  term_.push_key(k::kEsc);  // the window closes; the list is as it was
  term_.push_action([&] {
    EXPECT_EQ(view(), (View{"Apple Pie", 2, "Cherry Pie", 2}));
    EXPECT_EQ(title(), "VELMORANTE TAVORIN ON FILE");
  });
  search("apples");
  term_.push_action([&] { EXPECT_EQ(title(), "1 RECIPE HOLDS: apples"); });
  search("");  // F7 with no words: the whole collection again
  term_.push_action([&] {
    EXPECT_EQ(view(), (View{"Apple Pie", 1, "Apple Pie", 2}));
    EXPECT_EQ(title(), "VELMORANTE TAVORIN ON FILE");
  });
  term_.push_key(k::kF5);
  EXPECT_TRUE(run_list());
}

// F10 completes the window as Enter does and F5 leaves it as Esc does, the keys' meaning in
// every other window; neither beeps.
TEST_F(WordSearch, F10SearchesAndF5LeavesTheWindow) {
  add("Cherry Pie", "cherries");
  add("Apple Pie", "apples");
  term_.push_key(kF7);
  term_.push_text("apples");
  term_.push_key(k::kF10);
  term_.push_action([&] {
    EXPECT_EQ(title(), "1 RECIPE HOLDS: apples");
    EXPECT_EQ(term_.cell(8, 11).ch, ' ') << "the window is gone";
  });
  term_.push_key(kF7);
  term_.push_text("cherries");
  term_.push_key(k::kF5);
  term_.push_action([&] {
    EXPECT_EQ(term_.cell(8, 11).ch, ' ') << "the window is gone";
    EXPECT_EQ(view(), (View{"Apple Pie", 1, "Apple Pie", 1})) << "the found list as it was";
    EXPECT_EQ(title(), "1 RECIPE HOLDS: apples");
    EXPECT_TRUE(term_.beeps().empty());
  });
  term_.push_key(k::kF5);  // the list's own F5: back to the menu
  EXPECT_TRUE(run_list());
  EXPECT_TRUE(form_.calls.empty());
}

// F8 among found recipes hands PRN_ONE the highlighted one and all found, in list order; once
// the whole collection is back, none.
TEST_F(WordSearch, F8HandsTheFoundRecipesToThePrintout) {
  app::register_procedure(program_, {.name = "PRN_ONE",
                                     .kind = app::ProcKind::kProcedure,
                                     .params = {{app::Param::Type::kNumber, 0}},
                                     .body = &stand_in_print_one});
  add("Plum Cake", "plums");
  add("Apple Pie", "apples");
  add("Plum Jam", "plums");
  search("plums");
  term_.push_keys({k::kDown, k::f(8), k::kEsc, k::f(8)});
  term_.push_key(k::kF5);
  EXPECT_TRUE(run_list());
  auto names = [&] {
    std::vector<std::pair<int, std::string>> out;
    for (const auto& call : form_.calls) out.emplace_back(call.action, call.name);
    return out;
  };
  EXPECT_EQ(names(),
            (std::vector<std::pair<int, std::string>>{
                {-2, "Plum Jam"}, {-3, "Plum Cake"}, {-3, "Plum Jam"}, {-2, "Apple Pie"}}));
  EXPECT_TRUE(program_.globals.FOUND.empty());
}

// Among found recipes the list pages, locates and changes as over the whole collection.
TEST_F(WordSearch, PagingLocatorAndChangesAmongFoundRecipes) {
  for (int i = 1; i <= 40; ++i) add(numbered(i), i % 2 ? "leeks" : "carrots");  // odd: leeks
  auto odd = [](int n) { return numbered(2 * n - 1); };                         // n-th found
  form_.plans = {{true, "", "carrots"}, {true, "Recipe 10 leeks", ""}};
  search("leeks");
  script_steps({
      {{}, View{odd(1), 1, odd(1), 17}},
      {{k::kPgDn}, View{odd(4), 1, odd(4), 17}},  // the last full page
      {{k::kCtrlPgUp}, View{odd(1), 1, odd(1), 17}},
      {{k::kCtrlPgDn}, View{odd(4), 17, odd(20), 17}},
      {{k::kUp}, View{odd(4), 16, odd(19), 17}},
      {{k::kHome}, View{odd(4), 1, odd(4), 17}},
      {{k::kUp}, View{odd(3), 1, odd(3), 17}},  // scrolls in the found recipe before
      {{'r', 'e', 'c', 'i', 'p', 'e', ' ', '2'}, View{odd(4), 8, odd(11), 17}},
      // Changed so that it is no longer found: it leaves, the page starts where it was.
      {{k::kCtrlPgUp, k::kDown, k::kEnter}, View{odd(3), 2, odd(4), 17}},
      {{k::kIns}, View{odd(5), 2, "Recipe 10 leeks", 17}},  // added and found: it comes in
  });
  term_.push_action([&] {
    EXPECT_EQ(title(), "20 RECIPES HOLD: leeks");
    EXPECT_EQ(name_at(3), odd(6));
  });
  term_.push_key(k::kF5);
  EXPECT_TRUE(run_list());
  ASSERT_EQ(form_.calls.size(), 2u);
  EXPECT_EQ(form_.calls[0].name, odd(2));
}

}  // namespace
}  // namespace tav::screens
