#include "interchange/charset.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "interchange/parallel.hpp"
#include "runtime/platform/cp437.hpp"

namespace tav::interchange {
namespace {

// Plain forms of characters that code page 437 lacks, sorted by code point.
struct Plain {
  char32_t cp;
  const char* text;
};
constexpr Plain kPlain[] = {
    {0x00A6, "|"},
    {0x00A8, "\""},
    {0x00A9, "(C)"},
    {0x00AD, ""},
    {0x00AE, "(R)"},
    {0x00AF, "-"},
    {0x00B3, "^3"},
    {0x00B4, "'"},
    {0x00B8, ","},
    {0x00B9, "^1"},
    {0x00BE, "3/4"},
    {0x00D0, "D"},
    {0x00D7, "x"},
    {0x00D8, "O"},
    {0x00DE, "Th"},
    {0x00F0, "d"},
    {0x00F8, "o"},
    {0x00FE, "th"},
    {0x0110, "D"},
    {0x0111, "d"},
    {0x0131, "i"},
    {0x0141, "L"},
    {0x0142, "l"},
    {0x0152, "OE"},
    {0x0153, "oe"},
    {0x02C6, "^"},
    {0x02DC, "~"},
    {0x200B, ""},
    {0x200C, ""},
    {0x200D, ""},
    {0x2010, "-"},
    {0x2011, "-"},
    {0x2012, "-"},
    {0x2013, "-"},
    {0x2014, "--"},
    {0x2015, "--"},
    {0x2018, "'"},
    {0x2019, "'"},
    {0x201A, "'"},
    {0x201B, "'"},
    {0x201C, "\""},
    {0x201D, "\""},
    {0x201E, "\""},
    {0x201F, "\""},
    {0x2020, "+"},
    {0x2026, "..."},
    {0x2032, "'"},
    {0x2033, "\""},
    {0x2039, "<"},
    {0x203A, ">"},
    {0x2044, "/"},
    {0x2060, ""},
    {0x20AC, "EUR"},
    {0x2122, "(TM)"},
    {0x2150, "1/7"},
    {0x2151, "1/9"},
    {0x2152, "1/10"},
    {0x2153, "1/3"},
    {0x2154, "2/3"},
    {0x2155, "1/5"},
    {0x2156, "2/5"},
    {0x2157, "3/5"},
    {0x2158, "4/5"},
    {0x2159, "1/6"},
    {0x215A, "5/6"},
    {0x215B, "1/8"},
    {0x215C, "3/8"},
    {0x215D, "5/8"},
    {0x215E, "7/8"},
    {0x2212, "-"},
    {0x2215, "/"},
    {0x2217, "*"},
    {0x2103,
     "\xF8"
     "C"},
    {0x2109,
     "\xF8"
     "F"},
};

const Plain* find_plain(char32_t cp) {
  static const auto sorted = [] {
    std::array<Plain, std::size(kPlain)> a{};
    std::copy(std::begin(kPlain), std::end(kPlain), a.begin());
    std::sort(a.begin(), a.end(), [](const Plain& x, const Plain& y) { return x.cp < y.cp; });
    return a;
  }();
  auto it = std::lower_bound(sorted.begin(), sorted.end(), cp,
                             [](const Plain& p, char32_t c) { return p.cp < c; });
  return it != sorted.end() && it->cp == cp ? &*it : nullptr;
}

bool is_blank_char(char32_t cp) {
  return cp == '\t' || cp == 0x2002 || cp == 0x2003 || cp == 0x2009 || cp == 0x200A ||
         cp == 0x202F || cp == 0x205F || cp == 0x3000 || cp == 0x2007 || cp == 0x2008;
}

// Decodes one UTF-8 sequence at s[i]; returns its length, 0 when ill-formed.
size_t utf8_sequence(std::string_view s, size_t i, char32_t& cp) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t c = b(i);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  size_t n;
  char32_t min;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// The code page 437 byte of the letter a character is made of when it is a letter with marks
// (canonical decomposition: a base letter, then non-spacing marks only), as for ǎ, ő, Ś; -1 for
// any other character.
int base_letter(char32_t cp) {
  utf8proc_int32_t parts[8];
  int boundclass = 0;
  const utf8proc_ssize_t n =
      utf8proc_decompose_char(utf8proc_int32_t(cp), parts, 8, UTF8PROC_DECOMPOSE, &boundclass);
  if (n < 2 || n > 8 || parts[0] < 'A' || parts[0] > 'z') return -1;
  for (utf8proc_ssize_t k = 1; k < n; ++k)
    if (utf8proc_category(parts[k]) != UTF8PROC_CATEGORY_MN) return -1;
  return platform::unicode_to_cp437(char32_t(parts[0]));
}

// Code page 437 for each character of the Basic Multilingual Plane: the byte (of the character,
// or of the bare letter of a letter with marks), kPlainForm when the plain-form table has it,
// kMark for a combining mark (which may compose with the character before it), kNone otherwise.
// Made once; a lookup is one load.
constexpr int16_t kNone = -1, kPlainForm = -2, kMark = -3;
const std::array<int16_t, 0x10000>& bmp_table() {
  static const auto table = [] {
    auto t = std::make_unique<std::array<int16_t, 0x10000>>();
    for (char32_t cp = 0; cp < 0x10000; ++cp) {
      int b = cp < 0x20 ? -1 : platform::unicode_to_cp437(cp);
      if (b < 0 && !find_plain(cp) && cp >= 0xC0) b = base_letter(cp);
      (*t)[cp] = b >= 0 ? int16_t(b) : find_plain(cp) ? kPlainForm : kNone;
      if ((*t)[cp] == kNone && utf8proc_category(utf8proc_int32_t(cp)) == UTF8PROC_CATEGORY_MN)
        (*t)[cp] = kMark;
      if (is_blank_char(cp)) (*t)[cp] = ' ';
    }
    return t;
  }();
  return *table;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The text in composed form (NFC): "e" and a combining acute become one "é".
std::u32string composed(std::u32string_view text) {
  std::string utf8 = to_utf8(text);
  utf8proc_uint8_t* nfc = utf8proc_NFC(reinterpret_cast<const utf8proc_uint8_t*>(utf8.c_str()));
  if (!nfc) return std::u32string(text);
  std::u32string out = decode_utf8(reinterpret_cast<const char*>(nfc));
  std::free(nfc);
  return out;
}

// True when the 8 bytes at p are all below 0x80.
bool ascii8(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return (v & 0x8080808080808080ull) == 0;
}

// is_utf8 of a piece of text, on one thread.
bool utf8_piece(std::string_view bytes) {
  char32_t cp;
  for (size_t i = 0; i < bytes.size();) {
    if (i + 8 <= bytes.size() && ascii8(bytes.data() + i)) {
      i += 8;
      continue;
    }
    size_t n = utf8_sequence(bytes, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// The digit a superscript (¹ ² ³ ⁰ ⁴..⁹) or subscript (₀..₉) digit stands for, or 0.
char superscript_digit(char32_t cp) {
  if (cp == 0xB9) return '1';
  if (cp == 0xB2) return '2';
  if (cp == 0xB3) return '3';
  if (cp == 0x2070) return '0';
  if (cp >= 0x2074 && cp <= 0x2079) return char('4' + (cp - 0x2074));
  return 0;
}
char subscript_digit(char32_t cp) {
  return cp >= 0x2080 && cp <= 0x2089 ? char('0' + (cp - 0x2080)) : 0;
}

// A fraction written with superscript and subscript digits around a fraction slash ("¹⁄₂") at
// text[i]: appends it as "1/2" to `out` (after a blank when it follows a digit) and returns its
// length; 0 when there is none.
size_t fraction_at(std::u32string_view text, size_t i, std::string& out) {
  std::string top, bottom;
  size_t k = i;
  for (; k < text.size() && superscript_digit(text[k]); ++k) top += superscript_digit(text[k]);
  if (top.empty() || k >= text.size() || (text[k] != 0x2044 && text[k] != '/')) return 0;
  for (++k; k < text.size() && subscript_digit(text[k]); ++k) bottom += subscript_digit(text[k]);
  if (bottom.empty()) return 0;
  if (!out.empty() && is_digit(out.back())) out.push_back(' ');
  out += top + "/" + bottom;
  return k - i;
}

// to_cp437 of a text; nothing, with nothing added to `dropped`, when it meets a combining mark
// and `composed_already` is false (the text is to be composed first). A plain form that starts
// with a digit (¾ to 3/4) after a digit gets a blank before it, and one that ends with a digit
// before a digit gets a blank after it, so that "1¾" does not become the number 13/4.
std::optional<std::string> convert(std::u32string_view text, bool composed_already,
                                   std::u32string* dropped) {
  std::string out;  // a local: the loop keeps its ends in registers
  out.reserve(text.size());
  const size_t dropped_before = dropped ? dropped->size() : 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char32_t cp = text[i];
    if (cp >= 0x20 && cp < 0x7F) {  // a run of printable ASCII, copied in one stretch
      size_t end = i + 1;
      while (end < text.size() && text[end] >= 0x20 && text[end] < 0x7F) ++end;
      const size_t at = out.size();
      out.resize(at + (end - i));
      for (size_t k = i; k < end; ++k) out[at + k - i] = static_cast<char>(text[k]);
      i = end - 1;
      continue;
    }
    const int b = cp < 0x10000 ? bmp_table()[cp] : kNone;
    if (b == kMark && !composed_already) {
      if (dropped) dropped->resize(dropped_before);
      return std::nullopt;
    }
    if (b < 0 || cp == 0xB2)
      if (size_t n = fraction_at(text, i, out)) {
        i += n - 1;
        continue;
      }
    if (b >= 0) {
      out.push_back(static_cast<char>(b));
    } else if (b == kPlainForm) {
      std::string_view plain = find_plain(cp)->text;
      if (!plain.empty() && is_digit(plain.front()) && !out.empty() && is_digit(out.back()))
        out.push_back(' ');
      out.append(plain);
      if (!plain.empty() && is_digit(plain.back()) && i + 1 < text.size() && text[i + 1] >= '0' &&
          text[i + 1] <= '9')
        out.push_back(' ');
    } else if (dropped && cp != '\r' && cp != '\n' && cp != 0xFEFF) {
      dropped->push_back(cp);
    }
  }
  return out;
}

}  // namespace

bool is_utf8(std::string_view bytes, const std::function<void(std::string_view)>& checked) {
  // A text of 4 MB or more is checked on the worker threads in at least 256 pieces (enough for
  // every thread) of at most 1 MB (so that only a few are in memory at once). Each piece runs from
  // the first line start at or after its share's start to the first one at or after the next
  // share's start, so that every byte is in one piece: a '\n' byte is never inside a sequence,
  // so the text is well-formed when every piece is. Where no line starts within a share (a text
  // of long lines, or one line), the piece starts at its share's first byte that is not a
  // continuation byte (10xxxxxx) instead, which no sequence runs across either. Each worker finds
  // its own piece's ends, rather than one pass finding them all first (which would bring a page
  // of every share into memory at once).
  constexpr size_t kLarge = size_t(4) << 20;
  if (bytes.size() < kLarge) {
    const bool ok = utf8_piece(bytes);
    if (checked) checked(bytes);
    return ok;
  }
  const size_t share = std::clamp(bytes.size() / 256, size_t(1) << 14, size_t(1) << 20);
  auto piece_start = [&](size_t from) {
    if (from == 0 || from >= bytes.size()) return std::min(from, bytes.size());
    const size_t nl = bytes.substr(0, from + share).find('\n', from - 1);
    if (nl != std::string_view::npos) return nl + 1;
    while (from < bytes.size() && (static_cast<unsigned char>(bytes[from]) & 0xC0) == 0x80) ++from;
    return from;
  };
  std::vector<char> ok((bytes.size() + share - 1) / share);
  parallel_for(ok.size(), [&](size_t k) {
    const size_t begin = piece_start(k * share), end = piece_start((k + 1) * share);
    if (begin >= end) {  // a line longer than the share: checked in the piece it starts in
      ok[k] = 1;
      return;
    }
    const std::string_view piece = bytes.substr(begin, end - begin);
    ok[k] = utf8_piece(piece);
    if (checked) checked(piece);
  });
  return std::find(ok.begin(), ok.end(), 0) == ok.end();
}

std::u32string decode_utf8(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  char32_t cp;
  for (size_t i = 0; i < bytes.size();) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      out.push_back(char32_t(bytes[i++]));
      continue;
    }
    size_t n = utf8_sequence(bytes, i, cp);
    if (n == 0) {
      out.push_back(0xFFFD);
      ++i;
    } else {
      out.push_back(cp);
      i += n;
    }
  }
  return out;
}

std::u32string decode_cp437(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    auto b = static_cast<uint8_t>(c);
    // Control bytes in a text file are controls (tab, line ends), not the glyphs of the screen.
    out.push_back(b < 0x20 ? char32_t(b) : platform::cp437_to_unicode(b));
  }
  return out;
}

std::u32string decode_windows1252(std::string_view bytes) {
  // 0x80 to 0x9F; 0 where the code page leaves the byte unassigned.
  static constexpr char16_t kHigh[32] = {
      0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};
  std::u32string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    auto b = static_cast<uint8_t>(c);
    out.push_back(b >= 0x80 && b < 0xA0 && kHigh[b - 0x80] ? char32_t(kHigh[b - 0x80]) : b);
  }
  return out;
}

std::string windows1252_to_utf8(std::string_view bytes) {
  return to_utf8(decode_windows1252(bytes));
}

std::string to_cp437(std::u32string_view text, std::u32string* dropped) {
  if (std::optional<std::string> out = convert(text, false, dropped)) return std::move(*out);
  return *convert(composed(text), true, dropped);
}

std::string cp437_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 4);
  for (char c : bytes) {
    auto b = static_cast<uint8_t>(c);
    if (b >= 0x20 && b < 0x7F)
      out.push_back(c);
    else
      out.append(platform::cp437_utf8(b));
  }
  return out;
}

std::string to_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t cp : text) {
    if (cp < 0x80)
      out.push_back(static_cast<char>(cp));
    else
      platform::append_utf8(out, cp);
  }
  return out;
}

std::string printable(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  auto escape = [&out](unsigned v) {
    static const char kHex[] = "0123456789abcdef";
    out += "\\x";
    out += kHex[(v >> 4) & 15];
    out += kHex[v & 15];
  };
  for (size_t i = 0; i < utf8.size();) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    if (b == '\\') {
      out += "\\\\";
      ++i;
    } else if (b < 0x20 || b == 0x7F) {
      escape(b);
      ++i;
    } else if (b < 0x80) {
      out.push_back(char(b));
      ++i;
    } else {
      char32_t cp;
      const size_t n = utf8_sequence(utf8, i, cp);
      if (n == 0 || (cp >= 0x80 && cp < 0xA0)) {
        for (size_t k = 0; k < std::max<size_t>(n, 1); ++k)
          escape(static_cast<unsigned char>(utf8[i + k]));
        i += std::max<size_t>(n, 1);
      } else {
        out.append(utf8.substr(i, n));
        i += n;
      }
    }
  }
  return out;
}

}  // namespace tav::interchange
