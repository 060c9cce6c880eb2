/*
 * Guards recursive readers against deep nesting with a flat scan that counts open JSON brackets,
 * and turns byte offsets into line numbers for messages.
 */
#include "interchange/nesting.hpp"

#include <algorithm>
#include <cstring>

namespace tav::interchange {

std::string nesting_fault(size_t limit) {
  return "nesting deeper than " + std::to_string(limit);
}

size_t json_too_deep(std::string_view s, size_t limit, const LetGo& let_go) {
  LetGoBehind behind(s, let_go);
  size_t depth = 0;
  for (size_t i = 0; i < s.size(); behind.at(++i)) {
    const char c = s[i];
    if (c == '"') {
      // Past the string: to the next quote that is not escaped.
      for (++i; i < s.size() && s[i] != '"'; behind.at(++i))
        if (s[i] == '\\') ++i;
    } else if (c == '[' || c == '{') {
      // With a limit of 2, "[[[" returns 2, the offset of the third bracket.
      if (++depth > limit) return i;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // Stray closing brackets are ignored at depth 0, since size_t would wrap around.
      --depth;
    }
  }
  return std::string_view::npos;
}

size_t line_of(std::string_view text, size_t offset) {
  // An offset past the end, npos included, gives the last line.
  offset = std::min(offset, text.size());
  return 1 + size_t(std::count(text.begin(), text.begin() + std::ptrdiff_t(offset), '\n'));
}

}  // namespace tav::interchange
