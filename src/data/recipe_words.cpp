#include "data/recipe_words.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "data/recipe_file.hpp"

namespace tav::data {
namespace {

// What each code page 437 byte folds to inside a word; empty: not a word character.
constexpr std::array<const char*, 256> make_fold_table() {
  std::array<const char*, 256> table{};
  const char* const lower[26] = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m",
                                 "n", "o", "p", "q", "r", "s", "t", "u", "v", "w", "x", "y", "z"};
  const char* const digits[10] = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"};
  for (int i = 0; i < 26; ++i) table['A' + i] = table['a' + i] = lower[i];
  for (int i = 0; i < 10; ++i) table['0' + i] = digits[i];
  // 0x80 .. 0xA5: the accented letters of code page 437 (0x9B .. 0x9F are signs).
  const char* const accented[] = {"c",  "u", "e", "a", "a", "a", "a", "c", "e",
                                  "e",  "e", "i", "i", "i", "a", "a", "e", "ae",
                                  "ae", "o", "o", "o", "u", "u", "y", "o", "u"};
  for (int i = 0; i < 27; ++i) table[0x80 + i] = accented[i];
  const char* const acute[] = {"a", "i", "o", "u", "n", "n"};
  for (int i = 0; i < 6; ++i) table[0xA0 + i] = acute[i];
  table[0xE1] = "ss";
  return table;
}

constexpr std::array<const char*, 256> kFold = make_fold_table();

// The same as lengths and bytes, for the hot loop: at most two bytes a character.
struct Folded {
  uint8_t length = 0;
  char bytes[2] = {};
};
constexpr std::array<Folded, 256> make_fast_fold_table() {
  std::array<Folded, 256> table{};
  for (int byte = 0; byte < 256; ++byte)
    if (const char* folded = kFold[size_t(byte)])
      for (; folded[table[size_t(byte)].length]; ++table[size_t(byte)].length)
        table[size_t(byte)].bytes[table[size_t(byte)].length] = folded[table[size_t(byte)].length];
  return table;
}
constexpr std::array<Folded, 256> kFastFold = make_fast_fold_table();

// The longest word a field can give: every byte folding to two.
constexpr size_t kMaxWord = 2 * schema::kLineWidth;

// text without its trailing blanks, the padding of a field, skipped eight bytes at a time: the
// byte loop below costs several times as much a byte, and most lines end in blanks.
std::string_view without_trailing_blanks(std::string_view text) {
  constexpr uint64_t kEightBlanks = 0x2020202020202020;
  size_t end = text.size();
  for (uint64_t eight; end >= 8; end -= 8) {
    std::memcpy(&eight, text.data() + end - 8, 8);
    if (eight != kEightBlanks) break;
  }
  while (end > 0 && text[end - 1] == ' ') --end;
  return text.substr(0, end);
}

// Calls `take` with each folded word of `text` (a view valid for the call) while it returns
// true; false once `take` has said to stop.
template <class Take>
bool each_word(std::string_view text, Take take) {
  char word[kMaxWord];
  size_t length = 0;
  for (char byte : without_trailing_blanks(text.substr(0, schema::kLineWidth))) {
    const Folded& folded = kFastFold[static_cast<unsigned char>(byte)];
    if (folded.length) {
      word[length++] = folded.bytes[0];
      if (folded.length == 2) word[length++] = folded.bytes[1];
    } else if (length) {
      if (!take(std::string_view(word, length))) return false;
      length = 0;
    }
  }
  return !length || take(std::string_view(word, length));
}

// Calls `take` with each folded word of a recipe's searched fields, field by field and line by
// line, while it returns true.
template <class Take>
void each_recipe_word(std::span<const char> record, std::span<const char> instructions, Take take) {
  auto field = [&](std::span<const char> bytes, size_t offset, size_t width) {
    return offset + width > bytes.size() ||
           each_word(std::string_view(bytes.data() + offset, width), take);
  };
  if (!field(record, schema::kName.offset, schema::kName.width)) return;
  for (uint32_t k = 1; k <= schema::kIngredients; ++k) {
    const schema::RecordField& ingredient = schema::ingredient_field(k);
    if (!field(record, ingredient.offset, ingredient.width)) return;
  }
  for (uint32_t line = 0; line < schema::kInstructionLines; ++line)
    if (!field(instructions, size_t(schema::kLineWidth) * line, schema::kLineWidth)) return;
}

}  // namespace

void fold_words(std::string_view text, std::vector<std::string>& words) {
  // A query's text may be longer than a line: its words are taken a line's width at a time,
  // split at blanks so that no word is cut.
  while (!text.empty()) {
    size_t piece =
        text.size() <= schema::kLineWidth ? text.size() : text.rfind(' ', schema::kLineWidth);
    if (piece == std::string_view::npos || piece == 0)
      piece = std::min(text.size(), size_t(schema::kLineWidth));
    each_word(text.substr(0, piece), [&](std::string_view word) {
      words.emplace_back(word);
      return true;
    });
    text.remove_prefix(piece);
  }
}

void append_recipe_words(std::span<const char> record, std::span<const char> instructions,
                         std::vector<std::string>& words) {
  each_recipe_word(record, instructions, [&](std::string_view word) {
    words.emplace_back(word);
    return true;
  });
}

std::vector<std::string> recipe_words(std::span<const char> record,
                                      std::span<const char> instructions) {
  // The words are gathered in one buffer and sorted by their first eight bytes read as a number
  // (zero filled), then by the rest: most comparisons are one comparison of integers. A word
  // holds no zero byte, so two of at most eight bytes with the same number are the same word.
  struct Word {
    uint64_t head;
    uint32_t at, length;
  };
  std::string text;
  std::vector<Word> words;
  text.reserve(1024);
  words.reserve(128);
  each_recipe_word(record, instructions, [&](std::string_view word) {
    uint64_t head = 0;
    for (size_t i = 0; i < 8; ++i)
      head = head << 8 | (i < word.size() ? static_cast<unsigned char>(word[i]) : 0);
    words.push_back({head, uint32_t(text.size()), uint32_t(word.size())});
    text.append(word);
    return true;
  });
  auto text_of = [&](const Word& word) {
    return std::string_view(text.data() + word.at, word.length);
  };
  std::sort(words.begin(), words.end(), [&](const Word& a, const Word& b) {
    if (a.head != b.head) return a.head < b.head;
    return (a.length > 8 || b.length > 8) && text_of(a) < text_of(b);
  });
  std::vector<std::string> sorted;
  sorted.reserve(words.size());
  for (size_t i = 0; i < words.size(); ++i) {
    const Word& word = words[i];
    const bool repeat =
        i > 0 && words[i - 1].head == word.head &&
        (word.length <= 8 ? words[i - 1].length <= 8 : text_of(words[i - 1]) == text_of(word));
    if (!repeat) sorted.emplace_back(text_of(word));
  }
  return sorted;
}

Query parse_query(std::string_view text) {
  Query query;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = std::min(text.find(' ', at), text.size());
    std::string_view token = text.substr(at, end - at);
    at = end + 1;
    QueryTerm term;
    if (!token.empty() && token.front() == '-') {
      term.excluded = true;
      token.remove_prefix(1);
    }
    if (!token.empty() && token.back() == '*') {
      term.prefix = true;
      token.remove_suffix(1);
    }
    fold_words(token, term.words);
    if (!term.words.empty()) query.terms.push_back(std::move(term));
  }
  return query;
}

std::string Query::text() const {
  std::string out;
  for (const QueryTerm& term : terms) {
    if (!out.empty()) out += ' ';
    if (term.excluded) out += '-';
    for (size_t i = 0; i < term.words.size(); ++i) out += (i ? "-" : "") + term.words[i];
    if (term.prefix) out += '*';
  }
  return out;
}

namespace {

bool holds(const std::vector<std::string>& words, const std::string& word, bool prefix) {
  auto it = std::lower_bound(words.begin(), words.end(), word);
  if (it == words.end()) return false;
  return prefix ? it->compare(0, word.size(), word) == 0 : *it == word;
}

bool satisfied(const QueryTerm& term, const std::vector<std::string>& words) {
  for (size_t i = 0; i < term.words.size(); ++i)
    if (!holds(words, term.words[i], term.prefix && i + 1 == term.words.size())) return false;
  return true;
}

}  // namespace

bool matches(const Query& query, const std::vector<std::string>& words) {
  for (const QueryTerm& term : query.terms)
    if (satisfied(term, words) == term.excluded) return false;
  return true;
}

bool recipe_matches(const Query& query, std::span<const char> record,
                    std::span<const char> instructions) {
  // Every word of every term, and whether the recipe holds it (a prefix: a word beginning so).
  struct Sought {
    std::string_view word;
    bool prefix;
    bool held = false;
  };
  std::vector<Sought> sought;
  bool exclusions = false;
  for (const QueryTerm& term : query.terms) {
    exclusions = exclusions || term.excluded;
    for (size_t i = 0; i < term.words.size(); ++i)
      sought.push_back({term.words[i], term.prefix && i + 1 == term.words.size()});
  }
  size_t missing = sought.size();
  each_recipe_word(record, instructions, [&](std::string_view word) {
    for (Sought& s : sought)
      if (!s.held && (s.prefix ? word.starts_with(s.word) : word == s.word)) {
        s.held = true;
        --missing;
      }
    return missing > 0 || exclusions;  // without exclusions, done once every word is held
  });
  size_t at = 0;
  for (const QueryTerm& term : query.terms) {
    bool all = true;
    for (size_t i = 0; i < term.words.size(); ++i) all = all && sought[at++].held;
    if (all == term.excluded) return false;
  }
  return true;
}

}  // namespace tav::data
