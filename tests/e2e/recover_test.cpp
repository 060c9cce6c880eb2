// `tavorin recover` on the real binary: a collection left by an unclean end whose journal entry
// is damaged stops every open with INVALID JOURNAL FILE; recover keeps the journal, redoes what
// proves itself, names what does not, and the collection opens with every save.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "data/recipe_file.hpp"
#include "runtime/text/fixed_text.hpp"
#include "support/recipe_seed.hpp"
#include "support/temp_dir.hpp"

namespace {

using tav::testing::TempDir;

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

struct Outcome {
  int status = -1;
  std::string out, err;
};

Outcome tavorin(const TempDir& dir, std::vector<std::string> args) {
  const std::string out = dir.file(".out"), err = dir.file(".err");
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.path().c_str()) != 0) _exit(120);
    int fi = open("/dev/null", O_RDONLY),
        fo = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600),
        fe = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fi, 0), dup2(fo, 1), dup2(fe, 2);
    std::vector<char*> argv{const_cast<char*>(TAV_BINARY)};
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(TAV_BINARY, argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out), slurp(err)};
}

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Saves `names` one by one in a child that then ends without closing the file, as a kill does.
void save_and_die(const std::string& dir, const std::vector<std::string>& names) {
  pid_t pid = fork();
  if (pid == 0) {
    tav::data::RecipeFile rf(dir);
    if (rf.file().open_file() != 0) _exit(10);
    for (const std::string& name : names) {
      rf.file().clear_record();
      tav::text::assign(rf.name(), name);
      if (rf.file().add_record() != 0) _exit(11);
    }
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(Recover, ADamagedJournalEntryIsRepairedWithEverySave) {
  TempDir dir;
  ASSERT_TRUE(tav::testing::seed_names(dir.path(), {"Apple Pie", "Bread"}));
  save_and_die(dir.path(), {"Chili", "Dumplings"});
  const std::string journal_path = dir.file("TAVORIN.JNL");
  std::string journal = slurp(journal_path);
  journal[512 + 100] ^= 1;  // entry 0, the add of "Chili": its checksum no longer holds
  std::ofstream(journal_path, std::ios::binary | std::ios::trunc) << journal;

  Outcome refused = tavorin(dir, {"export", "--format=mealmaster"});
  EXPECT_EQ(refused.status, 3);
  EXPECT_TRUE(has(refused.err, "INVALID JOURNAL FILE")) << refused.err;

  Outcome r = tavorin(dir, {"recover"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(has(r.err, "the journal was kept as TAVORIN.JNL.bad")) << r.err;
  EXPECT_TRUE(has(r.err, "a journal entry for record 3 (as it reads) does not prove itself"))
      << r.err;
  EXPECT_TRUE(has(r.err, "1 saves redone from the journal")) << r.err;
  EXPECT_TRUE(slurp(dir.file("TAVORIN.JNL.bad")) == journal) << "the journal is not kept";

  Outcome e = tavorin(dir, {"export", "--format=mealmaster"});
  EXPECT_EQ(e.status, 0) << e.err;
  for (const char* name : {"Apple Pie", "Bread", "Chili", "Dumplings"})
    EXPECT_TRUE(has(e.out, std::string("Title: ") + name)) << name << "\n" << e.out;
  // Repaired: a second recover finds nothing to name.
  Outcome again = tavorin(dir, {"recover"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(tavorin(dir, {"recover", "now"}).status, 2);
}

}  // namespace
