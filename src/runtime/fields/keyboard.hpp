// Keyboard services: the one place keys are read. Owns the key aliases, the stop keys, the last
// key code and the Ctrl-Break and terminate hooks. Before every wait it flushes the screen, so
// what the user sees is always what the program drew.
#pragma once

#include <deque>
#include <functional>
#include <vector>

#include "runtime/platform/keys.hpp"
#include "runtime/platform/terminal.hpp"
#include "runtime/screen/screen.hpp"

namespace tav::fields {

class Keyboard {
 public:
  static constexpr int kMaxStopKeys = 16;
  static constexpr int kDefaultHz = 150;
  static constexpr int kDefaultHundredths = 16;

  Keyboard(platform::Terminal& terminal, screen::Screen& screen);

  // Waits for one key; the key, read through the aliases, becomes last_key. A Ctrl-Break found
  // while waiting runs the break handler, then the wait goes on.
  int wait_key();
  // The next waiting key's code (through the aliases), left waiting; 0 when none. Never waits.
  int key_waiting();
  // Takes the next waiting key, if any, without waiting: the key (it becomes last_key) or 0.
  int take_waiting_key();

  int last_key() const { return last_key_; }
  void set_last_key(int key) { last_key_ = key; }

  // Stop keys end any field's entry at once (up to 16; more are ignored).
  void clear_stop_keys() { stop_keys_.clear(); }
  void add_stop_key(int key);
  bool is_stop_key(int key) const;

  // From now on, key `key` reads as `as`. Aliases are not chained.
  void set_key_alias(int key, int as);
  int alias(int key) const;

  void beep(int hz = kDefaultHz, int hundredths = kDefaultHundredths);

  // Ctrl-Break. The handler (the stop window) runs when a break is found while waiting for a
  // key or at poll_break(). poll_break() is called at every decision of a loop; it answers
  // whether the handler ran.
  void set_break_handler(std::function<void()> handler) { on_break_ = std::move(handler); }
  bool poll_break();

  // The program must end now (SIGTERM, SIGHUP, SIGQUIT, the end of a scripted input). The
  // handler is expected not to return (the program restores the terminal and ends; tests throw).
  // If it returns, the wait answers Esc.
  void set_terminate_handler(std::function<void()> handler) { on_terminate_ = std::move(handler); }

  // One key for the stop window itself: no aliases, no break handling (a break is ignored),
  // does not change last_key.
  int read_raw_key();

  screen::Screen& screen() { return screen_; }
  platform::Terminal& terminal() { return terminal_; }

 private:
  // Moves whatever the terminal has ready into the queue without waiting; true if a break came.
  bool drain_terminal();

  platform::Terminal& terminal_;
  screen::Screen& screen_;
  std::deque<int> queue_;  // raw key codes read ahead (before aliases)
  std::vector<int> stop_keys_;
  std::vector<std::pair<int, int>> aliases_;
  int last_key_ = 0;
  std::function<void()> on_break_;
  std::function<void()> on_terminate_;
};

}  // namespace tav::fields
