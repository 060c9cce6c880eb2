/*
 * Writes recipes through the keyed store and reads them back through a fresh open. Seeding creates
 * the file, fills the record buffer once per recipe and closes at the end; reading walks the name
 * index and copies each record out without its padding. Between the two, a child process can
 * change the files and end without closing them. Store errors come back as test failures or as an
 * error text.
 */
#include "support/recipe_seed.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string_view>

#include "data/recipe_file.hpp"
#include "runtime/keyed/keyed_file.hpp"
#include "runtime/text/fixed_text.hpp"

namespace tav::testing {
namespace {

std::string clipped(std::span<const char> s) {
  return std::string(text::clip(std::string_view(s.data(), s.size())));
}

// The store's current error as a test failure; true when there is none.
bool no_store_error(int code, std::string_view doing) {
  // Zero is success and adds no failure, so callers can wrap each store call and return at the
  // first false.
  if (code == 0) return true;
  ADD_FAILURE() << doing << ": error " << code << " " << keyed::text_for(code);
  return false;
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const SeedRecipe& r) {
  os << "{" << r.name << " | " << r.bake_time << " | " << r.bake_temp << " | " << r.servings;
  // Blank lines are left out of the printout, so two recipes that differ just in which slot holds
  // a line print alike though they compare unequal.
  for (const std::string& i : r.ingredients)
    if (!i.empty()) os << " | " << i;
  for (const std::string& l : r.lines)
    if (!l.empty()) os << " | " << l;
  return os << "}";
}

bool change_and_die(const std::string& dir, const std::vector<std::string>& deletes,
                    const std::vector<std::string>& adds) {
  pid_t pid = fork();
  if (pid == 0) {
    // The child opens the files itself, so the parent holds no open store object for them.
    data::RecipeFile rf(dir);
    keyed::KeyedFile& f = rf.file();
    // Each stage has its own exit code: 10 for opening, 11 for a delete, 12 for an add. The
    // failure message shows the raw wait status, where exit code 11 appears as 11 * 256 = 2816.
    if (f.open_file() != 0) _exit(10);
    for (const std::string& name : deletes) {
      f.clear_record();
      text::assign(rf.name(), name);
      // The order matters: the seek uses the name just put into the record, next_record() steps
      // onto that entry, and the delete then applies to the record reached.
      if (f.seek_key(data::kByName) != 0 || f.next_record() != 0 || f.delete_record() != 0)
        _exit(11);
    }
    for (const std::string& name : adds) {
      f.clear_record();
      text::assign(rf.name(), name);
      if (f.add_record() != 0) _exit(12);
    }
    _exit(0);  // no close: the journal holds the changes
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  ADD_FAILURE() << "the changing child ended with status " << status;
  return false;
}

bool seed_recipes(const std::string& dir, const std::vector<SeedRecipe>& recipes) {
  data::RecipeFile rf(dir);
  keyed::KeyedFile& f = rf.file();
  if (!no_store_error(f.create_file(), "creating the recipe file in " + dir)) return false;
  for (const SeedRecipe& r : recipes) {
    f.clear_record();
    text::assign(rf.name(), r.name);
    text::assign(rf.bake_time(), r.bake_time);
    text::assign(rf.bake_temp(), r.bake_temp);
    text::assign(rf.servings(), r.servings);
    // The record counts its lines from 1 and the array from 0, so ingredient(1) takes
    // ingredients[0] and ingredient(14) takes ingredients[13].
    for (int k = 1; k <= 14; ++k) text::assign(rf.ingredient(k), r.ingredients[size_t(k - 1)]);
    for (int j = 1; j <= 10; ++j) text::assign(rf.line(j), r.lines[size_t(j - 1)]);
    if (!no_store_error(f.add_record(), "adding " + r.name)) return false;
  }
  // Closing can fail too, so its result decides whether the seeding counts as done.
  return no_store_error(f.close_file(), "closing the recipe file");
}

bool seed_names(const std::string& dir, const std::vector<std::string>& names) {
  std::vector<SeedRecipe> recipes;
  for (const std::string& n : names) recipes.push_back({.name = n});
  return seed_recipes(dir, recipes);
}

std::vector<SeedRecipe> read_recipes(const std::string& dir, std::string* error) {
  error->clear();
  std::vector<SeedRecipe> out;
  data::RecipeFile rf(dir);
  keyed::KeyedFile& f = rf.file();
  if (f.open_file() != 0) {
    *error = "open: " + std::string(keyed::error_text());
    return out;
  }
  EXPECT_EQ(f.set_position(data::kByName), 0);
  while (!f.at_end()) {
    if (f.next_record() != 0) {
      *error = "read: " + std::string(keyed::error_text());
      break;
    }
    // clipped() makes strings of its own, so the recipe stays intact when the next record is read
    // into the same fields.
    SeedRecipe r{.name = clipped(rf.name()),
                 .bake_time = clipped(rf.bake_time()),
                 .bake_temp = clipped(rf.bake_temp()),
                 .servings = clipped(rf.servings())};
    for (int k = 1; k <= 14; ++k) r.ingredients[size_t(k - 1)] = clipped(rf.ingredient(k));
    for (int j = 1; j <= 10; ++j) r.lines[size_t(j - 1)] = clipped(rf.line(j));
    out.push_back(std::move(r));
  }
  // Compared just when no read failed, so an earlier error text is kept. With 3 records stored and
  // 2 reached through the index, the text is "3 records in the file, 2 read by name".
  if (error->empty() && f.record_count() != out.size())
    *error = std::to_string(f.record_count()) + " records in the file, " +
             std::to_string(out.size()) + " read by name";
  EXPECT_EQ(f.close_file(), 0);
  return out;
}

}  // namespace tav::testing
