// schema.org Recipe JSON-LD. Text values may hold HTML entities and tags (recipe pages embed
// them); the writer escapes the few characters that would read back as such.
#include "interchange/jsonld.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>

#include "interchange/charset.hpp"
#include "interchange/codec.hpp"
#include "interchange/input_text.hpp"
#include "interchange/nesting.hpp"
#include "interchange/parallel.hpp"
#include "interchange/reader_text.hpp"
#include "runtime/text/fixed_text.hpp"

namespace tav::interchange {
namespace {

using json = nlohmann::json;
using U = std::u32string;

struct Entity {
  const char* name;
  char32_t cp;
};
constexpr Entity kEntities[] = {
    {"amp", '&'},      {"lt", '<'},       {"gt", '>'},       {"quot", '"'},     {"apos", '\''},
    {"nbsp", ' '},     {"deg", 0xB0},     {"frac12", 0xBD},  {"frac14", 0xBC},  {"frac34", 0xBE},
    {"eacute", 0xE9},  {"egrave", 0xE8},  {"ecirc", 0xEA},   {"euml", 0xEB},    {"agrave", 0xE0},
    {"aacute", 0xE1},  {"acirc", 0xE2},   {"auml", 0xE4},    {"aring", 0xE5},   {"ouml", 0xF6},
    {"uuml", 0xFC},    {"Auml", 0xC4},    {"Ouml", 0xD6},    {"Uuml", 0xDC},    {"Eacute", 0xC9},
    {"szlig", 0xDF},   {"ccedil", 0xE7},  {"ntilde", 0xF1},  {"iacute", 0xED},  {"oacute", 0xF3},
    {"uacute", 0xFA},  {"igrave", 0xEC},  {"ograve", 0xF2},  {"ugrave", 0xF9},  {"icirc", 0xEE},
    {"ocirc", 0xF4},   {"ucirc", 0xFB},   {"iuml", 0xEF},    {"rsquo", 0x2019}, {"lsquo", 0x2018},
    {"rdquo", 0x201D}, {"ldquo", 0x201C}, {"ndash", 0x2013}, {"mdash", 0x2014}, {"hellip", 0x2026},
    {"times", 0xD7},   {"divide", 0xF7},  {"copy", 0xA9},    {"reg", 0xAE},     {"trade", 0x2122},
    {"middot", 0xB7},  {"bull", 0x2022},  {"laquo", 0xAB},   {"raquo", 0xBB},   {"euro", 0x20AC},
    {"pound", 0xA3},   {"cent", 0xA2},    {"yen", 0xA5},     {"sup2", 0xB2},    {"micro", 0xB5},
    {"plusmn", 0xB1},  {"frasl", 0x2044}, {"prime", 0x2032}, {"Prime", 0x2033},
};

bool is_alpha(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char32_t c) {
  return c >= '0' && c <= '9';
}

// The length of an entity that reads as a character at s[i] ('&'), and the character; 0 when
// none does.
size_t entity_at(std::u32string_view s, size_t i, char32_t& cp) {
  size_t e = s.find(';', i);
  if (e == U::npos || e - i > 12 || e == i + 1) return 0;
  std::u32string_view body = s.substr(i + 1, e - i - 1);
  if (body[0] == '#') {
    bool hex = body.size() > 1 && (body[1] == 'x' || body[1] == 'X');
    std::u32string_view digits = body.substr(hex ? 2 : 1);
    if (digits.empty()) return 0;
    char32_t v = 0;
    for (char32_t c : digits) {
      int d = is_digit(c) ? int(c - '0')
              : hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))
                  ? int((c | 0x20) - 'a' + 10)
                  : -1;
      if (d < 0 || v > 0x10FFFF) return 0;
      v = v * (hex ? 16 : 10) + char32_t(d);
    }
    if (v == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
    cp = v;
    return e - i + 1;
  }
  for (const Entity& en : kEntities) {
    std::string_view n = en.name;
    if (n.size() != body.size()) continue;
    bool same = true;
    for (size_t k = 0; k < n.size() && same; ++k) same = body[k] == char32_t(n[k]);
    if (same) {
      cp = en.cp;
      return e - i + 1;
    }
  }
  return 0;
}

// The length of an HTML tag at s[i] ('<'), 0 when there is none.
size_t tag_at(std::u32string_view s, size_t i) {
  if (i + 1 >= s.size() || !(is_alpha(s[i + 1]) || s[i + 1] == '/' || s[i + 1] == '!')) return 0;
  size_t e = s.find('>', i);
  return e == U::npos ? 0 : e - i + 1;
}

bool is_break_tag(std::u32string_view tag) {
  std::string name;
  for (size_t k = 1; k < tag.size() && (is_alpha(tag[k]) || tag[k] == '/' || is_digit(tag[k])); ++k)
    name.push_back(char(tag[k] | 0x20));
  if (!name.empty() && name[0] == '/') name.erase(0, 1);
  return name == "br" || name == "p" || name == "li" || name == "div" || name == "ol" ||
         name == "ul" || name[0] == 'h';
}

// A text value with its tags taken out (the block ones as line breaks) and entities decoded.
U clean(const std::string& utf8) {
  U s = decode_utf8(utf8), out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    if (s[i] == '&') {
      if (size_t n = entity_at(s, i, cp)) {
        out.push_back(cp);
        i += n;
        continue;
      }
    } else if (s[i] == '<') {
      if (size_t n = tag_at(s, i)) {
        if (is_break_tag(std::u32string_view(s).substr(i, n))) out.push_back('\n');
        i += n;
        continue;
      }
    }
    out.push_back(s[i] == '\r' ? U'\n' : s[i]);
    ++i;
  }
  return out;
}

U clip(U s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
  return s;
}

// One-line text: line breaks and tabs become blanks.
U one_line(const json& v) {
  if (v.is_number()) {
    double d = v.get<double>();
    std::string t =
        d == std::floor(d) && std::fabs(d) < 1e15 ? std::to_string((long long)d) : v.dump();
    return decode_utf8(t);
  }
  if (!v.is_string()) return {};
  U s = clean(v.get<std::string>());
  for (char32_t& c : s)
    if (c == '\n' || c == '\t') c = ' ';
  return clip(s);
}

// Lines of a step's text: one line keeps its leading blanks; a text of several lines is a
// formatted one (paragraphs, HTML) whose lines lose them, and its blank lines are left out.
void add_lines(std::vector<U>& out, const std::string& utf8) {
  U s = clean(utf8);
  for (char32_t& c : s)
    if (c == '\t') c = ' ';
  std::vector<U> lines;
  for (size_t b = 0; b <= s.size();) {
    size_t e = s.find('\n', b);
    if (e == U::npos) e = s.size();
    lines.push_back(clip(s.substr(b, e - b)));
    b = e + 1;
  }
  if (lines.size() == 1) {
    out.push_back(std::move(lines[0]));
    return;
  }
  for (U& l : lines) {
    size_t b = l.find_first_not_of(U' ');
    l = b == U::npos ? U() : l.substr(b);
    if (!l.empty()) out.push_back(std::move(l));
  }
}

bool has_type(const json& o, std::string_view type) {
  auto it = o.find("@type");
  if (it == o.end()) return false;
  auto is = [&](const json& t) {
    if (!t.is_string()) return false;
    std::string s = t.get<std::string>();
    return s == type || s == "schema:" + std::string(type) ||
           s == "http://schema.org/" + std::string(type) ||
           s == "https://schema.org/" + std::string(type);
  };
  if (it->is_array()) {
    for (const json& t : *it)
      if (is(t)) return true;
    return false;
  }
  return is(*it);
}

// The text of a step object: its `text`, else `description`, else `name`; nothing when it has
// none of them as a string.
const json* step_text(const json& v) {
  for (const char* k : {"text", "description", "name"})
    if (auto t = v.find(k); t != v.end() && t->is_string()) return &*t;
  return nullptr;
}

// Instructions in any of their shapes: text, a list, HowToStep, HowToSection or ItemList (with
// its itemListElement), a ListItem whose `item` holds the step. The document's nesting is
// checked before it is read; `depth` keeps this walk bounded all the same.
void add_instructions(std::vector<U>& out, const json& v, Depth depth = {}) {
  if (depth.too_deep()) return;
  if (v.is_string()) {
    add_lines(out, v.get<std::string>());
  } else if (v.is_array()) {
    for (const json& e : v) add_instructions(out, e, depth.deeper());
  } else if (v.is_object()) {
    if (has_type(v, "HowToSection") || v.contains("itemListElement")) {
      if (auto n = v.find("name"); n != v.end() && n->is_string()) {
        U h = one_line(*n);
        if (!h.empty()) out.push_back(h.back() == ':' ? h : h + U(U":"));
      }
      if (auto items = v.find("itemListElement"); items != v.end())
        add_instructions(out, *items, depth.deeper());
    } else if (auto item = v.find("item"); item != v.end() && !step_text(v)) {
      add_instructions(out, *item, depth.deeper());  // a ListItem
    } else if (const json* t = step_text(v)) {
      add_lines(out, t->get<std::string>());
    }
  }
}

// An ISO-8601 duration (P1DT2H30M) as minutes and seconds; nothing when it is not one.
std::optional<double> duration_seconds(const std::string& s) {
  if (s.size() < 3 || (s[0] != 'P' && s[0] != 'p')) return std::nullopt;
  double total = 0;
  bool time = false, any = false;
  for (size_t i = 1; i < s.size();) {
    if (s[i] == 'T' || s[i] == 't') {
      time = true;
      ++i;
      continue;
    }
    size_t j = i;
    while (j < s.size() && (is_digit(char32_t(s[j])) || s[j] == '.' || s[j] == ',')) ++j;
    if (j == i || j == s.size()) return std::nullopt;
    std::string num = s.substr(i, j - i);
    for (char& c : num)
      if (c == ',') c = '.';
    double v = std::strtod(num.c_str(), nullptr);
    char u = char(s[j] & ~0x20);
    double unit = u == 'W' && !time   ? 604800
                  : u == 'D' && !time ? 86400
                  : u == 'H' && time  ? 3600
                  : u == 'M' && time  ? 60
                  : u == 'S' && time  ? 1
                  : u == 'Y' && !time ? 31536000
                  : u == 'M'          ? 2592000
                                      : -1;
    if (unit < 0) return std::nullopt;
    total += v * unit;
    any = true;
    i = j + 1;
  }
  if (!any || total > 1e9) return std::nullopt;  // beyond any baking time: taken as text
  return total;
}

}  // namespace

std::string duration_text(double seconds) {
  if (seconds < 59.5) {
    long s = std::lround(seconds);
    return s > 0 ? std::to_string(s) + " sec" : std::string();
  }
  long minutes = std::lround(seconds / 60);
  long h = minutes / 60, m = minutes % 60;
  std::string out;
  if (h) out = std::to_string(h) + " hr";
  if (m) out += (out.empty() ? "" : " ") + std::to_string(m) + " min";
  if (out.size() > 11) out = std::to_string(h) + "h" + (m ? " " + std::to_string(m) + "m" : "");
  return out;
}

// Minutes in a baking time such as "45 min", "1 hr 30 min", "1 1/2 hours", "1:30" or "90m";
// nothing when the text is not a time.
std::optional<long> baking_minutes(std::string_view t) {
  std::string s(text::trim(t));
  for (char& c : s) c = char(c >= 'A' && c <= 'Z' ? c + 32 : c);
  if (s.empty()) return std::nullopt;
  int hh, mm;
  char tail;
  if (std::sscanf(s.c_str(), "%d:%2d%c", &hh, &mm, &tail) == 2 && hh >= 0 && mm >= 0 && mm < 60 &&
      s.find(':') != std::string::npos)
    return long(hh) * 60 + mm;
  double total = 0, pending = -1;
  bool any = false;
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == ' ' || c == ',') {
      ++i;
      continue;
    }
    if (is_digit(char32_t(c)) || c == '.') {
      size_t j = i;
      while (j < s.size() && (is_digit(char32_t(s[j])) || s[j] == '.')) ++j;
      double v = std::strtod(s.substr(i, j - i).c_str(), nullptr);
      if (j < s.size() && s[j] == '/') {  // a fraction, perhaps after a whole number
        size_t k = j + 1;
        while (k < s.size() && is_digit(char32_t(s[k]))) ++k;
        double d = std::strtod(s.substr(j + 1, k - j - 1).c_str(), nullptr);
        if (d == 0) return std::nullopt;
        v = v / d;
        j = k;
      }
      pending = pending >= 0 ? pending + v : v;
      i = j;
      continue;
    }
    size_t j = i;
    while (j < s.size() && s[j] >= 'a' && s[j] <= 'z') ++j;
    std::string w = s.substr(i, j - i);
    if (w == "and") {
      i = j;
      continue;
    }
    if (w.empty() || pending < 0) return std::nullopt;
    if (w == "h" || w == "hr" || w == "hrs" || w == "hour" || w == "hours")
      total += pending * 60;
    else if (w == "m" || w == "min" || w == "mins" || w == "minute" || w == "minutes")
      total += pending;
    else
      return std::nullopt;
    pending = -1;
    any = true;
    i = j;
  }
  if (!any || pending >= 0 || total > 1e7) return std::nullopt;
  return std::lround(total);
}

namespace {

// The properties of a Recipe that the record has no place for, and how a report names them.
constexpr std::pair<const char*, const char*> kDroppedFields[] = {
    {"recipeCategory", "categories"},
    {"recipeCuisine", "cuisine"},
    {"keywords", "keywords"},
    {"description", "description"},
    {"comment", "notes"},
    {"nutrition", "nutrition"},
    {"url", "source URL"},
    {"isBasedOn", "source URL"},
    {"image", "images"},
    {"video", "video"},
    {"author", "author"},
    {"aggregateRating", "rating"},
    {"suitableForDiet", "diet"},
    {"tool", "tools"},
};

// A yield as the servings' text: a number, a text, a list (its first entry that says
// something) or an object (a QuantitativeValue's value and unit, else its name).
U yield_text(const json& v) {
  if (v.is_array()) {
    for (const json& e : v)
      if (U t = e.is_array() ? U() : yield_text(e); !t.empty()) return t;
    return {};
  }
  if (!v.is_object()) return one_line(v);
  U value;
  if (auto n = v.find("value"); n != v.end() && !n->is_object() && !n->is_array())
    value = one_line(*n);
  for (const char* k : {"unitText", "unitCode"})
    if (auto u = v.find(k); u != v.end() && u->is_string() && !value.empty()) {
      U unit = one_line(*u);
      if (!unit.empty()) value += U(U" ") + unit;
      break;
    }
  if (value.empty())
    if (auto n = v.find("name"); n != v.end()) value = one_line(*n);
  return value;
}

}  // namespace

// One Recipe object as the reader finds it.
SourceRecipe recipe_from_jsonld(const json& o) {
  SourceRecipe r;
  auto get = [&o](const char* k) -> const json* {
    auto it = o.find(k);
    return it == o.end() ? nullptr : &*it;
  };
  if (const json* v = get("name")) r.name = one_line(*v);
  if (const json* v = get("recipeYield")) r.servings = yield_text(*v);
  const json* ings = get("recipeIngredient");
  if (!ings) ings = get("ingredients");
  if (ings && ings->is_array()) {
    // An entry of several lines is several ingredients; an empty one is a blank line.
    for (const json& e : *ings) {
      if (e.is_string() && e.get<std::string>().find_first_of("\n\r") != std::string::npos)
        add_lines(r.ingredients, e.get<std::string>());
      else
        r.ingredients.push_back(one_line(e));
    }
  } else if (ings && ings->is_string()) {
    add_lines(r.ingredients, ings->get<std::string>());
  }
  if (const json* v = get("recipeInstructions")) add_instructions(r.instructions, *v);
  if (!r.instructions.empty() && take_bake_line(r.instructions[0], r))
    r.instructions.erase(r.instructions.begin());
  r.lines_are_steps = true;
  if (r.bake_time.empty()) {
    for (const char* k : {"cookTime", "totalTime", "prepTime"}) {
      const json* v = get(k);
      if (!v || !v->is_string()) continue;
      std::string s = v->get<std::string>();
      if (auto d = duration_seconds(s)) {
        r.bake_time = decode_utf8(duration_text(*d));
      } else {
        r.bake_time = one_line(*v);
      }
      if (!r.bake_time.empty()) break;
    }
  }
  for (const auto& [key, field] : kDroppedFields) {
    const json* v = get(key);
    if (v && !v->is_null() && !(v->is_string() && v->get<std::string>().empty()) &&
        !(v->is_array() && v->empty()) &&
        std::find(r.dropped_fields.begin(), r.dropped_fields.end(), field) ==
            r.dropped_fields.end())
      r.dropped_fields.push_back(field);
  }
  return r;
}

namespace {

// The Recipe objects in a value, in document order: the value itself, the elements of an array,
// the members of a @graph, at any depth.
void find_recipes(const json& j, std::vector<const json*>& found, Depth depth = {}) {
  if (depth.too_deep()) return;
  if (j.is_array()) {
    for (const json& e : j) find_recipes(e, found, depth.deeper());
  } else if (j.is_object()) {
    if (has_type(j, "Recipe"))
      found.push_back(&j);
    else if (auto g = j.find("@graph"); g != j.end())
      find_recipes(*g, found, depth.deeper());
  }
}

bool json_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// A string literal longer than this, in the file's bytes, is kept only to its first part, as the
// markup readers keep no element's text past kMaxElementText: far beyond what any field holds (so
// the fitting still reports the cut), while one huge string cannot make memory grow with it.
constexpr size_t kMaxJsonString = kMaxElementText;

// Past the string literal that starts at s[quote] ('"'), or npos when it does not end. The text
// is searched a megabyte at a time, `behind` told how far the search has come, so that a long
// string is let go behind the search.
size_t string_end(std::string_view s, size_t quote, LetGoBehind& behind) {
  constexpr size_t kWindow = size_t(1) << 20;
  const size_t n = s.size();
  for (size_t from = quote + 1; from < n; behind.at(from)) {
    const size_t window = std::min(n - from, kWindow);
    const void* q = std::memchr(s.data() + from, '"', window);
    if (!q) {
      from += window;
      continue;
    }
    size_t at = size_t(static_cast<const char*>(q) - s.data()), escapes = 0;
    while (at - escapes > quote + 1 && s[at - escapes - 1] == '\\') ++escapes;
    from = at + 1;
    if (escapes % 2 == 0) return from;  // not an escaped quote
  }
  return std::string_view::npos;
}

// Where to cut the string literal whose text starts at s[body] and runs past kMaxJsonString
// bytes: after the last whole character within them (an escape, an escaped surrogate pair, a
// UTF-8 sequence), so that the cut string still parses.
size_t string_cut(std::string_view s, size_t body) {
  const auto hex_at = [&](size_t k, std::string_view digits) {
    return k < s.size() && digits.find(s[k]) != std::string_view::npos;
  };
  for (size_t i = body;;) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = 1;
    if (c == '\\') {
      n = s[i + 1] != 'u' ? 2 : 6;
      // \uD800..\uDBFF begins a surrogate pair, which is one character with the escape after it.
      if (n == 6 && hex_at(i + 2, "dD") && hex_at(i + 3, "89abAB") && i + 8 <= s.size() &&
          s.substr(i + 6, 2) == "\\u")
        n = 12;
    } else if (c >= 0xC0) {
      n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    }
    if (i + n > body + kMaxJsonString) return i;
    i += n;
  }
}

// Appends `text` to `out` with each string literal longer than kMaxJsonString cut to its first
// part and closed again, adding the length of each cut one (in bytes, without its quotes) to
// `cut`; true when one was. The pass lets `text` go behind it. Text that is not JSON is copied as
// it stands from where a string does not end.
bool cut_long_strings(std::string_view text, std::string& out, const LetGo& let_go,
                      std::vector<size_t>& cut) {
  LetGoBehind behind(text, let_go);
  const size_t cut_before = cut.size();
  size_t copied = 0;
  for (size_t at = 0;;) {
    const void* q = std::memchr(text.data() + at, '"', text.size() - at);
    if (!q) break;
    const size_t quote = size_t(static_cast<const char*>(q) - text.data());
    const size_t end = string_end(text, quote, behind);
    if (end == std::string_view::npos) break;
    if (end - quote - 2 > kMaxJsonString) {
      out.append(text.substr(copied, string_cut(text, quote + 1) - copied));
      out += '"';
      copied = end;
      cut.push_back(end - quote - 2);
    }
    at = end;
    behind.at(at);
  }
  out.append(text.substr(copied));
  behind.end();
  return cut.size() > cut_before;
}

// The text to parse for `text`: a copy with its long strings cut (cut_long_strings) in `held`,
// or `text` itself when it holds none.
std::string_view without_long_strings(std::string_view text, std::string& held, const LetGo& let_go,
                                      std::vector<size_t>& cut) {
  if (text.size() <= kMaxJsonString || !cut_long_strings(text, held, let_go, cut)) return text;
  return held;
}

// Tells each of `recipes`, read from a text whose long strings were cut, what was not read.
void note_cut_strings(std::vector<SourceRecipe>& recipes, const std::vector<size_t>& cut) {
  for (SourceRecipe& r : recipes)
    for (size_t length : cut)
      r.notes.push_back("a text of " + std::to_string(length) + " bytes read only to its first " +
                        std::to_string(kMaxJsonString));
}

// A scan of JSON text that follows strings and brackets but checks nothing else (each piece it
// finds is then parsed on its own, which checks it fully), stopping at the nesting limit
// (`too_deep` is then the offset of the bracket past it). What it has scanned is let go behind
// it through `let_go` as it goes past a long string, and as ObjectScan goes past each member.
class JsonScan {
 public:
  JsonScan(std::string_view s, size_t at, size_t levels_above, const LetGo& let_go)
      : s_(s), i_(at), levels_above_(levels_above), behind_(s, let_go) {}
  size_t too_deep() const { return too_deep_; }
  // Where the scan is: everything before it is scanned.
  size_t offset() const { return i_; }

 protected:
  void skip() {
    while (i_ < s_.size() && json_blank(s_[i_])) ++i_;
  }
  // Past the string that starts at s_[i_]; false when it does not end.
  bool string_end() {
    const size_t end = interchange::string_end(s_, i_, behind_);
    if (end == std::string_view::npos) return false;
    i_ = end;
    return true;
  }
  // Past the value that starts at s_[i_], `levels_above_` levels down; false when it is not one.
  // With `members_behind`, the scan lets go behind each string in the value too.
  bool value(bool members_behind = false) {
    const size_t n = s_.size(), b = i_;
    if (i_ == n) return false;
    if (s_[i_] == '"') return string_end();
    if (s_[i_] == '{' || s_[i_] == '[') {
      size_t depth = 0;
      while (i_ < n) {
        char c = s_[i_];
        if (c == '"') {
          if (!string_end()) return false;
          if (members_behind) behind_.at(i_);
          continue;
        }
        ++i_;
        if (c == '{' || c == '[') {
          if (++depth + levels_above_ > kNestingLimit) {
            too_deep_ = i_ - 1;
            return false;
          }
        } else if ((c == '}' || c == ']') && --depth == 0) {
          break;
        }
      }
      return depth == 0;
    }
    while (i_ < n && !json_blank(s_[i_]) && s_[i_] != ',' && s_[i_] != ']' && s_[i_] != '}' &&
           s_[i_] != '{' && s_[i_] != '[' && s_[i_] != '"')
      ++i_;
    return i_ != b;
  }

  std::string_view s_;
  size_t i_;
  size_t levels_above_;
  size_t too_deep_ = std::string_view::npos;
  LetGoBehind behind_;
};

// The elements of an array, as pieces of the text, found a few at a time: the top-level array
// (with only blanks after it), or one inside the top-level object (its "@graph").
class ArrayScan : public JsonScan {
 public:
  // The array at s[at], `levels` levels deep (1 for the top level); `whole` when it is the whole
  // text.
  ArrayScan(std::string_view s, size_t at, size_t levels, bool whole, const LetGo& let_go)
      : JsonScan(s, at, levels, let_go), whole_(whole) {
    skip();
    if (i_ == s_.size() || s_[i_] != '[') {
      failed_ = true;
      return;
    }
    ++i_;
    skip();
    if (i_ < s_.size() && s_[i_] == ']') end_array();
  }
  bool failed() const { return failed_; }
  bool done() const { return failed_ || ended_; }

  // The next element, or nothing at the end of the array or when the scan fails.
  std::optional<std::string_view> next() {
    if (done()) return std::nullopt;
    skip();
    const size_t b = i_;
    if (!value()) return fail();
    const std::string_view out = s_.substr(b, i_ - b);
    skip();
    if (i_ == s_.size()) return fail();
    if (s_[i_] == ']')
      end_array();
    else if (s_[i_++] != ',')
      return fail();
    return out;
  }

 private:
  std::optional<std::string_view> fail() {
    failed_ = true;
    return std::nullopt;
  }
  // Past the array's ']' (for the whole text, only blanks may follow).
  void end_array() {
    ++i_;
    ended_ = true;
    if (!whole_) return;
    skip();
    failed_ = i_ != s_.size();
  }
  bool whole_;
  bool failed_ = false, ended_ = false;
};

// Where the array of the "@graph" of a top-level object is, for its elements to be read as those
// of a top-level array are: found by a scan of the object's members (let go behind it), when
// "@graph" is the one member so named and the object around it (parsed with that array left
// empty) is well-formed JSON that is not itself a Recipe. The offsets of its '[' and past its
// ']', or nothing (the caller then parses the whole text).
struct GraphArray {
  size_t begin = 0, end = 0;
};
class ObjectScan : public JsonScan {
 public:
  ObjectScan(std::string_view s, const LetGo& let_go) : JsonScan(s, 0, 1, let_go) {}
  std::optional<GraphArray> graph() {
    skip();
    if (i_ == s_.size() || s_[i_] != '{') return std::nullopt;
    ++i_;
    std::optional<GraphArray> found;
    for (bool first = true;; first = false) {
      skip();
      if (first && i_ < s_.size() && s_[i_] == '}') return std::nullopt;
      if (i_ == s_.size() || s_[i_] != '"') return std::nullopt;
      const size_t key = i_;
      if (!string_end()) return std::nullopt;
      const bool is_graph = s_.substr(key, i_ - key) == "\"@graph\"";
      skip();
      if (i_ == s_.size() || s_[i_++] != ':') return std::nullopt;
      skip();
      const size_t at = i_;
      if (!value(true)) return std::nullopt;
      if (is_graph) {
        if (found || s_[at] != '[') return std::nullopt;
        found = GraphArray{at, i_};
      }
      skip();
      if (i_ == s_.size()) return std::nullopt;
      if (s_[i_] == '}') break;
      if (s_[i_++] != ',') return std::nullopt;
    }
    ++i_;
    skip();
    behind_.end();
    if (!found || i_ != s_.size()) return std::nullopt;
    // What is cut of its other members' strings is not read as recipes: nothing to tell.
    std::string around;
    std::vector<size_t> cut;
    cut_long_strings(s_.substr(0, found->begin), around, nullptr, cut);
    around += "[]";
    cut_long_strings(s_.substr(found->end), around, nullptr, cut);
    const json object = json::parse(around, nullptr, false);
    if (object.is_discarded() || !object.is_object() || has_type(object, "Recipe"))
      return std::nullopt;
    return found;
  }
};

// Where and why a text that is not JSON fails to parse (it is parsed again for that; the
// exception stays inside this function).
ParseError syntax_error(std::string_view text) {
  try {
    json again = json::parse(text);
    (void)again;
  } catch (const json::parse_error& e) {
    size_t line = 1;
    for (size_t k = 0; k + 1 < e.byte && k < text.size(); ++k) line += text[k] == '\n';
    // "... syntax error while parsing object key - unexpected '}'; expected string literal"
    // becomes "string literal (unexpected '}')".
    std::string what = e.what();
    size_t dash = what.find(" - "), exp = what.find("; expected ");
    std::string detail = dash == std::string::npos ? what : what.substr(dash + 3);
    if (exp != std::string::npos && dash != std::string::npos && exp > dash)
      return {line, what.substr(exp + 11) + " (" + what.substr(dash + 3, exp - dash - 3) + ")", {}};
    return {line, "a JSON value (" + detail + ")", {}};
  } catch (const json::exception& e) {
    return {1, e.what(), {}};
  }
  return {1, "a JSON value", {}};
}

// Hands `recipes` to the reader's caller through `options.recipes`, or adds them to `out`.
void hand_out(const ReadOptions& options, std::vector<SourceRecipe>& recipes,
              std::vector<SourceRecipe>& out) {
  if (options.recipes) {
    options.recipes(recipes);
    return;
  }
  for (SourceRecipe& r : recipes) out.push_back(std::move(r));
}

// The recipes of an array of many elements, stretch by stretch as the scan finds them: each
// element parsed and read on the worker threads, the document never held whole, each recipe
// numbered from 1 in order and handed out (hand_out), and the text let go behind. The number of
// recipes, or nothing when an element does not parse or the scan fails (the caller then parses
// the whole text for the place of the error), unless keep_going: an element that does not parse
// is then passed over and listed in `res.skipped`, with its line in `text`.
std::optional<size_t> read_array(std::string_view text, ArrayScan& scan, const ReadOptions& options,
                                 ParseResult& res) {
  constexpr size_t kStretch = 4096;
  size_t recipes = 0, counted = 0, line = 1;  // the lines up to `counted`, counted once
  std::vector<std::string_view> elements;
  size_t held_from = 0;  // the text before it is let go
  while (!scan.done()) {
    elements.clear();
    while (elements.size() < kStretch)
      if (auto e = scan.next())
        elements.push_back(*e);
      else
        break;
    if (scan.failed()) return std::nullopt;
    const size_t n = elements.size();
    if (n == 0) break;
    std::vector<std::vector<SourceRecipe>> per(n);
    std::vector<char> bad(n, 0);
    parallel_for(n, [&](size_t k) {
      std::string held;
      std::vector<size_t> cut;
      json doc =
          json::parse(without_long_strings(elements[k], held, options.let_go, cut), nullptr, false);
      if (doc.is_discarded()) {
        bad[k] = 1;
        return;
      }
      std::vector<const json*> found;
      find_recipes(doc, found);
      for (const json* o : found) per[k].push_back(recipe_from_jsonld(*o));
      note_cut_strings(per[k], cut);
    });
    std::vector<SourceRecipe> stretch;
    for (size_t k = 0; k < n; ++k) {
      if (bad[k]) {
        if (!options.keep_going) return std::nullopt;
        const size_t at = size_t(elements[k].data() - text.data());
        line += size_t(std::count(text.begin() + std::ptrdiff_t(counted),
                                  text.begin() + std::ptrdiff_t(at), '\n'));
        counted = at;
        ParseError e = syntax_error(elements[k]);
        e.line += line - 1;
        res.skipped.push_back({line, std::move(e)});
      }
      for (SourceRecipe& r : per[k]) {
        r.line = ++recipes;
        stretch.push_back(std::move(r));
      }
    }
    if (options.let_go) options.let_go(text.substr(held_from, scan.offset() - held_from));
    held_from = scan.offset();
    hand_out(options, stretch, res.recipes);
  }
  return recipes;
}

}  // namespace

ParseResult read_json(std::string_view bytes, const ReadOptions& options) {
  ParseResult res;
  res.numbered = true;
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  auto too_deep = [&](size_t at) {
    res.ok = false;
    res.error = {line_of(bytes, at), {}, nesting_fault()};
    return res;
  };
  // A top-level array, or the "@graph" array of a top-level object, is read element by element;
  // when something in it does not parse (and keep_going does not pass over it), or it holds no
  // recipe, the whole text is parsed below to say where and what.
  ArrayScan top(bytes, 0, 1, true, options.let_go);
  std::optional<ArrayScan> graph;
  if (top.failed())
    if (auto at = ObjectScan(bytes, options.let_go).graph())
      graph.emplace(bytes.substr(0, at->end), at->begin, 2, false, options.let_go);
  ArrayScan& scan = graph ? *graph : top;
  if (!scan.failed()) {
    if (auto recipes = read_array(bytes, scan, options, res);
        recipes && (*recipes > 0 || !res.skipped.empty()))
      return res;
    res.recipes.clear();
    res.skipped.clear();
  }
  size_t deep = scan.too_deep();
  if (deep == std::string_view::npos) deep = json_too_deep(bytes, kNestingLimit, options.let_go);
  if (deep != std::string_view::npos) return too_deep(deep);
  std::string held;
  std::vector<size_t> cut;
  json doc = json::parse(without_long_strings(bytes, held, options.let_go, cut), nullptr, false);
  if (doc.is_discarded()) {
    res.ok = false;
    res.error = syntax_error(bytes);
    return res;
  }
  std::vector<const json*> found;
  find_recipes(doc, found);
  if (found.empty()) {
    res.ok = false;
    res.error = {1, "a schema.org Recipe object (\"@type\": \"Recipe\")", {}};
    return res;
  }
  std::vector<SourceRecipe> recipes(found.size());
  parallel_for(found.size(), [&found, &recipes](size_t i) {
    recipes[i] = recipe_from_jsonld(*found[i]);
    recipes[i].line = i + 1;
  });
  note_cut_strings(recipes, cut);
  hand_out(options, recipes, res.recipes);
  return res;
}

namespace {

// UTF-8 of a stored text, with '&' and '<' escaped where the reader would take them for an
// entity or a tag.
std::string json_text(std::string_view cp437) {
  // Every stored byte as the glyph the screen draws for it (0x01 is a smiling face).
  if (cp437.find_first_of("&<") == std::string_view::npos) return cp437_to_utf8(cp437);
  U s = decode_utf8(cp437_to_utf8(cp437)), out;
  std::u32string_view v = s;
  char32_t cp;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '&' && entity_at(v, i, cp))
      out += U(U"&amp;");
    else if (s[i] == '<' && tag_at(v, i))
      out += U(U"&lt;");
    else
      out.push_back(s[i]);
  }
  return to_utf8(out);
}

// A JSON string of UTF-8 text.
void json_string(std::string& out, std::string_view utf8) {
  out += '"';
  for (char ch : utf8) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char esc[8];
          std::snprintf(esc, sizeof esc, "\\u%04x", c);
          out += esc;
        } else {
          out.push_back(ch);
        }
    }
  }
  out += '"';
}

}  // namespace

// Written by hand in the layout of a two-blank indented dump: the export writes 100,000 of these
// in well under a second. A property with nothing to say is left out.
std::string write_json(const StoredRecipe& r) {
  std::string o;
  o.reserve(2048);
  o += "{\n  \"@context\": \"https://schema.org\",\n  \"@type\": \"Recipe\",\n  \"name\": ";
  json_string(o, json_text(field_text(r.record, kName)));
  if (std::string_view servings = field_text(r.record, kServings); !servings.empty()) {
    o += ",\n  \"recipeYield\": ";
    json_string(o, json_text(servings));
  }
  size_t last = 0;
  for (size_t k = 1; k <= kIngredients; ++k)
    if (!field_text(r.record, ingredient_field(int(k))).empty()) last = k;
  if (last > 0) {
    o += ",\n  \"recipeIngredient\": [";
    for (size_t k = 1; k <= last; ++k) {
      o += k == 1 ? "\n    " : ",\n    ";
      json_string(o, json_text(field_text(r.record, ingredient_field(int(k)))));
    }
    o += "\n  ]";
  }
  // The time goes to cookTime; the baking line carries the temperature, and the time too when
  // cookTime would not give it back as it is written ("1 1/2 hours", "overnight").
  const std::string_view time = field_text(r.record, kBakeTime);
  const std::string_view temp = field_text(r.record, kBakeTemp);
  const std::optional<long> minutes = baking_minutes(time);
  const bool time_in_cook_time = minutes && duration_text(double(*minutes) * 60) == time;
  std::vector<std::string> steps;
  if (!temp.empty() || (!time.empty() && !time_in_cook_time))
    steps.push_back(json_text(bake_line(time, temp)));
  for (const std::string& p : instruction_paragraphs(r.instructions)) steps.push_back(json_text(p));
  if (!steps.empty()) {
    o += ",\n  \"recipeInstructions\": [";
    for (size_t k = 0; k < steps.size(); ++k) {
      o += k == 0 ? "\n    {\n      \"@type\": \"HowToStep\",\n      \"text\": "
                  : ",\n    {\n      \"@type\": \"HowToStep\",\n      \"text\": ";
      json_string(o, steps[k]);
      o += "\n    }";
    }
    o += "\n  ]";
  }
  if (minutes) {
    o += ",\n  \"cookTime\": \"PT";
    if (*minutes / 60) o += std::to_string(*minutes / 60) + "H";
    if (*minutes % 60 || *minutes == 0) o += std::to_string(*minutes % 60) + "M";
    o += "\"";
  }
  o += "\n}";
  return o;
}

}  // namespace tav::interchange
