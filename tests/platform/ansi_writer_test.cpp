#include "runtime/platform/ansi_writer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "runtime/platform/headless_terminal.hpp"

namespace tav::platform {
namespace {

Cell& at(CellGrid& g, int row, int col) {
  return g[row * kCols + col];
}

class AnsiWriterTest : public testing::Test {
 protected:
  // The writer after its first (full) frame of blanks in 0x07.
  void SetUp() override {
    std::string out;
    first_size_ = writer_.render(grid_, cursor_, out);
    first_ = out;
  }
  std::string render() {
    std::string out;
    writer_.render(grid_, cursor_, out);
    return out;
  }

  AnsiWriter writer_;
  CellGrid grid_{};
  Cursor cursor_{};
  std::string first_;
  size_t first_size_ = 0;
};

TEST_F(AnsiWriterTest, FirstFrameClearsAndDrawsEveryCell) {
  EXPECT_EQ(first_.rfind("\x1b[0m\x1b[?25l\x1b[2J", 0), 0u);
  EXPECT_NE(first_.find("\x1b[H\x1b[0;37;40m"), std::string::npos);
  // Every row is reached by one move; the 80 cells of a row follow without moves.
  EXPECT_NE(first_.find("\x1b[2;1H" + std::string(80, ' ') + "\x1b[3;1H"), std::string::npos);
  EXPECT_NE(first_.find("\x1b[25;1H" + std::string(80, ' ')), std::string::npos);
  EXPECT_EQ(first_size_, first_.size());
  EXPECT_LT(first_.size(), 2000u + 25 * 8 + 40);
}

// What the writer sends for the frames after its first one: each step changes some cells and
// the cursor, renders, and must send exactly `sent`. A case with another depth starts from that
// depth's full repaint.
struct Step {
  std::vector<std::tuple<int, int, Cell>> cells;  // row, column (from 0), what it now holds
  Cursor cursor;
  std::string sent;
};
struct FrameCase {
  const char* name;
  std::vector<Step> steps;
  ColourDepth depth = ColourDepth::k16;
};

const FrameCase kFrameCases[] = {
    {"an unchanged frame sends nothing", {{{}, {}, ""}, {{}, {}, ""}}},
    {"one changed cell is a move and the character; only the colours that differ",
     {{{{10, 20, {'X', 0x07}}}, {}, "\x1b[11;21HX"},
      {{{10, 20, {'X', 0x4F}}}, {}, "\x1b[11;21H\x1b[97;41mX"},
      {{{0, 0, {0xC9, 0x4F}}}, {}, "\x1b[H\xe2\x95\x94"}}},
    {"adjacent cells need no move, a short hop forward on a row is a cursor forward",
     {{{{5, 10, {'A', 0x07}}, {5, 11, {'B', 0x07}}, {5, 12, {'C', 0x07}}}, {}, "\x1b[6;11HABC"},
      {{{5, 10, {'a', 0x07}}, {5, 13, {'d', 0x07}}}, {}, "\x1b[6;11Ha\x1b[2Cd"},
      {{{6, 0, {'e', 0x07}}, {7, 0, {'f', 0x07}}}, {}, "\x1b[7;1He\x1b[8;1Hf"}}},
    {"after the last column the next cell is moved to explicitly",
     {{{{0, 79, {'A', 0x07}}, {1, 0, {'B', 0x07}}}, {}, "\x1b[1;80HA\x1b[2;1HB"}}},
    {"blink is SGR 5, and 25 ends it",
     {{{{2, 2, {'x', 0x87}}}, {}, "\x1b[3;3H\x1b[5mx"}, {{{2, 3, {'y', 0x07}}}, {}, "\x1b[25my"}}},
    {"the cursor is shown, moved and hidden; cells drawn while it shows hide it meanwhile",
     {{{}, {3, 4, true}, "\x1b[4;5H\x1b[?25h"},
      {{}, {3, 4, true}, ""},
      {{{3, 4, {'Q', 0x07}}}, {3, 4, true}, "\x1b[?25lQ\x1b[4;5H\x1b[?25h"},
      {{}, {3, 9, true}, "\x1b[5C"},
      {{}, {3, 9, false}, "\x1b[?25l"},
      {{}, {3, 20, false}, ""}}},  // an invisible cursor's place costs nothing
    {"without colours only a change that shows is sent",
     // bright white on red: reverse, bold; yellow on blue shows the same; black on grey: reverse
     {{{{3, 0, {'a', 0x4F}}, {3, 1, {'b', 0x1E}}, {3, 2, {'c', 0x70}}, {3, 3, {'d', 0x07}}},
       {},
       "\x1b[4;1H\x1b[0;7;1mab\x1b[0;7mc\x1b[0md"}},
     ColourDepth::kMono},
};

TEST(AnsiWriter, LaterFramesSendOnlyWhatChanged) {
  for (const FrameCase& c : kFrameCases) {
    SCOPED_TRACE(c.name);
    AnsiWriter writer;
    CellGrid grid{};
    std::string out;
    writer.set_depth(c.depth);
    writer.render(grid, {}, out);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      for (const auto& [row, col, cell] : step.cells) at(grid, row, col) = cell;
      out.clear();
      writer.render(grid, step.cursor, out);
      EXPECT_EQ(out, step.sent) << "step " << i + 1;
    }
  }
}

TEST_F(AnsiWriterTest, FullRepaintAfterInvalidate) {
  at(grid_, 12, 40) = {'Z', 0x1E};
  render();
  writer_.invalidate();
  std::string out = render();
  EXPECT_EQ(out.rfind("\x1b[0m\x1b[?25l\x1b[2J", 0), 0u);
  EXPECT_NE(out.find("\x1b[93;44mZ\x1b[37;40m"), std::string::npos);  // fresh colours
  EXPECT_GT(out.size(), 2000u);
  EXPECT_EQ(render(), "");
}

TEST_F(AnsiWriterTest, DepthChangeRepaintsInTheNewColours) {
  writer_.set_depth(ColourDepth::kTrueColour);
  std::string out = render();
  EXPECT_NE(out.find("\x1b[0;38;2;170;170;170;48;2;0;0;0m"), std::string::npos);
}

TEST(HeadlessTerminal, CountsTheBytesTheWriterWouldSend) {
  HeadlessTerminal t;
  CellGrid g{};
  t.present(g, {});
  const size_t full = t.bytes_sent();
  EXPECT_GT(full, 2000u);
  t.present(g, {});
  EXPECT_EQ(t.bytes_sent(), full);
  EXPECT_EQ(t.last_output(), "");
  g[0] = {'H', 0x07};
  t.present(g, {});
  EXPECT_EQ(t.last_output(), "\x1b[HH");
  EXPECT_EQ(t.bytes_sent(), full + 4);
  t.reset_bytes_sent();
  t.force_repaint();
  t.present(g, {});
  EXPECT_GT(t.bytes_sent(), 2000u);
  EXPECT_EQ(t.cell(1, 1).ch, 'H');
}

}  // namespace
}  // namespace tav::platform
