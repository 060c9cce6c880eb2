#include "interchange/charset.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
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
    {0x00B3, "3"},
    {0x00B4, "'"},
    {0x00B8, ","},
    {0x00B9, "1"},
    {0x00BE, "3/4"},
    {0x00C0, "A"},
    {0x00C1, "A"},
    {0x00C2, "A"},
    {0x00C3, "A"},
    {0x00C8, "E"},
    {0x00CA, "E"},
    {0x00CB, "E"},
    {0x00CC, "I"},
    {0x00CD, "I"},
    {0x00CE, "I"},
    {0x00CF, "I"},
    {0x00D0, "D"},
    {0x00D2, "O"},
    {0x00D3, "O"},
    {0x00D4, "O"},
    {0x00D5, "O"},
    {0x00D7, "x"},
    {0x00D8, "O"},
    {0x00D9, "U"},
    {0x00DA, "U"},
    {0x00DB, "U"},
    {0x00DD, "Y"},
    {0x00DE, "Th"},
    {0x00E3, "a"},
    {0x00F0, "d"},
    {0x00F5, "o"},
    {0x00F8, "o"},
    {0x00FD, "y"},
    {0x00FE, "th"},
    {0x0100, "A"},
    {0x0101, "a"},
    {0x0102, "A"},
    {0x0103, "a"},
    {0x0104, "A"},
    {0x0105, "a"},
    {0x0106, "C"},
    {0x0107, "c"},
    {0x010C, "C"},
    {0x010D, "c"},
    {0x010E, "D"},
    {0x010F, "d"},
    {0x0110, "D"},
    {0x0111, "d"},
    {0x0112, "E"},
    {0x0113, "e"},
    {0x0118, "E"},
    {0x0119, "e"},
    {0x011A, "E"},
    {0x011B, "e"},
    {0x011E, "G"},
    {0x011F, "g"},
    {0x0130, "I"},
    {0x0131, "i"},
    {0x0141, "L"},
    {0x0142, "l"},
    {0x0143, "N"},
    {0x0144, "n"},
    {0x0147, "N"},
    {0x0148, "n"},
    {0x0150, "O"},
    {0x0151, "o"},
    {0x0152, "OE"},
    {0x0153, "oe"},
    {0x0158, "R"},
    {0x0159, "r"},
    {0x015A, "S"},
    {0x015B, "s"},
    {0x015E, "S"},
    {0x015F, "s"},
    {0x0160, "S"},
    {0x0161, "s"},
    {0x0162, "T"},
    {0x0163, "t"},
    {0x0164, "T"},
    {0x0165, "t"},
    {0x016E, "U"},
    {0x016F, "u"},
    {0x0170, "U"},
    {0x0171, "u"},
    {0x0178, "Y"},
    {0x0179, "Z"},
    {0x017A, "z"},
    {0x017B, "Z"},
    {0x017C, "z"},
    {0x017D, "Z"},
    {0x017E, "z"},
    {0x02C6, "^"},
    {0x02DC, "~"},
    {0x2010, "-"},
    {0x2011, "-"},
    {0x2012, "-"},
    {0x2013, "-"},
    {0x2014, "-"},
    {0x2015, "-"},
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

// Code page 437 for each character of the Basic Multilingual Plane: the byte, kPlainForm when
// the plain-form table has it, kNone otherwise. Made once; a lookup is one load.
constexpr int16_t kNone = -1, kPlainForm = -2;
const std::array<int16_t, 0x10000>& bmp_table() {
  static const auto table = [] {
    auto t = std::make_unique<std::array<int16_t, 0x10000>>();
    for (char32_t cp = 0; cp < 0x10000; ++cp) {
      int b = cp < 0x20 ? -1 : platform::unicode_to_cp437(cp);
      (*t)[cp] = b >= 0 ? int16_t(b) : find_plain(cp) ? kPlainForm : kNone;
      if (is_blank_char(cp)) (*t)[cp] = ' ';
    }
    return t;
  }();
  return *table;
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

}  // namespace

bool is_utf8(std::string_view bytes) {
  // A large text is checked in pieces on the worker threads. The pieces start after a line end:
  // a '\n' byte is never inside a sequence, so the text is well-formed when every piece is.
  constexpr size_t kPieces = 256;
  if (bytes.size() < (size_t(4) << 20)) return utf8_piece(bytes);
  std::vector<size_t> starts{0};
  for (size_t k = 1; k < kPieces; ++k) {
    size_t from = std::max(starts.back(), bytes.size() / kPieces * k);
    size_t nl = bytes.find('\n', from);
    if (nl == std::string_view::npos) break;
    if (nl + 1 > starts.back()) starts.push_back(nl + 1);
  }
  starts.push_back(bytes.size());
  std::vector<char> ok(starts.size() - 1);
  parallel_for(ok.size(), [&](size_t k) {
    ok[k] = utf8_piece(bytes.substr(starts[k], starts[k + 1] - starts[k]));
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
  std::string out;
  out.reserve(text.size());
  for (char32_t cp : text) {
    if (cp >= 0x20 && cp < 0x7F) {
      out.push_back(static_cast<char>(cp));
      continue;
    }
    int b = cp < 0x10000 ? bmp_table()[cp] : kNone;
    if (b >= 0) {
      out.push_back(static_cast<char>(b));
    } else if (b == kPlainForm) {
      out.append(find_plain(cp)->text);
    } else if (dropped && cp != '\r' && cp != '\n' && cp != 0xFEFF) {
      dropped->push_back(cp);
    }
  }
  return out;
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

}  // namespace tav::interchange
