// MealMaster text. A recipe runs from its header line to its end line:
//
//   MMMMM----- ...                        (or a dashed line that names Meal-Master)
//         Title: <name>
//    Categories: <list>
//      Servings: <n>                      (or Yield: <n> <unit>)
//
//         1 c  Flour                      quantity in columns 1-7, unit in 9-10, text from 12
//              -sifted                    a continuation of the line above
//   MMMMM-----FROSTING------              a group heading
//
//     Directions, as free lines.
//   MMMMM                                 (or -----)
//
// Text outside recipes is ignored.
#include <algorithm>
#include <array>
#include <optional>

#include "interchange/charset.hpp"
#include "interchange/codec.hpp"
#include "interchange/parallel.hpp"
#include "runtime/text/fixed_text.hpp"

namespace tav::interchange {
namespace {

using U = std::u32string;
using UV = std::u32string_view;

constexpr std::array<std::string_view, 34> kUnits = {
    "x",  "sm", "md", "lg", "cn", "pk", "pn", "dr", "ds", "ct", "bn", "sl",
    "ea", "t",  "ts", "T",  "tb", "fl", "c",  "pt", "qt", "ga", "oz", "lb",
    "ml", "cb", "cl", "dl", "l",  "mg", "cg", "dg", "g",  "kg"};

UV clip(UV s) {
  size_t n = s.size();
  while (n > 0 && s[n - 1] == ' ') --n;
  return s.substr(0, n);
}
UV trim(UV s) {
  size_t b = 0;
  while (b < s.size() && s[b] == ' ') ++b;
  return clip(s.substr(b));
}
UV sub(UV s, size_t from, size_t n = UV::npos) {
  return from >= s.size() ? UV() : s.substr(from, n);
}
char32_t at(UV s, size_t i) {
  return i < s.size() ? s[i] : U' ';
}
bool starts_with(UV s, std::string_view p) {
  if (s.size() < p.size()) return false;
  for (size_t i = 0; i < p.size(); ++i)
    if (s[i] != char32_t(static_cast<unsigned char>(p[i]))) return false;
  return true;
}
char32_t lower(char32_t c) {
  return c >= 'A' && c <= 'Z' ? c + 32 : c;
}
bool contains_ci(UV s, std::string_view p) {
  for (size_t i = 0; i + p.size() <= s.size(); ++i) {
    size_t k = 0;
    while (k < p.size() && lower(s[i + k]) == char32_t(p[k])) ++k;
    if (k == p.size()) return true;
  }
  return false;
}
bool equals(UV s, std::string_view p) {
  return s.size() == p.size() && starts_with(s, p);
}

bool is_quantity(UV q) {
  if (q.empty() || !((q[0] >= '0' && q[0] <= '9') || q[0] == '.' || q[0] == '/')) return false;
  for (char32_t c : q)
    if (!((c >= '0' && c <= '9') || c == '/' || c == '.' || c == '-' || c == ' ' || c == ','))
      return false;
  return true;
}
bool is_unit(UV u) {
  for (std::string_view k : kUnits)
    if (equals(u, k)) return true;
  if (u.size() <= 2) {  // the same units in other letter cases (TS, Tb, C)
    for (std::string_view k : kUnits) {
      if (k.size() != u.size()) continue;
      bool same = true;
      for (size_t i = 0; i < k.size(); ++i) same = same && lower(u[i]) == lower(char32_t(k[i]));
      if (same) return true;
    }
  }
  return false;
}

// A line of a recipe's body as far as its layout tells.
struct Item {
  enum Kind { kIngredient, kContinuation } kind;
  U text;
};

// An ingredient in the column layout, or a continuation; nothing for any other line.
std::optional<Item> ingredient_at(UV seg) {
  seg = clip(seg);
  if (seg.empty() || at(seg, 7) != ' ' || at(seg, 10) != ' ') return std::nullopt;
  UV qty = trim(sub(seg, 0, 7)), unit = trim(sub(seg, 8, 2)), text = sub(seg, 11);
  if (!qty.empty() && !is_quantity(qty)) return std::nullopt;
  if (qty.empty() && equals(unit, "-")) return Item{Item::kContinuation, U(trim(sub(seg, 9)))};
  if (!unit.empty() && !is_unit(unit)) return std::nullopt;
  if (qty.empty() && unit.empty()) {
    if (text.empty() || text[0] == ' ') return std::nullopt;
    if (text[0] == '-') return Item{Item::kContinuation, U(text.substr(1))};
    return Item{Item::kIngredient, U(text)};
  }
  U out(qty);
  if (!unit.empty()) out += (out.empty() ? U() : U(U" ")) + U(unit);
  if (!text.empty()) out += (out.empty() ? U() : U(U" ")) + U(text);
  return Item{Item::kIngredient, out};
}

// Both columns of a two-column line, or nothing.
// The right column starts in column 41 (some writers leave one more blank before it).
std::optional<std::pair<Item, Item>> two_columns(UV line) {
  line = clip(line);
  if (line.size() <= 40 || line[39] != ' ') return std::nullopt;
  auto left = ingredient_at(sub(line, 0, 39));
  if (!left) return std::nullopt;
  for (size_t p : {40, 41}) {
    if (p == 41 && line[40] != ' ') break;
    if (auto right = ingredient_at(sub(line, p))) return std::make_pair(*left, *right);
  }
  return std::nullopt;
}

// The item of a row of a two-column run that has only a right column (the left one blank).
std::optional<Item> right_only(UV line) {
  line = clip(line);
  if (line.size() <= 40 || !trim(sub(line, 0, 40)).empty()) return std::nullopt;
  for (size_t p : {40, 41})
    if (auto right = ingredient_at(sub(line, p))) return right;
  return std::nullopt;
}

bool is_header(UV line) {
  return starts_with(line, "MMMMM-----") ||
         (starts_with(line, "-----") && contains_ci(line, "meal-master"));
}
// The text of a group heading ("MMMMM-----SAUCE-----", "-----SAUCE-----"); empty for an end
// line; nothing for other lines. Only lines starting in column 1 count.
std::optional<U> heading(UV line) {
  line = clip(line);
  if (!starts_with(line, "MMMMM") && !starts_with(line, "-----")) return std::nullopt;
  // Past "MMMMM" and the dashes after it, not into a heading that starts with an M ("MEAT").
  size_t b = starts_with(line, "MMMMM") ? 5 : 0;
  if (line.find_first_not_of(U'M') == UV::npos) return U();  // "MMMMMMMM" ends a recipe too
  while (b < line.size() && line[b] == '-') ++b;
  if (b < 5) return std::nullopt;
  size_t e = line.size();
  while (e > b && (line[e - 1] == '-' || line[e - 1] == ' ')) --e;
  return U(trim(line.substr(b, e - b)));
}
bool is_end(UV line) {
  auto h = heading(line);
  return h && h->empty();
}
U heading_line(const U& h) {
  return h.back() == ':' ? h : h + U(U":");
}

bool shaped(UV line) {
  return two_columns(line) || ingredient_at(line);
}

// The label value of a header line ("Title: x"), when the line has this label.
std::optional<U> label(UV line, std::string_view name) {
  UV t = trim(line);
  if (t.size() <= name.size() || t[name.size()] != ':') return std::nullopt;
  for (size_t i = 0; i < name.size(); ++i)
    if (lower(t[i]) != lower(char32_t(name[i]))) return std::nullopt;
  return U(trim(t.substr(name.size() + 1)));
}

// Adds the items of one column of a run of lines, a continuation joined to the item before it.
void add_items(std::vector<U>& ingredients, std::vector<Item>& items) {
  for (Item& it : items) {
    if (it.kind == Item::kContinuation && !ingredients.empty() && !ingredients.back().empty())
      ingredients.back() += U(U" ") + it.text;
    else
      ingredients.push_back(std::move(it.text));
  }
  items.clear();
}

// True when the line after `i` that is neither blank nor a group heading is laid out as an
// ingredient.
bool ingredients_follow(const std::vector<UV>& body, size_t i) {
  size_t j = i + 1;
  while (j < body.size() &&
         (trim(body[j]).empty() || (heading(body[j]) && !heading(body[j])->empty())))
    ++j;
  return j < body.size() && shaped(body[j]);
}

// The ingredients at the start of a recipe's body, from line `i`, while the lines are laid out as
// ingredients; returns the line after them. A blank line among them stays as a blank ingredient
// line when more ingredients follow it; a group heading (several in a row too) becomes a line
// "NAME:". Two-column rows are read down the left column, then down the right, a row with only
// a left (or only a right) item belonging to the run above it, and each continuation joined to
// the ingredient of its own column.
size_t read_ingredients(const std::vector<UV>& body, size_t i, std::vector<U>& ingredients) {
  const size_t n = body.size();
  std::vector<Item> left, right;
  bool any = false, in_run = false;
  auto flush = [&] {
    add_items(ingredients, left);
    add_items(ingredients, right);
    in_run = false;
  };
  for (; i < n; ++i) {
    UV line = body[i];
    if (trim(line).empty()) {
      if (!ingredients_follow(body, i)) {
        ++i;  // the blank line that ends the ingredients
        break;
      }
      flush();
      ingredients.emplace_back();
      continue;
    }
    if (auto h = heading(line); h && !h->empty()) {
      if (!ingredients_follow(body, i)) break;  // a heading of the directions
      flush();
      ingredients.push_back(heading_line(*h));
      continue;
    }
    if (auto two = two_columns(line)) {
      left.push_back(two->first);
      right.push_back(two->second);
      in_run = true;
    } else if (auto r = in_run ? right_only(line) : std::nullopt) {
      right.push_back(*r);
    } else if (auto one = ingredient_at(line)) {
      if (!in_run || clip(line).size() > 40) flush();
      left.push_back(*one);
      if (!in_run) add_items(ingredients, left);
    } else {
      break;
    }
    any = true;
  }
  flush();
  if (!any) ingredients.clear();
  return i;
}

// The lines of the directions laid out like ingredients with a quantity ("  1 c  Flour"), from 1.
std::vector<size_t> ingredient_like(const std::vector<UV>& body, size_t from) {
  std::vector<size_t> out;
  for (size_t k = from; k < body.size(); ++k) {
    auto item = ingredient_at(body[k]);
    if (item && item->kind == Item::kIngredient && !trim(sub(clip(body[k]), 0, 7)).empty())
      out.push_back(k);
  }
  return out;
}

// The body of one recipe (the lines between its header block and its end line); `first_line`
// is the file's line number of body[0].
void read_body(const std::vector<UV>& body, size_t first_line, SourceRecipe& r) {
  size_t i = 0, n = body.size();
  while (i < n && trim(body[i]).empty()) ++i;
  const size_t directions = i = read_ingredients(body, i, r.ingredients);
  if (r.ingredients.empty()) {
    std::vector<size_t> like = ingredient_like(body, directions);
    if (!like.empty())
      r.notes.push_back("no ingredients read, but " + std::to_string(like.size()) +
                        (like.size() == 1 ? " line" : " lines") + " of the directions (from line " +
                        std::to_string(first_line + like[0]) + ") are laid out like ingredients");
  }

  // Directions, with up to two blanks of common indentation removed.
  std::vector<U> lines;
  for (; i < n; ++i) {
    if (auto h = heading(body[i]); h && !h->empty())
      lines.push_back(U(U"\x01") + heading_line(*h));  // marked: no indentation to remove
    else
      lines.emplace_back(clip(body[i]));
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  size_t indent = 2;
  for (const U& l : lines)
    if (!l.empty() && l[0] != 1) indent = std::min(indent, l.find_first_not_of(U' '));
  for (size_t k = 0; k < lines.size(); ++k) {
    U& l = lines[k];
    if (!l.empty() && l[0] == 1)
      l.erase(0, 1);
    else if (!l.empty())
      l.erase(0, indent);
    // A baking line first in the directions holds the baking time and temperature.
    if (k == 0 && take_bake_line(l, r)) continue;
    // A line that starts with ':' is a forced line break: a line of its own, colon kept.
    if (!l.empty() && l[0] == ':') r.line_breaks.push_back(r.instructions.size());
    r.instructions.push_back(std::move(l));
  }
}

}  // namespace

std::string bake_line(std::string_view time, std::string_view temp) {
  if (time.empty() && temp.empty()) return {};
  std::string out = "Bake";
  if (!time.empty()) out += " " + std::string(time);
  if (!temp.empty()) out += " at " + std::string(temp);
  return out + ".";
}

bool parse_bake_line(std::u32string_view line, std::u32string& time, std::u32string& temp) {
  line = clip(line);
  if (!starts_with(line, "Bake ") || line.back() != '.' || line.size() < 7) return false;
  UV mid = line.substr(5, line.size() - 6);
  // "Bake at 350." has no time; but "Bake at 5 at 350." is the time "at 5", so a line whose rest
  // is no temperature is read as time and temperature below.
  if (starts_with(mid, "at ")) {
    UV p = mid.substr(3);
    if (!p.empty() && p.size() <= 3 && p[0] != ' ') {
      time.clear();
      temp = U(p);
      return true;
    }
  }
  size_t k = mid.rfind(U" at ");
  UV t = k == UV::npos ? mid : mid.substr(0, k);
  UV p = k == UV::npos ? UV() : mid.substr(k + 4);
  if (t.empty() || t.size() > 11 || t[0] == ' ' || p.size() > 3 || (!p.empty() && p[0] == ' '))
    return false;
  time = U(t);
  temp = U(p);
  return true;
}

bool take_bake_line(std::u32string_view line, SourceRecipe& recipe) {
  if (!parse_bake_line(line, recipe.bake_time, recipe.bake_temp)) return false;
  const bool digit = std::any_of(recipe.bake_time.begin(), recipe.bake_time.end(),
                                 [](char32_t c) { return c >= U'0' && c <= U'9'; });
  if (recipe.bake_temp.empty() && !digit)
    recipe.notes.push_back("the instruction \"" + to_utf8(clip(line)) +
                           "\" was read as the baking time \"" + to_utf8(recipe.bake_time) + "\"");
  return true;
}

namespace {

// Text as the reader works on it: code points, tabs as blanks.
U decoded(std::string_view bytes) {
  U out = decode_utf8(bytes);
  for (char32_t& c : out)
    if (c == '\t') c = ' ';
  return out;
}

// Header labels that the record has no place for: read past, and named as dropped when they
// hold something.
constexpr std::string_view kOtherLabels[] = {
    "Categories", "Contributor",  "Source",     "From",         "Author",    "Recipe By",
    "Cuisine",    "Copyright",    "Date",       "Keywords",     "Prep Time", "Preparation Time",
    "Cook Time",  "Cooking Time", "Total Time", "Serving Size", "Notes"};

// The dropped field's name of a header line with one of those labels ("source"), with `value`
// its text; nothing for other lines.
std::optional<std::string> other_label(UV line, U& value) {
  for (std::string_view name : kOtherLabels)
    if (auto v = label(line, name)) {
      value = *v;
      std::string field;
      for (char c : name) field.push_back(c >= 'A' && c <= 'Z' ? char(c + 32) : c);
      return field;
    }
  return std::nullopt;
}

bool header_label(UV line) {
  U value;
  return label(line, "Title") || label(line, "Yield") || label(line, "Servings") ||
         other_label(line, value);
}

// One recipe: `lines` from its header line up to (not with) its end line; `first` is the file's
// line number of the header line.
SourceRecipe read_recipe(const std::vector<UV>& lines, size_t first) {
  SourceRecipe r;
  r.line = first;
  size_t j = 1;
  // The header block: Title, Categories, Yield or Servings and the other labels, blank lines
  // among them, up to the blank line after them.
  bool labels = false;
  for (; j < lines.size(); ++j) {
    UV l = lines[j];
    if (trim(l).empty()) {
      if (!labels) continue;
      size_t k = j;
      while (k < lines.size() && trim(lines[k]).empty()) ++k;
      if (k < lines.size() && header_label(lines[k])) {
        j = k - 1;
        continue;
      }
      break;
    }
    U value;
    if (auto v = label(l, "Title")) {
      r.name = *v;
    } else if (auto y = label(l, "Yield")) {
      r.servings = *y;
    } else if (auto s = label(l, "Servings")) {
      r.servings = *s;
    } else if (auto field = other_label(l, value)) {
      if (!value.empty() && std::find(r.dropped_fields.begin(), r.dropped_fields.end(), *field) ==
                                r.dropped_fields.end())
        r.dropped_fields.push_back(*field);
    } else {
      break;
    }
    labels = true;
  }
  // The body: from where the header block stopped up to the end line.
  std::vector<UV> body(lines.begin() + std::ptrdiff_t(j), lines.end());
  read_body(body, first + j, r);
  return r;
}

}  // namespace

ParseResult read_mealmaster(std::string_view bytes, const ReadOptions& options) {
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  ParseResult res;
  auto fail = [&res](size_t line, std::string what) {
    res.recipes.clear();
    res.ok = false;
    res.error = {line, std::move(what), {}};
  };
  // A recipe without its end line fails the file, or with keep_going is passed over up to the
  // next header.
  auto unended = [&](size_t header, size_t at, bool next_recipe) {
    ParseError e{at,
                 "the end line \"MMMMM\" of the recipe that starts at line " +
                     std::to_string(header) + (next_recipe ? " before the next recipe" : ""),
                 {}};
    if (options.keep_going)
      res.skipped.push_back({header, std::move(e)});
    else
      fail(e.line, e.expected);
  };
  // Where each recipe starts and ends, found in one pass over the lines (only the lines that
  // start with 'M' or '-', as header and end lines do, are decoded); each stretch of recipes
  // found is read on the worker threads and handed out (or kept) in file order before the pass
  // goes on, and the text before it let go. Nothing per line is kept.
  struct Span {
    size_t line;            // of the header, from 1
    std::string_view text;  // from the header line up to the end line (not with it)
  };
  constexpr size_t kStretch = 4096;
  std::vector<Span> spans;  // the stretch found, not yet read
  size_t found = 0, held_from = 0;
  auto read_stretch = [&](size_t scanned) {
    std::vector<SourceRecipe> stretch(spans.size());
    parallel_for(stretch.size(), [&](size_t k) {
      const Span& span = spans[k];
      // The recipe's lines decoded together, then split again.
      U all = decoded(span.text);
      std::vector<UV> own;
      for (size_t b = 0; b < all.size();) {
        size_t e = std::min(all.find(U'\n', b), all.size());
        UV l(all.data() + b, e - b);
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        own.push_back(l);
        b = e + 1;
      }
      stretch[k] = read_recipe(own, span.line);
    });
    spans.clear();
    if (options.let_go) options.let_go(bytes.substr(held_from, scanned - held_from));
    held_from = scanned;
    if (options.recipes)
      options.recipes(stretch);
    else
      for (SourceRecipe& r : stretch) res.recipes.push_back(std::move(r));
  };
  bool open = false;
  Span recipe{};
  size_t line = 0;
  U text;
  for (size_t b = 0; b <= bytes.size() && res.ok;) {
    size_t e = bytes.find('\n', b);
    if (e == std::string_view::npos) e = bytes.size();
    ++line;
    std::string_view l = bytes.substr(b, e - b);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    const size_t from = b;
    b = e + 1;
    // Text outside the recipes is let go too (4 MB at a time).
    if (options.let_go && !open && spans.empty() && from - held_from >= (size_t(4) << 20)) {
      options.let_go(bytes.substr(held_from, from - held_from));
      held_from = from;
    }
    if (l.empty() || (l[0] != 'M' && l[0] != '-')) continue;
    text = decoded(l);
    if (open && is_end(text)) {
      recipe.text =
          std::string_view(recipe.text.data(), size_t(bytes.data() + from - recipe.text.data()));
      spans.push_back(recipe);
      ++found;
      open = false;
      if (spans.size() == kStretch) read_stretch(from);
    } else if (open && is_header(text) && contains_ci(text, "meal-master")) {
      unended(recipe.line, line, true);
      recipe = {line, bytes.substr(from)};
    } else if (!open && is_header(text)) {
      recipe = {line, bytes.substr(from)};
      open = true;
    }
  }
  if (open && res.ok) unended(recipe.line, line, false);
  if (!res.ok) return res;
  if (found == 0 && res.skipped.empty()) {
    fail(1, "a MealMaster header line (\"MMMMM-----\" or \"----- ... Meal-Master\")");
    return res;
  }
  if (!spans.empty()) read_stretch(bytes.size());
  return res;
}

namespace {

std::string pad_left(std::string_view s, size_t w) {
  return std::string(w > s.size() ? w - s.size() : 0, ' ') + std::string(s);
}
std::string pad_right(std::string_view s, size_t w) {
  std::string out(s);
  if (out.size() < w) out.resize(w, ' ');
  return out;
}

// The text column of a line with its continuations: columns 12-39, then 13-39 after the '-' of
// each continuation, broken at a blank so that the reader's join (a blank between) gives the
// text back. A word longer than the column is cut there (it will not read back exactly).
void text_lines(std::string& out, const std::string& lead, std::string_view text) {
  constexpr size_t kFirst = 28, kMore = 27;
  std::string prefix = lead;
  size_t width = kFirst;
  while (text.size() > width) {
    size_t k = width;
    while (k > 0 && !(text[k] == ' ' && text[k - 1] != ' ')) --k;
    out += prefix + cp437_to_utf8(text.substr(0, k ? k : width)) + "\n";
    text = text.substr(k ? k + 1 : width);
    prefix = std::string(11, ' ') + "-";
    width = kMore;
  }
  out += prefix + cp437_to_utf8(text) + "\n";
}

// An amount as the amount column holds it: digits, '.' and '/' (the blank between the parts of
// "1 1/2" is the column's own).
bool is_amount(std::string_view q) {
  return !q.empty() && q.find_first_not_of("0123456789./") == std::string_view::npos &&
         q.find_first_of("0123456789") != std::string_view::npos;
}

// True when the lines written for an ingredient read back as `line`.
bool reads_back(std::string_view written, std::string_view line) {
  U text;
  bool first = true;
  for (size_t b = 0; b < written.size();) {
    size_t e = written.find('\n', b);
    U l = decode_utf8(written.substr(b, e - b));
    if (two_columns(l)) return false;
    auto item = ingredient_at(l);
    if (!item || (item->kind == Item::kContinuation) == first) return false;
    text += first ? item->text : U(U" ") + item->text;
    first = false;
    b = e + 1;
  }
  return text == decode_utf8(cp437_to_utf8(line));
}

void ingredient_line(std::string& out, std::string_view line) {
  // "2 c flour" goes into the quantity and unit columns when it reads back whole that way.
  auto token = [](std::string_view s) { return s.substr(0, s.find(' ')); };
  auto after = [](std::string_view s, std::string_view t) {
    return t.size() < s.size() ? s.substr(t.size() + 1) : std::string_view();
  };
  std::string_view q = token(line), rest = after(line, q);
  if (q.size() <= 7 && is_amount(q)) {
    std::string_view more = token(rest);
    if (q.size() + 1 + more.size() <= 7 && is_amount(more)) {
      q = line.substr(0, q.size() + 1 + more.size());
      rest = after(line, q);
    }
    std::string_view unit = token(rest);
    if (unit.size() <= 2 && !unit.empty() && is_unit(decode_cp437(unit)))
      rest = after(rest, unit);
    else
      unit = {};
    if (!rest.empty() && rest[0] == ' ') return text_lines(out, std::string(11, ' '), line);
    std::string tmp;
    text_lines(tmp, pad_left(q, 7) + " " + pad_right(unit, 2) + " ", rest);
    if (reads_back(tmp, line)) {
      out += tmp;
      return;
    }
  }
  text_lines(out, std::string(11, ' '), line);
}

}  // namespace

std::string mealmaster_servings(std::string_view servings) {
  size_t digits = 0;
  while (digits < servings.size() && servings[digits] >= '0' && servings[digits] <= '9') ++digits;
  const std::string_view number = servings.substr(0, digits);
  const bool counts = digits > 0 && digits <= 4 && number.find_first_not_of('0') != number.npos;
  return counts ? std::string(servings) : "1";
}

std::string write_mealmaster(const StoredRecipe& r) {
  std::string out;
  out += "MMMMM----- Meal-Master format, written by Tavorin " TAV_VERSION "\n\n";
  out += "      Title: " + cp437_to_utf8(field_text(r.record, kName)) + "\n";
  out += " Categories: \n";
  out += "   Servings: " + cp437_to_utf8(mealmaster_servings(field_text(r.record, kServings))) +
         "\n\n";
  size_t last = 0;
  for (size_t k = 1; k <= kIngredients; ++k)
    if (!field_text(r.record, ingredient_field(int(k))).empty()) last = k;
  for (size_t k = 1; k <= last; ++k) {
    std::string_view ing = field_text(r.record, ingredient_field(int(k)));
    if (ing.empty())
      out += "\n";
    else
      ingredient_line(out, ing);
  }
  out += "\n";  // the blank line that ends the ingredients, also when there are none
  std::string bake = bake_line(field_text(r.record, kBakeTime), field_text(r.record, kBakeTemp));
  if (!bake.empty()) out += "  " + cp437_to_utf8(bake) + "\n";
  size_t lines = 0;
  std::string_view memo = r.instructions;
  for (size_t k = 0; k < kInstructionLines; ++k)
    if (!text::is_blank(memo.substr(k * kLineWidth, kLineWidth))) lines = k + 1;
  for (size_t k = 0; k < lines; ++k) {
    std::string_view l = text::clip(memo.substr(k * kLineWidth, kLineWidth));
    out += l.empty() ? std::string() : "  " + cp437_to_utf8(l);
    out += "\n";
  }
  out += "\nMMMMM\n";
  return out;
}

}  // namespace tav::interchange
