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
  int field;
  int key;
  bool operator==(const Step&) const = default;
};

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

std::ostream& operator<<(std::ostream& os, const Step& s) {
  return os << "(" << s.field << "," << key_name(s.key) << ")";
}

// The shape every procedure has: F5 and F10 the stop keys; F5 ends, F10 stores all fields and
// completes the rest from the current field; field 1 completed by Esc ends. `react` plays the
// procedure's own part after each completion. Runs until the script is used up.
std::vector<Step> drive(Rig& r, const std::function<void(Rig&, int)>& react = {}) {
  r.kb.clear_stop_keys();
  r.kb.add_stop_key(kF5);
  r.kb.add_stop_key(kF10);
  std::vector<Step> steps;
  try {
    for (int guard = 0; guard < 100; ++guard) {
      const int n = r.fe.accept_field();
      steps.push_back({n, r.kb.last_key()});
      if (r.kb.last_key() == kF5 || (n == 1 && r.kb.last_key() == kEsc)) break;
      if (r.kb.last_key() == kF10) {
        r.fe.store_fields();
        r.fe.select_relative(0);
        r.fe.complete_rest();
        continue;
      }
      if (react) react(r, n);
    }
  } catch (const Terminated&) {
  }
  return steps;
}

// ---- entry fields, backward moves, complete_rest: a small form ---------------------------------

struct FormVars {
  text::Text<10> name;
  text::Text<5> time;
  text::Text<6> ing;
  text::Text<24> notes;  // text area, 3 lines of 8
  text::Text<4> last;
};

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
const ScreenDef kForm{{1, 1, 25, 80}, 0x1F, kFormItems};

void open_form(Rig& r, FormVars& v) {
  r.fe.open_screen(
      kForm, {{v.name.span()}, {v.time.span()}, {v.ing.span()}, {v.notes.span()}, {v.last.span()}});
}

struct FormCase {
  const char* what;
  FormVars start;
  std::vector<int> keys;
  std::vector<Step> steps;
  FormVars end;
  int beeps = 0;
  std::function<void(Rig&, int)> react = {};
};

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

std::vector<int> text_keys(std::string_view s) {
  return {s.begin(), s.end()};
}
std::vector<int> cat(std::initializer_list<std::vector<int>> parts) {
  std::vector<int> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(FieldEngineForm, KeyScripts) {
  const Step open{1, 0};  // the placeholder completes at once, last_key 0 from open_screen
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
         if (n == 2) r.fe.select_field(4);
       }},
      {"selecting the completed field again during complete_rest ends it (no endless loop)",
       vars("dup", "t"),
       {kF10, kEnter},
       {open, {2, kF10}, {2, 0}, {2, kEnter}},
       vars("dup", "t"),
       0,
       [](Rig& r, int n) {
         if (n == 2 && r.kb.last_key() == 0) r.fe.select_field(2);  // a refused name
       }},
  };
  for (const FormCase& c : cases) {
    SCOPED_TRACE(c.what);
    Rig r;
    FormVars v = c.start;
    open_form(r, v);
    for (int k : c.keys) r.term.push_key(k);
    EXPECT_EQ(drive(r, c.react), c.steps);
    EXPECT_EQ(v.name.view(), c.end.name.view());
    EXPECT_EQ(v.time.view(), c.end.time.view());
    EXPECT_EQ(v.ing.view(), c.end.ing.view());
    EXPECT_EQ(v.notes.view(), c.end.notes.view());
    EXPECT_EQ(v.last.view(), c.end.last.view());
    EXPECT_EQ(static_cast<int>(r.term.beeps().size()), c.beeps);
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
  r.term.push_action([&] {
    cur = r.term.cursor();
    during = r.term.text(3, 8, 10);
    attr_during = r.term.cell(3, 8).attr;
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
      {"keys without a meaning beep", "abc", {kPgUp, kF1}, "abc", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig r;
    FormVars v = vars(c.start);
    open_form(r, v);
    for (int k : c.keys) r.term.push_key(k);
    r.term.push_key(kEnter);
    drive(r);
    EXPECT_EQ(v.name.clipped(), c.end);
    EXPECT_EQ(static_cast<int>(r.term.beeps().size()), c.beeps);
  }
}

}  // namespace
}  // namespace tav::fields
