// Small pieces of text handling the readers of the recipe formats share.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "interchange/codec.hpp"

namespace tav::interchange {

// No text of one element is kept longer than this: far beyond what a record holds (so the
// fitting still reports the cut), while a huge element cannot make memory grow with it.
inline constexpr size_t kMaxElementText = 1 << 16;

// Appends element text, up to kMaxElementText.
inline void append_capped(std::string& to, std::string_view t) {
  if (to.size() < kMaxElementText) to.append(t.substr(0, kMaxElementText - to.size()));
}

// `s` without the blanks, tabs and carriage returns at its ends.
std::u32string_view trim_blanks(std::u32string_view s);

// Where `p` (lower-case ASCII) is in `s`, letter case ignored; npos when it is not.
size_t find_ci(std::u32string_view s, std::string_view p);

// Text with its blanks at both ends removed and each run of blanks and line ends inside it
// made one blank, as code points.
std::u32string one_line_text(std::string_view utf8);

// The lines of a text, each trimmed, the empty ones left out.
std::vector<std::u32string> text_lines(std::string_view utf8);

// "a, b and c" of the names in `names`.
std::string listed(const std::set<std::string>& names);

// "categories and photos are not kept", "nutrition is not kept": the line that names what the
// readers of a file left out. `names` is not empty.
std::string not_kept_line(const std::set<std::string>& names);

// The note for an XML file with errors: where the first was and that the recipes read may be
// incomplete.
void note_xml_errors(ParseResult& r, size_t errors, size_t line, const std::string& first);

}  // namespace tav::interchange
