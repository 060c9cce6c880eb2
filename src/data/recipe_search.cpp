#include "data/recipe_search.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <utility>

namespace tav::data {
namespace {

// The index value to look for for one word of a term: the word cut to the indexed length, as a
// prefix when the term asks for one or the word was cut, else the whole padded value.
std::string probe(const std::string& word, bool prefix) {
  if (prefix || word.size() >= kIndexedWordLength) return word.substr(0, kIndexedWordLength);
  std::string value = word;
  value.resize(kIndexedWordLength, ' ');
  return value;
}

// The records the index names for the rarest word of the query's terms (those not excluded).
// Each word is counted up to a limit that grows eightfold until one word is seen whole, so a
// common word costs no more than the rarest one.
int candidates(keyed::KeyedFile& file, const Query& query, std::vector<uint32_t>& records) {
  std::vector<std::string> probes;
  for (const QueryTerm& term : query.terms)
    if (!term.excluded)
      for (size_t i = 0; i < term.words.size(); ++i)
        probes.push_back(probe(term.words[i], term.prefix && i + 1 == term.words.size()));
  for (size_t limit = 1024;; limit *= 8) {
    for (const std::string& value : probes) {
      bool complete = false;
      if (int code = file.companion_records(value, limit, records, complete)) return code;
      if (complete) return 0;
    }
  }
}

// A found recipe's place in the name index's order (the name with a-z raised, then the record
// number): the raised name, and its first eight bytes as one big-endian number, which decides
// most comparisons of a sort without looking at the rest.
struct NamePlace {
  uint64_t head = 0;
  std::array<char, schema::kName.width> name;
  uint32_t record = 0;
  size_t at = 0;  // the recipe's place in `found` before the sort

  NamePlace(std::span<const char> recipe_name, uint32_t record_number, size_t place)
      : record(record_number), at(place) {
    for (size_t i = 0; i < schema::kName.width; ++i) {
      const char ch = recipe_name[i];
      name[i] = ch >= 'a' && ch <= 'z' ? char(ch - 'a' + 'A') : ch;
    }
    for (size_t i = 0; i < sizeof head; ++i) head = head << 8 | static_cast<unsigned char>(name[i]);
  }
  bool blank() const {
    return name.front() == ' ' && std::memcmp(&name[0], &name[1], schema::kName.width - 1) == 0;
  }
  bool operator<(const NamePlace& other) const {
    if (head != other.head) return head < other.head;
    if (int c = std::memcmp(name.data(), other.name.data(), schema::kName.width)) return c < 0;
    return record < other.record;
  }
};

bool readable_miss(int code) {
  return code == keyed::kRecordNotFound || code == keyed::kInvalidDataFile ||
         code == keyed::kInvalidMemoFile;
}

}  // namespace

int find_recipes(RecipeFile& recipes, const Query& query, std::vector<FoundRecipe>& found) {
  found.clear();
  keyed::KeyedFile& file = recipes.file();
  auto satisfies = [&] { return recipe_matches(query, file.record(), file.memo()); };
  auto take = [&] {
    found.push_back(
        {file.record_pointer(), std::string(recipes.name().data(), recipes.name().size())});
  };
  const bool only_exclusions = std::all_of(query.terms.begin(), query.terms.end(),
                                           [](const QueryTerm& term) { return term.excluded; });
  if (only_exclusions) {  // every recipe in name order, each one checked
    if (int code = file.set_position(kByName)) return code;
    while (!file.at_end()) {
      int code = file.next_record();
      if (code == keyed::kRecordNotAvailable) break;
      if (code) return code;
      if (satisfies()) take();
    }
    return 0;
  }
  std::vector<uint32_t> candidate;
  if (int code = candidates(file, query, candidate)) return code;
  std::vector<NamePlace> order;
  for (uint32_t record : candidate) {
    int code = file.get_record(record);
    if (readable_miss(code)) continue;
    if (code) return code;
    NamePlace place(recipes.name(), file.record_pointer(), found.size());
    // A recipe without a name is in no list (the name index leaves it out): nor here.
    if (place.blank() || !satisfies()) continue;
    order.push_back(place);
    take();
  }
  std::sort(order.begin(), order.end());
  std::vector<FoundRecipe> sorted;
  sorted.reserve(found.size());
  for (const NamePlace& place : order) sorted.push_back(std::move(found[place.at]));
  found = std::move(sorted);
  return 0;
}

}  // namespace tav::data
