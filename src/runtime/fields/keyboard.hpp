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
  static constexpr int kDefaultHz = platform::kBeepHz;
  static constexpr int kDefaultHundredths = platform::kBeepHundredths;
  // poll_break() reads the terminal (without waiting) once every this many calls made since the
  // last key was taken, so a Ctrl-C typed during a long computation is seen; short loops between
  // two waits only test the break flag and leave the terminal's input where it is.
  static constexpr int kPollsBeforeRead = 256;

  Keyboard(platform::Terminal& terminal, display::Screen& screen);

  // Waits for one key; the key, read through the aliases, becomes last_key. A Ctrl-Break found
  // while waiting (the break flag, or a break read from the terminal) runs the break handler
  // first, then the wait goes on; keys typed before the break stay queued. Keys already queued
  // (by key_waiting) are taken first, without flushing or reading the terminal.
  int wait_key();
  // The next waiting key's code (through the aliases), left waiting; 0 when none. Never waits:
  // when nothing is queued it reads the terminal once without waiting.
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
  // whether the handler ran. It tests the break flag (set by SIGINT and by a Ctrl-C the
  // terminal has decoded) and reads the terminal only every kPollsBeforeRead calls. A break
  // found while the handler itself runs is dropped.
  void set_break_handler(std::function<void()> handler) { on_break_ = std::move(handler); }
  bool poll_break();

  // The program must end now (SIGTERM, SIGHUP, SIGQUIT, the end of a scripted input). The
  // handler is expected not to return (the program restores the terminal and ends; tests throw).
  // If it returns, the wait answers Esc.
  void set_terminate_handler(std::function<void()> handler) { on_terminate_ = std::move(handler); }

  // One key for the stop window itself: no aliases, no break handling (a break is ignored),
  // does not change last_key. It reads the terminal (after a flush) and leaves keys queued
  // before it alone: type-ahead never answers the stop window, and is still there afterwards.
  int read_raw_key();

  display::Screen& screen() { return screen_; }
  platform::Terminal& terminal() { return terminal_; }

 private:
  // Reads the terminal without waiting until it has queued one key, has nothing ready, or a break
  // came (true; the break flag is then set, and what followed the break is left unread).
  bool drain_terminal();
  void run_break_handler();
  int terminate();  // runs the terminate handler; answers Esc if it returns

  platform::Terminal& terminal_;
  display::Screen& screen_;
  std::deque<int> queue_;  // raw key codes read ahead (before aliases)
  std::vector<int> stop_keys_;
  std::vector<std::pair<int, int>> aliases_;
  int last_key_ = 0;
  std::function<void()> on_break_;
  std::function<void()> on_terminate_;
  bool in_break_ = false;
  bool terminate_pending_ = false;
  int polls_since_wait_ = 0;
};

}  // namespace tav::fields
