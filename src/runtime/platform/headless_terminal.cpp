#include "runtime/platform/headless_terminal.hpp"

namespace tav::platform {

HeadlessTerminal::HeadlessTerminal() = default;

void HeadlessTerminal::push_key(int key) {
  script_.push_back({{InputKind::kKey, key}, {}});
}

void HeadlessTerminal::push_keys(std::initializer_list<int> keys) {
  for (int k : keys) push_key(k);
}

void HeadlessTerminal::push_text(std::string_view cp437) {
  for (char c : cp437) push_key(static_cast<unsigned char>(c));
}

void HeadlessTerminal::push_break() {
  script_.push_back({{InputKind::kBreak, 0}, {}});
}

void HeadlessTerminal::push_terminate() {
  script_.push_back({{InputKind::kTerminate, 0}, {}});
}

void HeadlessTerminal::push_action(std::function<void()> action) {
  script_.push_back({{InputKind::kTimeout, 0}, std::move(action)});
}

std::string HeadlessTerminal::row_text(int row) const {
  return text(row, 1, kCols);
}

std::string HeadlessTerminal::text(int row, int col, int len) const {
  std::string out;
  for (int i = 0; i < len; ++i) out.push_back(static_cast<char>(cell(row, col + i).ch));
  return out;
}

void HeadlessTerminal::present(const CellGrid& cells, const Cursor& cursor) {
  cells_ = cells;
  cursor_ = cursor;
  ++presents_;
  last_output_.clear();
  bytes_sent_ += writer_.render(cells, cursor, last_output_);
  if (present_hook_) present_hook_();
}

Input HeadlessTerminal::read_input(int timeout_ms) {
  if (timeout_ms == 0) {
    // A poll sees only what has been typed already: an action marks the point where the
    // program waits for its next key, so keys behind it are not typed yet, and the end of the
    // script (or a terminate) is kept for that wait.
    if (script_.empty() || script_.front().action ||
        script_.front().input.kind == InputKind::kTerminate)
      return {};
  } else {
    // Actions run as soon as a wait reaches them, so a check sees the screen as the program
    // left it when it asked for the next key.
    while (!script_.empty() && script_.front().action) {
      auto action = std::move(script_.front().action);
      script_.pop_front();
      action();
    }
    if (script_.empty()) return {InputKind::kTerminate, 0};
  }
  Input in = script_.front().input;
  script_.pop_front();
  if (in.kind == InputKind::kBreak) request_break();
  return in;
}

void HeadlessTerminal::beep(int hz, int hundredths) {
  beeps_.emplace_back(hz, hundredths);
}

}  // namespace tav::platform
