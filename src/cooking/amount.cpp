/*
 * Cuts an ingredient line into pieces, reads its leading amount, and writes a multiplied amount
 * back in the same style. read_ingredient asks amount_at for the number; that tries the candidates
 * of numbers_at, longest first, and keeps one that stands_alone accepts. scale_line drives the
 * whole path: it cuts the line, multiplies both ends, and joins the untouched pieces around the
 * results of write_amount and unit_for. The unit table serves both directions, choosing decimals
 * or fractions and picking singular or plural. The pieces and range_sep are views into the
 * caller's text, which must outlive them.
 */
#include "cooking/amount.hpp"

#include <array>
#include <cmath>
#include <cstdio>
#include <vector>

namespace tav::cooking {
namespace {

// These are char constants so that they equal the bytes of a string even where char is signed; the
// int 0xAB would not equal such a byte.
constexpr char kHalf = '\xAB';     // code page 437's one-half
constexpr char kQuarter = '\xAC';  // code page 437's one-quarter

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_glyph(char c) {
  return c == kHalf || c == kQuarter;
}
char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Unit words with the measure they belong to; a singular with its plural where one exists.
struct UnitWord {
  std::string_view singular;
  std::string_view plural;  // empty: the word has no plural of its own
  Measure measure;
};

// Entries are lower case and without a point, since find_unit compares them with unit_key's result
// and unit_for capitalises them by letter arithmetic. The table holds no sizes, so "T" and "t" can
// share one entry.
constexpr UnitWord kUnits[] = {
    {"g", "", Measure::kMetric},
    {"gr", "", Measure::kMetric},
    {"gram", "grams", Measure::kMetric},
    {"gramme", "grammes", Measure::kMetric},
    {"kg", "", Measure::kMetric},
    {"kilo", "kilos", Measure::kMetric},
    {"kilogram", "kilograms", Measure::kMetric},
    {"mg", "", Measure::kMetric},
    {"ml", "", Measure::kMetric},
    {"cl", "", Measure::kMetric},
    {"dl", "", Measure::kMetric},
    {"l", "", Measure::kMetric},
    {"liter", "liters", Measure::kMetric},
    {"litre", "litres", Measure::kMetric},
    {"milliliter", "milliliters", Measure::kMetric},
    {"millilitre", "millilitres", Measure::kMetric},
    {"c", "", Measure::kCooks},
    {"cup", "cups", Measure::kCooks},
    {"t", "", Measure::kCooks},
    {"tb", "", Measure::kCooks},
    {"tbl", "", Measure::kCooks},
    {"tbs", "", Measure::kCooks},
    {"tbsp", "", Measure::kCooks},
    {"tablespoon", "tablespoons", Measure::kCooks},
    {"tsp", "", Measure::kCooks},
    {"teaspoon", "teaspoons", Measure::kCooks},
    {"lb", "lbs", Measure::kCooks},
    {"pound", "pounds", Measure::kCooks},
    {"oz", "", Measure::kCooks},
    {"ounce", "ounces", Measure::kCooks},
    {"pt", "", Measure::kCooks},
    {"pint", "pints", Measure::kCooks},
    {"qt", "", Measure::kCooks},
    {"quart", "quarts", Measure::kCooks},
    {"gal", "", Measure::kCooks},
    {"gallon", "gallons", Measure::kCooks},
    {"pinch", "pinches", Measure::kCooks},
    {"dash", "dashes", Measure::kCooks},
    {"can", "cans", Measure::kCooks},
    {"clove", "cloves", Measure::kCooks},
    {"slice", "slices", Measure::kCooks},
    {"stick", "sticks", Measure::kCooks},
    {"package", "packages", Measure::kCooks},
    {"pkg", "", Measure::kCooks},
    {"jar", "jars", Measure::kCooks},
    {"bunch", "bunches", Measure::kCooks},
    {"head", "heads", Measure::kCooks},
    {"sprig", "sprigs", Measure::kCooks},
    {"piece", "pieces", Measure::kCooks},
    {"bottle", "bottles", Measure::kCooks},
    {"box", "boxes", Measure::kCooks},
    {"bag", "bags", Measure::kCooks},
    {"envelope", "envelopes", Measure::kCooks},
};

// The word without a trailing abbreviation point, in lower case.
std::string unit_key(std::string_view word) {
  if (!word.empty() && word.back() == '.') word.remove_suffix(1);
  std::string out;
  for (char c : word) out.push_back(lower(c));
  return out;
}

// Returns a pointer into the static table, or null. is_plural is written only on a match, so the
// caller sets it beforehand.
const UnitWord* find_unit(std::string_view word, bool* is_plural = nullptr) {
  std::string key = unit_key(word);
  if (key.empty()) return nullptr;
  for (const UnitWord& u : kUnits) {
    if (key == u.singular || (!u.plural.empty() && key == u.plural)) {
      if (is_plural) *is_plural = key == u.plural && !u.plural.empty();
      return &u;
    }
  }
  return nullptr;
}

// One number as written at s[i...]: whole, decimal, fraction or glyph, without the mixed form.
struct Number {
  double value = 0;
  size_t end = 0;
  bool decimal = false;
  char mark = '.';
  bool glyph = false;
  bool ambiguous = false;  // "1,000"
};

size_t digits_end(std::string_view s, size_t i) {
  while (i < s.size() && is_digit(s[i])) ++i;
  return i;
}

// Digits are read as a value of at most nine of them, so no amount overflows.
std::optional<double> digits_value(std::string_view s, size_t b, size_t e) {
  // A longer run gives no number at all instead of a shortened one; an empty run means the text
  // does not start with a digit.
  if (e == b || e - b > 9) return std::nullopt;
  double v = 0;
  for (size_t k = b; k < e; ++k) v = v * 10 + (s[k] - '0');
  return v;
}

// Reads the digits first, then at most one ending: decimals, a denominator or a glyph. A mark or
// slash must be followed by a digit; in "2." the point is left over, and stands_alone then rejects
// the 2.
std::optional<Number> simple_number(std::string_view s, size_t i) {
  if (i >= s.size()) return std::nullopt;
  if (is_glyph(s[i])) return Number{s[i] == kHalf ? 0.5 : 0.25, i + 1, false, '.', true, false};
  size_t e = digits_end(s, i);
  auto whole = digits_value(s, i, e);
  if (!whole) return std::nullopt;
  Number n{*whole, e};
  if (e + 1 < s.size() && (s[e] == '.' || s[e] == ',') && is_digit(s[e + 1])) {
    size_t f = digits_end(s, e + 1);
    auto frac = digits_value(s, e + 1, f);
    if (!frac) return std::nullopt;
    // Three digits after a comma are doubtful even in "0,125". The number still carries its value,
    // and read_ingredient and read_number refuse it by this flag.
    n.ambiguous = s[e] == ',' && f - (e + 1) == 3;
    n.value += *frac / std::pow(10.0, static_cast<double>(f - (e + 1)));
    n.end = f;
    n.decimal = true;
    n.mark = s[e];
  } else if (e + 1 < s.size() && s[e] == '/' && is_digit(s[e + 1])) {
    size_t f = digits_end(s, e + 1);
    auto den = digits_value(s, e + 1, f);
    if (!den || *den == 0) return std::nullopt;
    n.value /= *den;
    n.end = f;
  } else if (e < s.size() && is_glyph(s[e])) {
    n.value += s[e] == kHalf ? 0.5 : 0.25;
    n.end = e + 1;
    n.glyph = true;
  }
  return n;
}

// The readings of one number at s[i...], longest first: a mixed number "1 1/2" or "1 ½" when
// there is one, then the number alone. The caller keeps the first that stands alone.
std::vector<Number> numbers_at(std::string_view s, size_t i, bool* spaced_glyph) {
  std::vector<Number> out;
  auto first = simple_number(s, i);
  if (!first) return out;
  bool whole = !first->decimal && !first->glyph && digits_end(s, i) == first->end;
  if (whole) {
    size_t k = first->end;
    while (k < s.size() && s[k] == ' ') ++k;
    if (k > first->end) {
      auto frac = simple_number(s, k);
      // The second part of a mixed number is a proper fraction: "1 1/2", "1 ½".
      bool fraction = frac && !frac->decimal && frac->value < 1 && digits_end(s, k) != frac->end;
      // The digits_end test keeps out "1 0", whose second part is below 1 but only bare digits;
      // the limit below 1 keeps out "1 2" and "1 3/2".
      if (fraction) {
        Number m = *frac;
        m.value += first->value;
        *spaced_glyph = frac->glyph;
        out.push_back(m);
      }
    }
  }
  out.push_back(*first);
  return out;
}

// Whether an amount ending at e stands alone: the end of the line, a blank, or a metric unit
// written onto it ("250g", "0,5l").
bool stands_alone(std::string_view s, size_t e) {
  if (e >= s.size() || s[e] == ' ') return true;
  size_t w = e;
  while (w < s.size() && is_letter(s[w])) ++w;
  if (w == e) return false;
  if (w < s.size() && s[w] != ' ' && s[w] != '.') return false;
  const UnitWord* u = find_unit(s.substr(e, w - e));
  // Cooks' units must be spaced: "250g" passes, "2cups" does not.
  return u != nullptr && u->measure == Measure::kMetric;
}

struct Reading {
  Amount amount;
  size_t end = 0;
  bool ambiguous = false;
};

Amount amount_of(const Number& n, bool spaced_glyph) {
  Amount a;
  a.low = a.high = n.value;
  a.decimal_mark = n.mark;
  a.glyph = n.glyph;
  a.glyph_spaced = n.glyph && spaced_glyph;
  return a;
}

// The amount at s[i...]: the longest reading (a range, a mixed number) that stands alone.
std::optional<Reading> amount_at(std::string_view s, size_t i) {
  bool spaced = false;
  // In "1 1/2-inch slices" the 1.5 runs into a hyphen and fails, so the next candidate, 1, is
  // accepted because a blank follows it.
  for (const Number& first : numbers_at(s, i, &spaced)) {
    // A range: blanks, a hyphen, blanks, a second number.
    size_t k = first.end;
    while (k < s.size() && s[k] == ' ') ++k;
    if (k < s.size() && s[k] == '-') {
      size_t sep_end = k + 1;
      while (sep_end < s.size() && s[sep_end] == ' ') ++sep_end;
      bool spaced_high = false;
      for (const Number& second : numbers_at(s, sep_end, &spaced_high)) {
        // The shorter reading of the high end gets its turn too. If none stands alone, the low end
        // may still count by itself: "2 - 3-inch pieces" reads as 2.
        if (!stands_alone(s, second.end)) continue;
        Reading r{amount_of(first, spaced), second.end, first.ambiguous || second.ambiguous};
        r.amount.high = second.value;
        r.amount.range = true;
        r.amount.range_sep = s.substr(first.end, sep_end - first.end);
        r.amount.glyph = first.glyph || second.glyph;
        // A whole first end carries only the default mark, so "1-1,5 l" takes its comma from the
        // second.
        if (!first.decimal && second.decimal) r.amount.decimal_mark = second.mark;
        return r;
      }
    }
    if (stands_alone(s, first.end))
      return Reading{amount_of(first, spaced), first.end, first.ambiguous};
  }
  return std::nullopt;
}

// One word's plural folded to its singular: "tomatoes" -> "tomato", "berries" -> "berry",
// "cups" -> "cup"; "glass" and "ss" endings stay.
std::string singular(std::string word) {
  auto ends = [&word](std::string_view tail) {
    // At least two letters must remain before the tail, so "pies" skips the "ies" rule and loses
    // just its s.
    return word.size() > tail.size() + 1 &&
           std::string_view(word).substr(word.size() - tail.size()) == tail;
  };
  if (ends("ies")) return word.substr(0, word.size() - 3) + "y";
  if (ends("oes") || ends("ches") || ends("shes") || ends("sses") || ends("xes"))
    return word.substr(0, word.size() - 2);
  // These endings must be tested before the plain "s" below, or "glass" would become "glas";
  // "glasses" was already cut to "glass" above.
  if (ends("ss") || ends("us") || ends("is")) return word;
  if (ends("s")) return word.substr(0, word.size() - 1);
  return word;
}

// The nearest cooks' fraction of the part after the whole: eighths, quarters, thirds, halves.
struct Fraction {
  int num;
  int den;
};
// Ascending order makes the tie rule in write_cooks work. 0/1 and 1/1 stand for rounding down to
// the whole or up to the next one.
constexpr Fraction kFractions[] = {{0, 1}, {1, 8}, {1, 4}, {1, 3}, {1, 2}, {2, 3}, {3, 4}, {1, 1}};

std::string write_cooks(double value, const Amount& style) {
  double whole = std::floor(value);
  double part = value - whole;
  Fraction best = kFractions[0];
  double best_gap = 2;
  for (const Fraction& f : kFractions) {
    double gap = std::fabs(part - static_cast<double>(f.num) / f.den);
    // For 0.0625, halfway between 0 and 1/8, the result is 1/8; the 1e-9 absorbs floating-point
    // error in the gaps.
    if (gap <= best_gap + 1e-9) {  // a tie goes to the larger fraction
      best = f;
      best_gap = gap;
    }
  }
  // 2.95 is nearest to 1/1, so it becomes 3 with no fraction.
  if (best.num == best.den) {
    whole += 1;
    best = kFractions[0];
  }
  if (whole == 0 && best.num == 0 && value > 0) best = {1, 8};
  std::string out;
  char buf[32];
  if (whole > 0 || best.num == 0) {
    std::snprintf(buf, sizeof buf, "%.0f", whole);
    out = buf;
  }
  if (best.num == 0) return out;
  // A scaled "1½" may come to a third or three quarters, which have no glyph here and are written
  // with a slash. A blank then goes before the fraction, since "1 3/4" without it would read as
  // "13/4".
  bool glyph = style.glyph && best.num == 1 && (best.den == 2 || best.den == 4);
  if (!out.empty() && (!glyph || style.glyph_spaced)) out.push_back(' ');
  if (glyph) {
    out.push_back(best.den == 2 ? kHalf : kQuarter);
  } else {
    std::snprintf(buf, sizeof buf, "%d/%d", best.num, best.den);
    out += buf;
  }
  return out;
}

// Decimals: whole from 100 up, one place from 10, two below; trailing zeros dropped.
std::string write_decimal(double value, char mark) {
  // Places are chosen before rounding: 99.96 gets one place and prints "100.0", trimmed to "100".
  int places = value >= 100 ? 0 : value >= 10 ? 1 : 2;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.*f", places, value);
  std::string out = buf;
  // The point stops the trimming. With no places there is no point, and 100 would lose its own
  // zeros.
  if (places > 0) {
    while (out.back() == '0') out.pop_back();
    if (out.back() == '.') out.pop_back();
  }
  if (out == "0" && value > 0) out = "0.01";
  for (char& c : out)
    if (c == '.') c = mark;
  return out;
}

}  // namespace

Measure measure_of(std::string_view unit) {
  const UnitWord* u = find_unit(unit);
  return u ? u->measure : Measure::kCount;
}

IngredientLine read_ingredient(std::string_view line) {
  IngredientLine out;
  size_t i = 0;
  while (i < line.size() && line[i] == ' ') ++i;
  out.lead = line.substr(0, i);
  // Set before the early returns below, so that their parts still join to the full line.
  out.rest = line.substr(i);
  if (i >= line.size() || !(is_digit(line[i]) || is_glyph(line[i]))) return out;
  auto reading = amount_at(line, i);
  if (!reading || reading->ambiguous) {
    out.unreadable = true;
    return out;
  }
  out.amount = reading->amount;
  out.amount_text = line.substr(i, reading->end - i);
  size_t k = reading->end;
  while (k < line.size() && line[k] == ' ') ++k;
  out.gap = line.substr(reading->end, k - reading->end);
  size_t unit_begin = k;
  // A parenthesised size goes with the unit that follows it: "2 (8 oz) cans".
  if (k < line.size() && line[k] == '(') {
    size_t close = line.find(')', k);
    if (close != std::string_view::npos) {
      size_t after = close + 1;
      while (after < line.size() && line[after] == ' ') ++after;
      // The blanks after the bracket belong to size, so "2 (8 oz) cans" cuts into "2", " ", "(8
      // oz) " and "cans". size is kept even when no unit follows.
      out.size = line.substr(k, after - k);
      unit_begin = after;
    }
  }
  size_t w = unit_begin;
  while (w < line.size() && is_letter(line[w])) ++w;
  if (w < line.size() && line[w] == '.') ++w;
  // A hyphen after the letters stops "2 t-bone steaks" from having the unit "t".
  bool word_ends = w >= line.size() || line[w] == ' ' || line[w] == ',';
  std::string_view word = line.substr(unit_begin, w - unit_begin);
  if (word_ends && find_unit(word) != nullptr) {
    out.unit = word;
    out.measure = measure_of(word);
    out.rest = line.substr(w);
  } else {
    out.rest = line.substr(unit_begin);
  }
  return out;
}

std::optional<double> read_number(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && text[b] == ' ') ++b;
  while (e > b && text[e - 1] == ' ') --e;
  std::string_view t = text.substr(b, e - b);
  if (t.empty()) return std::nullopt;
  bool spaced = false;
  // The reading must reach the last character, so "2-3" and "4 people" give none.
  for (const Number& n : numbers_at(t, 0, &spaced))
    if (n.end == t.size() && !n.ambiguous) return n.value;
  return std::nullopt;
}

std::string write_amount(double value, Measure m, const Amount& style) {
  if (m == Measure::kMetric) return write_decimal(value, style.decimal_mark);
  return write_cooks(value, style);
}

std::string unit_for(std::string_view unit, double amount) {
  bool plural = false;
  const UnitWord* u = find_unit(unit, &plural);
  if (u == nullptr || u->plural.empty()) return std::string(unit);
  bool want_plural = amount > 1;
  if (want_plural == plural) return std::string(unit);
  std::string out(want_plural ? u->plural : u->singular);
  // An empty unit has no table entry and returned above, so unit[0] exists. The first two letters
  // decide the capitals: "CUP" gives "CUPS", "Cup" gives "Cups".
  bool initial = unit[0] >= 'A' && unit[0] <= 'Z';
  bool all_capitals = initial && unit.size() > 1 && unit[1] >= 'A' && unit[1] <= 'Z';
  for (size_t k = 0; k < out.size(); ++k)
    if (all_capitals || (initial && k == 0)) out[k] = static_cast<char>(out[k] - 'a' + 'A');
  // unit_key dropped the point for the lookup, so it is put back: "lbs." becomes "lb.".
  if (unit.back() == '.') out.push_back('.');
  return out;
}

std::string scale_line(std::string_view line, double factor) {
  IngredientLine in = read_ingredient(line);
  if (!in.amount) return std::string(line);
  const Amount& a = *in.amount;
  double low = a.low * factor, high = a.high * factor;
  std::string amount = write_amount(low, in.measure, a);
  if (a.range) {
    std::string second = write_amount(high, in.measure, a);
    // "1/4-1/3 cup" halved gives 0.125 and about 0.167, both written 1/8, so the line says "1/8
    // cup" and not "1/8-1/8 cup".
    if (second != amount) amount += std::string(a.range_sep) + second;
  }
  std::string out(in.lead);
  out += amount;
  out += in.gap;
  out += in.size;
  // The high end decides for a range: "1/2-1 cup" doubled becomes "1-2 cups".
  out += unit_for(in.unit, a.range ? high : low);
  out += in.rest;
  return out;
}

std::string fold(std::string_view text) {
  std::string out, word;
  auto flush = [&] {
    out += singular(word);
    word.clear();
  };
  for (char c : text) {
    if (is_letter(c)) {
      word.push_back(lower(c));
      continue;
    }
    // A non-letter ends the word and is copied as it is, so blanks, digits and glyph bytes
    // survive.
    flush();
    out.push_back(c);
  }
  flush();
  return out;
}

}  // namespace tav::cooking
