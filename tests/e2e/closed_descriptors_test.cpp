// The real binary started with standard input, output or error closed (as a cron job or a
// launcher may start it): every subcommand and the program itself must leave the collection
// as it was (or with the import's recipes added), never write their output into its files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/recipe_seed.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace {

using tav::testing::TempDir;

using tav::testing::read_whole_file;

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

TEST(ClosedDescriptors, EveryCommandLeavesTheCollectionWhole) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    bool adds;                    // the command adds the one recipe of the import file
    bool keeps_data_file = true;  // byte for byte (a repair writes the meta copies again)
  };
  const std::vector<Case> cases = {
      {"export json to standard output", {"export", "--format=json", "-"}, false},
      {"export mealmaster to standard output", {"export", "--format=mealmaster"}, false},
      {"export to a file", {"export", "--format=json", "out.json"}, false},
      {"import a file", {"import", "in.mmf"}, true},
      {"import standard input", {"import", "-"}, false},
      {"show a recipe", {"show", "Recipe 150"}, false},
      {"a shopping list", {"shopping", "Recipe 150", "Recipe 151"}, false},
      {"print recipes", {"print", "Recipe 150"}, false},
      {"recover", {"recover"}, false, false},
      {"the program", {}, false},
      {"the program's help", {"--help"}, false},
      {"a usage error", {"import"}, false},
  };
  // Enough recipes that an export's output outgrows the output buffer before the collection
  // is closed.
  std::vector<std::string> names;
  for (int i = 100; i < 300; ++i) names.push_back("Recipe " + std::to_string(i));
  TempDir seeded;
  ASSERT_TRUE(tav::testing::seed_names(seeded.path(), names));
  for (const Case& c : cases) {
    for (int closed = 0; closed <= 2; ++closed) {
      SCOPED_TRACE(std::string(c.what) + ", descriptor " + std::to_string(closed) + " closed");
      TempDir dir;
      for (const char* file :
           {"TAVORIN.DAT", "TAVORIN.K01", "TAVORIN.K02", "TAVORIN.MEM", "TAVORIN.JNL"})
        std::filesystem::copy_file(seeded.file(file), dir.file(file));
      std::ofstream(dir.file("in.mmf")) << kOneRecipe;
      const std::string before = read_whole_file(dir.file("TAVORIN.DAT"));
      const int status = run_closed(dir.path(), closed, c.args);
      EXPECT_GE(status, 0);
      EXPECT_NE(status, 127);
      if (!c.adds && c.keeps_data_file) {
        EXPECT_TRUE(read_whole_file(dir.file("TAVORIN.DAT")) == before) << "the data file changed";
      }
      std::string error;
      auto after = tav::testing::read_recipes(dir.path(), &error);
      EXPECT_EQ(error, "");
      std::vector<std::string> found;
      for (const auto& r : after) found.push_back(r.name);
      std::vector<std::string> expected = names;
      if (c.adds) expected.push_back("Zucchini Bread");
      EXPECT_EQ(found, expected);
    }
  }
}

}  // namespace
