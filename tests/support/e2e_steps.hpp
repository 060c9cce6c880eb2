// Steps that several end-to-end tests take with the real binary under tmux.
#pragma once

#include <gtest/gtest.h>

#include "support/tmux_session.hpp"

namespace tav::testing {

// Leaves the main menu with Q and expects the orderly end, exit status 0.
inline void quit_from_menu(TmuxSession& s) {
  ASSERT_TRUE(s.wait_for("M A I N   M E N U")) << s.capture();
  s.send_text("Q");
  int status = -1;
  ASSERT_TRUE(s.wait_exit(&status)) << s.capture();
  EXPECT_EQ(status, 0);
}

}  // namespace tav::testing
