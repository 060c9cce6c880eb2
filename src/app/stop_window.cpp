#include "app/stop_window.hpp"

#include <string>

#include "runtime/platform/keys.hpp"
#include "runtime/text/fixed_text.hpp"

namespace tav::app {
namespace {

// The window: 7 rows by 50 columns at row 10, column 16, with a shadow; texts centred in 46
// columns from column 18 (inside the frame, one blank of margin each side).
constexpr screen::Rect kWindow{10, 16, 7, 50};
constexpr uint8_t kAttr = 0x4F;
constexpr int kTitleRow = 11, kMessageRow = 13, kPromptRow = 15;
constexpr int kTextCol = 18, kTextWidth = 46;
constexpr std::string_view kPrompt = "Press Esc to quit program, Enter to continue";

void draw(screen::Screen& s, std::string_view shown) {
  s.open_window(kWindow, kAttr, /*shadow=*/true);
  const int top = kWindow.row, bottom = kWindow.row + kWindow.rows - 1;
  const int left = kWindow.col, right = kWindow.col + kWindow.cols - 1;
  for (int c = left + 1; c < right; ++c) {
    s.put(top, c, 0xCD, kAttr);
    s.put(bottom, c, 0xCD, kAttr);
  }
  for (int r = top + 1; r < bottom; ++r) {
    s.put(r, left, 0xBA, kAttr);
    s.put(r, right, 0xBA, kAttr);
  }
  s.put(top, left, 0xC9, kAttr);
  s.put(top, right, 0xBB, kAttr);
  s.put(bottom, left, 0xC8, kAttr);
  s.put(bottom, right, 0xBC, kAttr);
  std::string title = "Program Stop  " + std::string(version_text());
  s.show_text(kTitleRow, left, text::centre(title, kWindow.cols), kAttr);
  s.put(kTitleRow, left, 0xBA, kAttr);  // the centred title line must not cover the frame
  s.put(kTitleRow, right, 0xBA, kAttr);
  s.show_text(kMessageRow, kTextCol, text::centre(shown, kTextWidth), kAttr);
  s.show_text(kPromptRow, kTextCol, text::centre(kPrompt, kTextWidth), kAttr);
}

}  // namespace

std::string_view version_text() {
  return "v" TAV_VERSION;
}

void show_stop_window(Program& program, std::string_view shown) {
  screen::Screen& s = program.screen;
  // The window has its own colours whatever override a caller has set; the override and the
  // cursor are as they were once the window closes.
  auto saved_override = s.colour_override();
  auto saved_cursor = s.cursor();
  s.clear_colour_override();
  s.hide_cursor();
  draw(s, shown);
  s.flush();
  for (;;) {
    int key = program.keyboard.read_raw_key();
    if (key == keys::kEsc || key == keys::kCtrlQ) {
      program.quit(0);
      break;  // only a quit handler under test returns
    }
    if (key == keys::kEnter || key == keys::kCtrlEnter) break;
  }
  s.close_window();
  if (saved_override) s.set_colour_override(*saved_override & 0x0F, *saved_override >> 4);
  if (saved_cursor.visible) s.place_cursor(saved_cursor.row + 1, saved_cursor.col + 1);
  s.flush();
}

void stop(Program& program, std::string_view message) {
  std::string quoted = "'" + std::string(text::clip(message)) + "'";
  show_stop_window(program, quoted);
}

void stop(Program& program) {
  show_stop_window(program, "NO REASON GIVEN");
}

}  // namespace tav::app
