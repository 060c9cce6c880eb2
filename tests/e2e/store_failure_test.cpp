// The real binary's subcommands over a collection with one damaged file: each names that file
// (the journal, the memo file or the data file), not the data file whatever went wrong. The
// commands that use the collection say "tavorin: FILE: TEXT" on standard error and exit 3; check
// lists the file's problem on standard output and exits 1.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/recipe_seed.hpp"
#include "support/run_in_directory.hpp"
#include "support/temp_dir.hpp"

namespace {

using tav::testing::read_whole_file;
using tav::testing::TempDir;

// One byte of the file's magic changed: the file is no longer one this collection can trust.
void damage_magic(const std::string& path) {
  std::string bytes = read_whole_file(path);
  ASSERT_FALSE(bytes.empty()) << path;
  bytes[1] ^= 0x20;
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

TEST(StoreFailure, EachSubcommandNamesTheDamagedFile) {
  struct Damage {
    const char* file;
    const char* text;
  };
  const Damage damages[] = {{"TAVORIN.JNL", "INVALID JOURNAL FILE"},
                            {"TAVORIN.MEM", "INVALID MEMO FILE"},
                            {"TAVORIN.DAT", "INVALID DATA FILE"}};
  const std::vector<std::vector<std::string>> commands = {{"export", "--format=mealmaster"},
                                                          {"search", "apple"},
                                                          {"show", "Apple Pie"},
                                                          {"undelete", "Apple Pie"},
                                                          {"check"}};
  for (const Damage& damage : damages) {
    for (const std::vector<std::string>& command : commands) {
      SCOPED_TRACE(std::string(damage.file) + ", tavorin " + command[0]);
      TempDir dir;
      ASSERT_TRUE(tav::testing::seed_names(dir.path(), {"Apple Pie", "Bread"}));
      damage_magic(dir.file(damage.file));
      ASSERT_FALSE(HasFatalFailure());
      const tav::testing::DirectoryOutcome r =
          tav::testing::run_in_directory(TAV_BINARY, dir.path(), command);
      const std::string named = std::string(damage.file) + ": ";
      if (command[0] == "check") {
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.out.substr(0, named.size()), named) << r.out;
        EXPECT_NE(r.out.find(std::string("(") + damage.text + ")\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.err, "");
      } else {
        EXPECT_EQ(r.status, 3) << r.err;
        EXPECT_EQ(r.err, "tavorin: " + named + damage.text + "\n");
        EXPECT_EQ(r.out, "");
      }
    }
  }
}

}  // namespace
