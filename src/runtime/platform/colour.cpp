/*
 * Turns PC colours and attributes into SGR parameters for the terminal's colour depth. attr_sgr
 * splits an attribute into foreground, background and blink, and append_colour writes each colour
 * as an ANSI number, a palette index or RGB values. Mono takes a separate path that uses only
 * reverse, bold and blink.
 */
#include "runtime/platform/colour.hpp"

#include <array>
#include <cstring>

namespace tav::platform {
namespace {

constexpr std::array<Rgb, 16> kVga = {{
    {0x00, 0x00, 0x00},
    {0x00, 0x00, 0xAA},
    {0x00, 0xAA, 0x00},
    {0x00, 0xAA, 0xAA},
    {0xAA, 0x00, 0x00},
    {0xAA, 0x00, 0xAA},
    {0xAA, 0x55, 0x00},
    {0xAA, 0xAA, 0xAA},
    {0x55, 0x55, 0x55},
    {0x55, 0x55, 0xFF},
    {0x55, 0xFF, 0x55},
    {0x55, 0xFF, 0xFF},
    {0xFF, 0x55, 0x55},
    {0xFF, 0x55, 0xFF},
    {0xFF, 0xFF, 0x55},
    {0xFF, 0xFF, 0xFF},
}};

// xterm-256 entry n (16..255) as RGB.
Rgb xterm_rgb(int n) {
  if (n >= 232) {
    auto v = static_cast<uint8_t>(8 + 10 * (n - 232));
    return {v, v, v};
  }
  static constexpr uint8_t kLevel[6] = {0, 95, 135, 175, 215, 255};
  // The cube is base 6, red first: n = 130 gives i = 114, digits 3, 1, 0, so RGB 175, 95, 0.
  int i = n - 16;
  return {kLevel[i / 36], kLevel[(i / 6) % 6], kLevel[i % 6]};
}

// Squared distance ranks colours as the true distance would, without a root.
int distance(Rgb a, Rgb b) {
  int dr = a.r - b.r, dg = a.g - b.g, db = a.b - b.b;
  return dr * dr + dg * dg + db * db;
}

void append_int(std::string& out, int v) {
  out += std::to_string(v);
}

}  // namespace

ColourDepth colour_depth(int colours, const char* colorterm) {
  // COLORTERM wins over the terminfo count, even when that is -1.
  if (colorterm &&
      (std::strcmp(colorterm, "truecolor") == 0 || std::strcmp(colorterm, "24bit") == 0))
    return ColourDepth::kTrueColour;
  if (colours >= 256) return ColourDepth::k256;
  return colours >= 8 ? ColourDepth::k16 : ColourDepth::kMono;
}

Rgb vga_rgb(int pc) {
  return kVga[pc & 15];
}

int ansi16_index(int pc) {
  pc &= 15;
  // Bits 3 and 1 stay put: brown, 6 (110), becomes 3 (011).
  return (pc & 8) | ((pc & 1) << 2) | (pc & 2) | ((pc & 4) >> 2);
}

int xterm256_index(int pc) {
  // Searched once, on the first call. The strict comparison below keeps the lowest index on a tie.
  static const std::array<int, 16> table = [] {
    std::array<int, 16> t{};
    for (int i = 0; i < 16; ++i) {
      int best = 16, best_d = distance(kVga[i], xterm_rgb(16));
      for (int n = 17; n < 256; ++n) {
        int d = distance(kVga[i], xterm_rgb(n));
        if (d < best_d) best = n, best_d = d;
      }
      t[i] = best;
    }
    return t;
  }();
  return table[pc & 15];
}

static void append_colour(std::string& out, int pc, ColourDepth depth, bool fg) {
  switch (depth) {
    case ColourDepth::kMono:
      return;
    case ColourDepth::k16: {
      int a = ansi16_index(pc);
      // PC colour 12 has ANSI index 9, so it gives 91 as foreground and 101 as background.
      append_int(out, (a >= 8 ? (fg ? 90 : 100) : (fg ? 30 : 40)) + (a & 7));
      return;
    }
    case ColourDepth::k256:
      out += fg ? "38;5;" : "48;5;";
      append_int(out, xterm256_index(pc));
      return;
    case ColourDepth::kTrueColour: {
      Rgb c = vga_rgb(pc);
      out += fg ? "38;2;" : "48;2;";
      append_int(out, c.r);
      out.push_back(';');
      append_int(out, c.g);
      out.push_back(';');
      append_int(out, c.b);
      return;
    }
  }
}

void append_fg_sgr(std::string& out, int pc, ColourDepth depth) {
  append_colour(out, pc, depth, true);
}
void append_bg_sgr(std::string& out, int pc, ColourDepth depth) {
  append_colour(out, pc, depth, false);
}

std::string mono_sgr_params(uint8_t attr) {
  std::string out;
  if (attr & 0x70) out += ";7";  // a coloured background: reverse video
  if (attr & 0x08) out += ";1";  // a bright foreground: bold
  if (attr & 0x80) out += ";5";
  return out;
}

std::string attr_sgr(uint8_t attr, ColourDepth depth) {
  // Mono has no colour parameters to put between the separators used below.
  if (depth == ColourDepth::kMono) return "\x1b[0" + mono_sgr_params(attr) + "m";
  std::string out = "\x1b[0;";
  append_fg_sgr(out, attr & 15, depth);
  out.push_back(';');
  // Masking with 7 keeps the blink bit out of the background. At k16, 0x9E gives "0;93;44;5".
  append_bg_sgr(out, (attr >> 4) & 7, depth);
  if (attr & 0x80) out += ";5";
  out.push_back('m');
  return out;
}

}  // namespace tav::platform
