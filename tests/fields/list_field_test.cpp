// The list field: a column of entries over rows the procedure paints itself.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fields/rig.hpp"
#include "runtime/text/fixed_text.hpp"

namespace tav::fields {
namespace {

using testing::Rig;
using testing::Terminated;
using namespace keys;

// Five entries of 1 x 10 at rows 5-9, column 23; the procedure writes names at column 24.
constexpr Item kListItems[] = {
    {.kind = Kind::kBox, .row = 5, .col = 23, .rows = 5, .cols = 10, .attr = 0x70},
    {.kind = Kind::kPlaceholder, .row = 23, .col = 69},
    {.kind = Kind::kPlaceholder, .row = 23, .col = 69},
    {.kind = Kind::kList,
     .row = 5,
     .col = 23,
     .rows = 5,
     .cols = 10,
     .edit_attr = 0x07,
     .var = 0,
     .back_field = 2},
};
// The window starts at row 1, column 1, so item positions are also screen positions. The box is
// not a field: the placeholders are fields 1 and 2, and the list is field 3.
const ScreenDef kList{{1, 1, 25, 80}, 0x1F, kListItems};

// One return of accept_field: the field number, the last key, and the row variable as it stood
// just after the call. The defaulted equality lets whole vectors of steps be compared.
struct ListStep {
  int field, key, row;
  bool operator==(const ListStep&) const = default;
};
// Used when a failed expectation prints its steps; the key is in hex, and the stream is set back
// to decimal for the row.
std::ostream& operator<<(std::ostream& os, const ListStep& s) {
  return os << "(" << s.field << "," << std::hex << s.key << std::dec << "," << s.row << ")";
}

// Name i lands on row 5 + i, one column inside its entry. An entry counts as filled by what is on
// the screen, so this must run after open_screen, whose painting would cover the names.
void paint_names(Rig& r, const std::vector<std::string>& names) {
  for (size_t i = 0; i < names.size(); ++i)
    r.screen.show_text(5 + static_cast<int>(i), 24, names[i]);
}

// The recipe list's loop: field 2 on Esc selects field 1, otherwise the list; field 1 on Esc
// ends; F5 ends; field 3 passes.
std::vector<ListStep> drive_list(Rig& r, int& row) {
  // F5 and F10 are made stop keys and F1 is not; the cases expect the first two to complete the
  // list and F1 to beep.
  r.kb.clear_stop_keys();
  r.kb.add_stop_key(kF5);
  r.kb.add_stop_key(kF10);
  std::vector<ListStep> steps;
  // A script that runs out ends the loop here through the rig's terminate handler. The steps
  // gathered so far are kept, and the unfinished wait adds none.
  try {
    for (int guard = 0; guard < 50; ++guard) {
      const int n = r.fe.accept_field();
      // Leaving the list backward shows up as a return of 2, not 3, because accept_field goes on
      // to the placeholder and completes that. The key that left the list is still the last key.
      steps.push_back({n, r.kb.last_key(), row});
      if (r.kb.last_key() == kF5 || (n == 1 && r.kb.last_key() == kEsc)) break;
      // On the first pass no key has been read, so field 2 leads to the list. After Esc it leads
      // to field 1, where the same Esc ends the loop.
      if (n == 2) r.fe.select_field(r.kb.last_key() == kEsc ? 1 : 3);
      if (n == 3 && guard > 40) break;  // an empty list completes without keys, every time
    }
  } catch (const Terminated&) {
  }
  return steps;
}

TEST(FieldEngineList, KeyScripts) {
  struct Case {
    const char* what;
    int names;  // entries 1..names hold a name
    int row;    // the row variable on entry
    std::vector<int> keys;
    std::vector<ListStep> steps;  // after the two placeholders
    // Beeps over the whole script: F1 and Ctrl-Home give one each, hence 2 in that case.
    int beeps = 0;
  };
  // With three names and row 1, two Downs reach entry 3 and the third completes on entry 5, though
  // it is empty. Starting again from row 5 finds no name there, so Enter answers 1. Leaving
  // backward stores nothing: from row 2, Down then Esc still reports 2.
  const std::vector<Case> cases = {
      {"Down moves; Down past the last name ends on the last entry",
       3,
       1,
       {kDown, kDown, kDown},
       {{3, kDown, 5}}},
      {"then the list starts again on the first name",
       3,
       1,
       {kDown, kDown, kDown, kEnter},
       {{3, kDown, 5}, {3, kEnter, 1}}},
      {"Down on the last entry of a full list completes there",
       5,
       4,
       {kDown, kDown},
       {{3, kDown, 5}}},
      {"Up on entry 1 completes", 5, 3, {kUp, kUp, kUp}, {{3, kUp, 1}}},
      {"Tab and Right move down and complete on the last entry",
       5,
       3,
       {kTab, kRight, kTab},
       {{3, kTab, 5}}},
      {"Esc leaves backward to field 2, the row variable unchanged",
       5,
       2,
       {kDown, kEsc},
       {{2, kEsc, 2}, {1, kEsc, 2}}},
      {"Shift-Tab and Left move up, and on entry 1 go back to field 2",
       5,
       3,
       {kShiftTab, kLeft, kLeft, kEnter},
       {{2, kLeft, 3}, {3, kEnter, 3}}},  // field 2 reselects the list, which starts on row 3
      {"Home and End, End to the last name",
       4,
       2,
       {kEnd, kEnter, kHome, kEnter},
       {{3, kEnter, 4}, {3, kEnter, 1}}},
      {"keys that complete the field",
       5,
       2,
       {kBackspace, kPgUp, kPgDn, kIns, kDel, kCtrlPgUp, kCtrlPgDn, 'a', 0xFF, kF10},
       {{3, kBackspace, 2},
        {3, kPgUp, 2},
        {3, kPgDn, 2},
        {3, kIns, 2},
        {3, kDel, 2},
        {3, kCtrlPgUp, 2},
        {3, kCtrlPgDn, 2},
        {3, 'a', 2},
        {3, 0xFF, 2},
        {3, kF10, 2}}},
      {"other keys beep and are ignored",
       5,
       2,
       {kF1, kCtrlHome, kDown, kEnter},
       {{3, kEnter, 3}},
       2},
      {"a row variable out of range starts on entry 1", 5, 9, {kEnter}, {{3, kEnter, 1}}},
      {"a row variable on an empty entry starts on the first name",
       2,
       4,
       {kEnter},
       {{3, kEnter, 1}}},
      {"F5 completes it with the current entry", 5, 1, {kDown, kF5}, {{3, kF5, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig r;
    int row = c.row;
    // The list's var 0 is this binding, so the engine writes straight into the row that drive_list
    // records.
    r.fe.open_screen(kList, {{.number = &row}});
    std::vector<std::string> names;
    for (int i = 1; i <= c.names; ++i) names.push_back("Name " + std::to_string(i));
    paint_names(r, names);
    for (int k : c.keys) r.term.push_key(k);
    std::vector<ListStep> steps = drive_list(r, row);
    // The erase below needs at least two elements, so a shorter run must stop the test here.
    ASSERT_GE(steps.size(), 2u);
    EXPECT_EQ(steps[0].field, 1);
    EXPECT_EQ(steps[1].field, 2);
    steps.erase(steps.begin(), steps.begin() + 2);
    EXPECT_EQ(steps, c.steps);
    EXPECT_EQ(static_cast<int>(r.term.beeps().size()), c.beeps);
  }
}

TEST(FieldEngineList, AllEntriesEmptyCompletesWithoutReadingAKey) {
  Rig r;
  int row = 3;
  r.fe.open_screen(kList, {{.number = &row}});
  // A key is on offer so that a wrongful read would show, both in last_key and in the pending
  // count.
  r.term.push_key('z');
  r.fe.select_field(3);
  EXPECT_EQ(r.fe.accept_field(), 3);
  EXPECT_EQ(r.kb.last_key(), 0);
  EXPECT_EQ(r.term.pending(), 1u);  // the key is still there
  EXPECT_EQ(row, 3);
}

TEST(FieldEngineList, BarReversesTheCurrentEntryWhileAKeyIsAwaited) {
  Rig r;
  int row = 2;
  r.fe.open_screen(kList, {{.number = &row}});
  paint_names(r, {"Apple Pie", "Cherry", "Chili"});
  std::vector<uint8_t> seen, later;
  // The action runs when the script reaches it, during the wait for Down, and looks at the
  // terminal's cells, so the bar must already be flushed. Column 32 is the entry's last (23 + 10 -
  // 1), which shows that the bar spans the full width.
  r.term.push_action([&] {
    for (int rr = 5; rr <= 7; ++rr) seen.push_back(r.term.cell(rr, 23).attr);
    seen.push_back(r.term.cell(6, 32).attr);
  });
  r.term.push_key(kDown);
  r.term.push_action([&] {
    for (int rr = 5; rr <= 7; ++rr) later.push_back(r.term.cell(rr, 23).attr);
  });
  r.term.push_key(kEnter);
  r.fe.select_field(3);
  EXPECT_EQ(r.fe.accept_field(), 3);
  EXPECT_EQ(row, 3);
  EXPECT_EQ(seen, (std::vector<uint8_t>{0x70, 0x07, 0x70, 0x07}));
  EXPECT_EQ(later, (std::vector<uint8_t>{0x70, 0x70, 0x07}));
  for (int c = 23; c <= 32; ++c) EXPECT_EQ(r.screen.cell(7, c).attr, 0x70);  // colours back
}

TEST(FieldEngineList, AliasesReachTheList) {
  Rig r;
  int row = 1;
  r.kb.set_key_alias(kF2, kIns);
  r.kb.set_key_alias(kF3, kDel);
  r.kb.set_key_alias(kF4, kEnter);
  r.fe.open_screen(kList, {{.number = &row}});
  paint_names(r, {"A", "B"});
  // Selecting the list skips the two placeholders. It is the last field, and the later accepts
  // come back to it without another select.
  r.fe.select_field(3);
  r.term.push_keys({kF4, kF2, kF3});
  EXPECT_EQ(r.fe.accept_field(), 3);
  EXPECT_EQ(r.kb.last_key(), kEnter);
  EXPECT_EQ(r.fe.accept_field(), 3);
  EXPECT_EQ(r.kb.last_key(), kIns);
  EXPECT_EQ(r.fe.accept_field(), 3);
  EXPECT_EQ(r.kb.last_key(), kDel);
}

TEST(FieldEngineList, CompleteRestCompletesTheListOnItsStartEntry) {
  Rig r;
  int row = 4;
  r.fe.open_screen(kList, {{.number = &row}});
  paint_names(r, {"A", "B"});
  r.fe.select_field(3);
  // No key is scripted, so a list that waited for one would throw Terminated. Unlike the list with
  // no names, this one does store its row.
  r.fe.complete_rest();
  EXPECT_EQ(r.fe.accept_field(), 3);
  EXPECT_EQ(r.kb.last_key(), 0);
  EXPECT_EQ(row, 1);  // entry 4 is empty: the first name
}

}  // namespace
}  // namespace tav::fields
