// Code page 437, the PC's character set, against Unicode. The screen holds code page 437 bytes;
// the terminal shows Unicode glyphs (UTF-8) and types Unicode characters. Every byte 0x00..0xFF
// has a glyph, the control bytes included (0x01 ☺, 0x10 ►, 0x18 ↑, 0x7F ⌂), so whatever a
// screen holds is drawn as the PC would draw it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tav::platform {

// The Unicode code point a code page 437 byte is drawn as. 0x00 is drawn as a blank, 0xFF as
// NO-BREAK SPACE.
char32_t cp437_to_unicode(uint8_t byte);

// The UTF-8 bytes of the glyph of a code page 437 byte (1 to 3 bytes, precomputed).
std::string_view cp437_utf8(uint8_t byte);

// The code page 437 byte for a typed Unicode character, or -1 when code page 437 has no form
// for it. Plain ASCII maps to itself; the glyphs of the control bytes map back to them.
int unicode_to_cp437(char32_t cp);

// Appends the UTF-8 form of `cp` (a valid scalar value) to `out`.
void append_utf8(std::string& out, char32_t cp);

}  // namespace tav::platform
