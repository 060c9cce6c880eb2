/*
 * Builds the expected bytes of a whole recipe printout as one string. Small writers each return
 * the image of one block, with texts fitted to their columns, and golden_printout joins them page
 * by page. The line feeds written since the last header decide how much padding comes before a
 * footer, so a changed count in a body block changes the padding too. Nothing is kept between
 * calls.
 */
#include "print/golden_printout.hpp"

namespace tav::testing {

namespace {

const char CR = '\r', LF = '\n', FF = '\f';

std::string spaces(size_t n) {
  return std::string(n, ' ');
}

// s cut or padded with blanks to w.
std::string width(const std::string& s, size_t w) {
  std::string out = s.substr(0, std::min(s.size(), w));
  while (out.size() < w) out += ' ';
  return out;
}

bool blank(const std::string& s) {
  return s.find_first_not_of(' ') == std::string::npos;
}

std::string centred_name(const std::string& name) {
  // The name is cut to 34 before its outer blanks are dropped, so text beyond that is lost even if
  // blanks lead. An odd blank goes to the left: "PIE" gets (34 - 3 + 1) / 2 = 16 blanks before it
  // and 15 after.
  std::string fitted = width(name, 34);
  size_t first = fitted.find_first_not_of(' ');
  if (first == std::string::npos) return spaces(34);
  size_t last = fitted.find_last_not_of(' ');
  std::string core = fitted.substr(first, last - first + 1);
  size_t left = (34 - core.size() + 1) / 2;
  return width(spaces(left) + core, 34);
}

size_t count_lf(const std::string& s, size_t from) {
  size_t n = 0;
  for (size_t i = from; i < s.size(); ++i) n += s[i] == LF;
  return n;
}

}  // namespace

std::string golden_printer_reset() {
  return std::string(1, CR);
}

std::string golden_page_header() {
  std::string s;
  s += LF;
  s += CR;
  s += spaces(22);
  s += "V E L M O R A N T E    T A V O R I N";
  s += CR;
  s += LF;
  s += CR;
  return s;
}

std::string golden_name_box(const std::string& name) {
  std::string stars(79, '*');
  std::string s(5, LF);
  s += CR;
  s += stars;
  s += LF;
  s += CR;
  // 1 + 22 + 34 + 21 + 1 makes 79, the length of the star rows.
  s += "*" + spaces(22) + centred_name(name) + spaces(21) + "*";
  s += LF;
  s += CR;
  s += stars;
  s += CR;
  s += std::string(6, LF);
  s += CR;
  return s;
}

std::string golden_recipe_detail(const GoldenRecipe& r) {
  std::string s;
  s += LF;
  s += CR;
  s += spaces(2) + "BAKING TIME:" + " " + width(r.bake_time, 11) + spaces(9) +
       "BAKING TEMPERATURE:" + " " + width(r.bake_temp, 3) + spaces(9) + "SERVES:" + " " +
       width(r.servings, 3);
  s += std::string(4, LF);
  s += CR;
  s += " " + std::string(33, '-') + " INGREDIENTS " + std::string(32, '-');
  s += std::string(2, LF);
  s += CR;
  for (int k = 0; k < 7; ++k) {
    // Ingredients run down the columns, not across: the first row pairs entry 1 with entry 8, the
    // last 7 with 14.
    s += spaces(2) + width(r.ingredient[k], 37) + spaces(2) + width(r.ingredient[k + 7], 37);
    if (k < 6) {
      s += LF;
      s += CR;
    } else {
      s += std::string(4, LF);
      s += CR;
    }
  }
  s += " " + std::string(32, '-') + " INSTRUCTIONS " + std::string(32, '-');
  s += std::string(2, LF);
  s += CR;
  // The detail block already holds the first instruction line, even a blank one, so
  // golden_printout goes on from the second.
  s += golden_instruction_line(r.line[0]);
  return s;
}

std::string golden_instruction_line(const std::string& line) {
  std::string s = spaces(2) + width(line, 76);
  s += CR;
  s += LF;
  s += CR;
  return s;
}

std::string golden_page_footer(int page) {
  std::string number = page > 999 ? "***" : std::to_string(page);
  while (number.size() < 3) number = " " + number;
  std::string s;
  s += LF;
  s += CR;
  s += spaces(26) + "Velmorante Tavorin - Page" + " " + number;
  s += CR;
  s += LF;
  s += CR;
  s += FF;
  s += CR;
  return s;
}

std::string golden_printout(const std::vector<GoldenRecipe>& all) {
  std::vector<const GoldenRecipe*> recipes;
  for (const GoldenRecipe& r : all)
    if (!blank(r.name)) recipes.push_back(&r);

  std::string out = golden_printer_reset();
  int page = 1;
  out += golden_page_header();
  size_t body_start = out.size();
  // The footer sits on line 60: line 1-2 header, 56 body lines filled with LF, then the footer's
  // own two lines. Its leading CR returns the head first.
  auto footer = [&] {
    // One recipe with one instruction line uses 13 line feeds for the name box, 20 for the detail
    // and 1 for the gap, 34 in all, so 22 are added. A body over 56 gets none, where the bare
    // subtraction would wrap.
    size_t used = count_lf(out, body_start);
    out += CR;
    out += std::string(used <= 56 ? 56 - used : 0, LF);
    out += golden_page_footer(page);
  };
  const std::string gap = {CR, LF, CR};
  if (recipes.empty()) {
    out += golden_name_box("");
    out += gap;
    out += CR;  // REPORT_END
    footer();
    return out;
  }
  for (size_t i = 0; i < recipes.size(); ++i) {
    const GoldenRecipe& r = *recipes[i];
    out += golden_name_box(r.name);
    out += golden_recipe_detail(r);
    int n = 1;
    for (int j = 10; j >= 2; --j)
      if (!blank(r.line[j - 1])) {
        n = j;
        break;
      }
    for (int j = 2; j <= n; ++j) out += golden_instruction_line(r.line[j - 1]);
    out += CR;  // RECIPE_END
    out += gap;
    // The last recipe's footer waits until REPORT_END is written. The line feed count must restart
    // behind each new header.
    if (i + 1 < recipes.size()) {
      footer();
      ++page;
      out += golden_page_header();
      body_start = out.size();
    }
  }
  out += CR;  // REPORT_END
  footer();
  return out;
}

}  // namespace tav::testing
