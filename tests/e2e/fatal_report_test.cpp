// The program's fatal report, end to end: a recipe file whose stored description is not the
// program's own (its name key written case-sensitive) cannot be used, so the program must give
// the terminal back, write one line naming the file and the error on stderr, and end with 3.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "data/recipe_file.hpp"
#include "runtime/keyed/keyed_file.hpp"
#include "support/temp_dir.hpp"
#include "support/tmux_session.hpp"

namespace {

using tav::testing::run_command;
using tav::testing::TempDir;
using tav::testing::TmuxSession;

std::string file_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(FatalReportEndToEnd, MismatchedDescriptionRestoresTheTerminalReportsAndEndsWithThree) {
  if (!TmuxSession::available()) GTEST_SKIP() << "tmux is not installed";
  TempDir dir;
  {
    tav::keyed::FileDescription other = tav::data::recipe_description();
    other.keys[0].case_insensitive = false;
    tav::keyed::KeyedFile f(other, dir.path());
    ASSERT_EQ(f.create_file(), 0) << tav::keyed::error_text();
    ASSERT_EQ(f.close_file(), 0);
  }
  {
    // The shell keeps the exit status, the program's stderr and the terminal's modes after it.
    TmuxSession s(
        {"/bin/sh", "-c", "\"$0\" 2>stderr; echo $? >exit-status; stty -a >modes", TAV_BINARY},
        dir.path());
    ASSERT_TRUE(s.wait_exit(nullptr)) << s.capture();
    EXPECT_EQ(file_text(dir.file("exit-status")), "3\n");
    EXPECT_EQ(file_text(dir.file("stderr")),
              "tavorin: TAVORIN: error 47: INVALID RECORD DECLARATION\n");
    const std::string modes = file_text(dir.file("modes"));
    std::set<std::string> set;
    std::istringstream words(modes);
    for (std::string w; words >> w;) set.insert(w);
    for (const char* mode : {"icanon", "echo", "isig", "icrnl", "opost"})
      EXPECT_TRUE(set.count(mode)) << mode << " is not back on:\n" << modes;
    EXPECT_EQ(run_command({"tmux", "-L", s.socket(), "display-message", "-p", "-t", "main",
                           "#{alternate_on}"}),
              "0\n")
        << "the alternate screen was left";
  }
  // The file the program could not use is left as it was: it still opens with its own
  // description.
  tav::keyed::FileDescription other = tav::data::recipe_description();
  other.keys[0].case_insensitive = false;
  tav::keyed::KeyedFile f(other, dir.path());
  EXPECT_EQ(f.open_file(), 0) << tav::keyed::error_text();
}

}  // namespace
