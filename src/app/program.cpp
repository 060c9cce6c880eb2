/*
 * Joins screen, keyboard and field engine over the lent terminal, and routes Ctrl-Break to the
 * stop window.
 */
#include "app/program.hpp"

#include <cstdlib>

#include "app/stop_window.hpp"

namespace tav::app {

// Members initialise in the class's declaration order, so screen and keyboard must stay declared
// before engine.
Program::Program(platform::Terminal& term, platform::Clock& clk, std::string dir)
    : terminal(term),
      clock(clk),
      screen(term),
      keyboard(term, screen),
      engine(screen, keyboard),
      directory(std::move(dir)),
      quit([](int code) { std::exit(code); }) {
  keyboard.set_break_handler([this] { show_stop_window(*this, "Ctrl-Break"); });
}

Program::~Program() = default;

}  // namespace tav::app
