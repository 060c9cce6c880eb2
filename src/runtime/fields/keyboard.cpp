#include "runtime/fields/keyboard.hpp"

#include <algorithm>

namespace tav::fields {

Keyboard::Keyboard(platform::Terminal& terminal, display::Screen& screen)
    : terminal_(terminal), screen_(screen) {}

void Keyboard::add_stop_key(int key) {
  if (is_stop_key(key) || static_cast<int>(stop_keys_.size()) >= kMaxStopKeys) return;
  stop_keys_.push_back(key);
}

bool Keyboard::is_stop_key(int key) const {
  return std::find(stop_keys_.begin(), stop_keys_.end(), key) != stop_keys_.end();
}

void Keyboard::set_key_alias(int key, int as) {
  for (auto& a : aliases_) {
    if (a.first == key) {
      a.second = as;
      return;
    }
  }
  aliases_.emplace_back(key, as);
}

int Keyboard::alias(int key) const {
  for (const auto& a : aliases_)
    if (a.first == key) return a.second;
  return key;
}

void Keyboard::beep(int hz, int hundredths) {
  terminal_.beep(hz, hundredths);
}

bool Keyboard::drain_terminal() {
  const platform::Input in = terminal_.read_input(0);
  switch (in.kind) {
    case platform::InputKind::kKey:
      queue_.push_back(in.key);
      break;
    case platform::InputKind::kBreak:
      // Keys that came in the same read as the Ctrl-C stay in the terminal: they belong to the
      // stop window that the break opens, not to whoever polled.
      platform::request_break();
      return true;
    case platform::InputKind::kTerminate:
      // Acted on where it is found: a loop that only polls (a printout on a printer that has
      // stopped taking bytes) must still end at once. If the handler returns, the next read
      // answers Esc.
      terminate();
      queue_.push_back(keys::kEsc);
      break;
    case platform::InputKind::kTimeout:
      break;
  }
  return false;
}

void Keyboard::run_break_handler() {
  if (in_break_) return;  // a break while the stop window is up is ignored
  struct Guard {
    bool& flag;
    ~Guard() { flag = false; }
  } guard{in_break_};
  in_break_ = true;
  if (on_break_) on_break_();
}

int Keyboard::terminate() {
  terminate_pending_ = false;
  if (on_terminate_) on_terminate_();
  return keys::kEsc;
}

int Keyboard::wait_key() {
  for (;;) {
    if (terminate_pending_) return last_key_ = terminate();
    if (platform::take_break()) {
      run_break_handler();
      continue;
    }
    if (!queue_.empty()) {
      const int raw = queue_.front();
      queue_.pop_front();
      polls_since_wait_ = 0;
      return last_key_ = alias(raw);
    }
    screen_.flush();
    const platform::Input in = terminal_.read_input(-1);
    switch (in.kind) {
      case platform::InputKind::kKey:
        queue_.push_back(in.key);
        break;
      case platform::InputKind::kBreak:
        platform::request_break();  // the loop's next turn runs the handler
        break;
      case platform::InputKind::kTerminate:
        terminate_pending_ = true;
        break;
      case platform::InputKind::kTimeout:
        break;
    }
  }
}

int Keyboard::key_waiting() {
  if (queue_.empty()) drain_terminal();
  return queue_.empty() ? 0 : alias(queue_.front());
}

int Keyboard::take_waiting_key() {
  if (queue_.empty()) drain_terminal();
  if (queue_.empty()) return 0;
  const int raw = queue_.front();
  queue_.pop_front();
  return last_key_ = alias(raw);
}

bool Keyboard::poll_break() {
  if (++polls_since_wait_ >= kPollsBeforeRead) {
    polls_since_wait_ = 0;
    drain_terminal();
  }
  if (!platform::take_break()) return false;
  if (in_break_) return false;
  run_break_handler();
  return true;
}

int Keyboard::read_raw_key() {
  for (;;) {
    if (terminate_pending_) return terminate();
    screen_.flush();
    const platform::Input in = terminal_.read_input(-1);
    switch (in.kind) {
      case platform::InputKind::kKey:
        return in.key;
      case platform::InputKind::kBreak:
        platform::take_break();  // already answering one
        break;
      case platform::InputKind::kTerminate:
        terminate_pending_ = true;
        break;
      case platform::InputKind::kTimeout:
        break;
    }
  }
}

}  // namespace tav::fields
