// Reads what `tmux capture-pane -p -e` prints back into cells: the character of each column (as
// UTF-8) and its colours, so end-to-end tests can check glyphs and attributes of the real screen.
#pragma once

#include <string>
#include <vector>

namespace tav::testing {

// A colour as the terminal got it: 0-15 for the 16 ANSI colours (8-15 bright), 16-255 for the
// 256-colour palette, kRgb | 0xRRGGBB for direct colour, kDefault for the terminal's default.
inline constexpr int kDefault = -1;
inline constexpr int kRgb = 0x1000000;

struct StyledCell {
  std::string ch = " ";
  int fg = kDefault;
  int bg = kDefault;
  bool bold = false;
  bool blink = false;
};

// The captured lines (with escapes) as cells, one per column. tmux sends a colour only when it
// changes, also from one line to the next, so the lines are read as one stream.
std::vector<std::vector<StyledCell>> parse_styled_screen(const std::vector<std::string>& lines);

// The 16-colour ANSI index of a PC colour 0-15 (PC numbers blue/red and cyan/brown the other
// way round).
int ansi_of_pc(int pc);

}  // namespace tav::testing
