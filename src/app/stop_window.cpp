#include "app/stop_window.hpp"

#include <string>

#include "runtime/platform/keys.hpp"
#include "runtime/text/fixed_text.hpp"

namespace tav::app {
namespace {

// The window: 7 rows by 50 columns at row 10, column 16, with a shadow. Inside it (rows and
// columns of the window): the title centred over the whole width on row 2, the message and the
// prompt centred in 46 columns from column 3 on rows 4 and 6.
constexpr int kTitle = 0, kMessage = 1;
constexpr int kTextWidth = 46;
constexpr std::string_view kPrompt = "Press Esc to quit program, Enter to continue";

constexpr fields::Item kItems[] = {
    {.kind = fields::Kind::kFrame,
     .row = 1,
     .col = 1,
     .rows = 7,
     .cols = 50,
     .text = "\xC9\xCD\xBB\xBA\xC8\xBC"},
    {.kind = fields::Kind::kString, .row = 2, .col = 2, .cols = 48, .var = kTitle},
    {.kind = fields::Kind::kString, .row = 4, .col = 3, .cols = kTextWidth, .var = kMessage},
    // 44 characters centred in 46: one blank each side.
    {.kind = fields::Kind::kText, .row = 6, .col = 4, .text = kPrompt},
};
constexpr fields::ScreenDef kScreen{{10, 16, 7, 50}, 0x4F, kItems, /*shadow=*/true};

}  // namespace

std::string_view version_text() {
  return "v" TAV_VERSION;
}

void show_stop_window(Program& program, std::string_view shown) {
  display::Screen& s = program.screen;
  // The window has its own colours whatever override a caller has set, and it leaves no trace:
  // the override, the cursor and the last key code are as they were once it closes, so the
  // program goes on exactly where it was.
  auto saved_override = s.colour_override();
  auto saved_cursor = s.cursor();
  int saved_key = program.keyboard.last_key();
  s.clear_colour_override();
  s.hide_cursor();
  // The title is centred over the window's 50 columns; the frame keeps its two outer ones.
  std::string title =
      text::centre("Program Stop  " + std::string(version_text()), 50).substr(1, 48);
  std::string message = text::centre(shown, kTextWidth);
  program.engine.open_screen(kScreen, {fields::Binding{title}, fields::Binding{message}});
  s.flush();
  for (;;) {
    int key = program.keyboard.read_raw_key();
    if (key == keys::kEsc || key == keys::kCtrlQ) {
      program.quit(0);
      break;  // only a quit handler under test returns
    }
    if (key == keys::kEnter || key == keys::kCtrlEnter) break;
  }
  program.engine.close_screen();
  program.keyboard.set_last_key(saved_key);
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
