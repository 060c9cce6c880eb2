#include "runtime/platform/terminfo.hpp"

// <term.h> defines a macro for every capability's long name (lines, columns, bell, ...): it is
// included here only, after everything else.
#include <curses.h>
#include <term.h>
#include <unistd.h>

#include "runtime/platform/keys.hpp"

namespace tav::platform {
namespace {

// The key capabilities the program has key codes for.
struct KeyCap {
  const char* name;
  int code;
};
constexpr KeyCap kKeyCaps[] = {
    {"kf1", keys::kF1},        {"kf2", keys::kF2},      {"kf3", keys::kF3},
    {"kf4", keys::kF4},        {"kf5", keys::kF5},      {"kf6", keys::f(6)},
    {"kf7", keys::f(7)},       {"kf8", keys::f(8)},     {"kf9", keys::f(9)},
    {"kf10", keys::kF10},      {"kf11", keys::kF11},    {"kf12", keys::kF12},
    {"khome", keys::kHome},    {"kend", keys::kEnd},    {"kich1", keys::kIns},
    {"kdch1", keys::kDel},     {"kpp", keys::kPgUp},    {"knp", keys::kPgDn},
    {"kcbt", keys::kShiftTab}, {"kcuu1", keys::kUp},    {"kcud1", keys::kDown},
    {"kcub1", keys::kLeft},    {"kcuf1", keys::kRight}, {"kent", keys::kEnter},
};

// A string capability, empty when the description has none.
std::string string_cap(const char* name) {
  const char* s = tigetstr(name);
  if (s == nullptr || s == reinterpret_cast<const char*>(-1)) return {};
  return s;
}

}  // namespace

bool read_terminal_description(const char* term, TerminalDescription* out, std::string* error) {
  if (term == nullptr || *term == '\0') {
    *error = "TERM is not set, so the terminal's abilities are unknown";
    return false;
  }
  int status = 0;
  // With a status to fill in, setupterm reports instead of printing and exiting.
  if (setupterm(term, STDOUT_FILENO, &status) != OK) {
    *error = status == -1
                 ? "the terminfo database cannot be found"
                 : "the terminal type '" + std::string(term) + "' is not known to terminfo";
    return false;
  }
  TerminalDescription d;
  d.can_address_cursor = !string_cap("cup").empty();
  d.colours = tigetnum("colors");
  for (const KeyCap& k : kKeyCaps) {
    std::string bytes = string_cap(k.name);
    if (!bytes.empty()) d.keys.emplace_back(std::move(bytes), k.code);
  }
  d.acsc = string_cap("acsc");
  d.enacs = string_cap("enacs");
  d.smacs = string_cap("smacs");
  d.rmacs = string_cap("rmacs");
  del_curterm(cur_term);
  *out = std::move(d);
  return true;
}

}  // namespace tav::platform
