// Streaming reads of HTML and XML documents: the elements and text of a document reach a
// handler as they are parsed, so no tree is built and memory does not grow with the document.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tav::interchange {

struct Attribute {
  std::string_view name, value;  // UTF-8; HTML names in lower case
};

class MarkupHandler {
 public:
  virtual ~MarkupHandler() = default;
  virtual void start(std::string_view name, const std::vector<Attribute>& attributes) = 0;
  virtual void end(std::string_view name) = 0;
  virtual void text(std::string_view utf8) = 0;
  size_t line = 0;  // of the element being started (from 1), set before each start
};

// What the parser had to say about a document: its first error (line from 1) and whether the
// document was read to its end.
struct MarkupOutcome {
  size_t errors = 0;
  size_t first_error_line = 0;
  std::string first_error;
  bool complete = true;  // false when reading stopped before the end (too deep, fatal error)
  size_t stop_line = 0;  // then where, and why
  std::string stop_reason;
};

// Elements nested deeper than this end the read: no page or recipe file needs more, and every
// reader keeps per-element state.
inline constexpr size_t kMaxMarkupDepth = 256;

// An HTML page in the encoding it declares (a byte order mark, a <meta charset>); one that
// declares none, UTF-8 or a Western charset (ISO-8859-1, Windows-1252, ASCII) is read as UTF-8
// when its bytes are, else as Windows-1252, as browsers read them. Badly formed markup is
// repaired as browsers do.
MarkupOutcome parse_html(std::string_view bytes, MarkupHandler& handler);

// An XML document. A declared encoding is followed, except that a document declared (or taken
// as) UTF-8 whose bytes are not, and one declared ISO-8859-1, is read as Windows-1252, which is
// what such files hold; then the XML declaration (often malformed in such files) is passed
// over. After an error the rest is read as far as it can be.
MarkupOutcome parse_xml(std::string_view bytes, MarkupHandler& handler);

// The value of attribute `name`, empty when it is absent.
std::string_view attribute(const std::vector<Attribute>& attributes, std::string_view name);

}  // namespace tav::interchange
