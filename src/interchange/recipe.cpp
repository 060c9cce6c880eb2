#include "interchange/recipe.hpp"

#include <algorithm>

#include "interchange/charset.hpp"
#include "runtime/text/fixed_text.hpp"

namespace tav::interchange {
namespace {

std::string left_trimmed(std::string s) {
  size_t b = s.find_first_not_of(' ');
  if (b == std::string::npos) return {};
  s.erase(0, b);
  return std::string(text::clip(s));
}

std::string count(size_t n, const char* what) {
  return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

// Puts `value` into field f of `record`, noting a cut under `label`.
void put(std::string& record, const RecordField& f, const std::string& value, const char* label,
         std::vector<std::string>& cuts) {
  if (value.size() > f.width)
    cuts.push_back(std::string(label) + ": " + count(value.size() - f.width, "character") + " cut");
  text::assign(std::span<char>(record.data() + f.offset, f.width), value);
}

// Servings: the text when it fits, else the number in it ("4 servings", "Serves 4" give "4"),
// noting what else was left out.
void put_servings(std::string& record, const std::string& value, std::vector<std::string>& cuts) {
  if (value.size() > kServings.width) {
    size_t b = value.find_first_of("0123456789");
    size_t e = b == std::string::npos ? b : value.find_first_not_of("0123456789/-.", b);
    if (e == std::string::npos) e = value.size();
    if (b != std::string::npos && e - b <= kServings.width) {
      std::string number = value.substr(b, e - b), rest = value.substr(0, b) + value.substr(e);
      static const char* kWords[] = {"servings", "serving", "serves", "portions", "portion",
                                     "people",   "persons", "person", "makes",    "yield",
                                     "yields",   "for",     "about",  "approx.",  "approximately"};
      bool plain = true;
      for (size_t i = 0; i < rest.size();) {
        size_t j = rest.find_first_of(" ,:;()", i);
        if (j == std::string::npos) j = rest.size();
        std::string w = rest.substr(i, j - i);
        for (char& c : w) c = char(c >= 'A' && c <= 'Z' ? c + 32 : c);
        if (!w.empty() && std::find_if(std::begin(kWords), std::end(kWords),
                                       [&](const char* k) { return w == k; }) == std::end(kWords))
          plain = false;
        i = j + 1;
      }
      if (!plain)
        cuts.push_back("servings: \"" + cp437_to_utf8(value) + "\" kept as \"" + number + "\"");
      text::assign(std::span<char>(record.data() + kServings.offset, kServings.width), number);
      return;
    }
  }
  put(record, kServings, value, "servings", cuts);
}

bool fits(const std::vector<std::string>& lines) {
  return lines.size() <= kInstructionLines;
}

std::vector<std::string> wrap_all(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& l : lines) {
    if (l.empty()) {
      out.emplace_back();
      continue;
    }
    for (std::string& piece : wrap_instruction(l)) out.push_back(std::move(piece));
  }
  return out;
}

bool single_blank_at(std::string_view s, size_t k);

// Whether the stored line `line` would be read as going on from `prev` (instruction_paragraphs):
// `prev` fills all 76 columns, or `line`'s first word would not have fitted after it.
bool reads_as_continued(std::string_view prev, std::string_view line) {
  if (prev.empty() || line.empty()) return false;
  if (prev.size() == kLineWidth) return true;
  size_t first_chunk = 0;  // up to the first single blank
  while (first_chunk < line.size() && !single_blank_at(line, first_chunk)) ++first_chunk;
  return line[0] != ' ' && prev.size() + 1 + first_chunk > kInstructionFill;
}

// wrap_all, with a blank line before each line listed in `breaks` (every line when
// `every_line`) that would otherwise be read as going on from the line before it, so that it
// stays a paragraph of its own.
std::vector<std::string> wrap_apart(const std::vector<std::string>& lines,
                                    const std::vector<size_t>& breaks, bool every_line) {
  std::vector<std::string> out;
  for (size_t k = 0; k < lines.size(); ++k) {
    std::vector<std::string> pieces = wrap_all({lines[k]});
    const bool own_line = every_line || std::find(breaks.begin(), breaks.end(), k) != breaks.end();
    if (own_line && !out.empty() && reads_as_continued(out.back(), pieces.front()))
      out.emplace_back();
    for (std::string& piece : pieces) out.push_back(std::move(piece));
  }
  return out;
}

// The instruction lines laid into ten lines of 76, trying the layouts that lose nothing first.
// The lines listed in `breaks` start a paragraph of their own: kept apart from a long line before
// them by a blank line while the lines fit, and not joined when paragraphs are joined. With
// `steps` every line is kept apart so while the lines fit (and may be joined after that).
std::vector<std::string> lay_out_instructions(std::vector<std::string> lines,
                                              const std::vector<size_t>& breaks, bool steps) {
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  std::vector<std::string> apart = wrap_apart(lines, breaks, steps);
  if (fits(apart)) return apart;
  std::vector<std::string> as_is = wrap_all(lines);
  if (fits(as_is)) return as_is;
  std::vector<std::string> packed;
  for (const std::string& l : lines)
    if (!l.empty()) packed.push_back(l);
  std::vector<std::string> no_blanks = wrap_all(packed);
  if (fits(no_blanks)) return no_blanks;
  // Paragraphs (runs of non-blank lines) joined and wrapped again.
  std::vector<std::string> paragraphs;
  bool open = false;
  for (size_t k = 0; k < lines.size(); ++k) {
    const std::string& l = lines[k];
    if (l.empty()) {
      open = false;
      continue;
    }
    std::string trimmed = left_trimmed(l);
    const bool own_line = std::find(breaks.begin(), breaks.end(), k) != breaks.end();
    if (open && !trimmed.empty() && !own_line) {
      paragraphs.back() += ' ';
      paragraphs.back() += trimmed;
    } else {
      paragraphs.push_back(trimmed);
      open = true;
    }
  }
  std::vector<std::string> flowed = wrap_all(paragraphs);
  return flowed.size() < no_blanks.size() ? flowed : no_blanks;
}

}  // namespace

std::vector<std::string> wrap(std::string_view line, size_t width) {
  std::vector<std::string> out;
  std::string_view rest = text::clip(line);
  while (rest.size() > width) {
    size_t cut = std::string_view::npos;
    for (size_t k = width; k > 0; --k)
      if (rest[k] == ' ' && rest[k - 1] != ' ') {
        cut = k;
        break;
      }
    if (cut == std::string_view::npos || text::trim(rest.substr(0, cut)).empty()) cut = width;
    out.emplace_back(text::clip(rest.substr(0, cut)));
    rest = rest.substr(cut);
    size_t b = rest.find_first_not_of(' ');
    rest = b == std::string_view::npos ? std::string_view() : rest.substr(b);
  }
  if (!rest.empty() || out.empty()) out.emplace_back(rest);
  return out;
}

namespace {

bool single_blank_at(std::string_view s, size_t k) {
  return k > 0 && k + 1 < s.size() && s[k] == ' ' && s[k - 1] != ' ' && s[k + 1] != ' ';
}

}  // namespace

std::vector<std::string> wrap_instruction(std::string_view line) {
  std::vector<std::string> out;
  std::string_view rest = text::clip(line);
  while (rest.size() > kLineWidth) {
    size_t k = kInstructionFill;
    while (k > 0 && !single_blank_at(rest, k)) --k;
    if (k == 0) {  // no single blank to break at: the piece as wrap makes it
      out.push_back(std::move(wrap(rest, kLineWidth)[0]));  // a prefix of `rest`
      rest = rest.substr(out.back().size());
      rest = rest.substr(std::min(rest.find_first_not_of(' '), rest.size()));
      continue;
    }
    out.emplace_back(rest.substr(0, k));
    rest = rest.substr(k + 1);
  }
  if (!rest.empty() || out.empty()) out.emplace_back(rest);
  return out;
}

namespace {

// The paragraphs of the lines as they stand (see instruction_paragraphs).
std::vector<std::string> joined_lines(std::string_view memo) {
  std::vector<std::string> out;
  std::string_view prev;  // the line before, without its trailing blanks; empty after a blank one
  for (size_t k = 0; k < kInstructionLines && (k + 1) * kLineWidth <= memo.size(); ++k) {
    const std::string_view line = text::clip(memo.substr(k * kLineWidth, kLineWidth));
    if (line.empty()) {
      // a blank line ends the paragraph
    } else if (prev.size() == kLineWidth) {
      out.back() += line;  // typed on past column 76
    } else if (reads_as_continued(prev, line)) {
      out.back() += ' ';  // wrapped: the word did not fit on the line before
      out.back() += line;
    } else {
      out.emplace_back(line);
    }
    prev = line;
  }
  return out;
}

}  // namespace

std::vector<std::string> instruction_paragraphs(std::string_view memo) {
  std::vector<std::string> paragraphs = joined_lines(memo);
  // Laid out again as an import of these paragraphs lays them out, two of them may join (a long
  // last line before a short first word): such are one paragraph from the start, so that what
  // the import stores gives the same paragraphs back. Each round only joins, so few are needed.
  for (size_t round = 0; round < kInstructionLines; ++round) {
    std::string laid(kLineWidth * kInstructionLines, ' ');
    // Each paragraph a step, as the import reads them.
    std::vector<std::string> lines = lay_out_instructions(paragraphs, {}, true);
    if (lines.size() > kInstructionLines) break;  // the import would cut: keep every word here
    for (size_t k = 0; k < lines.size(); ++k)
      text::assign(std::span<char>(laid.data() + k * kLineWidth, kLineWidth), lines[k]);
    std::vector<std::string> again = joined_lines(laid);
    if (again == paragraphs) break;
    paragraphs = std::move(again);
  }
  return paragraphs;
}

std::string_view field_text(const std::string& record, const RecordField& f) {
  return text::clip(std::string_view(record).substr(f.offset, f.width));
}

std::string FittedRecipe::losses() const {
  std::string out;
  for (const std::string& c : cuts) {
    if (!out.empty()) out += "; ";
    out += c;
  }
  if (!dropped.empty()) {
    if (!out.empty()) out += "; ";
    out += count(dropped.size(), "character") + " not in code page 437 dropped (" +
           to_utf8(dropped) + ")";
  }
  return out;
}

FittedRecipe fit_recipe(const SourceRecipe& s) {
  FittedRecipe r;
  std::string& rec = r.stored.record;
  rec.assign(schema::kRecordLength, ' ');
  r.stored.instructions.assign(kLineWidth * kInstructionLines, ' ');
  auto cp = [&r](const std::u32string& t) { return to_cp437(t, &r.dropped); };

  put(rec, kName, left_trimmed(cp(s.name)), "name", r.cuts);
  put(rec, kBakeTime, left_trimmed(cp(s.bake_time)), "baking time", r.cuts);
  put(rec, kBakeTemp, left_trimmed(cp(s.bake_temp)), "baking temperature", r.cuts);
  put_servings(rec, left_trimmed(cp(s.servings)), r.cuts);

  // Ingredients: each on the next line, a long one continued on the lines after it.
  std::vector<std::string> lines;
  for (const std::u32string& ing : s.ingredients) {
    std::string t = left_trimmed(cp(ing));
    if (t.empty()) {
      lines.emplace_back();
      continue;
    }
    for (std::string& piece : wrap(t, kIngredientWidth)) lines.push_back(std::move(piece));
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  size_t lost_lines = 0, lost_chars = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i < kIngredients) {
      text::assign(
          std::span<char>(rec.data() + ingredient_field(int(i) + 1).offset, kIngredientWidth),
          lines[i]);
    } else if (!lines[i].empty()) {
      ++lost_lines;
      lost_chars += lines[i].size();
    }
  }
  if (lost_lines)
    r.cuts.push_back("ingredients: " + count(lost_lines, "line") + " (" +
                     count(lost_chars, "character") + ") cut");

  std::vector<std::string> source_lines;
  source_lines.reserve(s.instructions.size());
  for (const std::u32string& l : s.instructions) source_lines.emplace_back(text::clip(cp(l)));
  std::vector<std::string> laid =
      lay_out_instructions(std::move(source_lines), s.line_breaks, s.lines_are_steps);
  lost_lines = lost_chars = 0;
  for (size_t i = 0; i < laid.size(); ++i) {
    if (i < kInstructionLines) {
      text::assign(std::span<char>(r.stored.instructions.data() + kLineWidth * i, kLineWidth),
                   laid[i]);
    } else if (!laid[i].empty()) {
      ++lost_lines;
      lost_chars += laid[i].size();
    }
  }
  if (lost_lines)
    r.cuts.push_back("instructions: " + count(lost_lines, "line") + " (" +
                     count(lost_chars, "character") + ") cut");
  return r;
}

}  // namespace tav::interchange
