// What the terminal's description in the terminfo database says about it: whether it can
// address the cursor, its colours, the sequences its keys send and its alternate character set
// for line drawing. Read once at start through libtinfo.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tav::platform {

struct TerminalDescription {
  bool can_address_cursor = false;                // has `cup`
  int colours = -1;                               // `colors`; -1 when not given
  std::vector<std::pair<std::string, int>> keys;  // (bytes, key code) from kf1, khome, ...
  std::string acsc;                               // pairs: line-drawing char, terminal's char
  std::string enacs, smacs, rmacs;  // enable, enter, leave the alternate character set
};

// Reads the description of terminal type `term` (the value of TERM; null or empty when unset).
// False, with *error telling why in words for the user, when TERM is unset or the database does
// not know the type. A type that is known but cannot address the cursor reads true; the caller
// tests can_address_cursor.
bool read_terminal_description(const char* term, TerminalDescription* out, std::string* error);

}  // namespace tav::platform
