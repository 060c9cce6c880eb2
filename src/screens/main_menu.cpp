#include "screens/main_menu.hpp"

#include <cstdio>

#include "runtime/fields/screen_def.hpp"
#include "runtime/platform/keys.hpp"

namespace tav::screens {
namespace {

using fields::Item;
using fields::kCellAttr;
using fields::Kind;
using fields::MenuChoice;

// MAIN's variables, kept from one call to the next.
struct MainLocals {
  text::Text<32> MENU_PICK;  // text of the last choice taken; decides the highlight on entry
  text::Text<8> date;        // the date display
  text::Text<7> time;        // the time display
};

// Bindings of the menu screen (indexes into the vector given to open_screen).
enum Var { kMenuPick = 0, kDate = 1, kTime = 2 };

// The three choices: each shows from column 34, its initial standing apart at column 33.
constexpr MenuChoice kChoices[] = {
    {7, 34, "AVORIN DATABASE", 'T', 0x70, 0x0F},
    {9, 34, "RINT TAVORIN", 'P', kCellAttr, 0x0F},
    {11, 34, "UIT PROGRAM", 'Q', kCellAttr, 0x0F},
};

// The chef's-hat emblem at rows 18-23, columns 65-73, in half blocks.
constexpr std::string_view kEmblem[6] = {
    " \xDC\xDF\xDF\xDC\xDF\xDF\xDC ",  //  ▄▀▀▄▀▀▄
    "\xDD       \xDD",                 // ▌       ▌
    " \xDF\xDC\xDC\xDC\xDC\xDC\xDF ",  //  ▀▄▄▄▄▄▀
    "  \xDD   \xDD  ",                 //   ▌   ▌
    "  \xDD   \xDD  ",                 //   ▌   ▌
    "  \xDF\xDF\xDF\xDF\xDF  ",        //   ▀▀▀▀▀
};

constexpr Item kMenuItems[] = {
    {.kind = Kind::kBox, .row = 1, .col = 1, .rows = 1, .cols = 80, .attr = 0x1F},    // title bar
    {.kind = Kind::kBox, .row = 25, .col = 1, .rows = 1, .cols = 80, .attr = 0x1B},   // bottom bar
    {.kind = Kind::kBox, .row = 3, .col = 24, .rows = 19, .cols = 35, .attr = 0x70},  // panel
    {.kind = Kind::kText,
     .row = 1,
     .col = 15,
     .text = "V  E  L  M  O  R  A  N  T  E   ",
     .attr = 0x1F},
    {.kind = Kind::kText, .row = 1, .col = 48, .text = "T  A  V  O  R  I  N"},
    {.kind = Kind::kDisplay, .row = 3, .col = 5, .cols = 8, .var = kDate},
    {.kind = Kind::kDisplay, .row = 5, .col = 5, .cols = 7, .var = kTime},
    // The panel's double-line frame with a double tee across row 5 and a single one across 19.
    {.kind = Kind::kFrame,
     .row = 3,
     .col = 24,
     .rows = 19,
     .cols = 35,
     .text = "\xC9\xCD\xBB\xBA\xC8\xBC"},
    {.kind = Kind::kHLine, .row = 5, .col = 24, .cols = 35, .text = "\xCC\xCD\xB9"},
    {.kind = Kind::kHLine, .row = 19, .col = 24, .cols = 35, .text = "\xC7\xC4\xB6"},
    {.kind = Kind::kText,
     .row = 4,
     .col = 25,
     .text = "        M A I N   M E N U        ",
     .attr = 0x1F},
    {.kind = Kind::kText, .row = 7, .col = 33, .text = "T", .attr = 0x1F},
    {.kind = Kind::kText, .row = 9, .col = 33, .text = "P", .attr = 0x1F},
    {.kind = Kind::kText, .row = 11, .col = 33, .text = "Q", .attr = 0x1F},
    {.kind = Kind::kText,
     .row = 20,
     .col = 26,
     .text = "PRESS OPTION LETTER TO ACTIVATE",
     .attr = 0x70},
    {.kind = Kind::kText, .row = 20, .col = 39, .text = "L", .attr = 0x1F},
    {.kind = Kind::kText, .row = 18, .col = 65, .text = kEmblem[0], .attr = 0x4F},
    {.kind = Kind::kText, .row = 19, .col = 65, .text = kEmblem[1], .attr = 0x4F},
    {.kind = Kind::kText, .row = 20, .col = 65, .text = kEmblem[2], .attr = 0x4F},
    {.kind = Kind::kText, .row = 21, .col = 65, .text = kEmblem[3], .attr = 0x4F},
    {.kind = Kind::kText, .row = 22, .col = 65, .text = kEmblem[4], .attr = 0x4F},
    {.kind = Kind::kText, .row = 23, .col = 65, .text = kEmblem[5], .attr = 0x4F},
    // Input fields: two placeholders, then the menu.
    {.kind = Kind::kPlaceholder, .row = 25, .col = 1},
    {.kind = Kind::kPlaceholder, .row = 25, .col = 1},
    {.kind = Kind::kMenu, .row = 7, .col = 34, .cols = 32, .var = kMenuPick, .choices = kChoices},
};

constexpr fields::ScreenDef kMenuScreen{{1, 1, 25, 80}, 0x4F, kMenuItems};

long MAIN(app::Program& program, const app::Params&) {
  auto& locals = program.locals<MainLocals>();
  auto& engine = program.engine;
  auto& keyboard = program.keyboard;

  engine.open_screen(kMenuScreen,
                     {{locals.MENU_PICK.span()}, {locals.date.span()}, {locals.time.span()}});
  program.screen.hide_cursor();
  locals.MENU_PICK = "";
  const platform::LocalTime now = program.clock.now();
  locals.date = menu_date(now);
  locals.time = menu_time(now);
  engine.show_var(kDate);
  engine.show_var(kTime);
  keyboard.clear_stop_keys();
  keyboard.add_stop_key(keys::kF5);
  keyboard.add_stop_key(keys::kF10);

  for (;;) {
    keyboard.poll_break();
    engine.accept_field();
    if (keyboard.last_key() == keys::kF5) return 0;
    if (keyboard.last_key() == keys::kF10) {
      // The menu completed with no choice: take the highlighted one as Enter would.
      engine.store_fields();
      engine.select_field(engine.completed_field());
      engine.complete_rest();
      continue;
    }
    switch (engine.completed_field()) {
      case 1:  // reached backward over the placeholders: Esc leaves the program
        if (keyboard.last_key() == keys::kEsc) return 0;
        break;
      case 2:
        engine.select_field(engine.completed_field() + 1);
        break;
      case 3:
        switch (engine.menu_choice()) {
          case 1:
            app::call(program, "SHO_TAV");
            break;
          case 2:
            app::call(program, "PRN_TAV");
            break;
          case 3:
            return 0;
          default:
            break;
        }
        break;
      default:
        break;
    }
  }
}

}  // namespace

std::string menu_date(const platform::LocalTime& t) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%2d/%02d/%02d", t.month % 100, t.day % 100, t.year % 100);
  return buf;
}

std::string menu_time(const platform::LocalTime& t) {
  int hour = t.hour % 12;
  if (hour == 0) hour = 12;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%2d:%02d%s", hour, t.minute % 60, t.hour < 12 ? "AM" : "PM");
  return buf;
}

void register_main_menu(app::Program& program) {
  app::register_procedure(
      program, {.name = "MAIN", .kind = app::ProcKind::kProcedure, .params = {}, .body = &MAIN});
}

}  // namespace tav::screens
