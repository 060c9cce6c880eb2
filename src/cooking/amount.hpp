// Reading and writing the amount at the front of an ingredient line ("1 1/2 cups flour",
// "0,5 l milk", "2-3 eggs", "250g butter"), and scaling it. Pure text work on code page 437
// bytes: nothing here touches a file or the screen.
//
// An amount is a whole number (2), a decimal with a point or a comma (1.5, 0,5), a fraction
// (1/2), code page 437's one-half (0xAB) or one-quarter (0xAC), a mixed number (1 1/2, 1½) or
// a range of two of these (2-3, 1 - 1 1/2). It counts only when it stands alone: followed by a
// blank, the end of the line, or a metric unit written onto it (250g). "7-Up", "3-inch piece",
// "2nd" and "1/2-inch slices" begin with no amount. A comma followed by exactly three digits
// (1,000) could be a decimal comma or a thousands separator: it is not read, and the line is
// marked unreadable so that callers can say so instead of guessing.
//
// The word after the amount decides how amounts are written back: metric units (g, kg, ml, l
// and their relatives) take decimals, rounded to sensible places; every other unit (cups,
// spoons, pounds, cans) and a bare count (2 eggs) take cooks' fractions: the nearest of 1/8,
// 1/4, 1/3, 1/2, 2/3 and 3/4 after the whole part ("1 1/2", never "1.5").
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tav::cooking {

// How a unit's amounts are written.
enum class Measure {
  kCount,   // no unit: "2 eggs"
  kCooks,   // cups, spoons, pounds, ounces, cans, cloves...: cooks' fractions
  kMetric,  // g, kg, mg, ml, cl, dl, l...: decimals
};

// An amount as read, with what is needed to write another one in the same style.
struct Amount {
  double low = 0;              // the amount, or a range's first end
  double high = 0;             // a range's second end; equal to low for a single amount
  bool range = false;          // written as a range
  std::string_view range_sep;  // between a range's ends, as written ("-", " - ")
  char decimal_mark = '.';     // the mark of a decimal as written ('.' or ',')
  bool glyph = false;          // written with code page 437's one-half or one-quarter
  bool glyph_spaced = false;   // "1 ½" rather than "1½"
};

// An ingredient line cut into its parts. Their concatenation, lead + amount_text + gap + size +
// unit + rest, is the line exactly.
struct IngredientLine {
  std::string_view lead;         // blanks before the amount
  std::optional<Amount> amount;  // none: the line does not begin with an amount
  bool unreadable = false;       // begins with a digit or fraction glyph that is no amount
  std::string_view amount_text;  // the amount as written
  std::string_view gap;          // blanks between the amount and what follows
  std::string_view size;         // a parenthesised size before the unit, "(8 oz) "
  std::string_view unit;         // the unit word as written; empty for a count
  Measure measure = Measure::kCount;
  std::string_view rest;  // the rest: the ingredient itself
};

// Cuts a line into its parts. A line without an amount is all lead and rest.
IngredientLine read_ingredient(std::string_view line);

// The text as one amount and nothing else (blanks around it allowed): servings such as "4",
// "1.5", "1/2". None for anything else, a range included.
std::optional<double> read_number(std::string_view text);

// value written for measure m in the style of `style` (its decimal mark and glyphs).
// Cooks' fractions never round a positive value to nothing: the least is 1/8.
std::string write_amount(double value, Measure m, const Amount& style);

// The unit word made singular or plural to suit the amount, its capitals kept: "cup" for 1 or
// less, "cups" for more. Words that have no such pair (abbreviations, "g") are returned as they
// are.
std::string unit_for(std::string_view unit, double amount);

// The measure a unit word belongs to ("" is a count).
Measure measure_of(std::string_view unit);

// The line with its amount multiplied by factor and written back in its style, the unit word
// made singular or plural to suit; a line without an amount comes back unchanged.
std::string scale_line(std::string_view line, double factor);

// Lower case, and the plural of each word folded to its singular ("Tomatoes" -> "tomato"), for
// matching ingredients and units.
std::string fold(std::string_view text);

}  // namespace tav::cooking
