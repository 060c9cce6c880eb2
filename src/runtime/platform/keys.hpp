// The program's key codes. Characters are their own code page 437 byte (32 to 255); every other
// key has a code of 0x100 or more. The terminal's key decoder normalises every protocol to these.
#pragma once

namespace tav::keys {

inline constexpr int kEsc = 0x100;
inline constexpr int kEnter = 0x101;
inline constexpr int kBackspace = 0x102;
inline constexpr int kTab = 0x103;
inline constexpr int kHome = 0x105;
inline constexpr int kUp = 0x106;
inline constexpr int kPgUp = 0x107;
inline constexpr int kLeft = 0x109;
inline constexpr int kRight = 0x10A;
inline constexpr int kEnd = 0x10C;
inline constexpr int kDown = 0x10D;
inline constexpr int kPgDn = 0x10E;
inline constexpr int kIns = 0x10F;
inline constexpr int kDel = 0x110;
inline constexpr int kShiftTab = 0x114;
inline constexpr int kCtrlEnter = 0x118;
inline constexpr int kCtrlLeft = 0x119;
inline constexpr int kCtrlRight = 0x11A;
inline constexpr int kCtrlPgUp = 0x11C;
inline constexpr int kCtrlHome = 0x11D;
inline constexpr int kCtrlEnd = 0x11E;
inline constexpr int kCtrlPgDn = 0x120;

// Ctrl+A .. Ctrl+Z are 0x241 .. 0x25A (Ctrl+Q is 0x251).
constexpr int ctrl(char letter) {
  return 0x240 + (letter - 'A' + 1);
}
inline constexpr int kCtrlQ = 0x251;

// Alt+A .. Alt+Z are 0x2C1 .. 0x2DA, whichever case was typed. No screen gives them a meaning.
constexpr int alt(char letter) {
  return 0x2C0 + (letter - 'A' + 1);
}

// F1 .. F12 are 0x801 .. 0x80C; F11 and F12 have no meaning on any screen.
constexpr int f(int n) {
  return 0x800 + n;
}
inline constexpr int kF1 = 0x801;
inline constexpr int kF2 = 0x802;
inline constexpr int kF3 = 0x803;
inline constexpr int kF4 = 0x804;
inline constexpr int kF5 = 0x805;
inline constexpr int kF10 = 0x80A;
inline constexpr int kF11 = 0x80B;
inline constexpr int kF12 = 0x80C;

constexpr bool is_character(int key) {
  return key >= 32 && key <= 255;
}

}  // namespace tav::keys
