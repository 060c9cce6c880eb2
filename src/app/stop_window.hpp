// The stop window: a framed 7x50 box at row 10, column 16 with a shadow, in bright white on red,
// that forces a decision. Esc or Ctrl+Q ends the program with exit code 0; Enter or Ctrl+Enter
// closes it, restoring what it covered, and the program goes on where it was.
#pragma once

#include <string_view>

#include "app/program.hpp"

namespace tav::app {

// The version text shown in the window's title after "Program Stop".
std::string_view version_text();

// The stop operation: shows `message` in single quotes (the quotes count towards the 46
// characters the window shows) and returns only when the user chooses to go on.
void stop(Program& program, std::string_view message);
// The stop operation without a message: shows "NO REASON GIVEN".
void stop(Program& program);
// Shows `shown` exactly as given (Ctrl-Break shows "Ctrl-Break" this way).
void show_stop_window(Program& program, std::string_view shown);

}  // namespace tav::app
