/*
 * Text helpers shared by the recipe readers: some trim, search and split the input, turning UTF-8
 * into code points, and the rest word the messages about what was dropped or malformed. They keep
 * no state between calls.
 */
#include "interchange/reader_text.hpp"

#include "interchange/charset.hpp"

namespace tav::interchange {

std::u32string_view trim_blanks(std::u32string_view s) {
  size_t b = s.find_first_not_of(U" \t\r"), e = s.find_last_not_of(U" \t\r");
  // For an empty or all-blank text both searches give npos, and substr would throw on that start.
  return b == std::u32string_view::npos ? std::u32string_view() : s.substr(b, e - b + 1);
}

size_t find_ci(std::u32string_view s, std::string_view p) {
  auto lower = [](char32_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
  // Adding p.size() to i, rather than subtracting it from s.size(), keeps the bound right when p
  // is longer than s.
  for (size_t i = 0; i + p.size() <= s.size(); ++i) {
    size_t k = 0;
    while (k < p.size() && lower(s[i + k]) == char32_t(p[k])) ++k;
    if (k == p.size()) return i;
  }
  return std::u32string_view::npos;
}

std::u32string one_line_text(std::string_view utf8) {
  std::u32string out;
  for (char32_t c : decode_utf8(utf8)) {
    bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == 0xA0;
    // Skips leading blanks and all but the first of a run, so at most one blank is left at the end
    // to remove.
    if (blank && (out.empty() || out.back() == ' ')) continue;
    out.push_back(blank ? U' ' : c);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::vector<std::u32string> text_lines(std::string_view utf8) {
  std::vector<std::u32string> out;
  // b ends at size + 1, which stops the loop after the last line even without a final line end.
  // Cutting at the byte '\n' is sound before decoding, as it never occurs inside a longer UTF-8
  // sequence.
  for (size_t b = 0; b <= utf8.size();) {
    size_t e = std::min(utf8.find('\n', b), utf8.size());
    std::u32string l = one_line_text(utf8.substr(b, e - b));
    if (!l.empty()) out.push_back(std::move(l));
    b = e + 1;
  }
  return out;
}

std::string listed(const std::set<std::string>& names) {
  std::string out;
  size_t k = 0;
  for (const std::string& n : names) {
    // With three names the separators are "", ", " and " and "; the set gives them in sorted
    // order.
    out += k == 0 ? "" : k + 1 == names.size() ? " and " : ", ";
    out += n;
    ++k;
  }
  return out;
}

std::string not_kept_line(const std::set<std::string>& names) {
  // The readers name what they drop with plural nouns ("photos", "notes and sources") or with
  // mass nouns that take no plural ("nutrition", "equipment", "source").
  const std::string& first = *names.begin();
  // A single entry can still be plural: "notes and sources" takes "are", "nutrition" takes "is".
  const bool plural =
      names.size() > 1 || first.ends_with('s') || first.find(" and ") != std::string::npos;
  return listed(names) + (plural ? " are" : " is") + " not kept";
}

void note_xml_errors(ParseResult& r, size_t errors, size_t line, const std::string& first) {
  if (!errors) return;
  r.notes.push_back(
      {line,
       "malformed XML (" + first +
           (errors > 1 ? ", and " + std::to_string(errors - 1) + " more errors" : std::string()) +
           "); the recipes were read as far as they could be, some may be missing or incomplete",
       true});
}

}  // namespace tav::interchange
