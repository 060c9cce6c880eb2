#include "runtime/platform/posix_terminal.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

namespace tav::platform {
namespace {

TEST(PosixTerminal, RefusesWhatIsNotATerminal) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string error;
  EXPECT_EQ(open_posix_terminal(fds[0], fds[1], TerminalSettings{}, &error), nullptr);
  EXPECT_EQ(error, "standard input and output must be a terminal");
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
}  // namespace tav::platform
