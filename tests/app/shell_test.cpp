// The application shell: procedure calls, the stop window, Ctrl-Break and the error line, on the
// headless terminal.
#include <gtest/gtest.h>

#include "app/error_line.hpp"
#include "app/procedures.hpp"
#include "app/stop_window.hpp"
#include "runtime/platform/keys.hpp"
#include "support/program_fixture.hpp"

namespace tav::app {
namespace {

using testing::ProgramFixture;
namespace k = tav::keys;

// A screen whose every cell differs, so a restore that misses a cell shows.
void fill_pattern(display::Screen& s) {
  for (int r = 1; r <= 25; ++r)
    for (int c = 1; c <= 80; ++c)
      s.set_cell(r, c, {static_cast<uint8_t>('a' + (r + c) % 26), static_cast<uint8_t>(r * 3 + c)});
}

struct Counter {
  int calls = 0;
  std::string last_text;
  long last_number = 0;
};

long counting_proc(Program& p, const Params& params) {
  auto& l = p.locals<Counter>();
  ++l.calls;
  l.last_text = std::string(params.text(0));
  l.last_number = params.number(1);
  // Opens overlapping windows both ways, on the Screen directly and as screen definitions, and
  // returns without closing them: the frame must close all four, top one first, or the cells
  // saved under them come back in the wrong places.
  p.screen.open_window({3, 30, 5, 10}, 0x2A);
  p.engine.open_screen({{2, 2, 6, 30}, 0x1F, {}}, {});
  p.screen.open_window({4, 10, 6, 20}, 0x70, /*shadow=*/true);
  p.engine.open_screen({{6, 5, 4, 30}, 0x4E, {}}, {});
  return l.calls * 10;
}

TEST(ProcedureTable, ByValueParamsStaticLocalsAndScreensClosedOnReturn) {
  ProgramFixture f;
  register_procedure(*f.program, {"COUNTER",
                                  ProcKind::kMachineRoutine,
                                  {{Param::Type::kText, 4}, {Param::Type::kNumber, 0}},
                                  &counting_proc});
  auto& s = f.program->screen;
  fill_pattern(s);
  s.open_window({1, 1, 3, 80}, 0x17);  // the caller's own window stays open
  const auto before = s.cells();
  EXPECT_EQ(call(*f.program, "COUNTER", {std::string("abcdef"), 7L}), 10);
  auto& l = f.program->locals<Counter>();
  EXPECT_EQ(l.last_text, "abcd");  // cut to the parameter's width
  EXPECT_EQ(l.last_number, 7);
  EXPECT_EQ(s.cells(), before);
  EXPECT_EQ(s.depth(), 1);
  EXPECT_EQ(f.program->engine.depth(), 0);
  // Missing arguments are blank and zero; a number passed to a text parameter is its digits;
  // the locals kept their value from the first call.
  EXPECT_EQ(call(*f.program, "COUNTER", {42L}), 20);
  EXPECT_EQ(l.last_text, "42  ");
  EXPECT_EQ(l.last_number, 0);
  EXPECT_EQ(call(*f.program, "COUNTER"), 30);
  EXPECT_EQ(l.last_text, "    ");
}

TEST(StopWindow, DrawsExactlyAndRestoresOnEnter) {
  ProgramFixture f;
  auto& s = f.program->screen;
  fill_pattern(s);
  const auto before = s.cells();
  bool checked = false;
  f.term.push_action([&] {
    checked = true;
    // Frame corners and sides in bright white on red.
    EXPECT_EQ(f.term.cell(10, 16).ch, 0xC9);
    EXPECT_EQ(f.term.cell(10, 65).ch, 0xBB);
    EXPECT_EQ(f.term.cell(16, 16).ch, 0xC8);
    EXPECT_EQ(f.term.cell(16, 65).ch, 0xBC);
    EXPECT_EQ(f.term.cell(13, 16).ch, 0xBA);
    for (int r = 10; r <= 16; ++r)
      for (int c = 16; c <= 65; ++c) ASSERT_EQ(f.term.cell(r, c).attr, 0x4F) << r << "," << c;
    // Shadow: row 17 from column 17 to 66, column 66 from row 11 to 17.
    EXPECT_EQ(f.term.cell(17, 17).attr, 0x08);
    EXPECT_EQ(f.term.cell(17, 66).attr, 0x08);
    EXPECT_EQ(f.term.cell(11, 66).attr, 0x08);
    EXPECT_EQ(f.term.cell(10, 66), before[9 * 80 + 65]);
    EXPECT_EQ(f.term.cell(17, 16), before[16 * 80 + 15]);
    // Title centred over columns 16-65.
    std::string title = "Program Stop  " + std::string(version_text());
    int left = 16 + static_cast<int>((50 - title.size() + 1) / 2);
    EXPECT_EQ(f.term.text(11, left, static_cast<int>(title.size())), title);
    // 'Tavorin: ACCESS DENIED' is 24 characters: (46 - 24 + 1) / 2 = 11 blanks from column 18.
    EXPECT_EQ(f.term.text(13, 17, 48),
              " " + std::string(11, ' ') + "'Tavorin: ACCESS DENIED'" + std::string(12, ' '));
    // The prompt is 44 characters: one blank on each side.
    EXPECT_EQ(f.term.text(15, 18, 46), " Press Esc to quit program, Enter to continue ");
  });
  f.term.push_keys({'x', k::kF5, k::kEnter});  // other keys are ignored
  stop(*f.program, "Tavorin: ACCESS DENIED");
  EXPECT_TRUE(checked);
  EXPECT_EQ(s.cells(), before);
  EXPECT_EQ(f.term.pending(), 0u);
}

TEST(StopWindow, MessageRulesAndQuitKeys) {
  struct Case {
    std::string_view message;
    bool with_message;
    std::string_view row13;  // columns 18-63
  } cases[] = {
      {"", false, "                NO REASON GIVEN               "},
      // 50 characters: quoted and cut to 46, the closing quote lost.
      {"12345678901234567890123456789012345678901234567890", true,
       "'123456789012345678901234567890123456789012345"},
      // The padding after a text is not part of it; blanks before it are.
      {"   padded   ", true, "                  '   padded'                 "},
  };
  for (const auto& c : cases) {
    for (int quit_key : {k::kEsc, k::kCtrlQ}) {
      ProgramFixture f;
      std::string row13;
      f.term.push_action([&] { row13 = f.term.text(13, 18, 46); });
      f.term.push_key(quit_key);
      f.program->quit = [](int code) { throw testing::ProgramQuit{code}; };
      int code = -1;
      try {
        if (c.with_message)
          stop(*f.program, c.message);
        else
          stop(*f.program);
      } catch (const testing::ProgramQuit& q) {
        code = q.code;
      }
      EXPECT_EQ(code, 0);
      EXPECT_EQ(row13, c.row13) << c.message;
    }
  }
}

TEST(CtrlBreak, StopWindowWhileWaitingThenTheWaitGoesOn) {
  ProgramFixture f;
  std::string shown;
  f.term.push_break();
  f.term.push_action([&] { shown = f.term.text(13, 18, 46); });
  f.term.push_key(k::kCtrlEnter);
  f.term.push_key('Q');
  EXPECT_EQ(f.program->keyboard.wait_key(), 'Q');
  EXPECT_EQ(shown, "                  Ctrl-Break                  ");
  EXPECT_EQ(f.term.cell(13, 16).attr, 0x07);  // the window is gone
}

TEST(CtrlBreak, AtADecisionTheProgramGoesOnExactlyWhereItWas) {
  ProgramFixture f;
  auto& s = f.program->screen;
  fill_pattern(s);
  s.set_colour_override(15, 1);
  s.place_cursor(3, 7);
  const auto before = s.cells();
  f.program->keyboard.set_last_key(k::kF5);
  f.term.push_break();
  f.term.push_key(k::kEnter);
  platform::request_break();  // as SIGINT does, between two key waits
  EXPECT_TRUE(f.program->keyboard.poll_break());
  EXPECT_EQ(f.program->keyboard.last_key(), k::kF5);
  EXPECT_EQ(s.cells(), before);
  EXPECT_EQ(s.colour_override(), std::optional<uint8_t>(0x1F));
  EXPECT_EQ(s.cursor(), (platform::Cursor{2, 6, true}));
  EXPECT_FALSE(f.program->keyboard.poll_break());
}

TEST(ErrorLine, CentresWithSuffixWaitsAndRestoresRowTwentyFive) {
  struct Case {
    std::string message;
    std::string expected;  // the 80 characters of row 25
  } cases[] = {
      {"Please check printer status", std::string(15, ' ') +
                                          "Please check printer status... Any key to continue" +
                                          std::string(15, ' ')},
      {"", std::string(29, ' ') + "... Any key to continue" + std::string(28, ' ')},
      {std::string(57, 'm'), std::string(57, 'm') + "... Any key to continue"},
      {std::string(60, 'm'), std::string(60, 'm') + "... Any key to conti"},
      // Centring ignores the leading blanks: 27 characters, 27 blanks before, 26 after.
      {"   Lead", std::string(27, ' ') + "Lead... Any key to continue" + std::string(26, ' ')},
  };
  for (const auto& c : cases) {
    ProgramFixture f;
    register_error_line(*f.program);
    auto& s = f.program->screen;
    fill_pattern(s);
    const auto before = s.cells();
    std::string row;
    int attr = 0, blink_attr = 0;
    f.term.push_action([&] {
      row = f.term.row_text(25);
      attr = f.term.cell(25, 1).attr;
      blink_attr = f.term.cell(25, 40).attr;
    });
    f.term.push_key(k::kF5);
    call(*f.program, "ERRORLINE", {c.message});
    EXPECT_EQ(row, c.expected) << c.message;
    EXPECT_EQ(attr, 0x9F);
    EXPECT_EQ(blink_attr, 0x9F);
    EXPECT_EQ(f.program->keyboard.last_key(), k::kF5);
    EXPECT_EQ(s.cells(), before);
  }
}

}  // namespace
}  // namespace tav::app
