// Two copies of the real binary started at the same moment in an empty directory: exactly one
// comes up with the main menu, the other stops with "FILE ALREADY OPEN" having touched nothing,
// and the collection the first one made stays whole.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "support/temp_dir.hpp"
#include "support/tmux_session.hpp"

namespace {

using tav::testing::TmuxSession;

TEST(StartRaceEndToEnd, TwoCopiesStartedTogetherExactlyOneRuns) {
  if (!TmuxSession::available()) GTEST_SKIP() << "tmux is not installed";
  const int rounds = 10;
  int exactly_one = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    tav::testing::TempDir dir;
    // Both wait for the start signal, then run at once.
    const std::string command = "while [ ! -e go ]; do :; done; exec " + std::string(TAV_BINARY);
    std::unique_ptr<TmuxSession> copies[2];
    for (auto& copy : copies)
      copy =
          std::make_unique<TmuxSession>(std::vector<std::string>{"sh", "-c", command}, dir.path());
    std::ofstream(dir.file("go")).put('\n');
    int menus = 0, refused = 0;
    bool runs[2] = {false, false};
    for (int i = 0; i < 2; ++i) {
      std::string screen;
      for (int waited = 0; waited < 10000; waited += 20) {  // the menu or the stop window
        screen = copies[i]->capture();
        if (screen.find("RINT TAVORIN") != std::string::npos ||
            screen.find("FILE ALREADY OPEN'") != std::string::npos)
          break;
        usleep(20000);
      }
      runs[i] = screen.find("M A I N") != std::string::npos;
      if (runs[i]) ++menus;
      if (screen.find("'Tavorin: FILE ALREADY OPEN'") != std::string::npos) ++refused;
    }
    if (menus == 1 && refused == 1) ++exactly_one;
    // The refused copy ends with Esc, the running one with its quit choice; the files then
    // open again whole.
    for (int i = 0; i < 2; ++i) {
      if (runs[i])
        copies[i]->send_text("Q");
      else
        copies[i]->send_keys({"Escape"});
      int status = -1;
      ASSERT_TRUE(copies[i]->wait_exit(&status)) << copies[i]->capture();
      EXPECT_EQ(status, 0);
    }
    TmuxSession again({TAV_BINARY}, dir.path());
    ASSERT_TRUE(again.wait_for("RINT TAVORIN")) << again.capture();
    again.send_text("Q");
    int status = -1;
    ASSERT_TRUE(again.wait_exit(&status));
    EXPECT_EQ(status, 0);
  }
  EXPECT_EQ(exactly_one, rounds);
}

}  // namespace
