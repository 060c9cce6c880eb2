#include "runtime/fields/keyboard.hpp"

#include <gtest/gtest.h>

#include "fields/rig.hpp"

namespace tav::fields {
namespace {

using testing::Rig;
using testing::Terminated;

TEST(Keyboard, AliasesApplyToLastKeyAndAreNotChained) {
  Rig r;
  r.kb.set_key_alias(keys::kF2, keys::kIns);
  r.kb.set_key_alias(keys::kIns, keys::kDel);
  r.kb.set_key_alias(keys::kF4, keys::kEsc);
  r.kb.set_key_alias(keys::kF4, keys::kEnter);  // a second alias for a key replaces the first
  r.term.push_keys({keys::kF2, keys::kF4, keys::kIns, 'a'});
  EXPECT_EQ(r.kb.wait_key(), keys::kIns);
  EXPECT_EQ(r.kb.last_key(), keys::kIns);
  EXPECT_EQ(r.kb.wait_key(), keys::kEnter);
  EXPECT_EQ(r.kb.wait_key(), keys::kDel);
  EXPECT_EQ(r.kb.wait_key(), 'a');
  EXPECT_EQ(r.kb.last_key(), 'a');
}

TEST(Keyboard, KeyWaitingPeeksWithoutTakingAndNeverWaits) {
  Rig r;
  r.kb.set_key_alias(keys::kF3, keys::kDel);
  EXPECT_EQ(r.kb.key_waiting(), 0);  // empty script: no wait, no terminate
  r.term.push_keys({keys::kF3, 'x'});
  r.kb.set_last_key(7);
  EXPECT_EQ(r.kb.key_waiting(), keys::kDel);
  EXPECT_EQ(r.kb.key_waiting(), keys::kDel);
  EXPECT_EQ(r.kb.last_key(), 7);  // peeking does not make it the last key
  EXPECT_EQ(r.kb.wait_key(), keys::kDel);
  EXPECT_EQ(r.kb.take_waiting_key(), 'x');
  EXPECT_EQ(r.kb.last_key(), 'x');
  EXPECT_EQ(r.kb.take_waiting_key(), 0);
  EXPECT_EQ(r.kb.last_key(), 'x');
}

TEST(Keyboard, StopKeysHoldSixteenAtMost) {
  Rig r;
  for (int i = 1; i <= 20; ++i) r.kb.add_stop_key(0x900 + i);
  EXPECT_TRUE(r.kb.is_stop_key(0x900 + 16));
  EXPECT_FALSE(r.kb.is_stop_key(0x900 + 17));
  r.kb.clear_stop_keys();
  EXPECT_FALSE(r.kb.is_stop_key(0x901));
  r.kb.add_stop_key(keys::kF5);
  r.kb.add_stop_key(keys::kF5);  // a repeat takes no second place
  for (int i = 1; i <= 15; ++i) r.kb.add_stop_key(0x900 + i);
  EXPECT_TRUE(r.kb.is_stop_key(0x900 + 15));
}

TEST(Keyboard, BeepDefaultsToTheStandardTone) {
  Rig r;
  r.kb.beep();
  r.kb.beep(200, 48);
  ASSERT_EQ(r.term.beeps().size(), 2u);
  EXPECT_EQ(r.term.beeps()[0], (std::pair<int, int>{150, 16}));
  EXPECT_EQ(r.term.beeps()[1], (std::pair<int, int>{200, 48}));
}

TEST(Keyboard, WaitFlushesTheScreenFirst) {
  Rig r;
  r.screen.show_text(4, 10, "seen", 0x1E);
  platform::Cell at_wait{};
  r.term.push_action([&] { at_wait = r.term.cell(4, 10); });
  r.term.push_key('k');
  EXPECT_EQ(r.kb.wait_key(), 'k');
  EXPECT_EQ(at_wait, (platform::Cell{'s', 0x1E}));
}

TEST(Keyboard, BreakDuringAWaitRunsTheHandlerThenTheWaitGoesOn) {
  Rig r;
  int breaks = 0;
  int raw = 0;
  r.kb.set_key_alias(keys::kF4, keys::kEnter);
  // The handler reads its own key, as the stop window does: no alias, last_key untouched.
  r.kb.set_break_handler([&] {
    ++breaks;
    raw = r.kb.read_raw_key();
  });
  r.term.push_keys({'a'});
  r.term.push_break();
  r.term.push_keys({keys::kF4, 'b'});
  EXPECT_EQ(r.kb.wait_key(), 'a');
  EXPECT_EQ(r.kb.wait_key(), 'b');
  EXPECT_EQ(breaks, 1);
  EXPECT_EQ(raw, keys::kF4);
  EXPECT_EQ(r.kb.last_key(), 'b');
  EXPECT_FALSE(platform::break_requested());
}

TEST(Keyboard, BreakFlagSeenAtTheWaitBeforeTypedAheadKeys) {
  Rig r;
  std::vector<int> order;
  r.kb.set_break_handler([&] { order.push_back(-1); });
  r.term.push_key('q');
  ASSERT_EQ(r.kb.key_waiting(), 'q');  // now queued
  platform::request_break();           // as SIGINT would
  order.push_back(r.kb.wait_key());
  EXPECT_EQ(order, (std::vector<int>{-1, 'q'}));  // the typed-ahead key is not lost
}

TEST(Keyboard, BreakWhileTheHandlerRunsIsIgnored) {
  Rig r;
  int breaks = 0;
  r.kb.set_break_handler([&] {
    ++breaks;
    EXPECT_EQ(r.kb.read_raw_key(), keys::kEnter);  // the break pushed before it is skipped
    platform::request_break();
    EXPECT_FALSE(r.kb.poll_break());
  });
  r.term.push_break();
  r.term.push_break();
  r.term.push_key(keys::kEnter);
  r.term.push_key('z');
  EXPECT_EQ(r.kb.wait_key(), 'z');
  EXPECT_EQ(breaks, 1);
}

TEST(Keyboard, PollBreakTestsTheFlagAndReadsTheTerminalOnlyNowAndThen) {
  Rig r;
  int breaks = 0;
  r.kb.set_break_handler([&] { ++breaks; });
  EXPECT_FALSE(r.kb.poll_break());
  platform::request_break();
  EXPECT_TRUE(r.kb.poll_break());
  EXPECT_EQ(breaks, 1);
  EXPECT_FALSE(r.kb.poll_break());

  // A Ctrl-C still in the terminal is found once a long loop has polled often enough; a key
  // read on the way is kept for the next wait.
  r.term.push_key('k');
  r.term.push_break();
  r.term.push_key('m');
  int polls = 0;
  while (!r.kb.poll_break() && polls < 3 * Keyboard::kPollsBeforeRead) ++polls;
  EXPECT_EQ(breaks, 2);
  EXPECT_GE(polls, Keyboard::kPollsBeforeRead - 1);
  EXPECT_EQ(r.kb.wait_key(), 'k');
  EXPECT_EQ(r.kb.wait_key(), 'm');
}

TEST(Keyboard, TerminateRunsTheHandlerAndAnswersEscIfItReturns) {
  Rig r;
  r.term.push_terminate();
  EXPECT_THROW(r.kb.wait_key(), Terminated);
  int ends = 0;
  r.kb.set_terminate_handler([&] { ++ends; });
  r.term.push_terminate();
  EXPECT_EQ(r.kb.wait_key(), keys::kEsc);
  EXPECT_EQ(r.kb.last_key(), keys::kEsc);
  r.term.push_terminate();
  EXPECT_EQ(r.kb.read_raw_key(), keys::kEsc);
  EXPECT_EQ(ends, 2);
}

// A terminal whose every read, polls included, says the program must end (a SIGTERM that came
// while the program was busy).
class TerminatingTerminal : public platform::HeadlessTerminal {
 public:
  platform::Input read_input(int) override { return {platform::InputKind::kTerminate, 0}; }
};

TEST(Keyboard, TerminateFoundByAPollIsActedOnAtOnce) {
  TerminatingTerminal term;
  display::Screen screen{term};
  Keyboard kb{term, screen};
  int ends = 0;
  kb.set_terminate_handler([&] { ++ends; });
  EXPECT_EQ(kb.key_waiting(), keys::kEsc);
  EXPECT_EQ(ends, 1);
  EXPECT_EQ(kb.take_waiting_key(), keys::kEsc);
  kb.set_terminate_handler([] { throw Terminated{}; });
  EXPECT_THROW(kb.take_waiting_key(), Terminated);
}

}  // namespace
}  // namespace tav::fields
