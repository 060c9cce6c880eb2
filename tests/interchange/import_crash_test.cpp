// Kill -9 at a random moment of an import, then reopen: the collection is as it was before the
// import or holds the whole import, never a part of it; and so for an import that replaces more
// recipes than the journal has entries.
//
// TAV_CRASH_TRIALS sets the number of trials (40 by default); TAV_CRASH_SEED replays a run.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>

#include "interchange/collection.hpp"
#include "interchange/random_recipes.hpp"
#include "support/killed_child.hpp"
#include "support/temp_dir.hpp"

namespace tav::interchange {
namespace {

using tav::testing::KilledChild;
using tav::testing::run_and_kill;

// More recipes than the default journal has entries (about 680): the import still goes in as one
// batch.
constexpr size_t kBefore = 20, kImported = 1500;

std::vector<StoredRecipe> recipes(uint64_t seed, size_t first, size_t n) {
  std::mt19937_64 rng(seed + first);
  std::vector<StoredRecipe> out;
  for (size_t i = 0; i < n; ++i) out.push_back(test::random_recipe(rng, first + i));
  return out;
}

std::string text_of(const std::vector<StoredRecipe>& rs) {
  std::string out;
  for (const StoredRecipe& r : rs) out += write_recipe(r, Format::kMealMaster);
  return out;
}

// The same recipes with other servings and instructions: an import of them with --replace
// rewrites every one.
std::vector<StoredRecipe> rewritten(std::vector<StoredRecipe> rs) {
  for (StoredRecipe& r : rs) {
    r.record.replace(kServings.offset, 2, r.record[kServings.offset] == '7' ? "8 " : "7 ");
    r.instructions.replace(0, 9, "Rewritten");
  }
  return rs;
}

// What the collection holds before the import, and what the import brings.
std::vector<StoredRecipe> first_recipes(uint64_t seed, bool replace) {
  return recipes(seed, 1, replace ? kImported : kBefore);
}
std::vector<StoredRecipe> imported_recipes(uint64_t seed, bool replace) {
  return replace ? rewritten(first_recipes(seed, true)) : recipes(seed, 1000, kImported);
}

// The child: a collection of the first recipes ("C" when they are stored), then one import
// ("D" when it has returned), then it waits to be killed.
[[noreturn]] void child(const std::string& dir, uint64_t seed, bool replace, int fd) {
  data::RecipeFile rf(dir);
  if (rf.file().create_file() != 0) _exit(10);
  if (replace) {
    Report first =
        import_recipes(rf, {{"first", text_of(first_recipes(seed, true))}}, Duplicates::kSkip);
    if (first.store_error || first.done != kImported) _exit(11);
  } else {
    for (const StoredRecipe& r : first_recipes(seed, false)) {
      std::memcpy(rf.file().record().data(), r.record.data(), r.record.size());
      std::memcpy(rf.instructions().data(), r.instructions.data(), r.instructions.size());
      if (rf.file().add_record() != 0) _exit(11);
    }
  }
  if (write(fd, "C", 1) != 1) _exit(12);
  Report rep = import_recipes(rf, {{"batch", text_of(imported_recipes(seed, replace))}},
                              replace ? Duplicates::kReplace : Duplicates::kSkip);
  if (rep.store_error || rep.done != kImported) _exit(13);
  if (write(fd, "D", 1) != 1) _exit(12);
  for (;;) pause();
}

std::map<std::string, std::string> model(const std::vector<StoredRecipe>& rs) {
  std::map<std::string, std::string> out;
  for (const StoredRecipe& r : rs) out[r.record.substr(0, 34)] = r.record + r.instructions;
  return out;
}

void kill_trials(bool replace) {
  const char* env_trials = getenv("TAV_CRASH_TRIALS");
  const char* env_seed = getenv("TAV_CRASH_SEED");
  const int trials = env_trials ? atoi(env_trials) : 40;
  const uint64_t base =
      env_seed ? strtoull(env_seed, nullptr, 10)
               : uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()) % 1000000;
  std::mt19937_64 timing(base);
  int before = 0, whole = 0, early = 0;
  for (int t = 0; t < trials; ++t) {
    const uint64_t seed = base + uint64_t(t);
    SCOPED_TRACE("replay with TAV_CRASH_SEED=" + std::to_string(seed) + " TAV_CRASH_TRIALS=1");
    testing::TempDir dir;
    const KilledChild run =
        run_and_kill([&](int fd) { child(dir.path(), seed, replace, fd); },
                     useconds_t(replace ? 200000 + timing() % 700000 : timing() % 400000));
    ASSERT_TRUE(run.started);
    ASSERT_TRUE(WIFSIGNALED(run.status))
        << "the child ended by itself: " << WEXITSTATUS(run.status);
    const std::string& said = run.said;
    if (said.empty()) {
      ++early;
      continue;
    }
    data::RecipeFile rf(dir.path());
    ASSERT_EQ(rf.file().open_file(), 0) << keyed::error_text();
    auto got = test::contents(rf);
    auto old = model(first_recipes(seed, replace));
    auto all = old;
    for (auto& [k, v] : model(imported_recipes(seed, replace))) all[k] = v;
    if (got == old && said == "C") {
      ++before;
    } else {
      ASSERT_EQ(got.size(), all.size()) << "a part of the import: " << got.size() - old.size();
      ASSERT_TRUE(got == all) << "a part of the import, or something else";
      ++whole;
    }
    EXPECT_EQ(rf.file().index_entries(data::kByName).size(), got.size());
  }
  std::printf(
      "%d trials from seed %llu: %d before the import, %d with all of it, %d killed "
      "before the collection was made\n",
      trials, static_cast<unsigned long long>(base), before, whole, early);
}

TEST(ImportCrash, KillNineLeavesTheCollectionBeforeOrWithTheWholeImport) {
  kill_trials(false);
}

TEST(ImportCrash, KillNineLeavesEveryReplacedRecipeOldOrEveryOneNew) {
  kill_trials(true);
}

}  // namespace
}  // namespace tav::interchange
