#include "data/recipe_search.hpp"

#include <algorithm>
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

// The name index's order: the name with a-z raised, then the record number.
std::string name_order_key(RecipeFile& recipes) {
  std::string key(recipes.name().data(), recipes.name().size());
  for (char& ch : key)
    if (ch >= 'a' && ch <= 'z') ch = char(ch - 'a' + 'A');
  return key;
}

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
  std::vector<std::pair<std::string, size_t>> order;  // name index key, place in `found`
  for (uint32_t record : candidate) {
    int code = file.get_record(record);
    if (readable_miss(code)) continue;
    if (code) return code;
    std::string key = name_order_key(recipes);
    // A recipe without a name is in no list (the name index leaves it out): nor here.
    if (key.find_first_not_of(' ') == std::string::npos || !satisfies()) continue;
    order.emplace_back(std::move(key), found.size());
    take();
  }
  std::sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : found[a.second].record < found[b.second].record;
  });
  std::vector<FoundRecipe> sorted;
  sorted.reserve(found.size());
  for (const auto& [key, at] : order) sorted.push_back(std::move(found[at]));
  found = std::move(sorted);
  return 0;
}

}  // namespace tav::data
