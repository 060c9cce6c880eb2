// Cooklang recipes: text whose steps carry their own markup.
//
//   ---                                  front matter (or ">> servings: 4" lines)
//   servings: 4
//   cook time: 45 min
//   ---
//   Crack the @eggs{3} into a #bowl{}, add @plain flour{125%g}(sifted) and whisk.
//   [- a block comment -]
//   Bake for ~{25%minutes}.   -- a line comment
//
// Each paragraph is one step, its markup replaced by the names (and a timer by its time); the
// ingredients are listed in the order they first appear, each once.
#include <algorithm>

#include "interchange/charset.hpp"
#include "interchange/codec.hpp"
#include "interchange/reader_text.hpp"

namespace tav::interchange {
namespace {

using U = std::u32string;
using UV = std::u32string_view;

U lower(UV s) {
  U out(s);
  for (char32_t& c : out) c = c >= 'A' && c <= 'Z' ? c + 32 : c;
  return out;
}

// The text without its comments: "[- ... -]" anywhere (across lines too), "--" to the end of
// its line.
U without_comments(UV s) {
  U out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s.substr(i, 2) == U"[-") {
      size_t e = s.find(U"-]", i + 2);
      i = e == UV::npos ? s.size() : e + 2;
    } else if (s.substr(i, 2) == U"--" && (i == 0 || s[i - 1] != '-') &&
               (i + 2 == s.size() || s[i + 2] != '-')) {  // "---" is front matter's fence
      i = std::min(s.find(U'\n', i), s.size());
    } else {
      out.push_back(s[i++]);
    }
  }
  return out;
}

bool is_word(char32_t c) {
  return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         c >= 0x80;
}

struct Ingredient {
  U key, name, amounts, note;
};

// "qty%unit" as "qty unit"; "=" (a fixed amount) and blanks around the parts left out.
U amount(UV braces) {
  size_t pct = braces.find('%');
  UV qty = trim_blanks(braces.substr(0, pct));
  if (!qty.empty() && qty[0] == '=') qty = trim_blanks(qty.substr(1));
  UV unit = pct == UV::npos ? UV() : trim_blanks(braces.substr(pct + 1));
  U out(qty);
  if (!unit.empty()) out += (out.empty() ? U() : U(U" ")) + U(unit);
  return out;
}

class StepReader {
 public:
  std::vector<Ingredient> ingredients;

  // One step's text with its markup taken out.
  U step(UV s) {
    U out;
    for (size_t i = 0; i < s.size();) {
      char32_t c = s[i];
      if ((c == '@' || c == '#' || c == '~') && i + 1 < s.size() &&
          (is_word(s[i + 1]) || s[i + 1] == '{' ||
           (c == '@' && U(U"?&-+").find(s[i + 1]) != U::npos))) {
        i = item(s, i, out);
      } else {
        out.push_back(c);
        ++i;
      }
    }
    return out;
  }

 private:
  // The item whose mark is at s[i]; its text goes to `out`; returns where the text goes on.
  size_t item(UV s, size_t i, U& out) {
    char32_t mark = s[i++];
    while (mark == '@' && i < s.size() && U(U"?&-+").find(s[i]) != U::npos) ++i;
    // A name of several words ends with braces, before another mark or the end of the line.
    size_t brace = s.find('{', i), stop = s.find_first_of(U"@#~\n", i);
    UV name, braces;
    size_t next;
    if (brace != UV::npos && brace < stop && s.find('}', brace) < stop) {
      size_t close = s.find('}', brace);
      name = trim_blanks(s.substr(i, brace - i));
      braces = s.substr(brace + 1, close - brace - 1);
      next = close + 1;
    } else {
      size_t e = i;
      while (e < s.size() && is_word(s[e])) ++e;
      name = s.substr(i, e - i);
      next = e;
    }
    UV note;
    if (next < s.size() && s[next] == '(' && mark == '@') {
      size_t close = s.find(')', next);
      if (close != UV::npos) {
        note = trim_blanks(s.substr(next + 1, close - next - 1));
        next = close + 1;
      }
    }
    if (mark == '~') {
      out += amount(braces);
    } else {
      out += U(name);
      if (mark == '@') add(name, amount(braces), note);
    }
    return next;
  }

  void add(UV name, const U& amt, UV note) {
    U key = lower(name);
    auto it = std::find_if(ingredients.begin(), ingredients.end(),
                           [&](const Ingredient& g) { return g.key == key; });
    if (it == ingredients.end()) {
      ingredients.push_back({key, U(name), amt, U(note)});
    } else if (!amt.empty()) {
      it->amounts += (it->amounts.empty() ? U() : U(U" + ")) + amt;
    }
  }
};

// A metadata key for the fields the record has.
void metadata(SourceRecipe& r, UV key, UV value) {
  U k = lower(trim_blanks(key));
  for (char32_t& c : k)
    if (c == '_' || c == '-') c = ' ';
  U v(trim_blanks(value));
  if (v.size() >= 2 && (v[0] == '"' || v[0] == '\'') && v.back() == v[0])
    v = v.substr(1, v.size() - 2);
  if (k == U"servings" || k == U"serves" || k == U"yield") {
    r.servings = v;
  } else if (k == U"title") {
    r.name = v;
  } else if ((k == U"cook time" || k == U"time" || k == U"total time" || k == U"duration") &&
             r.bake_time.empty()) {
    r.bake_time = v;
  } else if (k == U"prep time" && r.bake_time.empty()) {
    r.bake_time = v;
  }
}

}  // namespace

ParseResult read_cooklang(std::string_view bytes, std::string_view title) {
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  U text = without_comments(is_utf8(bytes) ? decode_utf8(bytes) : decode_windows1252(bytes));
  std::vector<UV> lines;
  for (size_t b = 0; b <= text.size();) {
    size_t e = std::min(text.find(U'\n', b), text.size());
    lines.emplace_back(text.data() + b, e - b);
    b = e + 1;
  }
  SourceRecipe r;
  r.line = 1;
  r.name = decode_utf8(title);
  size_t i = 0;
  if (!lines.empty() && trim_blanks(lines[0]) == U"---") {
    size_t end = 1;
    while (end < lines.size() && trim_blanks(lines[end]) != U"---") ++end;
    if (end < lines.size()) {
      for (size_t k = 1; k < end; ++k)
        if (size_t colon = lines[k].find(':'); colon != UV::npos)
          metadata(r, lines[k].substr(0, colon), lines[k].substr(colon + 1));
      i = end + 1;
    }
  }
  StepReader steps;
  U paragraph;
  auto flush = [&] {
    U s = steps.step(paragraph);
    U t(trim_blanks(s));
    if (!t.empty()) r.instructions.push_back(std::move(t));
    paragraph.clear();
  };
  for (; i < lines.size(); ++i) {
    UV l = trim_blanks(lines[i]);
    if (l.substr(0, 2) == U">>") {
      if (size_t colon = l.find(':'); colon != UV::npos)
        metadata(r, l.substr(2, colon - 2), l.substr(colon + 1));
    } else if (l.empty()) {
      flush();
    } else if (l[0] == '=') {  // a section: "= Dough" or "== Dough =="
      flush();
      UV name = trim_blanks(
          l.substr(l.find_first_not_of('=') == UV::npos ? l.size() : l.find_first_not_of('=')));
      while (!name.empty() && name.back() == '=')
        name = trim_blanks(name.substr(0, name.size() - 1));
      if (!name.empty()) r.instructions.push_back(U(name) + U':');
    } else {
      if (l[0] == '>') l = trim_blanks(l.substr(1));  // a note, kept as text
      paragraph += (paragraph.empty() ? U() : U(U" ")) + U(l);
    }
  }
  flush();
  for (const Ingredient& g : steps.ingredients) {
    U line = g.amounts.empty() ? g.name : g.amounts + U' ' + g.name;
    if (!g.note.empty()) line += U", " + g.note;
    r.ingredients.push_back(std::move(line));
  }
  ParseResult res;
  res.recipes.push_back(std::move(r));
  return res;
}

}  // namespace tav::interchange
