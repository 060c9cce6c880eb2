#include "cooking/shopping.hpp"

#include <algorithm>
#include <string_view>

#include "cooking/amount.hpp"

namespace tav::cooking {
namespace {

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// The unit as it is matched: case and plural folded, a trailing point dropped; the one-letter
// spoons keep their case ("T" is a tablespoon, "t" a teaspoon).
std::string unit_match(std::string_view unit) {
  if (!unit.empty() && unit.back() == '.') unit.remove_suffix(1);
  if (unit == "T" || unit == "t") return std::string(unit);
  return fold(unit);
}

struct Entry {
  std::string ingredient;  // the folded ingredient: the sort key, and with the unit the match
  std::string unit;        // the folded size and unit
  std::string as_written;  // the first line, for an entry that was not summed
  bool summable = false;
  int count = 0;
  double total = 0;
  Amount style;
  Measure measure = Measure::kCount;
  std::string gap, size, unit_text;
  std::string rest_one, rest_more;  // the ingredient as written with an amount of 1 or less, more
};

std::string summed_line(const Entry& e) {
  const std::string& rest = e.total > 1 ? (e.rest_more.empty() ? e.rest_one : e.rest_more)
                                        : (e.rest_one.empty() ? e.rest_more : e.rest_one);
  return write_amount(e.total, e.measure, e.style) + e.gap + e.size +
         unit_for(e.unit_text, e.total) + rest;
}

}  // namespace

std::vector<std::string> shopping_list(const std::vector<std::string>& lines) {
  std::vector<Entry> entries;
  for (const std::string& raw : lines) {
    std::string_view line = trimmed(raw);
    if (line.empty()) continue;
    IngredientLine in = read_ingredient(line);
    Entry e;
    e.as_written = std::string(line);
    e.summable = in.amount && !in.amount->range;
    if (in.amount) {
      e.ingredient = fold(trimmed(in.rest));
      e.unit = fold(trimmed(in.size)) + '|' + unit_match(in.unit);
    } else {
      e.ingredient = fold(line);
    }
    auto same = std::find_if(entries.begin(), entries.end(), [&e](const Entry& o) {
      return o.summable == e.summable && o.ingredient == e.ingredient && o.unit == e.unit;
    });
    if (same == entries.end()) {
      if (e.summable) {
        e.style = *in.amount;
        e.measure = in.measure;
        e.gap = in.gap;
        e.size = in.size;
        e.unit_text = in.unit;
      }
      same = entries.insert(entries.end(), std::move(e));
    }
    ++same->count;
    if (!same->summable) continue;
    same->total += in.amount->low;
    std::string& rest = in.amount->low > 1 ? same->rest_more : same->rest_one;
    if (rest.empty()) rest = in.rest;
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return a.ingredient != b.ingredient ? a.ingredient < b.ingredient : a.unit < b.unit;
  });
  std::vector<std::string> out;
  for (const Entry& e : entries)
    out.push_back(e.summable && e.count > 1 ? summed_line(e) : e.as_written);
  return out;
}

}  // namespace tav::cooking
