/*
 * Drives the field engine with scripted keys and checks what completes, what ends up in the bound
 * variables, what the cells show and how often it beeps. A test builds a Rig, opens a screen
 * definition over its own text variables, queues keys on the fake terminal and then calls
 * accept_field, which consumes them. Most scenarios are rows of a case table; the form, pause and
 * text area tables run through one loop, drive, and the menu has a loop of its own that also
 * records the choice. Actions queued between keys look at the terminal while a field is still
 * waiting. Typing lives on the screen until a field completes or store_fields copies it, so
 * several tests check cells and variables separately.
 */
#include "runtime/fields/field_engine.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fields/rig.hpp"
#include "runtime/text/fixed_text.hpp"

namespace tav::fields {
namespace {

using testing::Rig;
using testing::Terminated;
using namespace keys;

// One accept_field result: the completed field and the last key.
struct Step {
  // Counted from 1 over the items that can complete. Boxes are not counted: in the menu screen
  // below the box comes first, yet the menu is field 3, after two placeholders.
  int field;
  // This is 0 when the field completed without a key, as a placeholder does after opening or a
  // field does during complete_rest.
  int key;
  bool operator==(const Step&) const = default;
};

// Serves the failure messages only. Keys without a name here print as their character or, failing
// that, as their number.
std::string key_name(int k) {
  switch (k) {
    case 0:
      return "0";
    case kEsc:
      return "Esc";
    case kEnter:
      return "Enter";
    case kUp:
      return "Up";
    case kDown:
      return "Down";
    case kTab:
      return "Tab";
    case kShiftTab:
      return "ShiftTab";
    case kLeft:
      return "Left";
    case kF5:
      return "F5";
    case kF10:
      return "F10";
    default:
      return is_character(k) ? std::string(1, static_cast<char>(k)) : std::to_string(k);
  }
}

// gtest finds this by argument-dependent lookup when it prints a mismatch, so it has to stay in
// the same namespace as Step.
std::ostream& operator<<(std::ostream& os, const Step& s) {
  return os << "(" << s.field << "," << key_name(s.key) << ")";
}

// The shape every procedure has: F5 and F10 the stop keys; F5 ends, F10 stores all fields and
// completes the rest from the current field; field 1 completed by Esc ends. `react` plays the
// procedure's own part after each completion. Runs until the script is used up.
std::vector<Step> drive(Rig& r, const std::function<void(Rig&, int)>& react = {}) {
  // The stop keys are set from scratch, so a case depends on F5 and F10 alone and not on what the
  // Rig starts with.
  r.kb.clear_stop_keys();
  r.kb.add_stop_key(kF5);
  r.kb.add_stop_key(kF10);
  std::vector<Step> steps;
  try {
    // The bound turns an engine that completes fields endlessly without reading a key into a
    // failed comparison of steps instead of a hanging test.
    for (int guard = 0; guard < 100; ++guard) {
      const int n = r.fe.accept_field();
      steps.push_back({n, r.kb.last_key()});
      // Esc counts as the end only at field 1; a backward move to an entry is not a completion and
      // gives no step. The break comes before `react`, so a procedure's part does not run for the
      // ending key.
      if (r.kb.last_key() == kF5 || (n == 1 && r.kb.last_key() == kEsc)) break;
      if (r.kb.last_key() == kF10) {
        // The order matters: the typing is stored first, then the current field is selected again,
        // so that complete_rest begins with it. F10 in field 2 therefore gives {2,F10} followed by
        // {2,0}, {3,0} and so on. The `continue` keeps `react` away from the F10 step itself, but
        // it does see the steps with key 0.
        r.fe.store_fields();
        r.fe.select_relative(0);
        r.fe.complete_rest();
        continue;
      }
      if (react) react(r, n);
    }
  } catch (const Terminated&) {
  }
  // When the script runs out, the steps gathered so far are still returned. The field that was
  // waiting at that moment has not completed and is missing from them.
  return steps;
}

// ---- entry fields, backward moves, complete_rest: a small form ---------------------------------

struct FormVars {
  // The lengths match the cells of the items below (10, 5, 6, 3 x 8 and 4), and the order of the
  // members is the order of the `var` indexes.
  text::Text<10> name;
  text::Text<5> time;
  text::Text<6> ing;
  text::Text<24> notes;  // text area, 3 lines of 8
  text::Text<4> last;
};

// The placeholder is field 1, so the field number is `var` + 2: name is field 2, time 3, ing 4,
// notes 5 and last 6. The expected steps below use these numbers.
constexpr Item kFormItems[] = {
    {.kind = Kind::kPlaceholder, .row = 1, .col = 40},
    {.kind = Kind::kEntry,
     .row = 3,
     .col = 8,
     .cols = 10,
     .attr = 0x1E,
     .edit_attr = 0x30,
     .var = 0,
     .required = true},
    {.kind = Kind::kEntry,
     .row = 3,
     .col = 30,
     .cols = 5,
     .attr = 0x1E,
     .edit_attr = 0x30,
     .var = 1},
    {.kind = Kind::kEntry,
     .row = 5,
     .col = 3,
     .cols = 6,
     .attr = 0x1E,
     .edit_attr = 0x30,
     .var = 2},
    {.kind = Kind::kTextArea,
     .row = 7,
     .col = 3,
     .rows = 3,
     .cols = 8,
     .attr = 0x1E,
     .edit_attr = 0x30,
     .var = 3},
    {.kind = Kind::kEntry,
     .row = 12,
     .col = 3,
     .cols = 4,
     .attr = 0x1E,
     .edit_attr = 0x30,
     .var = 4},
};
// The window is given as row, column, rows and columns, here the full 25x80 screen, followed by
// the attribute it is filled with.
const ScreenDef kForm{{1, 1, 25, 80}, 0x1F, kFormItems};

// The position in this list is what an item's `var` refers to. The spans point into `v`, so `v`
// has to outlive the engine's use of the screen.
void open_form(Rig& r, FormVars& v) {
  r.fe.open_screen(
      kForm, {{v.name.span()}, {v.time.span()}, {v.ing.span()}, {v.notes.span()}, {v.last.span()}});
}

// `start` and `end` are the contents of the variables, not of the screen; the two differ after F5,
// which leaves typing unstored. `react` is handed to drive and stays empty where the case needs no
// procedure of its own.
struct FormCase {
  const char* what;
  FormVars start;
  std::vector<int> keys;
  std::vector<Step> steps;
  FormVars end;
  int beeps = 0;
  std::function<void(Rig&, int)> react = {};
};

// Parameters left out give blank fields. The texts are padded to their full length, so the same
// helper serves for the starting values and for comparing whole contents afterwards.
FormVars vars(std::string_view name, std::string_view time = "", std::string_view ing = "",
              std::string_view notes = "", std::string_view last = "") {
  FormVars v;
  v.name = name;
  v.time = time;
  v.ing = ing;
  v.notes = notes;
  v.last = last;
  return v;
}

// The braces pick the iterator-range constructor, since the iterators cannot be list elements of
// type int. Each character becomes one key code.
std::vector<int> text_keys(std::string_view s) {
  return {s.begin(), s.end()};
}
// Joins typed text and named keys into one script, for example "J" and then Enter.
std::vector<int> cat(std::initializer_list<std::vector<int>> parts) {
  std::vector<int> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(FieldEngineForm, KeyScripts) {
  const Step open{1, 0};  // the placeholder completes at once, last_key 0 from open_screen
  // Completions are listed, backward moves are not. With time "12:00", the script Enter, "99", Up,
  // Enter, Enter gives {2,Enter}, {2,Enter}, {3,Enter}: Up discards the 99 and returns to field 2
  // without a step, and the last Enter completes field 3 with its old value. In the case of the
  // required blank entry, Enter and Down are both refused, hence the 2 beeps, and the field
  // completes once "x" is there.
  const std::vector<FormCase> cases = {
      {"Esc on the unchanged first entry goes back to placeholder 1, which sees Esc",
       vars("pie"),
       {kEsc},
       {open, {1, kEsc}},
       vars("pie")},
      {"Up from the first entry also ends at field 1",
       vars("pie"),
       {kUp},
       {open, {1, kUp}},
       vars("pie")},
      {"typing overwrites from column 1",
       vars("hello"),
       cat({text_keys("J"), {kEnter}}),
       {open, {2, kEnter}},
       vars("Jello")},
      {"stored left-justified", vars("  ab"), {kEnter}, {open, {2, kEnter}}, vars("ab")},
      {"blanks typed in front are dropped on completion",
       vars("n", "ab"),
       cat({{kEnter}, text_keys("  x"), {kEnter}}),
       {open, {2, kEnter}, {3, kEnter}},
       vars("n", "x")},
      {"a required blank entry beeps and stays until filled",
       vars(""),
       cat({{kEnter, kDown}, text_keys("x"), {kEnter}}),
       {open, {2, kEnter}},
       vars("x"),
       2},
      {"Down and Tab complete forward",
       vars("a", "1"),
       {kDown, kTab},
       {open, {2, kDown}, {3, kTab}},
       vars("a", "1")},
      {"an 11th character in a 10-wide entry is not stored and beeps",
       vars(""),
       cat({text_keys("abcdefghijK"), {kEnter}}),
       {open, {2, kEnter}},
       vars("abcdefghij"),
       1},
      {"Up drops the changes and moves back to the entered field",
       vars("n", "12:00"),
       cat({{kEnter}, text_keys("99"), {kUp, kEnter, kEnter}}),
       {open, {2, kEnter}, {2, kEnter}, {3, kEnter}},
       vars("n", "12:00")},
      {"Esc first restores, then goes back",
       vars("n", "12:00"),
       cat({{kEnter}, text_keys("zz"), {kEsc, kEsc, kEsc}}),
       {open, {2, kEnter}, {1, kEsc}},
       vars("n", "12:00")},
      {"Shift-Tab goes back like Up",
       vars("n", "t"),
       cat({{kEnter}, text_keys("q"), {kShiftTab, kF5}}),
       {open, {2, kEnter}, {2, kF5}},
       vars("n", "t")},
      {"backward moves climb the entered fields one by one",
       vars("n", "t", "i"),
       {kEnter, kEnter, kUp, kUp, kUp},
       {open, {2, kEnter}, {3, kEnter}, {1, kUp}},
       vars("n", "t", "i")},
      {"F5 completes the field but does not store it",
       vars("old"),
       cat({text_keys("NEW"), {kF5}}),
       {open, {2, kF5}},
       vars("old")},
      {"F10 stores all fields and completes the rest, last_key 0; the last field is edited again",
       vars("n", "t", "i", "notes", "L"),
       cat({text_keys("m"), {kF10}}),
       {open, {2, kF10}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}},
       vars("m", "t", "i", "notes", "L")},
      {"complete_rest stops at a required blank entry, which is then edited normally",
       vars("", "t"),
       cat({{kF10}, text_keys("k"), {kEnter, kEnter}}),
       {open, {2, kF10}, {2, kEnter}, {3, kEnter}},
       vars("k", "t"),
       1},
      {"after the last field the last field is edited again",
       vars("n", "t", "i", "", "L"),
       cat({{kEnter, kEnter, kEnter}, {kDown, kDown, kEnter}, {kEnter}, text_keys("w"), {kEnter}}),
       {open, {2, kEnter}, {3, kEnter}, {4, kEnter}, {5, kEnter}, {6, kEnter}, {6, kEnter}},
       vars("n", "t", "i", "", "w")},
      {"select_field past fields: back moves skip the ones never entered",
       vars("n", "t", "i"),
       {kEnter, kEsc, kEnter, kF5},
       {open, {2, kEnter}, {2, kEnter}, {4, kF5}},
       vars("n", "t", "i"),
       0,
       [](Rig& r, int n) {
         // Completing field 2 jumps over field 3, which is then not entered. Esc in field 4
         // therefore returns to field 2; its Enter jumps again, and F5 ends in field 4.
         if (n == 2) r.fe.select_field(4);
       }},
      {"selecting the completed field again during complete_rest ends it (no endless loop)",
       vars("dup", "t"),
       {kF10, kEnter},
       {open, {2, kF10}, {2, 0}, {2, kEnter}},
       vars("dup", "t"),
       0,
       [](Rig& r, int n) {
         // Testing for key 0 refuses the name only while complete_rest is completing it. Selecting
         // field 2 again ends that run, so the field waits for a key, and the Enter that follows
         // is accepted as a normal completion.
         if (n == 2 && r.kb.last_key() == 0) r.fe.select_field(2);  // a refused name
       }},
  };
  for (const FormCase& c : cases) {
    SCOPED_TRACE(c.what);
    Rig r;
    FormVars v = c.start;
    open_form(r, v);
    // The whole script is queued before drive starts, because accept_field reads it while it
    // waits.
    for (int k : c.keys) r.term.push_key(k);
    EXPECT_EQ(drive(r, c.react), c.steps);
    // view() includes the padding blanks, so characters left behind after a shorter value would
    // show up here.
    EXPECT_EQ(v.name.view(), c.end.name.view());
    EXPECT_EQ(v.time.view(), c.end.time.view());
    EXPECT_EQ(v.ing.view(), c.end.ing.view());
    EXPECT_EQ(v.notes.view(), c.end.notes.view());
    EXPECT_EQ(v.last.view(), c.end.last.view());
    EXPECT_EQ(static_cast<int>(r.term.beeps().size()), c.beeps);
  }
}

// An entry that is replaced by typing: the first character typed blanks the filled-in value;
// a key other than a character first leaves the value to be edited as in any entry.
TEST(FieldEngineEntry, ReplaceOnTypeBlanksTheValueOnlyForAFirstCharacter) {
  // The single entry is field 1, as no placeholder comes before it.
  constexpr Item kItems[] = {
      {.kind = Kind::kEntry, .row = 3, .col = 8, .cols = 3, .var = 0, .replace_on_type = true}};
  const ScreenDef def{{1, 1, 25, 80}, 0x1F, kItems};
  struct Case {
    const char* what;
    std::vector<int> keys;
    std::string_view stored;
  };
  // The starting value is "12 ". Right puts the cursor on the 2, so typing 5 gives "15 ". End and
  // Backspace remove the 2, and 9 follows the 1. Del leaves "2  ", which the 7 overwrites. After
  // "3" and Esc the value is "12 " again, and the 8 blanks it as a first character would.
  const std::vector<Case> cases = {
      {"one character replaces both digits", cat({text_keys("6"), {kEnter}}), "6  "},
      {"only the first character blanks the field", cat({text_keys("64"), {kEnter}}), "64 "},
      {"Enter keeps the value", {kEnter}, "12 "},
      {"a cursor key first: typing overwrites there", cat({{kRight}, text_keys("5"), {kEnter}}),
       "15 "},
      {"End and Backspace first edit the value",
       cat({{kEnd, kBackspace}, text_keys("9"), {kEnter}}), "19 "},
      {"Del first edits the value", cat({{kDel}, text_keys("7"), {kEnter}}), "7  "},
      {"after Esc restores the value the next character replaces it again",
       cat({text_keys("3"), {kEsc}, text_keys("8"), {kEnter}}), "8  "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig r;
    text::Text<3> v("12");
    r.fe.open_screen(def, {{v.span()}});
    for (int k : c.keys) r.term.push_key(k);
    EXPECT_EQ(r.fe.accept_field(), 1);
    EXPECT_EQ(v.view(), c.stored);
    // The cells must agree with the variable: a digit of the old value left on the screen would
    // pass the check before this one.
    EXPECT_EQ(r.cells(3, 8, 3), c.stored);
  }
}

TEST(FieldEngineForm, EditedEntryShowsEditAttrAndCursorThenItsOwnColours) {
  Rig r;
  FormVars v = vars("pie");
  open_form(r, v);
  EXPECT_EQ(r.cells(3, 8, 10), "pie       ");
  EXPECT_EQ(r.screen.cell(3, 8).attr, 0x1E);
  platform::Cursor cur{};
  std::string during;
  uint8_t attr_during = 0, attr_end_during = 0, other_during = 0;
  r.term.push_text("ab");
  // The action runs when the script reaches it, after "ab" has been handled and while the field
  // waits for its next key. That is the moment at which the edit colours and the cursor can be
  // seen.
  r.term.push_action([&] {
    cur = r.term.cursor();
    during = r.term.text(3, 8, 10);
    attr_during = r.term.cell(3, 8).attr;
    // Column 17 is the last cell of the entry (8 + 10 - 1): the edit colour has to cover the blank
    // part too. Column 30 belongs to the time entry, which is not being edited.
    attr_end_during = r.term.cell(3, 17).attr;
    other_during = r.term.cell(3, 30).attr;
  });
  r.term.push_key(kF5);
  EXPECT_EQ(drive(r), (std::vector<Step>{{1, 0}, {2, kF5}}));
  EXPECT_EQ(during, "abe       ");
  EXPECT_EQ(cur, (platform::Cursor{2, 9, true}));  // row 3, column 10: after "ab"
  EXPECT_EQ(attr_during, 0x30);
  EXPECT_EQ(attr_end_during, 0x30);
  EXPECT_EQ(other_during, 0x1E);
  // The stop key left the typing on the screen, in the field's own colours, and not stored.
  EXPECT_EQ(r.cells(3, 8, 10), "abe       ");
  EXPECT_EQ(r.screen.cell(3, 8).attr, 0x1E);
  EXPECT_EQ(r.screen.cell(3, 17).attr, 0x1E);
  EXPECT_FALSE(r.screen.cursor().visible);
  EXPECT_EQ(v.name.view(), "pie       ");
  // F5 left "abe" on the screen and "pie" in the variable. store_fields takes what the screen
  // shows, even though the field has already completed.
  r.fe.store_fields();
  EXPECT_EQ(v.name.view(), "abe       ");
}

TEST(FieldEngineForm, CursorKeysBackspaceAndDelEditInPlace) {
  struct Case {
    const char* what;
    const char* start;
    std::vector<int> keys;
    const char* end;
    int beeps;
  };
  // Typing a tenth character leaves the cursor past the last cell, so Backspace removes that
  // character: "0123456789" becomes "012345678", and Z fills the gap. End or Right in a full field
  // stops on the last cell instead, so Backspace removes the character before it: "abcdefghij"
  // loses its i and becomes "abcdefghj".
  const std::vector<Case> cases = {
      {"End then type appends", "abc", cat({{kEnd}, text_keys("d")}), "abcd", 0},
      {"Right, Right, Backspace removes the second",
       "abcdef",
       {kRight, kRight, kBackspace},
       "acdef",
       0},
      {"Del removes under the cursor and shifts the rest", "abcdef", {kRight, kDel}, "acdef", 0},
      {"Backspace at column 1 does nothing", "abc", {kBackspace}, "abc", 0},
      {"Left at column 1 stays", "abc", cat({{kLeft}, text_keys("X")}), "Xbc", 0},
      {"Home returns to column 1", "abc", cat({{kRight, kRight, kHome}, text_keys("X")}), "Xbc", 0},
      {"Ins changes nothing: typing still overwrites", "abc", cat({{kIns}, text_keys("X")}), "Xbc",
       0},
      {"after a full field Backspace removes the last character", "",
       cat({text_keys("0123456789"), {kBackspace}, text_keys("Z")}), "012345678Z", 0},
      {"a full field refuses more", "", text_keys("0123456789AB"), "0123456789", 2},
      {"Right stops on the last cell", "abcdefghij", cat({{kEnd, kRight, kRight}, text_keys("Z")}),
       "abcdefghiZ", 0},
      {"keys without a meaning beep", "abc", {kPgUp, kF1, kF11, kF12, alt('X')}, "abc", 5},
      // End in a full field lands where Right does on the last cell, and acts the same there.
      {"End in a full field: typing overwrites the last character", "abcdefghij",
       cat({{kEnd}, text_keys("Z")}), "abcdefghiZ", 0},
      {"End in a full field: Backspace removes the character before the cursor",
       "abcdefghij",
       {kEnd, kBackspace},
       "abcdefghj",
       0},
      {"Right to the last cell: Backspace removes the same character",
       "abcdefghij",
       {kRight, kRight, kRight, kRight, kRight, kRight, kRight, kRight, kRight, kBackspace},
       "abcdefghj",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig r;
    FormVars v = vars(c.start);
    open_form(r, v);
    for (int k : c.keys) r.term.push_key(k);
    // Enter completes the entry and so stores it. The script then runs out in the next field,
    // which ends drive; its steps are of no interest here.
    r.term.push_key(kEnter);
    drive(r);
    EXPECT_EQ(v.name.clipped(), c.end);
    EXPECT_EQ(static_cast<int>(r.term.beeps().size()), c.beeps);
  }
}

// ---- menu: two placeholders, then the menu (the main menu's shape) ------------------------------

constexpr MenuChoice kChoices[] = {
    {.row = 7,
     .col = 34,
     .text = "AVORIN DATABASE",
     .letter = 'T',
     .attr = 0x70,
     .highlight_attr = 0x0F},
    {.row = 9, .col = 34, .text = "RINT TAVORIN", .letter = 'P', .highlight_attr = 0x0F},
    {.row = 11, .col = 34, .text = "UIT PROGRAM", .letter = 'Q', .highlight_attr = 0x0F},
};
// The box is drawn but has no field number, so the menu is field 3. Its variable receives the text
// of the choice taken, without the separate letter: "AVORIN DATABASE" for T.
constexpr Item kMenuItems[] = {
    {.kind = Kind::kBox, .row = 3, .col = 24, .rows = 19, .cols = 35, .attr = 0x70},
    {.kind = Kind::kPlaceholder},
    {.kind = Kind::kPlaceholder},
    {.kind = Kind::kMenu, .var = 0, .choices = kChoices},
};
const ScreenDef kMenu{{1, 1, 25, 80}, 0x4F, kMenuItems};

struct MenuStep {
  // `choice` counts from 1 and is 0 when the completion took none, as with a placeholder, Esc or a
  // stop key.
  int field, key, choice;
  bool operator==(const MenuStep&) const = default;
};
std::ostream& operator<<(std::ostream& os, const MenuStep& s) {
  return os << "(" << s.field << "," << key_name(s.key) << "," << s.choice << ")";
}

TEST(FieldEngineMenu, KeyScripts) {
  struct Case {
    const char* what;
    const char* pick;
    std::vector<int> keys;
    std::vector<MenuStep> steps;
    const char* pick_after;
    int beeps = 0;
  };
  const MenuStep in1{1, 0, 0}, in2{2, 0, 0};
  // The menu is the last field, so it is edited again after a choice, and its variable then
  // decides where the highlight starts. Up and Enter take choice 3; on the next entry Left twice
  // goes to 1, Right to 2, and Enter takes 2. In the F10 case the first step has choice 0, and
  // choice 2 appears with the {3,0} that complete_rest produces.
  const std::vector<Case> cases = {
      {"Esc goes back over both placeholders to field 1", "", {kEsc}, {in1, in2, {1, kEsc, 0}}, ""},
      {"Enter takes choice 1 when the variable is blank",
       "",
       {kEnter},
       {in1, in2, {3, kEnter, 1}},
       "AVORIN DATABASE"},
      {"letters take a choice at once, in either case",
       "",
       {'p', 'T'},
       {in1, in2, {3, 'p', 2}, {3, 'T', 1}},
       "AVORIN DATABASE"},
      {"other letters and keys beep",
       "",
       {'x', '1', kF1, 'q'},
       {in1, in2, {3, 'q', 3}},
       "UIT PROGRAM",
       3},
      {"Down wraps from the last choice to the first",
       "",
       {kDown, kDown, kDown, kEnter},
       {in1, in2, {3, kEnter, 1}},
       "AVORIN DATABASE"},
      {"Up wraps from the first to the last; Left and Right move too",
       "",
       {kUp, kEnter, kLeft, kLeft, kRight, kEnter},
       {in1, in2, {3, kEnter, 3}, {3, kEnter, 2}},
       "RINT TAVORIN"},
      {"the variable decides the highlight on entry",
       "UIT PROGRAM",
       {kEnter},
       {in1, in2, {3, kEnter, 3}},
       "UIT PROGRAM"},
      {"a stop key completes with choice 0 and stores nothing",
       "UIT PROGRAM",
       {kDown, kF5},
       {in1, in2, {3, kF5, 0}},
       "UIT PROGRAM"},
      {"F10 takes the highlighted choice through store_fields and complete_rest",
       "",
       {kDown, kF10},
       {in1, in2, {3, kF10, 0}, {3, 0, 2}},
       "RINT TAVORIN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig r;
    text::Text<32> pick(c.pick);
    r.fe.open_screen(kMenu, {{pick.span()}});
    for (int k : c.keys) r.term.push_key(k);
    std::vector<MenuStep> steps;
    r.kb.add_stop_key(kF5);
    r.kb.add_stop_key(kF10);
    try {
      for (int guard = 0; guard < 50; ++guard) {
        const int n = r.fe.accept_field();
        steps.push_back({n, r.kb.last_key(), r.fe.menu_choice()});
        if (r.kb.last_key() == kF5) break;
        if (r.kb.last_key() == kF10) {
          // Same order as in drive. For the menu, store_fields writes the highlighted choice to
          // the variable, which F5 in this loop does not do.
          r.fe.store_fields();
          r.fe.select_relative(0);
          r.fe.complete_rest();
        } else if (n == 1 && r.kb.last_key() == kEsc) {
          break;
        } else if (n == 2) {
          // An argument of 1 means the field after the one just completed, here the menu, as 0
          // means that field itself.
          r.fe.select_relative(1);
        }
      }
    } catch (const Terminated&) {
    }
    EXPECT_EQ(steps, c.steps);
    EXPECT_EQ(pick.clipped(), c.pick_after);
    EXPECT_EQ(static_cast<int>(r.term.beeps().size()), c.beeps);
  }
}

TEST(FieldEngineMenu, HighlightOnlyOnTheCurrentChoiceWhileAKeyIsAwaited) {
  Rig r;
  text::Text<32> pick;
  r.fe.open_screen(kMenu, {{pick.span()}});
  // Choice 1 in its own 0x70, the others in the cell's: the panel box's 0x70.
  EXPECT_EQ(r.screen.cell(7, 34), (platform::Cell{'A', 0x70}));
  // "RINT TAVORIN" has 12 characters from column 34, so column 45 holds its last letter.
  EXPECT_EQ(r.screen.cell(9, 45), (platform::Cell{'N', 0x70}));
  std::vector<uint8_t> first, second;
  // The sampled cells are the two ends of choice 1 (columns 34 to 48), the cell just behind it,
  // and the two ends of choice 2. Column 49 shows that the highlight does not run past the text.
  auto look = [&](std::vector<uint8_t>& into) {
    into = {r.term.cell(7, 34).attr, r.term.cell(7, 48).attr, r.term.cell(7, 49).attr,
            r.term.cell(9, 34).attr, r.term.cell(9, 45).attr};
  };
  // The first look comes before Down and sees choice 1 highlighted; the second comes after it and
  // sees the highlight moved to choice 2 and choice 1 back in its own colours.
  r.term.push_action([&] { look(first); });
  r.term.push_key(kDown);
  r.term.push_action([&] { look(second); });
  r.term.push_key(kF5);
  r.kb.add_stop_key(kF5);
  // These two calls complete the placeholders, which read no key, so the script is still untouched
  // when the menu is reached.
  r.fe.accept_field();
  r.fe.accept_field();
  r.fe.select_field(3);
  EXPECT_EQ(r.fe.accept_field(), 3);
  EXPECT_EQ(first, (std::vector<uint8_t>{0x0F, 0x0F, 0x70, 0x70, 0x70}));
  EXPECT_EQ(second, (std::vector<uint8_t>{0x70, 0x70, 0x70, 0x0F, 0x0F}));
  EXPECT_EQ(r.screen.cell(9, 34).attr, 0x70);  // colours back once the field is left
}

// ---- pause
// ---------------------------------------------------------------------------------------

constexpr Item kPauseItems[] = {
    {.kind = Kind::kPlaceholder},
    {.kind = Kind::kEntry, .row = 3, .col = 8, .cols = 3, .var = 0},
    {.kind = Kind::kPause, .row = 20, .col = 30, .text = "Any key", .attr = 0x1E},
};
// Field 1 is the placeholder, field 2 the entry and field 3 the pause.
const ScreenDef kPause{{1, 1, 25, 80}, 0x1F, kPauseItems};

TEST(FieldEnginePause, KeyScripts) {
  struct Case {
    const char* what;
    std::vector<int> keys;
    std::vector<Step> steps;
    bool straight_to_pause = false;  // the delete confirmation: field 1 selects the pause
  };
  const Step open{1, 0};
  // The pause is the last field and is awaited again after completing, so 'x', F1 and Down give
  // three steps for field 3. In the second case Esc and Up both return from the pause to field 2
  // without a step; the Enter between them completes field 2 and leads to the pause again, and F5
  // ends in field 2.
  const std::vector<Case> cases = {
      {"any key completes it",
       {kEnter, 'x', kF1, kDown},
       {open, {2, kEnter}, {3, 'x'}, {3, kF1}, {3, kDown}}},
      {"Esc and Up move back to the entered field",
       {kEnter, kEsc, kEnter, kUp, kF5},
       {open, {2, kEnter}, {2, kEnter}, {2, kF5}}},
      {"a stop key completes it; after F10 it completes again with last_key 0",
       {kEnter, kF10},
       {open, {2, kEnter}, {3, kF10}, {3, 0}}},
      {"with nothing entered before it Esc reaches field 1", {kEsc}, {open, {1, kEsc}}, true},
      {"Up there reaches field 1 too, with last_key Up", {kUp}, {open, {1, kUp}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig r;
    text::Text<3> v("abc");
    r.fe.open_screen(kPause, {{v.span()}});
    for (int k : c.keys) r.term.push_key(k);
    bool first = true;
    EXPECT_EQ(drive(r,
                    [&](Rig& rig, int n) {
                      // Only the first completion, that of the placeholder on opening, jumps to
                      // the pause. When Up later brings the script back to field 1, the procedure
                      // does not jump again.
                      if (n == 1 && c.straight_to_pause && first) rig.fe.select_field(3);
                      first = false;
                    }),
              c.steps);
  }
  Rig r;
  text::Text<3> v("abc");
  r.fe.open_screen(kPause, {{v.span()}});
  // Selecting the pause right after opening skips the first two fields, so the first accept_field
  // already returns 3. The text is still on the screen after the key.
  r.fe.select_field(3);
  r.term.push_key('k');
  EXPECT_EQ(r.fe.accept_field(), 3);
  EXPECT_EQ(r.cells(20, 30, 7), "Any key");
  EXPECT_EQ(r.screen.cell(20, 30).attr, 0x1E);
}

// ---- text area: field 1 an entry, field 2 the area of 3 lines of 8 at row 7, column 3 ----------

constexpr Item kAreaItems[] = {
    {.kind = Kind::kEntry,
     .row = 2,
     .col = 3,
     .cols = 4,
     .attr = 0x1E,
     .edit_attr = 0x30,
     .var = 0},
    {.kind = Kind::kTextArea,
     .row = 7,
     .col = 3,
     .rows = 3,
     .cols = 8,
     .attr = 0x1E,
     .edit_attr = 0x30,
     .var = 1},
};
// There is no placeholder here: the entry is field 1 and the area field 2, so going back from the
// area lands in an entry that waits for a key.
const ScreenDef kArea{{1, 1, 25, 80}, 0x1F, kAreaItems};

TEST(FieldEngineTextArea, KeyScripts) {
  struct Case {
    const char* what;
    const char* start;  // 24 characters, 3 lines of 8
    std::vector<int> keys;
    std::vector<Step> steps;  // after field 1's Enter; a forward exit is the area completing
    const char* end;
    int beeps = 0;
  };
  const std::vector<Case> cases = {
      {"typing past a line end continues at column 1 of the next",
       "",
       cat({text_keys("abcdefghij"), {kF5}}),
       {{2, kF5}},
       "abcdefghij"},
      {"past the end of the last line it beeps and stores nothing",
       "",
       cat({text_keys("abcdefghijklmnopqrstuvwxYZ"), {kF5}}),
       {{2, kF5}},
       "abcdefghijklmnopqrstuvwx",
       2},
      {"Enter moves to column 1 of the next line",
       "",
       cat({text_keys("ab"), {kEnter}, text_keys("cd"), {kF5}}),
       {{2, kF5}},
       "ab      cd"},
      {"on the last line Enter at column 1 leaves forward and stores",
       "",
       cat({text_keys("x"), {kEnter, kEnter, kEnter}}),
       {{2, kEnter}},
       "x"},
      {"Down at column 1 of the last line leaves forward too",
       "",
       {kDown, kDown, kDown},
       {{2, kDown}},
       ""},
      {"Enter elsewhere on the last line only goes to column 1",
       "",
       cat({{kDown, kDown}, text_keys("xx"), {kEnter}, text_keys("y"), {kF5}}),
       {{2, kF5}},
       "                yx"},
      {"Down elsewhere on the last line beeps and goes to column 1",
       "",
       cat({{kDown, kDown}, text_keys("xx"), {kDown}, text_keys("y"), {kF5}}),
       {{2, kF5}},
       "                yx",
       1},
      {"a full last line: Enter goes back to column 1 instead of leaving",
       "",
       cat({{kDown, kDown}, text_keys("12345678"), {kEnter}, text_keys("a"), {kEnter, kEnter}}),
       {{2, kEnter}},
       "                a2345678"},
      {"Up on the first line beeps; Up and Down keep the column",
       "",
       cat({text_keys("ab"), {kUp, kDown}, text_keys("c"), {kUp}, text_keys("d"), {kF5}}),
       {{2, kF5}},
       "ab d      c",
       1},
      {"Esc restores the text as on entering, then goes back",
       "old",
       cat({text_keys("new"), {kEsc, kEsc, kF5}}),
       {{1, kF5}},
       "old"},
      {"Backspace and Del shift the rest of their line only",
       "abcdefghijklmnop",
       {kRight, kRight, kDel, kDown, kBackspace, kF5},
       {{2, kF5}},
       "abdefgh iklmnop"},
      {"Home and End stay within the line; Right stops at its last column",
       "abc     defgh",
       cat({{kDown, kEnd},
            text_keys("Z"),
            {kHome},
            text_keys("Y"),
            {kRight, kRight, kRight, kRight, kRight, kRight, kRight, kRight},
            text_keys("W"),
            {kF5}}),
       {{2, kF5}},
       "abc     YefghZ W"},
      {"End on a full line acts as Right to its last cell: Backspace removes the one before",
       "abcdefgh",
       cat({{kEnd, kBackspace, kEnd}, text_keys("Z"), {kF5}}),
       {{2, kF5}},
       "abcdefhZ"},
      {"End on a full line: typing overwrites its last cell and goes on at the next line",
       "abcdefgh",
       cat({{kEnd}, text_keys("YZ"), {kF5}}),
       {{2, kF5}},
       "abcdefgYZ"},
      {"Left stays within the line; Ins does nothing; Tab beeps",
       "",
       cat({{kDown, kLeft, kIns, kTab}, text_keys("q"), {kF5}}),
       {{2, kF5}},
       "        q",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig r;
    text::Text<4> top("top");
    text::Text<24> area(c.start);
    r.fe.open_screen(kArea, {{top.span()}, {area.span()}});
    r.term.push_key(kEnter);  // field 1
    for (int k : c.keys) r.term.push_key(k);
    std::vector<Step> steps = drive(r);
    // front() and erase() need at least one step, so an empty result has to stop the case here.
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps.front(), (Step{1, kEnter}));
    // Removes the Enter of field 1, which is the same in each case, so the tables list only what
    // follows it.
    steps.erase(steps.begin());
    EXPECT_EQ(steps, c.steps);
    // A case that ends with F5 has its typing on the screen alone. Storing here lets one
    // comparison serve for those cases and for the ones that left the area forward.
    r.fe.store_fields();  // what the screen shows, stored
    // The expected text is padded to the 24 characters of the area, so the table can leave out
    // trailing blanks.
    EXPECT_EQ(area.view(), text::fit(c.end, 24));
    EXPECT_EQ(static_cast<int>(r.term.beeps().size()), c.beeps);
  }
}

TEST(FieldEngineTextArea, ShownInEditAttrWhileEditedWithTheCursorOnTheEditPosition) {
  Rig r;
  text::Text<4> top;
  // Exactly 24 characters, cut after every 8 without regard to words: "line one", " line tw",
  // "oline 3 ".
  text::Text<24> area("line one line twoline 3 ");
  r.fe.open_screen(kArea, {{top.span()}, {area.span()}});
  EXPECT_EQ(r.cells(7, 3, 8), "line one");
  EXPECT_EQ(r.cells(8, 3, 8), " line tw");
  EXPECT_EQ(r.cells(9, 3, 8), "oline 3 ");
  EXPECT_EQ(r.screen.cell(9, 10).attr, 0x1E);
  EXPECT_EQ(r.screen.cell(9, 11).attr, 0x1F);  // outside the area: the window's fill
  platform::Cursor cur{};
  uint8_t a1 = 0, a2 = 0;
  r.term.push_key(kEnter);
  r.term.push_keys({kDown, kRight, kRight});
  r.term.push_action([&] {
    cur = r.term.cursor();
    a1 = r.term.cell(7, 3).attr;
    a2 = r.term.cell(9, 10).attr;
  });
  // The Z lands on the i of " line tw", at row 8, column 5, where Down and two Rights put the
  // cursor. F5 then completes the area without storing it.
  r.term.push_keys({'Z', kF5});
  r.kb.add_stop_key(kF5);
  EXPECT_EQ(r.fe.accept_field(), 1);
  EXPECT_EQ(r.fe.accept_field(), 2);
  EXPECT_EQ(cur, (platform::Cursor{7, 4, true}));  // row 8, column 5
  EXPECT_EQ(a1, 0x30);
  EXPECT_EQ(a2, 0x30);
  EXPECT_EQ(r.screen.cell(7, 3).attr, 0x1E);
  EXPECT_EQ(r.screen.cell(9, 10).attr, 0x1E);
  // F5 left the typed Z on the screen only.
  EXPECT_EQ(r.cells(8, 3, 8), " lZne tw");
  EXPECT_EQ(area.view(), "line one line twoline 3 ");
  r.fe.store_fields();
  EXPECT_EQ(area.view(), "line one lZne twoline 3 ");
}

// ---- Ctrl-Break while a field waits
// --------------------------------------------------------------

TEST(FieldEngineBreak, HandlerRunsDuringTheWaitAndTheFieldGoesOnUnchanged) {
  Rig r;
  text::Text<32> pick;
  r.fe.open_screen(kMenu, {{pick.span()}});
  // Goes straight to the menu, so the single accept_field below is the one that waits through the
  // break.
  r.fe.select_field(3);
  std::vector<platform::Cell> under_window;
  platform::CellGrid before_break{}, after_break{};
  int window_keys = 0;
  // A stop window: its own window, raw keys until Enter, then everything restored.
  r.kb.set_break_handler([&] {
    // The handler runs inside accept_field's wait, so it has to leave the screen as it found it.
    // The window covers rows 10 to 16 and columns 16 to 65, partly over the menu's box.
    r.screen.open_window({10, 16, 7, 50}, 0x4F, true);
    r.screen.show_text(11, 30, "Ctrl-Break");
    while (r.kb.read_raw_key() != kEnter) ++window_keys;
    // Closing the window brings the covered cells back, which the comparison of the two grids at
    // the end relies on.
    r.screen.close_window();
  });
  r.term.push_key(kDown);
  r.term.push_action([&] { before_break = r.term.cells(); });
  r.term.push_break();
  // Runs while the handler waits for its first raw key, so it sees the open window. Appending
  // instead of assigning lets the test check that it ran exactly once.
  r.term.push_action([&] { under_window.push_back(r.term.cell(11, 30)); });
  // The Enter here closes the window; the menu needs the second Enter, queued after the grid is
  // taken. If 't' or Esc reached the menu, it would take choice 1 or go back.
  r.term.push_keys({'t', kEsc, kEnter});
  r.term.push_action([&] { after_break = r.term.cells(); });
  r.term.push_key(kEnter);
  EXPECT_EQ(r.fe.accept_field(), 3);
  EXPECT_EQ(r.kb.last_key(), kEnter);
  EXPECT_EQ(r.fe.menu_choice(), 2);  // the highlight moved by Down before the break survived
  EXPECT_EQ(window_keys, 2);         // 't' and Esc went to the window, not to the menu
  ASSERT_EQ(under_window.size(), 1u);
  EXPECT_EQ(under_window[0], (platform::Cell{'C', 0x4F}));
  // Compares the whole grid, including the highlight that Down moved to choice 2 before the break.
  EXPECT_EQ(after_break, before_break);
}

// A window opened on the Screen directly above an engine screen covers part of it: closing the
// engine screen closes that window first, so every cell comes back, and the engine and the
// Screen agree on what is open.
TEST(FieldEngineClose, WindowsOpenedDirectlyAboveAScreenCloseWithIt) {
  Rig r;
  // Neighbouring cells get different letters and attributes, so a cell that is not restored, or
  // restored from the wrong place, shows up in the comparison.
  for (int row = 1; row <= 25; ++row)
    for (int col = 1; col <= 80; ++col)
      r.screen.set_cell(row, col,
                        {static_cast<uint8_t>('A' + (row * col) % 26), uint8_t(row + col)});
  const auto before = r.screen.cells();
  r.fe.open_screen({{5, 5, 8, 40}, 0x1F, {}}, {});
  // The engine screen covers rows 5 to 12 and columns 5 to 44, this window rows 10 to 15 and
  // columns 30 to 59. They overlap, and the window also sticks out, so restoring the engine
  // screen's rectangle alone would leave part of the window and its shadow behind.
  r.screen.open_window({10, 30, 6, 30}, 0x4E, /*shadow=*/true);
  r.fe.close_screen();
  EXPECT_EQ(r.screen.cells(), before);
  // Both counts are checked because the window was opened on the Screen without the engine: a
  // window left open would appear in this depth and not in the engine's.
  EXPECT_EQ(r.screen.depth(), 0);
  EXPECT_EQ(r.fe.depth(), 0);
}

}  // namespace
}  // namespace tav::fields
