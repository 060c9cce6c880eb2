// The main menu: its screen cell for cell, its clock displays, and what each key does.
#include "screens/main_menu.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/procedures.hpp"
#include "app/program.hpp"
#include "runtime/platform/clock.hpp"
#include "runtime/platform/keys.hpp"
#include "screens/screen_test_support.hpp"
#include "support/program_fixture.hpp"

namespace tav::screens {
namespace {

namespace k = tav::keys;
using platform::LocalTime;

// What the stand-ins for the called procedures saw.
struct Calls {
  // Names are appended in call order and repeats are kept, so keys P, T, P leave PRN_TAV, SHO_TAV,
  // PRN_TAV.
  std::vector<std::string> log;
};

Calls* g_calls = nullptr;

long fake_list(app::Program&, const app::Params&) {
  g_calls->log.push_back("SHO_TAV");
  return 0;
}
long fake_print(app::Program&, const app::Params&) {
  g_calls->log.push_back("PRN_TAV");
  return 0;
}

void register_stand_ins(app::Program& program) {
  register_main_menu(program);
  app::register_procedure(
      program,
      {.name = "SHO_TAV", .kind = app::ProcKind::kProcedure, .params = {}, .body = &fake_list});
  app::register_procedure(
      program,
      {.name = "PRN_TAV", .kind = app::ProcKind::kProcedure, .params = {}, .body = &fake_print});
}

class MainMenu : public ::testing::Test {
 protected:
  // The clock is set before any test runs MAIN, because the menu shows the date and time, and the
  // golden screen can match only if they are the same on every run.
  MainMenu() : term_(fx_.term), clock_(fx_.clock), program_(*fx_.program) {
    g_calls = &calls_;
    clock_.set(LocalTime{2026, 3, 7, 9, 5, 41});
    register_stand_ins(program_);
  }
  ~MainMenu() override { g_calls = nullptr; }

  // Runs MAIN to its end; false when it was still waiting for keys when the script ran out.
  bool run_main() { return fx_.run("MAIN") == testing::ProgramFixture::End::kReturned; }

  // The row of the highlighted choice (attribute 0x0F at column 34), 0 if none.
  int highlighted_row() const {
    // The rows are those of the database, print and quit choices, in that order. The search stops
    // at the first match, so a second highlighted row further down would go unnoticed here.
    for (int row : {7, 9, 11})
      if (term_.cell(row, 34).attr == 0x0F) return row;
    return 0;
  }

  // Has to stay the first member: the references below are bound to parts of it, and members are
  // initialised in the order they are declared.
  testing::ProgramFixture fx_;
  platform::HeadlessTerminal& term_;
  platform::FixedClock& clock_;
  app::Program& program_;
  Calls calls_;
};

TEST_F(MainMenu, ScreenMatchesGolden) {
  // The check is queued ahead of F5, so it runs while the menu is up and waiting for that key.
  term_.push_action([&] { EXPECT_TRUE(testing::matches_golden(term_, "main_menu.txt")); });
  term_.push_key(k::kF5);
  EXPECT_TRUE(run_main());
  EXPECT_EQ(term_.pending(), 0u);
}

TEST(MenuClock, DateAndTimeDisplays) {
  struct Case {
    LocalTime t;
    const char* date;
    const char* time;
  };
  // Month and hour are padded with a blank, day and minute with a zero. Seconds are dropped, not
  // rounded: 13:59:59 gives 1:59PM.
  const Case cases[] = {
      {{2026, 3, 7, 9, 5, 0}, " 3/07/26", " 9:05AM"},
      {{2026, 11, 30, 0, 0, 0}, "11/30/26", "12:00AM"},  // midnight is 12 AM
      {{2000, 1, 1, 12, 0, 0}, " 1/01/00", "12:00PM"},   // noon is 12 PM
      {{1999, 12, 31, 13, 59, 59}, "12/31/99", " 1:59PM"},
      {{2031, 10, 9, 23, 7, 0}, "10/09/31", "11:07PM"},
      {{2026, 6, 15, 11, 59, 0}, " 6/15/26", "11:59AM"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(menu_date(c.t), c.date);
    EXPECT_EQ(menu_time(c.t), c.time);
  }
}

TEST_F(MainMenu, DateAndTimeShownOnceFromTheClock) {
  clock_.set(LocalTime{2027, 12, 1, 18, 30, 0});
  term_.push_action([&] {
    EXPECT_EQ(term_.text(3, 5, 8), "12/01/27");
    EXPECT_EQ(term_.text(5, 5, 7), " 6:30PM");
    // Moves the clock on while the menu is already up. The check after the Down key still expects
    // 6:30PM, so a redraw that read the clock again would fail.
    clock_.set(LocalTime{2027, 12, 1, 19, 45, 0});
  });
  term_.push_key(k::kDown);
  term_.push_action(
      [&] { EXPECT_EQ(term_.text(5, 5, 7), " 6:30PM") << "the time is not refreshed"; });
  term_.push_key(k::kF5);
  EXPECT_TRUE(run_main());
}

// Each case: the keys typed, the procedures they call, whether MAIN ends, whether a beep sounds.
TEST_F(MainMenu, KeysTable) {
  struct Case {
    const char* what;
    std::vector<int> keys;
    std::vector<std::string> calls;
    bool beeps;
  };
  // A letter acts without Enter, which is why Q alone ends MAIN, while cases that call a procedure
  // need a further F5 or q to leave the menu that comes back. In the 'z' case, Enter then calls
  // SHO_TAV, which shows the highlight stayed on the first choice.
  const Case cases[] = {
      {"T takes the database choice", {'T', k::kF5}, {"SHO_TAV"}, false},
      {"t takes it as T does", {'t', k::kF5}, {"SHO_TAV"}, false},
      {"P prints", {'P', k::kF5}, {"PRN_TAV"}, false},
      {"p prints", {'p', k::kF5}, {"PRN_TAV"}, false},
      {"Q quits", {'Q'}, {}, false},
      {"q quits", {'q'}, {}, false},
      {"Esc goes back over the placeholders and ends", {k::kEsc}, {}, false},
      {"F5 ends", {k::kF5}, {}, false},
      {"Enter takes the first choice", {k::kEnter, k::kF5}, {"SHO_TAV"}, false},
      {"F10 on the database choice", {k::kF10, k::kF5}, {"SHO_TAV"}, false},
      {"F10 on the print choice", {k::kDown, k::kF10, k::kF5}, {"PRN_TAV"}, false},
      {"F10 on the quit choice", {k::kDown, k::kDown, k::kF10}, {}, false},
      {"Up from the first choice wraps to quit", {k::kUp, k::kEnter}, {}, false},
      {"Down from the last choice wraps to the first",
       {k::kDown, k::kDown, k::kDown, k::kEnter, k::kF5},
       {"SHO_TAV"},
       false},
      {"another letter beeps and selects nothing", {'X', k::kF5}, {}, true},
      {"a lower-case other letter beeps too", {'z', k::kEnter, k::kF5}, {"SHO_TAV"}, true},
      {"the menu comes back after each call",
       {'P', 'T', 'P', 'q'},
       {"PRN_TAV", "SHO_TAV", "PRN_TAV"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own program and terminal, so keys, beeps and highlight can't carry over
    // from the one before.
    testing::ProgramFixture fx;
    register_stand_ins(*fx.program);
    Calls calls;
    g_calls = &calls;
    auto& term = fx.term;
    for (int key : c.keys) term.push_key(key);
    const bool ended = fx.run("MAIN") == testing::ProgramFixture::End::kReturned;
    EXPECT_TRUE(ended) << "MAIN did not return after its keys";
    // The counterpart of the check above: that one catches a MAIN still waiting when the keys run
    // out, this one a MAIN that returned before using them all.
    EXPECT_EQ(term.pending(), 0u) << "keys left over: MAIN ended too early";
    EXPECT_EQ(calls.log, c.calls);
    EXPECT_EQ(!term.beeps().empty(), c.beeps);
    // The local log dies at the end of this pass, so the pointer goes back to the fixture's log
    // first.
    g_calls = &calls_;
  }
}

TEST_F(MainMenu, HighlightFollowsMovesAndReturnsToTheLastChoice) {
  term_.push_action([&] { EXPECT_EQ(highlighted_row(), 7); });
  term_.push_key(k::kDown);
  term_.push_action([&] { EXPECT_EQ(highlighted_row(), 9); });
  term_.push_key(k::kDown);
  term_.push_action([&] { EXPECT_EQ(highlighted_row(), 11); });
  term_.push_key(k::kDown);
  term_.push_action([&] { EXPECT_EQ(highlighted_row(), 7); });
  // Pressed with the highlight on row 7, so finding it on row 9 afterwards shows that a letter
  // moves the highlight as well as making the call.
  term_.push_key('p');
  term_.push_action([&] {
    EXPECT_EQ(calls_.log, std::vector<std::string>{"PRN_TAV"});
    EXPECT_EQ(highlighted_row(), 9) << "back on the print choice after the printout";
    EXPECT_EQ(term_.cell(7, 34).attr, 0x70);
    // Needed besides highlighted_row(), which returns at row 9 and never looks at row 11.
    EXPECT_EQ(term_.cell(11, 34).attr, 0x70);
  });
  term_.push_key('T');
  term_.push_action([&] { EXPECT_EQ(highlighted_row(), 7); });
  term_.push_key(k::kF5);
  EXPECT_TRUE(run_main());
  EXPECT_EQ(term_.pending(), 0u);
}

// A called procedure's screen is gone when it returns: the menu shows again exactly as before.
long covering_list(app::Program& program, const app::Params&) {
  static constexpr fields::Item kItems[] = {
      {.kind = fields::Kind::kText, .row = 12, .col = 30, .text = "COVER", .attr = 0x07},
      {.kind = fields::Kind::kPause},
  };
  // The window takes up all 25 rows and 80 columns, so the whole menu has to come back, not just a
  // part of it.
  static constexpr fields::ScreenDef kDef{{1, 1, 25, 80}, 0x07, kItems};
  app::ProcedureFrame frame(program);
  program.engine.open_screen(kDef, {});
  // The pause item holds the screen up until a key arrives, which gives the test a moment to see
  // it. The body has no closing call of its own: the screen must go as the procedure returns.
  program.engine.accept_field();
  return 0;
}

TEST_F(MainMenu, ScreenComesBackAfterACall) {
  app::register_procedure(
      program_,
      {.name = "SHO_TAV", .kind = app::ProcKind::kProcedure, .params = {}, .body = &covering_list});
  term_.push_key('T');
  // Proves the menu really was covered; without this, the golden check that follows could pass
  // with nothing ever drawn over it.
  term_.push_action([&] { EXPECT_EQ(term_.text(12, 30, 5), "COVER"); });
  term_.push_key(k::kEnter);  // the pause ends; the stand-in returns
  term_.push_action([&] { EXPECT_TRUE(testing::matches_golden(term_, "main_menu.txt")); });
  term_.push_key(k::kF5);
  EXPECT_TRUE(run_main());
}

}  // namespace
}  // namespace tav::screens
