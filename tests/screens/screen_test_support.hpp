// Helpers shared by the menu and list tests: a reader for the hand-written screen goldens and a
// cell-by-cell comparison of the headless terminal with one.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/platform/headless_terminal.hpp"

namespace tav::testing {

// A golden screen: 25 lines of 80 characters (code page 437 written as the Unicode glyphs the
// PC shows for them) after a line "chars", then the attributes after a line "attrs", one line per
// row or range of rows: "05: 1F*22 70*36 1F*22" or "06-12: ...". Lines starting with # are
// comments.
struct Golden {
  std::vector<std::string> chars;           // 25 rows of 80 code page 437 bytes
  std::vector<std::vector<uint8_t>> attrs;  // 25 rows of 80
  std::string error;                        // why the file could not be read; empty when it could
};

// The glyphs the goldens use, as code page 437 bytes. A glyph missing here makes the golden
// unreadable (reported), never silently mapped.
inline int cp437_of(char32_t u) {
  if (u >= 0x20 && u <= 0x7E) return static_cast<int>(u);
  static const std::map<char32_t, int> table = {
      {U'═', 0xCD}, {U'║', 0xBA}, {U'╔', 0xC9}, {U'╗', 0xBB}, {U'╚', 0xC8},
      {U'╝', 0xBC}, {U'╠', 0xCC}, {U'╣', 0xB9}, {U'╟', 0xC7}, {U'╢', 0xB6},
      {U'─', 0xC4}, {U'│', 0xB3}, {U'╤', 0xD1}, {U'╧', 0xCF}, {U'▌', 0xDD},
      {U'▀', 0xDF}, {U'▄', 0xDC}, {U'↓', 0x19}, {U'↑', 0x18}, {U'►', 0x10},
  };
  auto it = table.find(u);
  return it == table.end() ? -1 : it->second;
}

inline std::u32string decode_utf8(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    int n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k < n && i + k < s.size(); ++k)
      c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(c);
    i += static_cast<size_t>(n);
  }
  return out;
}

inline Golden read_golden(const std::string& path) {
  Golden g;
  std::ifstream in(path);
  if (!in) {
    g.error = "cannot open " + path;
    return g;
  }
  g.attrs.assign(25, std::vector<uint8_t>(80, 0));
  std::vector<bool> attr_seen(25, false);
  std::string line;
  enum { kNone, kChars, kAttrs } part = kNone;
  while (std::getline(in, line)) {
    if (part != kChars && (line.empty() || line[0] == '#')) continue;
    if (line == "chars") {
      part = kChars;
      continue;
    }
    if (line == "attrs") {
      part = kAttrs;
      continue;
    }
    if (part == kChars) {
      std::u32string u = decode_utf8(line);
      std::string row;
      for (char32_t c : u) {
        int b = cp437_of(c);
        if (b < 0) {
          g.error = "unknown glyph in chars row " + std::to_string(g.chars.size() + 1);
          return g;
        }
        row.push_back(static_cast<char>(b));
      }
      if (row.size() != 80) {
        g.error = "chars row " + std::to_string(g.chars.size() + 1) + " is not 80 wide";
        return g;
      }
      g.chars.push_back(row);
      if (g.chars.size() == 25) part = kNone;
      continue;
    }
    if (part == kAttrs) {
      std::istringstream ls(line);
      std::string range;
      ls >> range;
      int first = 0, last = 0;
      if (std::sscanf(range.c_str(), "%d-%d:", &first, &last) == 2) {
      } else if (std::sscanf(range.c_str(), "%d:", &first) == 1) {
        last = first;
      } else {
        g.error = "bad attrs line: " + line;
        return g;
      }
      std::vector<uint8_t> row;
      std::string run;
      while (ls >> run) {
        unsigned attr = 0;
        int count = 0;
        if (std::sscanf(run.c_str(), "%2x*%d", &attr, &count) != 2 || count <= 0) {
          g.error = "bad run '" + run + "' in: " + line;
          return g;
        }
        row.insert(row.end(), static_cast<size_t>(count), static_cast<uint8_t>(attr));
      }
      if (row.size() != 80 || first < 1 || last > 25 || first > last) {
        g.error = "attrs line does not cover 80 columns of rows 1-25: " + line;
        return g;
      }
      for (int r = first; r <= last; ++r) {
        g.attrs[static_cast<size_t>(r - 1)] = row;
        attr_seen[static_cast<size_t>(r - 1)] = true;
      }
    }
  }
  if (g.chars.size() != 25) g.error = "chars has " + std::to_string(g.chars.size()) + " rows";
  for (int r = 0; r < 25 && g.error.empty(); ++r)
    if (!attr_seen[static_cast<size_t>(r)]) g.error = "no attrs for row " + std::to_string(r + 1);
  return g;
}

inline std::string golden_path(std::string_view name) {
  return std::string(TAV_SOURCE_DIR) + "/tests/screens/golden/" + std::string(name);
}

// Compares every cell of the terminal with the golden; the failure names each differing cell
// (up to 40 of them).
inline ::testing::AssertionResult matches_golden(const platform::HeadlessTerminal& term,
                                                 std::string_view name) {
  Golden g = read_golden(golden_path(name));
  if (!g.error.empty()) return ::testing::AssertionFailure() << name << ": " << g.error;
  std::ostringstream diff;
  int n = 0;
  for (int r = 1; r <= 25; ++r) {
    for (int c = 1; c <= 80; ++c) {
      platform::Cell cell = term.cell(r, c);
      auto want_ch =
          static_cast<uint8_t>(g.chars[static_cast<size_t>(r - 1)][static_cast<size_t>(c - 1)]);
      uint8_t want_attr = g.attrs[static_cast<size_t>(r - 1)][static_cast<size_t>(c - 1)];
      if (cell.ch != want_ch || cell.attr != want_attr) {
        if (++n <= 40) {
          char buf[96];
          std::snprintf(buf, sizeof buf, "  row %d col %d: want %02X/%02X, got %02X/%02X\n", r, c,
                        want_ch, want_attr, cell.ch, cell.attr);
          diff << buf;
        }
      }
    }
  }
  if (n == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << name << ": " << n << " cells differ (char/attr)\n"
                                       << diff.str();
}

}  // namespace tav::testing
