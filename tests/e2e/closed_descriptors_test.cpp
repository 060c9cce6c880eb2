// The real binary started with standard input, output or error closed (as a cron job or a
// launcher may start it): every subcommand and the program itself must leave the collection
// as it was (or with the import's recipes added), never write their output into its files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "data/recipe_file.hpp"
#include "runtime/text/fixed_text.hpp"
#include "support/recipe_seed.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace {

using tav::testing::TempDir;

using tav::testing::read_whole_file;
using tav::testing::run_program;

// Runs the binary in `dir` with `args` and descriptor `closed` closed; the other two are
// /dev/null. Gives the exit status (-1 when it did not exit).
int run_closed(const std::string& dir, int closed, std::vector<std::string> args) {
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(120);
    int null = open("/dev/null", O_RDWR);
    for (int fd = 0; fd <= 2; ++fd) dup2(null, fd);
    if (null > 2) close(null);
    close(closed);
    setenv("TAVORIN_PRINTER", "./printout.prn", 1);  // a printout goes into the directory
    std::vector<char*> argv{const_cast<char*>(TAV_BINARY)};
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(TAV_BINARY, argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

const char kOneRecipe[] =
    "MMMMM----- Recipe via Meal-Master (tm) v8.05\n"
    "\n"
    "      Title: Zucchini Bread\n"
    " Categories: Breads\n"
    "      Yield: 1 loaf\n"
    "\n"
    "      2 c  Zucchini\n"
    "\n"
    "  Bake and cool.\n"
    "MMMMM\n";

constexpr const char* kStoreFiles[] = {"TAVORIN.DAT", "TAVORIN.K01", "TAVORIN.K02", "TAVORIN.MEM",
                                       "TAVORIN.JNL"};

// Every store file of the collection in `dir`, by name.
std::map<std::string, std::string> store_files(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const char* name : kStoreFiles) files[name] = read_whole_file(dir + "/" + name);
  return files;
}

// Deletes the recipe of this name through the store, as the program's delete key does, so that
// it is kept among the deletions that can be brought back.
void delete_named(const std::string& dir, const std::string& name) {
  tav::data::RecipeFile recipes(dir);
  ASSERT_EQ(recipes.file().open_file(), 0);
  recipes.file().clear_record();
  tav::text::assign(recipes.name(), name);
  ASSERT_EQ(recipes.file().seek_key(tav::data::kByName), 0);
  ASSERT_EQ(recipes.file().next_record(), 0);
  ASSERT_EQ(recipes.file().delete_record(), 0);
  ASSERT_EQ(recipes.file().close_file(), 0);
}

// A collection that was written to must still check sound, and hold nothing of what the command
// writes on standard output or error (`texts`, from a run with all three open): a write through
// a descriptor the collection reused would put it there.
void expect_sound_and_clean(const std::string& dir, const std::vector<std::string>& texts) {
  auto check = run_program({TAV_BINARY, "check"}, {}, dir);
  EXPECT_TRUE(check.exited_ok()) << dir << ": " << check.out << check.err;
  for (const auto& [name, bytes] : store_files(dir))
    for (const std::string& text : texts)
      EXPECT_TRUE(text.empty() || bytes.find(text) == std::string::npos)
          << name << " holds the command's output: " << text;
}

TEST(ClosedDescriptors, EveryCommandLeavesTheCollectionWhole) {
  enum Effect {
    kNone,        // every store file stays byte for byte
    kAdds,        // the import adds the one recipe of its file
    kBringsBack,  // the deleted recipe comes back
    kRepairs,     // a repair writes the meta copies again: the files change, the recipes not
  };
  struct Case {
    const char* what;
    std::vector<std::string> args;
    Effect effect;
    const char* copy = nullptr;  // the directory the command makes a collection in
  };
  const std::vector<Case> cases = {
      {"export json to standard output", {"export", "--format=json", "-"}, kNone},
      {"export mealmaster to standard output", {"export", "--format=mealmaster"}, kNone},
      {"export to a file", {"export", "--format=json", "out.json"}, kNone},
      {"import a file", {"import", "in.mmf"}, kAdds},
      {"import standard input", {"import", "-"}, kNone},
      {"search", {"search", "recipe"}, kNone},
      {"check", {"check"}, kNone},
      {"list the deleted recipes", {"deleted"}, kNone},
      {"undelete", {"undelete", "Recipe 299"}, kBringsBack},
      {"backup", {"backup", "copy"}, kNone, "copy"},
      {"show a recipe", {"show", "Recipe 150"}, kNone},
      {"a shopping list", {"shopping", "Recipe 150", "Recipe 151"}, kNone},
      {"a shopping list of a search", {"shopping", "--search", "recipe"}, kNone},
      {"print recipes", {"print", "Recipe 150"}, kNone},
      {"recover", {"recover"}, kRepairs},
      {"the program", {}, kNone},
      {"the program's help", {"--help"}, kNone},
      {"a usage error", {"import"}, kNone},
  };
  // Enough recipes that an export's output outgrows the output buffer before the collection
  // is closed; the last one deleted, to be brought back.
  std::vector<std::string> names;
  for (int i = 100; i < 300; ++i) names.push_back("Recipe " + std::to_string(i));
  TempDir seeded;
  ASSERT_TRUE(tav::testing::seed_names(seeded.path(), names));
  delete_named(seeded.path(), names.back());
  names.pop_back();
  // A collection like the seeded one, with the import's file beside it.
  auto fresh = [&](const TempDir& dir) {
    for (const char* file : kStoreFiles)
      std::filesystem::copy_file(seeded.file(file), dir.file(file));
    std::ofstream(dir.file("in.mmf")) << kOneRecipe;
  };
  for (const Case& c : cases) {
    // What the command writes when all three descriptors are open.
    TempDir open_run;
    fresh(open_run);
    std::vector<std::string> argv{TAV_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto seen = run_program(argv, {{"TAVORIN_PRINTER", "./printout.prn"}}, open_run.path());
    for (int closed = 0; closed <= 2; ++closed) {
      SCOPED_TRACE(std::string(c.what) + ", descriptor " + std::to_string(closed) + " closed");
      TempDir dir;
      fresh(dir);
      const auto before = store_files(dir.path());
      const int status = run_closed(dir.path(), closed, c.args);
      EXPECT_GE(status, 0);
      EXPECT_NE(status, 127);
      if (c.effect == kNone)
        EXPECT_TRUE(store_files(dir.path()) == before) << "a store file changed";
      else
        expect_sound_and_clean(dir.path(), {seen.out, seen.err});
      if (c.copy) expect_sound_and_clean(dir.file(c.copy), {seen.out, seen.err});
      std::string error;
      auto after = tav::testing::read_recipes(dir.path(), &error);
      EXPECT_EQ(error, "");
      std::vector<std::string> found;
      for (const auto& r : after) found.push_back(r.name);
      std::vector<std::string> expected = names;
      if (c.effect == kAdds) expected.push_back("Zucchini Bread");
      if (c.effect == kBringsBack) expected.push_back("Recipe 299");
      EXPECT_EQ(found, expected);
    }
  }
}

}  // namespace
