#include "runtime/platform/codeset.hpp"

#include <langinfo.h>

#include <climits>
#include <cstring>
#include <cwchar>

#include "runtime/platform/cp437.hpp"

namespace tav::platform {
namespace {

// The alternate character set's character (VT100 line drawing, as `acsc` names them) and the
// ASCII stand-in for each code page 437 byte that has one; 0 for the others.
struct Drawing {
  char acs;
  char ascii;
};

// Double and mixed lines share the single-line character, since the VT100 set has only single
// lines: 0xC9 (╔) gives 'l' like 0xDA (┌), or '+' in ASCII.
Drawing drawing(uint8_t b) {
  switch (b) {
    case 0xB3:
    case 0xBA:  // │ ║
      return {'x', '|'};
    case 0xC4:
    case 0xCD:  // ─ ═
      return {'q', '-'};
    case 0xDA:
    case 0xC9:
    case 0xD5:
    case 0xD6:  // ┌ ╔ ╒ ╓
      return {'l', '+'};
    case 0xBF:
    case 0xBB:
    case 0xB7:
    case 0xB8:  // ┐ ╗ ╖ ╕
      return {'k', '+'};
    case 0xC0:
    case 0xC8:
    case 0xD3:
    case 0xD4:  // └ ╚ ╙ ╘
      return {'m', '+'};
    case 0xD9:
    case 0xBC:
    case 0xBD:
    case 0xBE:  // ┘ ╝ ╜ ╛
      return {'j', '+'};
    case 0xC3:
    case 0xCC:
    case 0xC6:
    case 0xC7:  // ├ ╠ ╞ ╟
      return {'t', '+'};
    case 0xB4:
    case 0xB9:
    case 0xB5:
    case 0xB6:  // ┤ ╣ ╡ ╢
      return {'u', '+'};
    case 0xC2:
    case 0xCB:
    case 0xD1:
    case 0xD2:  // ┬ ╦ ╤ ╥
      return {'w', '+'};
    case 0xC1:
    case 0xCA:
    case 0xCF:
    case 0xD0:  // ┴ ╩ ╧ ╨
      return {'v', '+'};
    case 0xC5:
    case 0xCE:
    case 0xD7:
    case 0xD8:  // ┼ ╬ ╫ ╪
      return {'n', '+'};
    case 0xB0:
    case 0xB1:
    case 0xB2:  // ░ ▒ ▓
      return {'a', '#'};
    case 0xDB:  // █
      return {'0', '#'};
    case 0xDC:
    case 0xDD:
    case 0xDE:
    case 0xDF:
    case 0xFE:  // ▄ ▌ ▐ ▀ ■
      return {0, '#'};
    case 0x18:
    case 0x1E:  // ↑ ▲
      return {'-', '^'};
    case 0x19:
    case 0x1F:  // ↓ ▼
      return {'.', 'v'};
    case 0x1A:
    case 0x10:  // → ►
      return {'+', '>'};
    case 0x1B:
    case 0x11:  // ← ◄
      return {',', '<'};
    case 0x04:  // ♦
      return {'`', '*'};
    case 0xF8:  // °
      return {'f', 'o'};
    case 0xF1:  // ±
      return {'g', '+'};
    case 0xF3:  // ≤
      return {'y', '<'};
    case 0xF2:  // ≥
      return {'z', '>'};
    case 0xE3:  // π
      return {'{', 'p'};
    case 0x9C:  // £
      return {'}', 'L'};
    case 0xF9:
    case 0xFA:
    case 0x07:  // ∙ · •
      return {'~', '.'};
    case 0x00:
    case 0xFF:  // drawn as blanks
      return {0, ' '};
    default:
      return {0, 0};
  }
}

// The terminal's character for line-drawing character `c`, 0 when `acsc` has none.
char acs_char(const std::string& acsc, char c) {
  // Steps by whole pairs so that a terminal's character is not mistaken for a name; an odd last
  // character is ignored. With "qDx3", 'x' is found at index 2 and gives '3'.
  for (size_t i = 0; i + 1 < acsc.size(); i += 2)
    if (acsc[i] == c) return acsc[i + 1];
  return 0;
}

}  // namespace

OutputCodeset make_output_codeset(const Encoder& encode, const AlternateCharset& acs) {
  OutputCodeset out;
  // Without all three strings the set could not be entered, left or mapped, so none is used. enacs
  // is not required: it may be empty.
  const bool have_acs = !acs.acsc.empty() && !acs.smacs.empty() && !acs.rmacs.empty();
  if (have_acs) {
    out.enacs = acs.enacs;
    out.smacs = acs.smacs;
    out.rmacs = acs.rmacs;
  }
  for (int b = 0; b < 256; ++b) {
    Glyph& g = out.glyphs[static_cast<size_t>(b)];
    const auto byte = static_cast<uint8_t>(b);
    // An encoded glyph keeps acs false, so it is written outside the alternate set, where its
    // bytes could show as line drawing.
    if (std::optional<std::string> in_codeset = encode(cp437_to_unicode(byte))) {
      g.bytes = *in_codeset;
      continue;
    }
    const Drawing d = drawing(byte);
    if (char t = have_acs && d.acs ? acs_char(acs.acsc, d.acs) : 0) {
      g.bytes.assign(1, t);
      g.acs = true;
    } else {
      g.bytes.assign(1, d.ascii ? d.ascii : '?');
    }
  }
  return out;
}

bool locale_is_utf8() {
  const char* cs = nl_langinfo(CODESET);
  return cs && (std::strcmp(cs, "UTF-8") == 0 || std::strcmp(cs, "utf8") == 0);
}

std::optional<std::string> encode_in_locale(char32_t cp) {
  char buf[MB_LEN_MAX];
  // A fresh state for each call, so every character is encoded on its own from the initial shift
  // state.
  std::mbstate_t st{};
  const size_t n = std::wcrtomb(buf, static_cast<wchar_t>(cp), &st);
  // wcrtomb answers size_t(-1) for a character the codeset lacks.
  if (n == static_cast<size_t>(-1) || n == 0) return std::nullopt;
  // Control characters are not glyphs: the caller falls back for them.
  if (n == 1 && (static_cast<unsigned char>(buf[0]) < 0x20 || buf[0] == 0x7F)) return std::nullopt;
  return std::string(buf, n);
}

std::array<char32_t, 128> locale_high_bytes() {
  std::array<char32_t, 128> out{};
  for (int b = 0x80; b <= 0xFF; ++b) {
    const char c = static_cast<char>(b);
    wchar_t wc = 0;
    std::mbstate_t st{};
    // Only a byte that is a whole character by itself counts. An invalid byte or the lead byte of
    // a longer character returns a huge size_t value, and its entry stays 0.
    if (std::mbrtowc(&wc, &c, 1, &st) == 1)
      out[static_cast<size_t>(b - 0x80)] = static_cast<char32_t>(wc);
  }
  return out;
}

}  // namespace tav::platform
