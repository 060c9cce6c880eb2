#include "screens/list_rows.hpp"

#include <algorithm>

#include "data/recipe_search.hpp"
#include "runtime/keyed/keyed_file.hpp"

namespace tav::screens {
namespace {

std::string name_key(std::span<const char> name) {
  std::string key(name.data(), name.size());
  for (char& ch : key)
    if (ch >= 'a' && ch <= 'z') ch = char(ch - 'a' + 'A');
  return key;
}

// Sets the program-wide code, as a store operation does, and gives it back.
int done(int code) {
  keyed::set_error(code);
  return code;
}

}  // namespace

void ListRows::show_all() {
  filtered_ = false;
  query_ = {};
  found_.clear();
}

int ListRows::show_only(const data::Query& query, size_t& found) {
  std::vector<data::FoundRecipe> recipes;
  found = 0;
  if (int code = data::find_recipes(recipes_, query, recipes)) return code;
  found = recipes.size();
  if (recipes.empty()) return 0;
  std::vector<Row> rows;
  rows.reserve(recipes.size());
  for (const data::FoundRecipe& recipe : recipes)
    rows.emplace_back(name_key(recipe.name), recipe.record);
  recipes_.file().clear_record();
  filtered_ = true;
  query_ = query;
  found_ = std::move(rows);
  forward_ = 0;
  backward_ = -1;
  return 0;
}

bool ListRows::refresh() {
  if (!filtered_) return true;
  size_t found = 0;
  const data::Query query = query_;
  // A search that fails keeps the rows as they were; the reads report the trouble.
  if (show_only(query, found) != 0) return true;
  if (found == 0) show_all();
  return found != 0;
}

int ListRows::set_position() {
  if (!filtered_) return recipes_.file().set_position(data::kByName);
  forward_ = 0;
  backward_ = int64_t(found_.size()) - 1;
  return done(0);
}

int ListRows::seek(uint32_t record) {
  if (!filtered_) return recipes_.file().seek_key(data::kByName, record);
  const Row sought{name_key(recipes_.name()), record};
  const auto at = std::lower_bound(found_.begin(), found_.end(), sought);
  const int64_t row = at - found_.begin();
  const bool exact =
      at != found_.end() && at->first == sought.first && (record == 0 || at->second == record);
  forward_ = row;
  backward_ = exact ? row : row - 1;
  return done(0);
}

int ListRows::read(int64_t row) {
  if (row < 0 || row >= int64_t(found_.size())) return done(keyed::kRecordNotAvailable);
  if (int code = recipes_.file().get_record(found_[size_t(row)].second)) return code;
  forward_ = row + 1;
  backward_ = row - 1;
  return 0;
}

int ListRows::next() {
  return filtered_ ? read(forward_) : recipes_.file().next_record();
}

int ListRows::previous() {
  return filtered_ ? read(backward_) : recipes_.file().previous_record();
}

int ListRows::skip(int count) {
  if (!filtered_) return recipes_.file().skip_records(count);
  // Between two rows after the move: `gap` rows lie before the position. From a row just read,
  // a move back starts before it and a move forward after it.
  int64_t gap = forward_ + count;
  if (forward_ - backward_ == 2) gap = count < 0 ? forward_ + count : forward_ - 1 + count;
  if (gap < 0 || gap > int64_t(found_.size())) return done(keyed::kRecordNotAvailable);
  forward_ = gap;
  backward_ = gap - 1;
  return done(0);
}

bool ListRows::at_end() const {
  return filtered_ ? forward_ >= int64_t(found_.size()) : recipes_.file().at_end();
}

bool ListRows::at_start() const {
  return filtered_ ? backward_ < 0 : recipes_.file().at_start();
}

}  // namespace tav::screens
