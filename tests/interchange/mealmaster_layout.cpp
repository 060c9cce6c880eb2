/*
 * Checks a MealMaster text against the column layout of the format and returns what it finds as
 * sentences, an empty list when it finds nothing. Each line is first decoded to code points, so
 * that a column is one character however many UTF-8 bytes it takes. After a pass for tabs and
 * carriage returns, a single index walks the text recipe by recipe: header lines at fixed
 * positions, ingredients up to an empty line, directions up to the end line. Problems accumulate
 * during the walk, which gives up early only where it can no longer tell what the next line should
 * be.
 */
#include "interchange/mealmaster_layout.hpp"

#include <array>
#include <optional>

namespace tav::interchange::test {
namespace {

using U = std::u32string;
using UV = std::u32string_view;

// The units of measure the format's description lists for columns 9-10.
constexpr std::array<std::u32string_view, 34> kUnits = {
    U"x",  U"sm", U"md", U"lg", U"cn", U"pk", U"pn", U"dr", U"ds", U"ct", U"bn", U"sl",
    U"ea", U"t",  U"ts", U"T",  U"tb", U"fl", U"c",  U"pt", U"qt", U"ga", U"oz", U"lb",
    U"ml", U"cb", U"cl", U"dl", U"l",  U"mg", U"cg", U"dg", U"g",  U"kg"};

// UTF-8 to code points; nothing when the bytes are not well-formed UTF-8.
std::optional<U> decode(std::string_view s) {
  U out;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length of the sequence: 0xC3 >> 5 is 6, so two bytes. A continuation
    // byte in lead position, such as 0x80, matches no case and gives 0, which refuses the text.
    const size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return std::nullopt;
    // The mask keeps the payload bits of the lead byte. For C3 A9, 0xC3 & 0x1F is 3, and the loop
    // makes it 3 << 6 | 0x29 = 0xE9.
    char32_t c = n == 1 ? b : b & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
      const auto t = static_cast<unsigned char>(s[i + k]);
      if ((t >> 6) != 2) return std::nullopt;
      c = c << 6 | (t & 0x3F);
    }
    out.push_back(c);
    i += n;
  }
  return out;
}

bool blank(UV s) {
  return s.find_first_not_of(U' ') == UV::npos;
}
// Column `col` (from 1), a blank past the end.
char32_t at(UV s, size_t col) {
  // Reading blanks past the end lets a short line pass the checks for blank columns without being
  // padded first.
  return col <= s.size() ? s[col - 1] : U' ';
}
UV cols(UV s, size_t from, size_t to) {
  // substr throws when it starts beyond the end, so a line shorter than `from` has to be answered
  // here.
  if (from > s.size()) return {};
  return s.substr(from - 1, to - from + 1);
}
bool digit(char32_t c) {
  return c >= '0' && c <= '9';
}

// A labelled header line: the label ("Title") after leading blanks, a colon, one blank, the
// value. The value, or nothing when the line is not laid out so; `last_label_col` is the last
// column where the label may start.
std::optional<UV> labelled(UV line, std::u32string_view label, size_t last_label_col) {
  const size_t start = line.find_first_not_of(U' ');
  // `start` counts from 0 and columns from 1: six blanks before "Title" put it in column 7, the
  // last one the title check allows.
  if (start == UV::npos || start + 1 > last_label_col) return std::nullopt;
  UV rest = line.substr(start);
  if (rest.substr(0, label.size()) != label) return std::nullopt;
  rest = rest.substr(label.size());
  if (rest.substr(0, 2) != U": ") return std::nullopt;
  return rest.substr(2);
}

// What is wrong with one column of an ingredient line (39 columns, the first at `base` + 1);
// empty when nothing is.
std::string ingredient_problem(UV col, size_t base) {
  auto where = [base](size_t c) { return "column " + std::to_string(base + c); };
  const UV amount = cols(col, 1, 7), unit = cols(col, 9, 10);
  for (size_t c = 1; c <= 7; ++c) {
    const char32_t ch = at(col, c);
    if (!(digit(ch) || ch == ' ' || ch == '.' || ch == '/'))
      return where(c) + ": the amount holds only digits, blanks, '.' and '/'";
  }
  if (!blank(amount)) {
    // Amounts are right-aligned, so one that is present must fill column 7: "      1 c  water" has
    // its 1 there, the unit in column 9 and the text from column 12.
    if (at(col, 7) == ' ') return where(7) + ": the amount ends in column 7";
    // The search starts at the first character that is not a blank, so the leading padding does
    // not count: "1 1/2" passes, while two blanks before the fraction do not.
    if (amount.find(U"  ", amount.find_first_not_of(U' ')) != UV::npos)
      return where(1) + ": one blank at most between the parts of an amount";
    bool any_digit = false;
    for (char32_t ch : amount) any_digit = any_digit || digit(ch);
    if (!any_digit) return where(1) + ": an amount without a digit";
  }
  if (at(col, 8) != ' ') return where(8) + ": column 8 is blank";
  if (!blank(unit)) {
    // One-letter units leave column 10 blank; the trailing blank is cut so that "c " compares
    // equal to "c" in the table.
    UV u = unit.substr(0, unit.find_last_not_of(U' ') + 1);
    bool known = false;
    for (std::u32string_view k : kUnits) known = known || u == k;
    if (at(col, 9) == ' ' || !known) return where(9) + ": not a unit of the format";
  }
  if (at(col, 11) != ' ') return where(11) + ": column 11 is blank";
  if (col.size() > 39) return where(40) + ": the text ends in column 39";
  const UV text = cols(col, 12, 39);
  // With neither amount nor unit the line carries only text, so the text may not be missing. A
  // line of blanks alone therefore ends up here as a problem.
  if (blank(amount) && blank(unit) && (text.empty() || text[0] == ' '))
    return where(12) + ": the text starts in column 12";
  if (!text.empty() && text[0] == ' ') return where(12) + ": the text starts in column 12";
  return {};
}

// Decided by the first ten characters alone; such a line among the ingredients skips the column
// checks altogether.
bool group_heading(UV line) {
  return line.substr(0, 10) == U"MMMMM-----";
}

// One ingredient line in one or two columns.
std::string ingredient_line_problem(UV line) {
  if (group_heading(line)) return {};
  if (line.size() <= 39) return ingredient_problem(line, 0);
  if (at(line, 40) != ' ') return "column 40 is blank between the two columns";
  std::string left = ingredient_problem(cols(line, 1, 39), 0);
  if (!left.empty()) return left;
  // The line has at least 40 characters here, so substr cannot throw. The right half is checked as
  // a line of its own, and base 40 turns its column 7 into column 47 in the message.
  UV right = line.substr(40);
  return right.size() > 39 ? "column 80: a line ends in column 79" : ingredient_problem(right, 40);
}

}  // namespace

std::vector<std::string> mealmaster_layout_problems(std::string_view text) {
  std::vector<std::string> problems;
  if (text.empty()) return {"the text is empty"};
  if (text.back() != '\n') problems.push_back("the last line has no line end");
  std::vector<U> lines;
  for (size_t b = 0; b < text.size();) {
    size_t e = text.find('\n', b);
    if (e == std::string_view::npos) e = text.size();
    std::optional<U> l = decode(text.substr(b, e - b));
    if (!l) {
      problems.push_back("line " + std::to_string(lines.size() + 1) + ": not UTF-8");
      // An undecodable line stays in the list as an empty one, so that the numbers of the lines
      // after it remain right. The walk below then treats it as empty, which can end an ingredient
      // list.
      l = U();
    }
    lines.push_back(*l);
    b = e + 1;
  }
  size_t i = 0;
  // Takes an index from 0 and reports the line number from 1.
  auto fail = [&](size_t line, const std::string& what) {
    problems.push_back("line " + std::to_string(line + 1) + ": " + what);
  };
  for (size_t n = 0; n < lines.size(); ++n) {
    if (lines[n].find(U'\t') != U::npos) fail(n, "a tab");
    if (lines[n].find(U'\r') != U::npos) fail(n, "a carriage return");
  }
  size_t recipes = 0;
  while (i < lines.size()) {
    if (blank(lines[i])) {
      ++i;
      continue;
    }
    const UV header = lines[i];
    if (!(header.substr(0, 10) == U"MMMMM-----" || header.substr(0, 5) == U"-----") ||
        header.find(U"Meal-Master") == UV::npos) {
      fail(i, "a recipe header (\"MMMMM-----\" or \"-----\", naming Meal-Master) is expected");
      // Without a header there is no telling which part of a recipe follows, so the walk stops
      // instead of reporting every later line.
      return problems;
    }
    ++recipes;
    const size_t first = i;
    // Lines past the end read as empty, so the checks at fixed positions need no bounds test. The
    // views point into `lines`, which must not change during the walk.
    auto line = [&](size_t k) -> UV { return first + k < lines.size() ? lines[first + k] : UV(); };
    if (header.size() > 80) fail(first, "longer than 80 columns");
    if (!line(1).empty()) fail(first + 1, "the line after the header is empty");
    if (auto title = labelled(line(2), U"Title", 7)) {
      if (title->empty() || (*title)[0] == ' ' || title->back() == ' ')
        fail(first + 2, "the title follows \"Title: \" without blanks around it");
      if (title->size() > 60) fail(first + 2, "a title of more than 60 characters");
    } else {
      fail(first + 2, "\"Title: \" before column 8 is expected");
    }
    if (auto categories = labelled(line(3), U"Categories", 80)) {
      size_t names = 0;
      // Names are split at a comma and a blank: in "Desserts, Pies" the separator is found at 8
      // and the next name starts at 10. A comma without a blank does not split.
      for (size_t b = 0; b < categories->size(); ++names) {
        size_t e = categories->find(U", ", b);
        UV name = categories->substr(b, e == UV::npos ? UV::npos : e - b);
        if (name.empty() || !(name[0] >= 'A' && name[0] <= 'Z'))
          fail(first + 3, "a category name starts with a capital letter");
        b = e == UV::npos ? categories->size() : e + 2;
      }
      if (names > 5) fail(first + 3, "more than five categories");
    } else {
      fail(first + 3, "\"Categories: \" is expected");
    }
    auto amount = labelled(line(4), U"Servings", 80);
    if (!amount) amount = labelled(line(4), U"Yield", 80);
    size_t digits = 0;
    while (amount && digits < amount->size() && digit((*amount)[digits])) ++digits;
    // Only the leading digits count, so "8 servings" gives 8. The check below refuses no digits,
    // more than four, and all zeros, which leaves 1 to 9999.
    const U number = amount ? U(amount->substr(0, digits)) : U();
    if (digits == 0 || digits > 4 || number.find_first_not_of(U'0') == U::npos)
      fail(first + 4, "\"Servings: \" or \"Yield: \" with a number from 1 to 9999 is expected");
    if (!line(5).empty()) fail(first + 5, "the line after the servings is empty");
    i = first + 6;
    // Only a truly empty line ends the ingredients; one holding blanks is checked as an ingredient
    // line.
    for (; i < lines.size() && !lines[i].empty(); ++i)
      if (std::string p = ingredient_line_problem(lines[i]); !p.empty()) fail(i, p);
    if (i == lines.size()) {
      fail(i - 1, "the recipe has no end line \"MMMMM\"");
      return problems;
    }
    // The increment steps over the empty line after the ingredients. The end line must be exactly
    // "MMMMM": with a trailing blank it is reported as a directions line and the search goes on.
    for (++i; i < lines.size() && lines[i] != U"MMMMM"; ++i) {
      if (lines[i].size() > 80) fail(i, "longer than 80 columns");
      if (lines[i].substr(0, 5) == U"MMMMM" || lines[i].substr(0, 5) == U"-----")
        fail(i, "a directions line that reads as a header or an end line");
    }
    if (i == lines.size()) {
      fail(i - 1, "the recipe has no end line \"MMMMM\"");
      return problems;
    }
    ++i;
  }
  // Reached with no recipe counted only when every line was blank, since any other line that is
  // not a header has already returned.
  if (recipes == 0) problems.push_back("no recipe");
  return problems;
}

}  // namespace tav::interchange::test
