// The subcommands that look after the collection, in the real binary: check (silent but for its
// "ok" line on sound files, one line per problem on damaged ones, no byte changed, exit 3 when it
// cannot run), deleted and undelete (most recent first, exactly what was deleted, a taken name
// refused or renamed), backup (while the program runs in the collection under tmux, a DIR that
// holds a collection refused without --force).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "data/recipe_file.hpp"
#include "runtime/keyed/format.hpp"
#include "runtime/text/fixed_text.hpp"
#include "support/recipe_seed.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"
#include "support/tmux_session.hpp"

namespace {

using tav::testing::ProgramOutcome;
using tav::testing::SeedRecipe;
using tav::testing::TempDir;

ProgramOutcome tavorin(const TempDir& dir, std::vector<std::string> args) {
  std::vector<std::string> argv{"env", "-C", dir.path(), TAV_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return tav::testing::run_program(argv);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

std::string files_of(const TempDir& dir) {
  std::string all;
  for (const char* name :
       {"TAVORIN.DAT", "TAVORIN.K01", "TAVORIN.K02", "TAVORIN.MEM", "TAVORIN.JNL"})
    all += read_file(dir.file(name)) + "|";
  return all;
}

SeedRecipe recipe(const std::string& name) {
  SeedRecipe r;
  r.name = name;
  r.bake_time = "40 min";
  r.lines[0] = "First step of " + name + ".";
  r.lines[9] = "Last line.";
  return r;
}

// Deletes the recipe of this name through the store, as the program's delete key does.
void delete_named(const TempDir& dir, const std::string& name) {
  tav::data::RecipeFile recipes(dir.path());
  ASSERT_EQ(recipes.file().open_file(), 0);
  recipes.file().clear_record();
  tav::text::assign(recipes.name(), name);
  ASSERT_EQ(recipes.file().seek_key(tav::data::kByName), 0);
  ASSERT_EQ(recipes.file().next_record(), 0);
  ASSERT_EQ(recipes.file().delete_record(), 0);
  ASSERT_EQ(recipes.file().close_file(), 0);
}

TEST(CollectionCare, CheckSaysOkOrNamesEachProblemAndChangesNothing) {
  TempDir dir;
  ASSERT_TRUE(tav::testing::seed_recipes(dir.path(), {recipe("Apple Pie"), recipe("Chili")}));
  const std::string before = files_of(dir);
  ProgramOutcome sound = tavorin(dir, {"check"});
  EXPECT_TRUE(sound.exited_ok()) << sound.err;
  EXPECT_EQ(sound.out, "ok: 2 recipes\n");
  EXPECT_EQ(sound.err, "");
  EXPECT_EQ(files_of(dir), before);
  // Record 2's slot damaged: one line for it, exit 1, still nothing written.
  std::string data = read_file(dir.file("TAVORIN.DAT"));
  data[tav::keyed::format::kSlotsOffset + 16 + 569 + 30] ^= 0x20;
  std::ofstream(dir.file("TAVORIN.DAT"), std::ios::binary) << data;
  const std::string damaged = files_of(dir);
  ProgramOutcome problem = tavorin(dir, {"check"});
  EXPECT_TRUE(problem.exited_with(1)) << problem.err;
  EXPECT_EQ(problem.out,
            "TAVORIN.DAT: record 2: checksum mismatch or unknown state; next open: passes over the "
            "record, keeps its bytes and reports it (INVALID DATA FILE)\n");
  EXPECT_EQ(files_of(dir), damaged);
  // The word index missing as well: named as the name index would be.
  ASSERT_EQ(std::remove(dir.file("TAVORIN.K02").c_str()), 0);
  ProgramOutcome two = tavorin(dir, {"check"});
  EXPECT_TRUE(two.exited_with(1)) << two.err;
  EXPECT_NE(two.out.find("TAVORIN.K02: missing; next open: rebuilds it (KEY FILE MUST BE "
                         "REBUILT)\n"),
            std::string::npos)
      << two.out;
}

TEST(CollectionCare, CheckCannotRunWithoutACollectionOrWhileItIsInUse) {
  TempDir empty;
  ProgramOutcome none = tavorin(empty, {"check"});
  EXPECT_TRUE(none.exited_with(3));
  EXPECT_EQ(none.err, "tavorin: TAVORIN.DAT: FILE NOT FOUND\n");
  TempDir dir;
  ASSERT_TRUE(tav::testing::seed_names(dir.path(), {"Apple Pie"}));
  tav::data::RecipeFile open_here(dir.path());
  ASSERT_EQ(open_here.file().open_file(), 0);  // as the program holds it
  ProgramOutcome busy = tavorin(dir, {"check"});
  EXPECT_TRUE(busy.exited_with(3));
  EXPECT_EQ(busy.err, "tavorin: TAVORIN.DAT: FILE ALREADY OPEN\n");
  ProgramOutcome usage = tavorin(dir, {"check", "now"});
  EXPECT_TRUE(usage.exited_with(2));
  EXPECT_EQ(usage.err, "tavorin: check: unexpected argument 'now'\nTry 'tavorin --help'.\n");
}

// Where there is no collection, backup says so and makes no DIR; a DIR that was there stays.
TEST(CollectionCare, BackupWithoutACollectionMakesNothing) {
  TempDir empty, backups;
  const std::string missing = backups.file("copy"), present = backups.file("kept");
  ASSERT_EQ(mkdir(present.c_str(), 0777), 0);
  for (const std::string& target : {missing, present}) {
    ProgramOutcome r = tavorin(empty, {"backup", target});
    EXPECT_TRUE(r.exited_with(3)) << target;
    EXPECT_EQ(r.err, "tavorin: TAVORIN.DAT: FILE NOT FOUND; nothing was backed up\n");
  }
  struct stat st;
  EXPECT_NE(lstat(missing.c_str(), &st), 0) << "backup made a directory for nothing";
  EXPECT_EQ(lstat(present.c_str(), &st), 0);
  // A data file the copy cannot use: the DIR made for it goes again.
  std::ofstream(empty.file("TAVORIN.DAT"), std::ios::binary) << std::string(600, 'x');
  ProgramOutcome r = tavorin(empty, {"backup", missing});
  EXPECT_TRUE(r.exited_with(3)) << r.err;
  EXPECT_NE(lstat(missing.c_str(), &st), 0) << "a failed backup left its empty directory";
}

// A copy that fails in DIR names the file of the copy it failed on, by its path: here a
// directory in the way of the memo file's copy, which cannot be removed as a leftover.
TEST(CollectionCare, AFailedBackupNamesTheFileOfTheCopy) {
  TempDir dir, backups;
  ASSERT_TRUE(tav::testing::seed_names(dir.path(), {"Apple Pie"}));
  const std::string target = backups.file("copy"), in_the_way = target + "/TAVORIN.MEM.new";
  ASSERT_EQ(mkdir(target.c_str(), 0777), 0);
  ASSERT_EQ(mkdir(in_the_way.c_str(), 0777), 0);
  ProgramOutcome r = tavorin(dir, {"backup", target});
  EXPECT_TRUE(r.exited_with(3)) << r.err;
  EXPECT_EQ(r.err, "tavorin: " + in_the_way + ": ACCESS DENIED\n");
  struct stat st;
  EXPECT_NE(lstat((target + "/TAVORIN.DAT").c_str(), &st), 0) << "a failed copy was kept";
}

TEST(CollectionCare, DeletedRecipesAreListedAndComeBackExactly) {
  TempDir dir;
  ASSERT_TRUE(tav::testing::seed_recipes(dir.path(),
                                         {recipe("Apple Pie"), recipe("Chili"), recipe("Scones")}));
  std::string error;
  const std::vector<SeedRecipe> all = tav::testing::read_recipes(dir.path(), &error);
  ASSERT_EQ(error, "");
  delete_named(dir, "Chili");
  delete_named(dir, "Apple Pie");
  ProgramOutcome listed = tavorin(dir, {"deleted"});
  EXPECT_TRUE(listed.exited_ok()) << listed.err;
  // The date and time, then the name; the most recent first.
  ASSERT_EQ(listed.out.size(), 2 * 18 + std::string("Apple Pie\nChili\n").size()) << listed.out;
  EXPECT_EQ(listed.out.substr(18, 10), "Apple Pie\n");
  EXPECT_EQ(listed.out.substr(28 + 18), "Chili\n");

  ProgramOutcome back = tavorin(dir, {"undelete", "apple pie"});  // letter case as the index
  EXPECT_TRUE(back.exited_ok()) << back.err;
  EXPECT_EQ(back.err, "tavorin: brought back \"Apple Pie\"\n");
  ProgramOutcome again = tavorin(dir, {"undelete", "Apple Pie"});
  EXPECT_TRUE(again.exited_with(1));
  EXPECT_EQ(again.err, "tavorin: no deleted recipe named \"Apple Pie\"\n");

  // Chili's name is taken again: refused, then brought back renamed.
  {
    tav::data::RecipeFile recipes(dir.path());
    ASSERT_EQ(recipes.file().open_file(), 0);
    recipes.file().clear_record();
    tav::text::assign(recipes.name(), "Chili");
    ASSERT_EQ(recipes.file().add_record(), 0);
    ASSERT_EQ(recipes.file().close_file(), 0);
  }
  ProgramOutcome taken = tavorin(dir, {"undelete", "Chili"});
  EXPECT_TRUE(taken.exited_with(1));
  EXPECT_EQ(taken.err,
            "tavorin: \"Chili\" is the name of another recipe now; --rename brings it back under "
            "a numbered name\n");
  ProgramOutcome renamed = tavorin(dir, {"undelete", "--rename", "Chili"});
  EXPECT_TRUE(renamed.exited_ok()) << renamed.err;
  EXPECT_EQ(renamed.err, "tavorin: brought back \"Chili\" as \"Chili (2)\"\n");
  EXPECT_EQ(tavorin(dir, {"deleted"}).err, "tavorin: no deleted recipes to bring back\n");

  std::vector<SeedRecipe> now = tav::testing::read_recipes(dir.path(), &error);
  EXPECT_EQ(error, "");
  std::vector<SeedRecipe> want = all;  // Apple Pie, Chili, Scones
  want[1].name = "Chili (2)";
  want.insert(want.begin() + 1, SeedRecipe{.name = "Chili"});
  EXPECT_EQ(now, want);
  EXPECT_TRUE(tavorin(dir, {"check"}).exited_ok());
}

TEST(CollectionCare, BackupWhileTheProgramRunsInTheCollection) {
  if (!tav::testing::TmuxSession::available()) GTEST_SKIP() << "tmux is not installed";
  TempDir dir, backups;
  ASSERT_TRUE(tav::testing::seed_recipes(dir.path(), {recipe("Apple Pie"), recipe("Chili")}));
  tav::testing::TmuxSession program({TAV_BINARY}, dir.path());
  ASSERT_TRUE(program.wait_for("M A I N")) << program.capture();
  const std::string target = backups.file("copy");  // made by the backup
  ProgramOutcome backed = tavorin(dir, {"backup", target});
  EXPECT_TRUE(backed.exited_ok()) << backed.err;
  EXPECT_EQ(backed.err, "tavorin: backed up 2 recipes\n");
  ProgramOutcome again = tavorin(dir, {"backup", target});
  EXPECT_TRUE(again.exited_with(1));
  EXPECT_EQ(again.err,
            "tavorin: " + target + ": holds a collection already; --force replaces it\n");
  EXPECT_TRUE(tavorin(dir, {"backup", "--force", target}).exited_ok());
  program.send_text("Q");
  int status = -1;
  ASSERT_TRUE(program.wait_exit(&status)) << program.capture();
  std::string error;
  EXPECT_EQ(tav::testing::read_recipes(target, &error),
            tav::testing::read_recipes(dir.path(), &error));
  EXPECT_EQ(error, "");
  ProgramOutcome checked = tav::testing::run_program({"env", "-C", target, TAV_BINARY, "check"});
  EXPECT_EQ(checked.out, "ok: 2 recipes\n");
  ProgramOutcome usage = tavorin(dir, {"backup"});
  EXPECT_TRUE(usage.exited_with(2));
}

}  // namespace
