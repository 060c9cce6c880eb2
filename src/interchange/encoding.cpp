#include "interchange/encoding.hpp"

#include <array>
#include <cstdint>

#include "interchange/charset.hpp"
#include "interchange/input_text.hpp"
#include "runtime/platform/cp437.hpp"

namespace tav::interchange {
namespace {

// Windows-1252 for 0x80..0x9F (0 where it assigns nothing); the rest is Latin-1.
constexpr std::array<char16_t, 32> kCp1252High = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

char32_t cp1252_char(uint8_t b) {
  if (b < 0x80 || b >= 0xA0) return b;
  char32_t c = kCp1252High[b - 0x80];
  return c ? c : 0xFFFD;
}

char32_t char_in(Encoding e, uint8_t b) {
  if (b < 0x80) return b;
  switch (e) {
    case Encoding::kCp1252:
      return cp1252_char(b);
    case Encoding::kLatin1:
      return b;
    case Encoding::kCp437:
      return platform::cp437_to_unicode(b);
    case Encoding::kUtf8:
      break;
  }
  return 0xFFFD;
}

bool ascii_letter(uint8_t b) {
  return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z');
}

// How likely the character `c` is in recipe text, between the bytes `before` and `after`:
// a letter among letters scores best, punctuation and the cook's signs (° ½ ’ …) score, box
// drawing, Greek, mathematics and unassigned bytes count against.
int likelihood(char32_t c, uint8_t before, uint8_t after) {
  const bool letter = (c >= 0xC0 && c <= 0x24F && c != 0xD7 && c != 0xF7) || c == 0xAA || c == 0xBA;
  const bool in_word = ascii_letter(before) || ascii_letter(after);
  if (letter) {
    const bool upper = (c >= 0xC0 && c <= 0xDE) || (c >= 0x100 && c % 2 == 0);
    // An upper-case letter after a lower-case one ("cAfe") is not how words are written.
    if (upper && before >= 'a' && before <= 'z') return 0;
    return in_word ? 3 : 1;
  }
  switch (c) {
    case 0xB0:
    case 0xBD:
    case 0xBC:
    case 0xBE:
    case 0xA0:
    case 0xB7:
    case 0xA3:
    case 0xA9:
    case 0xAE:
    case 0x2122:
    case 0x20AC:
    case 0xB5:
    case 0xB1:
    case 0xB2:
      return 1;
    case 0x2019:
    case 0x2018:
      return in_word ? 2 : 1;
    case 0x201C:
    case 0x201D:
    case 0x2013:
    case 0x2014:
    case 0x2026:
    case 0x2022:
      return in_word ? 0 : 1;
    default:
      break;
  }
  if (c == 0xFFFD || (c >= 0x80 && c < 0xA0)) return -3;
  if ((c >= 0x2500 && c <= 0x25FF) || (c >= 0x370 && c <= 0x3FF) || (c >= 0x2200 && c <= 0x22FF))
    return -2;
  return 0;
}

// Decodes one UTF-8 sequence at s[i]: its length, 0 when ill-formed.
size_t sequence_at(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t c = b(i);
  size_t n = c >= 0xC2 && c <= 0xDF   ? 2
             : c >= 0xE0 && c <= 0xEF ? 3
             : c >= 0xF0 && c <= 0xF4 ? 4
                                      : 0;
  if (n == 0 || i + n > s.size()) return 0;
  // The ranges of the second byte that keep out overlong forms, surrogates and values past
  // U+10FFFF.
  const uint8_t second = b(i + 1);
  const uint8_t lo = c == 0xE0 ? 0xA0 : c == 0xF0 ? 0x90 : 0x80;
  const uint8_t hi = c == 0xED ? 0x9F : c == 0xF4 ? 0x8F : 0xBF;
  if (second < lo || second > hi) return 0;
  for (size_t k = 2; k < n; ++k)
    if ((b(i + k) & 0xC0) != 0x80) return 0;
  return n;
}

// The well-formed multi-byte sequences and the bytes that are not UTF-8 in `bytes`.
struct Utf8Count {
  size_t sequences = 0, strays = 0;
};
Utf8Count count_utf8(std::string_view bytes, const LetGo& let_go) {
  Utf8Count n;
  LetGoBehind behind(bytes, let_go);
  for (size_t i = 0; i < bytes.size(); behind.at(i)) {
    if (static_cast<uint8_t>(bytes[i]) < 0x80) {
      ++i;
    } else if (size_t k = sequence_at(bytes, i)) {
      ++n.sequences;
      i += k;
    } else {
      ++n.strays;
      ++i;
    }
  }
  return n;
}

// is_utf8 with the pieces let go as they are checked, and all of the text once they all are:
// checking the end of one piece may bring the start of the next back into memory after that one
// was let go (the page cache maps a large page whole), and the passes after this one would leave
// it there until they reach it.
bool checked_utf8(std::string_view bytes, const LetGo& let_go) {
  const bool utf8 = is_utf8(bytes, let_go);
  if (let_go) let_go(bytes);
  return utf8;
}

Encoding single_byte_encoding(std::string_view bytes, const LetGo& let_go) {
  long cp1252 = 0, cp437 = 0;
  LetGoBehind behind(bytes, let_go);
  for (size_t i = 0; i < bytes.size(); behind.at(++i)) {
    const auto b = static_cast<uint8_t>(bytes[i]);
    if (b < 0x80) continue;
    const uint8_t before = i > 0 ? static_cast<uint8_t>(bytes[i - 1]) : ' ';
    const uint8_t after = i + 1 < bytes.size() ? static_cast<uint8_t>(bytes[i + 1]) : ' ';
    cp1252 += likelihood(cp1252_char(b), before, after);
    cp437 += likelihood(platform::cp437_to_unicode(b), before, after);
  }
  return cp437 > cp1252 ? Encoding::kCp437 : Encoding::kCp1252;
}

}  // namespace

std::optional<Encoding> encoding_named(std::string_view name) {
  std::string n;
  for (char c : name) n.push_back(c >= 'A' && c <= 'Z' ? char(c + 32) : c);
  if (n == "utf-8" || n == "utf8") return Encoding::kUtf8;
  if (n == "cp1252" || n == "windows-1252") return Encoding::kCp1252;
  if (n == "latin1" || n == "latin-1" || n == "iso-8859-1") return Encoding::kLatin1;
  if (n == "cp437" || n == "ibm437") return Encoding::kCp437;
  return std::nullopt;
}

const char* encoding_label(Encoding e) {
  switch (e) {
    case Encoding::kUtf8:
      return "UTF-8";
    case Encoding::kCp1252:
      return "Windows-1252";
    case Encoding::kLatin1:
      return "Latin-1";
    case Encoding::kCp437:
      return "code page 437";
  }
  return "";
}

Encoding detect_encoding(std::string_view bytes, const LetGo& let_go) {
  if (checked_utf8(bytes, let_go)) return Encoding::kUtf8;
  const Utf8Count n = count_utf8(bytes, let_go);
  return n.sequences > n.strays ? Encoding::kUtf8 : single_byte_encoding(bytes, let_go);
}

namespace {

// The bytes in `out.encoding` converted to UTF-8 into `spool`, the lines holding stray bytes of
// a UTF-8 text noted in `out`.
void convert(std::string_view bytes, const LetGo& let_go, SpooledText& spool, DecodedText& out) {
  std::string& piece = spool.piece();
  size_t line = 1;
  out.stray_lines.clear();
  LetGoBehind behind(bytes, let_go);
  for (size_t i = 0; i < bytes.size(); behind.at(i), spool.filled()) {
    const auto b = static_cast<uint8_t>(bytes[i]);
    if (b < 0x80) {
      line += b == '\n';
      piece.push_back(char(b));
      ++i;
      continue;
    }
    if (out.encoding == Encoding::kUtf8) {
      if (size_t k = sequence_at(bytes, i)) {
        piece.append(bytes.substr(i, k));
        i += k;
        continue;
      }
      if (out.stray_lines.empty() || out.stray_lines.back() != line)
        out.stray_lines.push_back(line);
      platform::append_utf8(piece, cp1252_char(b));
    } else {
      platform::append_utf8(piece, char_in(out.encoding, b));
    }
    ++i;
  }
  behind.end();
}

}  // namespace

DecodedText decode_text(std::string_view bytes, std::optional<Encoding> forced,
                        const LetGo& let_go) {
  DecodedText out;
  if (!forced && checked_utf8(bytes, let_go)) return out;
  out.encoding = forced ? *forced : detect_encoding(bytes, let_go);
  if (out.encoding == Encoding::kUtf8 && checked_utf8(bytes, let_go)) return out;
  out.converted = true;
  SpooledText spool;
  convert(bytes, let_go, spool, out);
  out.utf8 = spool.finish();
  if (spool.lost()) {  // the temporary file failed (a full disk): made again, held in memory
    SpooledText held(SpooledText::Keep::kInMemory);
    convert(bytes, let_go, held, out);
    out.utf8 = held.finish();
  }
  return out;
}

}  // namespace tav::interchange
