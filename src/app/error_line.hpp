// ERRORLINE: one message on the bottom row about a problem the user can fix, followed by
// "... Any key to continue"; waits for one key (it stays the last key code) and puts the row back.
#pragma once

#include "app/program.hpp"

namespace tav::app {

// Adds ERRORLINE to the procedure table. Called as call(p, "ERRORLINE", {message}).
void register_error_line(Program& program);

}  // namespace tav::app
