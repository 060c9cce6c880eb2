// MAIN: the main menu. A full-screen panel with today's date and time and three choices: browse
// and maintain the recipes (SHO_TAV), print them (PRN_TAV), or leave the program. Start-up calls
// it once; when it returns the program ends. A chosen procedure runs over the menu, and entry
// comes back to the menu with the highlight on the choice last taken.
#pragma once

#include <string>

#include "app/program.hpp"
#include "runtime/platform/clock.hpp"

namespace tav::screens {

// Adds MAIN to the procedure table (no parameters). Called as app::call(p, "MAIN").
void register_main_menu(app::Program& program);

// The menu's date display: mm/dd/yy, a leading zero of the month shown as a blank (8 bytes).
std::string menu_date(const platform::LocalTime& t);
// The menu's time display: hh:mm then AM or PM on a 12-hour clock, hour 0 shown as 12, a leading
// zero of the hour shown as a blank (7 bytes).
std::string menu_time(const platform::LocalTime& t);

}  // namespace tav::screens
