#include "interchange/markup.hpp"

#include <libxml/HTMLparser.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "interchange/charset.hpp"

namespace tav::interchange {
namespace {

constexpr size_t kChunk = 1 << 16;

struct Session {
  MarkupHandler& handler;
  MarkupOutcome outcome;
  xmlParserCtxtPtr ctxt = nullptr;
  size_t depth = 0;
  std::vector<Attribute> attributes = {};  // reused from element to element
};

std::string_view sv(const xmlChar* s) {
  return s ? std::string_view(reinterpret_cast<const char*>(s)) : std::string_view();
}

bool enter(Session& s) {
  if (++s.depth <= kMaxMarkupDepth) return true;
  if (s.outcome.complete) {
    s.outcome.complete = false;
    ++s.outcome.errors;
    s.outcome.stop_line = size_t(xmlSAX2GetLineNumber(s.ctxt));
    s.outcome.stop_reason =
        "elements nested deeper than " + std::to_string(kMaxMarkupDepth) + " levels";
    if (s.outcome.first_error.empty()) {
      s.outcome.first_error_line = s.outcome.stop_line;
      s.outcome.first_error = s.outcome.stop_reason;
    }
    xmlStopParser(s.ctxt);
  }
  return false;
}

void html_start(void* ctx, const xmlChar* name, const xmlChar** atts) {
  Session& s = *static_cast<Session*>(ctx);
  if (!enter(s)) return;
  s.attributes.clear();
  for (size_t i = 0; atts && atts[i]; i += 2)
    s.attributes.push_back({sv(atts[i]), sv(atts[i + 1])});
  s.handler.line = size_t(xmlSAX2GetLineNumber(s.ctxt));
  s.handler.start(sv(name), s.attributes);
}

void xml_start(void* ctx, const xmlChar* localname, const xmlChar*, const xmlChar*, int,
               const xmlChar**, int nb_attributes, int, const xmlChar** atts) {
  Session& s = *static_cast<Session*>(ctx);
  if (!enter(s)) return;
  s.attributes.clear();
  for (int i = 0; i < nb_attributes; ++i) {
    const xmlChar* const* a = atts + 5 * i;  // name, prefix, URI, value, end of value
    s.attributes.push_back(
        {sv(a[0]), std::string_view(reinterpret_cast<const char*>(a[3]), size_t(a[4] - a[3]))});
  }
  s.handler.line = size_t(xmlSAX2GetLineNumber(s.ctxt));
  s.handler.start(sv(localname), s.attributes);
}

void end_of(Session& s, const xmlChar* name) {
  if (s.depth == 0) return;
  if (s.depth-- > kMaxMarkupDepth) return;
  s.handler.end(sv(name));
}
void html_end(void* ctx, const xmlChar* name) {
  end_of(*static_cast<Session*>(ctx), name);
}
void xml_end(void* ctx, const xmlChar* localname, const xmlChar*, const xmlChar*) {
  end_of(*static_cast<Session*>(ctx), localname);
}

void characters(void* ctx, const xmlChar* ch, int len) {
  Session& s = *static_cast<Session*>(ctx);
  if (s.depth <= kMaxMarkupDepth)
    s.handler.text(std::string_view(reinterpret_cast<const char*>(ch), size_t(len)));
}

void on_error(void* ctx, xmlErrorPtr e) {
  Session& s = *static_cast<Session*>(ctx);
  if (!e || e->level == XML_ERR_WARNING) return;
  if (s.outcome.errors++ == 0) {
    s.outcome.first_error_line = size_t(std::max(e->line, 1));
    std::string m = e->message ? e->message : "malformed markup";
    while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
    s.outcome.first_error = m;
  }
}

xmlSAXHandler handler_for(bool html) {
  xmlSAXHandler sax{};
  sax.initialized = XML_SAX2_MAGIC;
  if (html) {
    sax.startElement = html_start;
    sax.endElement = html_end;
  } else {
    sax.startElementNs = xml_start;
    sax.endElementNs = xml_end;
  }
  sax.characters = characters;
  sax.cdataBlock = characters;
  sax.serror = on_error;
  return sax;
}

void init_once() {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? char(c + 32) : c;
}

// The encoding named in an XML declaration, in lower case; empty when there is none.
std::string declared_encoding(std::string_view bytes) {
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  if (bytes.substr(0, 5) != "<?xml") return {};
  std::string_view decl = bytes.substr(0, bytes.find("?>"));
  size_t at = decl.find("encoding");
  if (at == std::string_view::npos) return {};
  size_t q = decl.find_first_of("\"'", at);
  if (q == std::string_view::npos) return {};
  size_t e = decl.find(decl[q], q + 1);
  if (e == std::string_view::npos) return {};
  std::string out(decl.substr(q + 1, e - q - 1));
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

// Feeds `bytes` to `chunk` in pieces, each from Windows-1252 to UTF-8 first when `transcode`;
// stops when `chunk` returns false.
template <typename Feed>
void feed(std::string_view bytes, bool transcode, Feed chunk) {
  std::string piece;
  for (size_t at = 0; at < bytes.size(); at += kChunk) {
    std::string_view part = bytes.substr(at, kChunk);
    if (transcode) {
      piece = windows1252_to_utf8(part);
      part = piece;
    }
    if (!chunk(part)) return;
  }
}

// The charset a page names in its first 64 KiB (`<meta charset=...>`, `content="text/html;
// charset=..."`), in lower case, as a browser's prescan finds it; empty when it names none.
std::string declared_charset(std::string_view bytes) {
  std::string_view head = bytes.substr(0, 1 << 16);
  auto same = [](char a, char b) { return lower(a) == b; };
  for (size_t at = 0; at + 7 < head.size(); ++at) {
    if (!std::equal(head.begin() + long(at), head.begin() + long(at) + 7, "charset", same))
      continue;
    size_t i = at + 7;
    while (i < head.size() &&
           (head[i] == ' ' || head[i] == '=' || head[i] == '"' || head[i] == '\''))
      ++i;
    std::string out;
    while (i < head.size() && out.size() < 40 &&
           (std::isalnum(static_cast<unsigned char>(head[i])) || head[i] == '-' || head[i] == '_' ||
            head[i] == ':' || head[i] == '.'))
      out.push_back(lower(head[i++]));
    if (!out.empty()) return out;
  }
  return {};
}

}  // namespace

MarkupOutcome parse_html(std::string_view bytes, MarkupHandler& handler) {
  init_once();
  Session s{handler, {}, nullptr, 0};
  xmlSAXHandler sax = handler_for(true);
  // A page that names no charset, or UTF-8 or one of the Western ones that browsers all read as
  // Windows-1252, is UTF-8 when its bytes are, else Windows-1252; another charset is left to
  // libxml2 (iconv).
  std::string charset = declared_charset(bytes);
  bool ours = bytes.substr(0, 3) != "\xEF\xBB\xBF" &&
              (charset.empty() || charset == "utf-8" || charset == "utf8" ||
               charset == "iso-8859-1" || charset == "latin1" || charset == "windows-1252" ||
               charset == "cp1252" || charset == "us-ascii" || charset == "ascii");
  bool transcode = ours && !is_utf8(bytes);
  htmlParserCtxtPtr ctxt =
      htmlCreatePushParserCtxt(reinterpret_cast<htmlSAXHandlerPtr>(&sax), &s, nullptr, 0, nullptr,
                               ours ? XML_CHAR_ENCODING_UTF8 : XML_CHAR_ENCODING_NONE);
  if (!ctxt) {
    s.outcome.errors = 1, s.outcome.first_error = "out of memory", s.outcome.complete = false;
    return s.outcome;
  }
  s.ctxt = ctxt;
  htmlCtxtUseOptions(ctxt, HTML_PARSE_RECOVER | HTML_PARSE_NONET | HTML_PARSE_NOIMPLIED |
                               (ours ? HTML_PARSE_IGNORE_ENC : 0));
  feed(bytes, transcode, [&](std::string_view part) {
    htmlParseChunk(ctxt, part.data(), int(part.size()), 0);
    // Unlike its XML sibling, libxml2's HTML push parser lets go of no byte it was given, and
    // the place where its search for a tag's end resumes can be left behind by a piece that ends
    // inside the tag, after which it waits for the end of the input: the parsed bytes are let
    // go here, and each search starts afresh from the tag (which only costs a rescan of it).
    if (ctxt->input) {
      if (ctxt->input->cur - ctxt->input->base > 4096) xmlParserInputShrink(ctxt->input);
      ctxt->checkIndex = 0;
    }
    return !ctxt->disableSAX;
  });
  if (!ctxt->disableSAX) htmlParseChunk(ctxt, nullptr, 0, 1);
  htmlFreeParserCtxt(ctxt);
  return s.outcome;
}

MarkupOutcome parse_xml(std::string_view bytes, MarkupHandler& handler) {
  init_once();
  Session s{handler, {}, nullptr, 0};
  xmlSAXHandler sax = handler_for(false);
  std::string enc = declared_encoding(bytes);
  bool as_utf8 = enc.empty() || enc == "utf-8" || enc == "utf8";
  bool latin = enc == "iso-8859-1" || enc == "latin1" || enc == "windows-1252" || enc == "cp1252";
  bool transcode = (as_utf8 && !is_utf8(bytes)) || latin;
  // The declaration is left out (its line ends kept, for the line numbers) when the encoding is
  // decided here.
  std::string blank_declaration;
  if (as_utf8 || latin) {
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
    if (bytes.substr(0, 5) == "<?xml") {
      size_t end = std::min(bytes.find("?>"), bytes.size());
      blank_declaration.assign(size_t(std::count(bytes.begin(), bytes.begin() + long(end), '\n')),
                               '\n');
      bytes.remove_prefix(std::min(end + 2, bytes.size()));
    }
  }
  xmlParserCtxtPtr ctxt = xmlCreatePushParserCtxt(&sax, &s, nullptr, 0, nullptr);
  if (!ctxt) {
    s.outcome.errors = 1, s.outcome.first_error = "out of memory", s.outcome.complete = false;
    return s.outcome;
  }
  s.ctxt = ctxt;
  xmlCtxtUseOptions(
      ctxt, XML_PARSE_RECOVER | XML_PARSE_NONET | (as_utf8 || latin ? XML_PARSE_IGNORE_ENC : 0));
  if (as_utf8 || latin) xmlSwitchEncoding(ctxt, XML_CHAR_ENCODING_UTF8);
  if (!blank_declaration.empty())
    xmlParseChunk(ctxt, blank_declaration.data(), int(blank_declaration.size()), 0);
  feed(bytes, transcode, [&](std::string_view part) {
    xmlParseChunk(ctxt, part.data(), int(part.size()), 0);
    return !ctxt->disableSAX;
  });
  if (!ctxt->disableSAX) xmlParseChunk(ctxt, nullptr, 0, 1);
  if (ctxt->disableSAX && s.outcome.complete && s.outcome.errors) {
    s.outcome.complete = false;
    s.outcome.stop_line = s.outcome.first_error_line;
    s.outcome.stop_reason = s.outcome.first_error;
  }
  xmlFreeParserCtxt(ctxt);
  return s.outcome;
}

std::string_view attribute(const std::vector<Attribute>& attributes, std::string_view name) {
  for (const Attribute& a : attributes)
    if (a.name == name) return a.value;
  return {};
}

}  // namespace tav::interchange
