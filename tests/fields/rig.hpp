// A field engine on a headless terminal, for tests: scripted keys in, cells out. The terminate
// handler throws Terminated, so a run ends when its script does.
#pragma once

#include <string>
#include <string_view>

#include "runtime/fields/field_engine.hpp"
#include "runtime/platform/headless_terminal.hpp"

namespace tav::fields::testing {

struct Terminated {};

struct Rig {
  platform::HeadlessTerminal term;
  display::Screen screen{term};
  Keyboard kb{term, screen};
  FieldEngine fe{screen, kb};

  Rig() {
    platform::take_break();  // the flag is process-wide: start every test without one
    kb.set_terminate_handler([] { throw Terminated{}; });
  }
  // The characters of the shown (flushed) screen.
  std::string shown(int row, int col, int len) const { return term.text(row, col, len); }
  // The characters of the cell buffer, flushed or not.
  std::string cells(int row, int col, int len) const {
    std::string out;
    for (int i = 0; i < len; ++i) out.push_back(static_cast<char>(screen.cell(row, col + i).ch));
    return out;
  }
};

}  // namespace tav::fields::testing
