// MasterCook text exports (MXP). Each recipe starts with a banner line:
//
//                        *  Exported from  MasterCook  *
//
//                                  Apple Pie
//
//   Recipe By     : ...
//   Serving Size  : 8     Preparation Time :1:15
//   Categories    : Desserts          Pies
//
//     Amount  Measure       Ingredient -- Preparation Method
//   --------  ------------  --------------------------------
//      6      medium        apples -- peeled and sliced
//
//   Directions, free lines; blank lines may come between them.
//
//                      - - - - - - - - - - - - - - - - - -
//   Notes, nutrition ("Per serving: ...") up to the next banner.
//
// UTF-8 when the file is well-formed UTF-8, Windows-1252 otherwise.
#include <algorithm>

#include "interchange/charset.hpp"
#include "interchange/codec.hpp"
#include "interchange/reader_text.hpp"

namespace tav::interchange {
namespace {

using U = std::u32string;
using UV = std::u32string_view;

bool is_banner(UV line) {
  UV t = trim_blanks(line);
  return !t.empty() && t[0] == '*' && find_ci(t, "exported from") != UV::npos &&
         find_ci(t, "mastercook") != UV::npos;
}
// "- - - - -": the end of the directions.
bool is_separator(UV line) {
  UV t = trim_blanks(line);
  if (t.size() < 5) return false;
  for (size_t i = 0; i < t.size(); ++i)
    if (t[i] != (i % 2 ? U' ' : U'-')) return false;
  return true;
}
// "--------  ------------  ----": the rule under the ingredient table's heading.
bool is_rule(UV line) {
  UV t = trim_blanks(line);
  return t.size() > 10 && t.substr(0, 4) == U"----" && t.find_first_not_of(U"- ") == UV::npos &&
         t.find(U' ') != UV::npos;
}

// The value of "Label : value" when the line starts with the label.
bool labelled(UV line, std::string_view label, UV& value) {
  UV t = trim_blanks(line);
  if (find_ci(t, label) != 0) return false;
  size_t colon = t.find(':');
  if (colon == UV::npos) return false;
  value = trim_blanks(t.substr(colon + 1));
  return true;
}

// The column starts of the rule's dash groups.
std::vector<size_t> columns(UV rule) {
  std::vector<size_t> out;
  for (size_t i = 0; i < rule.size(); ++i)
    if (rule[i] == '-' && (i == 0 || rule[i - 1] == ' ')) out.push_back(i);
  return out;
}

U ingredient(UV line, const std::vector<size_t>& cols) {
  auto cell = [&](size_t k) {
    size_t b = cols[k], e = k + 1 < cols.size() ? cols[k + 1] : UV::npos;
    return b >= line.size() ? UV() : trim_blanks(line.substr(b, e == UV::npos ? e : e - b));
  };
  U out;
  if (cols.size() >= 3) {
    for (size_t k = 0; k < 2; ++k)
      if (UV c = cell(k); !c.empty()) out += U(c) + U' ';
    out += U(cell(2));
  } else {
    out = U(trim_blanks(line));
  }
  size_t dashes = out.find(U" -- ");
  if (dashes != U::npos) out = out.substr(0, dashes) + U", " + out.substr(dashes + 4);
  return out;
}

SourceRecipe read_recipe(const std::vector<UV>& lines, size_t first, size_t end,
                         std::set<std::string>& not_kept) {
  SourceRecipe r;
  r.line = first + 1;
  size_t i = first + 1;
  while (i < end && trim_blanks(lines[i]).empty()) ++i;
  if (i < end) r.name = trim_blanks(lines[i++]);
  std::vector<size_t> cols;
  for (; i < end && cols.empty(); ++i) {
    UV v;
    if (labelled(lines[i], "serving size", v)) {
      size_t prep = find_ci(v, "preparation time");
      r.servings = trim_blanks(v.substr(0, prep));
      if (prep != UV::npos) {
        UV t = v.substr(prep);
        size_t colon = t.find(':');
        U time = colon == UV::npos ? U() : U(trim_blanks(t.substr(colon + 1)));
        if (time != U(U"0:00")) r.bake_time = time;
      }
    } else if (labelled(lines[i], "recipe by", v) && !v.empty()) {
      not_kept.insert("authors");
    } else if (labelled(lines[i], "categories", v) && !v.empty()) {
      not_kept.insert("categories");
    } else if (is_rule(lines[i])) {
      cols = columns(lines[i]);
    }
  }
  for (; i < end && !trim_blanks(lines[i]).empty(); ++i)
    r.ingredients.push_back(ingredient(lines[i], cols));
  while (i < end && trim_blanks(lines[i]).empty()) ++i;
  for (; i < end && !is_separator(lines[i]); ++i)
    r.instructions.emplace_back(trim_blanks(lines[i]));
  while (!r.instructions.empty() && r.instructions.back().empty()) r.instructions.pop_back();
  for (++i; i < end; ++i)
    if (!trim_blanks(lines[i]).empty()) not_kept.insert("notes and nutrition");
  // Hours and minutes ("1:15") as the other readers give a time.
  if (size_t colon = r.bake_time.find(':'); colon != U::npos) {
    if (auto m = baking_minutes(to_utf8(r.bake_time)))
      r.bake_time = one_line_text(duration_text(double(*m) * 60));
  }
  return r;
}

}  // namespace

ParseResult read_mxp(std::string_view bytes) {
  U all = is_utf8(bytes) ? decode_utf8(bytes) : decode_windows1252(bytes);
  if (all.substr(0, 1) == U"\uFEFF") all.erase(0, 1);
  std::vector<UV> lines;
  for (size_t b = 0; b <= all.size();) {
    size_t e = std::min(all.find(U'\n', b), all.size());
    UV l(all.data() + b, e - b);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    lines.push_back(l);
    b = e + 1;
  }
  for (char32_t& c : all)
    if (c == '\t') c = ' ';
  ParseResult res;
  std::set<std::string> not_kept;
  std::vector<size_t> starts;
  for (size_t i = 0; i < lines.size(); ++i)
    if (is_banner(lines[i])) starts.push_back(i);
  for (size_t k = 0; k < starts.size(); ++k)
    res.recipes.push_back(read_recipe(
        lines, starts[k], k + 1 < starts.size() ? starts[k + 1] : lines.size(), not_kept));
  if (res.recipes.empty()) {
    res.ok = false;
    res.error = {1, "the banner line \"* Exported from MasterCook *\""};
  }
  res.not_kept = std::move(not_kept);
  return res;
}

}  // namespace tav::interchange
