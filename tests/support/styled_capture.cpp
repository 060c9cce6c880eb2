/*
 * Turns captured terminal lines with colour escapes into cells. Each line is scanned once: an
 * escape sequence changes a running style, and a character becomes a cell with a copy of that
 * style. The style is handed on from line to line, so the lines must come in screen order.
 */
#include "support/styled_capture.hpp"

#include <cstdlib>

namespace tav::testing {

int ansi_of_pc(int pc) {
  // Swaps the blue and red bits and keeps the bright bit: PC 9 looks up entry 1, which is 4, and
  // adds 8 to give 12.
  static const int kMap[8] = {0, 4, 2, 6, 1, 5, 3, 7};
  return kMap[pc & 7] + (pc & 8);
}

namespace {

std::vector<int> params_of(const std::string& s) {
  std::vector<int> out;
  size_t i = 0;
  // The bound includes the end of the string, so an empty field counts as 0 even in last place:
  // "1;" gives 1 and 0, and an empty string gives a single 0, a reset.
  while (i <= s.size()) {
    size_t j = s.find_first_of(";:", i);
    if (j == std::string::npos) j = s.size();
    out.push_back(j > i ? std::atoi(s.substr(i, j - i).c_str()) : 0);
    i = j + 1;
  }
  return out;
}

void apply(StyledCell& st, const std::vector<int>& p) {
  for (size_t i = 0; i < p.size(); ++i) {
    int v = p[i];
    if (v == 0) {
      st = StyledCell{};
    } else if (v == 1) {
      st.bold = true;
    } else if (v == 22) {
      st.bold = false;
    } else if (v == 5) {
      st.blink = true;
    } else if (v == 25) {
      st.blink = false;
    } else if (v >= 30 && v <= 37) {
      st.fg = v - 30;
    } else if (v == 39) {
      st.fg = kDefault;
    } else if (v >= 40 && v <= 47) {
      st.bg = v - 40;
    } else if (v == 49) {
      st.bg = kDefault;
    } else if (v >= 90 && v <= 97) {
      st.fg = v - 90 + 8;
    } else if (v >= 100 && v <= 107) {
      st.bg = v - 100 + 8;
    } else if ((v == 38 || v == 48) && i + 1 < p.size()) {
      int colour = kDefault;
      if (p[i + 1] == 5 && i + 2 < p.size()) {
        colour = p[i + 2];
        // Skips the arguments of the colour, or the 5 in 38;5;208 would be taken for blink.
        i += 2;
      } else if (p[i + 1] == 2 && i + 4 < p.size()) {
        colour = kRgb | (p[i + 2] << 16) | (p[i + 3] << 8) | p[i + 4];
        i += 4;
      }
      (v == 38 ? st.fg : st.bg) = colour;
    }
  }
}

std::vector<StyledCell> parse_line(const std::string& line, StyledCell& state) {
  std::vector<StyledCell> cells;
  for (size_t i = 0; i < line.size();) {
    unsigned char c = static_cast<unsigned char>(line[i]);
    if (c == 0x1B && i + 1 < line.size() && line[i + 1] == '[') {
      size_t j = i + 2;
      while (j < line.size() && !(line[j] >= 0x40 && line[j] <= 0x7E)) ++j;
      if (j < line.size() && line[j] == 'm') apply(state, params_of(line.substr(i + 2, j - i - 2)));
      // Other sequences are skipped without effect. One that is cut off leaves j at the end of the
      // line, which ends the loop.
      i = j + 1;
      continue;
    }
    // The lead byte tells the length of the UTF-8 character: 0xE2 shifted right by 4 is 14, so it
    // takes 3 bytes.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
    StyledCell cell = state;
    cell.ch = line.substr(i, len);
    cells.push_back(cell);
    i += len;
  }
  return cells;
}

}  // namespace

std::vector<std::vector<StyledCell>> parse_styled_screen(const std::vector<std::string>& lines) {
  std::vector<std::vector<StyledCell>> rows;
  StyledCell state;
  for (const std::string& line : lines) rows.push_back(parse_line(line, state));
  return rows;
}

}  // namespace tav::testing
