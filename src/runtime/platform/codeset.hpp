// How code page 437 reaches a terminal whose locale is not UTF-8, and back.
//
// Output: each of the 256 code page 437 bytes gets the bytes that show it. A character the
// locale's codeset holds is written in that codeset. A line-drawing or block character it does
// not hold is drawn with the terminal's alternate character set (terminfo `acsc`, entered with
// `smacs` and left with `rmacs`) where the terminal has that character, else with an ASCII
// stand-in (+ - | #). Anything else becomes '?'.
//
// Input: the bytes 0x80..0xFF a single-byte codeset types are mapped to their code points, which
// the key decoder turns into code page 437 (a Latin-1 é, 0xE9, becomes 0x82).
//
// The files and the printer are not affected: they hold code page 437 whatever the locale.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tav::platform {

struct Glyph {
  std::string bytes;  // what to write
  bool acs = false;   // written in the alternate character set
};

struct OutputCodeset {
  std::array<Glyph, 256> glyphs;  // by code page 437 byte
  std::string enacs;              // makes the alternate set available (sent with each repaint)
  std::string smacs, rmacs;       // enter / leave the alternate character set
};

// A character's bytes in the target codeset, nullopt when it holds none for it.
using Encoder = std::function<std::optional<std::string>(char32_t)>;

// The terminal's alternate character set, as terminfo describes it: `acsc` pairs (line-drawing
// character, terminal's character), and the sequences; all empty when it has none.
struct AlternateCharset {
  std::string acsc, enacs, smacs, rmacs;
};

// The table for a codeset given by `encode`, with the terminal's alternate character set.
OutputCodeset make_output_codeset(const Encoder& encode, const AlternateCharset& acs);

// The locale's codeset (LC_CTYPE, as setlocale has set it): true when it is UTF-8.
bool locale_is_utf8();
// Encodes with the C library's conversion for the current locale.
std::optional<std::string> encode_in_locale(char32_t cp);
// The code points of the bytes 0x80..0xFF in the current locale's single-byte codeset (0 for
// a byte that is no character of it).
std::array<char32_t, 128> locale_high_bytes();

}  // namespace tav::platform
