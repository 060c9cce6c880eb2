// The rows the recipe list pages through: the whole collection (the name index's reading
// sequence) or only the recipes a word search found. Both read the same way, so the list's
// paging, locator and commands work alike on either.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "data/recipe_file.hpp"
#include "data/recipe_words.hpp"

namespace tav::screens {

class ListRows {
 public:
  explicit ListRows(data::RecipeFile& recipes) : recipes_(recipes) {}

  // The whole collection from now on.
  void show_all();
  // Only the recipes satisfying `query` from now on: 0, or the store's code of the search (the
  // rows are then as before). `found` is how many there are.
  int show_only(const data::Query& query, size_t& found);
  // After an add, change or delete in the list: the recipes satisfying the query now (a changed
  // recipe that no longer satisfies it leaves, an added one that does comes in). Nothing for
  // the whole collection. False when none is left.
  bool refresh();
  bool filtered() const { return filtered_; }
  const data::Query& query() const { return query_; }
  size_t size() const { return found_.size(); }

  // The reading sequence over the rows, with the name index's rules (keyed_file.hpp): a read
  // brings the recipe into the buffers and makes it current; 33 past either end.
  int set_position();
  // Positions at the first row not below (the name buffer's key value, record); the next read in
  // either direction reads that row when it has exactly this name (and record, if not 0).
  int seek(uint32_t record = 0);
  int next();
  int previous();
  int skip(int count);
  bool at_end() const;
  bool at_start() const;

 private:
  // One found recipe: its name as the name index orders it (a-z raised), its record number.
  using Row = std::pair<std::string, uint32_t>;
  int read(int64_t row);

  data::RecipeFile& recipes_;
  bool filtered_ = false;
  data::Query query_;
  std::vector<Row> found_;
  // The next forward read reads row `forward_`, the next backward one row `backward_`.
  int64_t forward_ = 0, backward_ = -1;
};

}  // namespace tav::screens
