// PC colours on a terminal. A PC attribute holds the foreground in its low nibble (0..15), the
// background in bits 4..6 and blink in bit 7. PC colour numbers put blue in bit 0 and red in
// bit 2 (1 blue, 4 red, 3 cyan, 6 brown); ANSI colour numbers put red in bit 0 and blue in
// bit 2, so the two are swapped on the way out.
#pragma once

#include <cstdint>
#include <string>

namespace tav::platform {

// How many colours the terminal shows.
enum class ColourDepth {
  kMono,       // no colours: reverse video for a coloured background, bold for a bright
               // foreground, blink for blink
  k16,         // the 16 ANSI colours: 30..37 / 90..97 foreground, 40..47 / 100..107 background
  k256,        // xterm's 256-colour palette: the entries nearest the VGA colours
  kTrueColour  // 24-bit colour: the VGA palette exactly
};

// The depth a terminal announces: COLORTERM "truecolor" or "24bit" → kTrueColour; else its
// terminfo `colors` (-1 when not given): 256 or more → k256, 8 or more → k16, else kMono.
// COLORTERM may be null.
ColourDepth colour_depth(int colours, const char* colorterm);

struct Rgb {
  uint8_t r, g, b;
  bool operator==(const Rgb&) const = default;
};

// The VGA palette of PC colour `pc` (0..15): 0 black, 1 blue 0000AA, 6 brown AA5500, 7 light
// grey AAAAAA, 8 dark grey 555555, 15 white FFFFFF …
Rgb vga_rgb(int pc);
// The ANSI colour index (0..15, 8..15 bright) of PC colour `pc`: red and blue bits swapped.
int ansi16_index(int pc);
// The xterm-256 palette entry (16..255, the colour cube and the grey ramp, never the
// terminal-themed 0..15) nearest to the VGA colour of `pc`.
int xterm256_index(int pc);

// Appends SGR parameters (no CSI, no final 'm', no separator before the first) selecting PC
// colour `pc` (0..15) as the foreground or the background at `depth`. A bright background
// (8..15) stays a bright background, never blink. Nothing at kMono.
void append_fg_sgr(std::string& out, int pc, ColourDepth depth);
void append_bg_sgr(std::string& out, int pc, ColourDepth depth);

// The complete SGR sequence that sets the terminal to show attribute `attr` from any previous
// state: "\x1b[0;<fg>;<bg>[;5]m" (5 = blink, from bit 7); at kMono "\x1b[0[;7][;1][;5]m".
std::string attr_sgr(uint8_t attr, ColourDepth depth);
// At kMono, the attributes that show differently: the SGR parameters after "0".
std::string mono_sgr_params(uint8_t attr);

}  // namespace tav::platform
