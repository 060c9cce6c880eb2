#include "runtime/platform/key_decoder.hpp"

#include <vector>

#include "runtime/platform/cp437.hpp"
#include "runtime/platform/keys.hpp"

namespace tav::platform {
namespace {

constexpr size_t kMaxParams = 32;  // longer parameter strings are swallowed as unknown

bool is_final(uint8_t b) {
  return b >= 0x40 && b <= 0x7E;
}
bool is_param(uint8_t b) {
  return b >= 0x20 && b <= 0x3F;
}

// Numeric parameters of "1;5" style strings; an empty field is 0 (absent). Sub-parameters after
// ':' are ignored.
std::vector<int> numbers(const std::string& params) {
  std::vector<int> out{0};
  bool sub = false;
  for (char c : params) {
    if (c == ';') {
      out.push_back(0);
      sub = false;
    } else if (c == ':') {
      sub = true;
    } else if (c >= '0' && c <= '9' && !sub) {
      if (out.back() < 100000) out.back() = out.back() * 10 + (c - '0');
    }
  }
  return out;
}

// Ctrl held, from an xterm modifier parameter (1 + shift 1, alt 2, ctrl 4, meta 8).
bool ctrl_held(int modifier) {
  return modifier > 1 && ((modifier - 1) & 4) != 0;
}
bool shift_held(int modifier) {
  return modifier > 1 && ((modifier - 1) & 1) != 0;
}
bool alt_held(int modifier) {
  return modifier > 1 && ((modifier - 1) & 2) != 0;
}

bool is_letter(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
char upper_letter(int c) {
  return static_cast<char>(c >= 'a' ? c - 'a' + 'A' : c);
}

// Keys of the "CSI n ~" family (also rxvt's "CSI n ^ / $ / @"), 0 when unknown.
int tilde_key(int n, bool ctrl) {
  switch (n) {
    case 1:
    case 7:
      return ctrl ? keys::kCtrlHome : keys::kHome;
    case 4:
    case 8:
      return ctrl ? keys::kCtrlEnd : keys::kEnd;
    case 2:
      return keys::kIns;
    case 3:
      return keys::kDel;
    case 5:
      return ctrl ? keys::kCtrlPgUp : keys::kPgUp;
    case 6:
      return ctrl ? keys::kCtrlPgDn : keys::kPgDn;
    default:
      break;
  }
  if (n >= 11 && n <= 15) return keys::f(n - 10);
  if (n >= 17 && n <= 21) return keys::f(n - 11);
  if (n == 23 || n == 24) return keys::f(n - 12);  // F11, F12
  return 0;
}

// Keys of a final letter shared by CSI and SS3 (arrows, Home/End, F1..F4), 0 when unknown.
int letter_key(uint8_t final_byte, bool ctrl) {
  switch (final_byte) {
    case 'A':
      return keys::kUp;
    case 'B':
      return keys::kDown;
    case 'C':
      return ctrl ? keys::kCtrlRight : keys::kRight;
    case 'D':
      return ctrl ? keys::kCtrlLeft : keys::kLeft;
    case 'H':
      return ctrl ? keys::kCtrlHome : keys::kHome;
    case 'F':
      return ctrl ? keys::kCtrlEnd : keys::kEnd;
    case 'P':
    case 'Q':
    case 'R':
    case 'S':
      return keys::f(final_byte - 'P' + 1);
    default:
      return 0;
  }
}

}  // namespace

int esc_delay_from_env(const char* value) {
  if (!value || !*value) return kDefaultEscDelayMs;
  long v = 0;
  for (const char* p = value; *p; ++p) {
    if (*p < '0' || *p > '9') return kDefaultEscDelayMs;
    v = v * 10 + (*p - '0');
    if (v > kMaxEscDelayMs) return kDefaultEscDelayMs;
  }
  return static_cast<int>(v);
}

KeyDecoder::KeyDecoder(int esc_delay_ms)
    : esc_delay_ms_(esc_delay_ms < 0 ? kDefaultEscDelayMs : esc_delay_ms) {}

KeyEvent KeyDecoder::take() {
  KeyEvent e = events_.front();
  events_.pop_front();
  return e;
}

void KeyDecoder::reset() {
  state_ = State::kGround;
  params_.clear();
  overlong_ = false;
  utf8_left_ = 0;
  x10_left_ = 0;
}

DecodeStatus KeyDecoder::feed(const std::string& bytes, int64_t now_ms) {
  bool any = false;
  DecodeStatus s = DecodeStatus::kAccepted;
  for (char c : bytes) {
    s = feed(static_cast<uint8_t>(c), now_ms);
    any = any || s == DecodeStatus::kAccepted;
  }
  return any ? DecodeStatus::kAccepted : s;
}

DecodeStatus KeyDecoder::feed(uint8_t b, int64_t now_ms) {
  last_ms_ = now_ms;
  switch (state_) {
    case State::kGround:
      return ground(b);
    case State::kEsc:
      return after_esc(b);
    case State::kCsi:
      return in_csi(b);
    case State::kSs3:
      return in_ss3(b);
    case State::kLinuxF:
      return in_linux_f(b);
    case State::kUtf8:
      return in_utf8(b);
    case State::kX10:
      return in_x10(b);
  }
  return DecodeStatus::kRejected;
}

DecodeStatus KeyDecoder::after_esc(uint8_t b) {
  // Pre: ESC.
  if (b == '[') {
    state_ = State::kCsi;
    return DecodeStatus::kIncomplete;
  }
  if (b == 'O') {
    state_ = State::kSs3;
    return DecodeStatus::kIncomplete;
  }
  reset();
  if (b >= '1' && b <= '9') {
    key(keys::f(b - '0'));  // Alt+1 .. Alt+9
    return DecodeStatus::kAccepted;
  }
  if (b == '0') {
    key(keys::kF10);  // Alt+0
    return DecodeStatus::kAccepted;
  }
  if (b == 0x09) {
    key(keys::kShiftTab);  // Linux console
    return DecodeStatus::kAccepted;
  }
  if (b == 0x1B) {
    // The first Esc was a key of its own; the second may start a sequence.
    key(keys::kEsc);
    state_ = State::kEsc;
    return DecodeStatus::kAccepted;
  }
  if (is_letter(b)) {
    key(keys::alt(upper_letter(b)));
    return DecodeStatus::kAccepted;
  }
  if (b >= 0x20 && b <= 0x7F) return DecodeStatus::kRejected;  // Alt+character: no key
  // Any other byte: the Esc was alone; the byte stands for itself.
  key(keys::kEsc);
  ground(b);
  return DecodeStatus::kAccepted;
}

DecodeStatus KeyDecoder::in_csi(uint8_t b) {
  // Pre: ESC [ and params_.
  if (params_.empty() && b == '[' && !overlong_) {
    state_ = State::kLinuxF;
    return DecodeStatus::kIncomplete;
  }
  if (params_.empty() && b == 'M' && !overlong_ && !added_key("\x1b[", b)) {
    state_ = State::kX10;  // an X10 mouse report: three raw bytes follow
    x10_left_ = 3;
    return DecodeStatus::kIncomplete;
  }
  if (is_param(b)) {
    // rxvt ends shifted keys with '$' (an intermediate byte elsewhere).
    if (b == '$' && !params_.empty() && params_.back() >= '0' && params_.back() <= '9')
      return finish(&KeyDecoder::finish_csi, b);
    return add_param(b);
  }
  if (is_final(b)) return finish(&KeyDecoder::finish_csi, b);
  return restart(b);  // a control or non-ASCII byte breaks the sequence
}

DecodeStatus KeyDecoder::in_ss3(uint8_t b) {
  // Pre: ESC O and params_.
  if (is_param(b)) return add_param(b);
  if (is_final(b)) return finish(&KeyDecoder::finish_ss3, b);
  return restart(b);
}

DecodeStatus KeyDecoder::in_x10(uint8_t) {
  // Pre: ESC [ M and 3 - x10_left_ bytes of the report (button, column, row).
  if (--x10_left_ > 0) return DecodeStatus::kIncomplete;
  reset();
  return DecodeStatus::kRejected;  // swallowed: no key
}

DecodeStatus KeyDecoder::in_linux_f(uint8_t b) {
  // Pre: ESC [ [.
  if (int k = added_key("\x1b[[", b)) {
    reset();
    key(k);
    return DecodeStatus::kAccepted;
  }
  reset();
  if (b >= 'A' && b <= 'E') {
    key(keys::f(b - 'A' + 1));
    return DecodeStatus::kAccepted;
  }
  if (is_final(b) || is_param(b)) return DecodeStatus::kRejected;
  return restart(b);
}

DecodeStatus KeyDecoder::in_utf8(uint8_t b) {
  // Pre: a UTF-8 lead byte and some continuation bytes; cp_ holds their bits.
  if (b < utf8_lo_ || b > utf8_hi_) return restart(b);
  cp_ = (cp_ << 6) | (b & 0x3F);
  utf8_lo_ = 0x80;
  utf8_hi_ = 0xBF;
  if (--utf8_left_ > 0) return DecodeStatus::kIncomplete;
  reset();
  character(cp_);
  return DecodeStatus::kAccepted;
}

DecodeStatus KeyDecoder::finish(void (KeyDecoder::*finisher)(uint8_t), uint8_t final_byte) {
  const size_t events_before = events_.size();
  const int added = added_key(state_ == State::kSs3 ? "\x1bO" : "\x1b[", final_byte);
  if (added) {
    reset();
    key(added);
  } else {
    (this->*finisher)(final_byte);
  }
  return events_.size() > events_before ? DecodeStatus::kAccepted : DecodeStatus::kRejected;
}

int KeyDecoder::added_key(const char* intro, uint8_t final_byte) const {
  if (added_.empty() || overlong_) return 0;
  auto it = added_.find(intro + params_ + static_cast<char>(final_byte));
  return it == added_.end() ? 0 : it->second;
}

void KeyDecoder::add_sequence(const std::string& bytes, int code) {
  // ESC, the introducer, parameter bytes, one final byte: the forms the states above read.
  if (bytes.size() < 3 || bytes[0] != '\x1b' || (bytes[1] != '[' && bytes[1] != 'O')) return;
  if (!is_final(static_cast<uint8_t>(bytes.back()))) return;
  for (size_t i = 2; i + 1 < bytes.size(); ++i)
    if (!is_param(static_cast<uint8_t>(bytes[i])) &&
        !(bytes[1] == '[' && i == 2 && bytes[i] == '['))
      return;
  added_[bytes] = code;
}

void KeyDecoder::set_single_byte_codeset(const std::array<char32_t, 128>& to_unicode) {
  single_byte_ = true;
  high_ = to_unicode;
}

void KeyDecoder::character(char32_t cp) {
  const int ch = unicode_to_cp437(cp);
  if (ch >= 0x20)
    key(ch);
  else
    events_.push_back({KeyEvent::Type::kUnmappable, static_cast<int>(cp)});
}

DecodeStatus KeyDecoder::add_param(uint8_t b) {
  if (params_.size() < kMaxParams)
    params_.push_back(static_cast<char>(b));
  else
    overlong_ = true;  // swallowed whole once its final byte comes
  return DecodeStatus::kIncomplete;
}

DecodeStatus KeyDecoder::restart(uint8_t b) {
  // A byte that breaks a sequence: the sequence is dropped and the byte taken afresh, so an Esc
  // or a Ctrl-C in it is not lost.
  reset();
  if (ground(b) == DecodeStatus::kAccepted) return DecodeStatus::kAccepted;
  return pending() ? DecodeStatus::kIncomplete : DecodeStatus::kRejected;
}

DecodeStatus KeyDecoder::ground(uint8_t b) {
  switch (b) {
    case 0x1B:
      state_ = State::kEsc;
      return DecodeStatus::kIncomplete;
    case 0x03:
      events_.push_back({KeyEvent::Type::kBreak, 0});
      return DecodeStatus::kAccepted;
    case 0x0C:
      events_.push_back({KeyEvent::Type::kRepaint, 0});
      return DecodeStatus::kAccepted;
    case 0x1A:
      events_.push_back({KeyEvent::Type::kSuspend, 0});
      return DecodeStatus::kAccepted;
    case 0x09:
      key(keys::kTab);
      return DecodeStatus::kAccepted;
    case 0x0D:
      key(keys::kEnter);
      return DecodeStatus::kAccepted;
    case 0x0A:
      key(keys::kCtrlEnter);
      return DecodeStatus::kAccepted;
    case 0x08:
    case 0x7F:
      key(keys::kBackspace);
      return DecodeStatus::kAccepted;
    default:
      break;
  }
  if (b >= 0x01 && b <= 0x1A) {
    key(keys::ctrl(static_cast<char>('A' + b - 1)));
    return DecodeStatus::kAccepted;
  }
  if (b >= 0x20 && b < 0x7F) {
    key(b);
    return DecodeStatus::kAccepted;
  }
  if (b >= 0x80 && single_byte_) {
    const char32_t cp = high_[b - 0x80];
    if (cp != 0)
      character(cp);
    else
      events_.push_back({KeyEvent::Type::kUnmappable, b});
    return DecodeStatus::kAccepted;
  }
  if (b >= 0xC2 && b <= 0xF4) {
    state_ = State::kUtf8;
    utf8_lo_ = 0x80;
    utf8_hi_ = 0xBF;
    if (b <= 0xDF) {
      utf8_left_ = 1;
      cp_ = b & 0x1F;
    } else if (b <= 0xEF) {
      utf8_left_ = 2;
      cp_ = b & 0x0F;
      if (b == 0xE0) utf8_lo_ = 0xA0;  // no overlong forms
      if (b == 0xED) utf8_hi_ = 0x9F;  // no surrogates
    } else {
      utf8_left_ = 3;
      cp_ = b & 0x07;
      if (b == 0xF0) utf8_lo_ = 0x90;
      if (b == 0xF4) utf8_hi_ = 0x8F;  // nothing above U+10FFFF
    }
    return DecodeStatus::kIncomplete;
  }
  // NUL, Ctrl-\ .. Ctrl-_, stray continuation bytes and bytes no UTF-8 form starts with.
  return DecodeStatus::kRejected;
}

void KeyDecoder::code_with_modifier(int code, int modifier) {
  const bool ctrl = ctrl_held(modifier);
  switch (code) {
    case 13:
      key(ctrl ? keys::kCtrlEnter : keys::kEnter);
      return;
    case 9:
      key(shift_held(modifier) ? keys::kShiftTab : keys::kTab);
      return;
    case 27:
      key(keys::kEsc);
      return;
    case 8:
    case 127:
      key(keys::kBackspace);
      return;
    default:
      break;
  }
  if (ctrl && is_letter(code)) {
    const char letter = upper_letter(code);
    if (letter == 'C') {
      events_.push_back({KeyEvent::Type::kBreak, 0});
    } else if (letter == 'L') {
      events_.push_back({KeyEvent::Type::kRepaint, 0});
    } else if (letter == 'Z') {
      events_.push_back({KeyEvent::Type::kSuspend, 0});
    } else {
      key(keys::ctrl(letter));
    }
    return;
  }
  if (alt_held(modifier) && is_letter(code)) {
    key(keys::alt(upper_letter(code)));
    return;
  }
  if (code >= 0x20 && code < 0x7F) {
    key(code);
    return;
  }
  if (code >= 0xA0 && code <= 0x10FFFF) character(static_cast<char32_t>(code));
  // Anything else (keypad and media keys of the extended protocols) has no key code.
}

void KeyDecoder::finish_csi(uint8_t f) {
  const std::string params = params_;
  const bool bad = overlong_;
  reset();
  if (bad || (!params.empty() && params[0] >= '<' && params[0] <= '?')) return;  // private
  std::vector<int> n = numbers(params);
  const int modifier = n.size() >= 2 ? n[1] : 1;
  int k = 0;
  switch (f) {
    case '~':
      if (n[0] == 27 && n.size() >= 3) {
        code_with_modifier(n[2], n[1]);  // modifyOtherKeys: CSI 27 ; mod ; code ~
        return;
      }
      k = tilde_key(n[0], ctrl_held(modifier));
      break;
    case '^':  // rxvt: Ctrl
    case '@':  // rxvt: Ctrl+Shift
      k = tilde_key(n[0], true);
      break;
    case '$':  // rxvt: Shift
      k = tilde_key(n[0], false);
      break;
    case 'u':
      if (n[0] > 0) code_with_modifier(n[0], modifier);
      return;
    case 'Z':
      k = keys::kShiftTab;
      break;
    case 'a':  // rxvt: Shift+arrows
      k = keys::kUp;
      break;
    case 'b':
      k = keys::kDown;
      break;
    case 'c':
      k = keys::kRight;
      break;
    case 'd':
      k = keys::kLeft;
      break;
    default:
      k = letter_key(f, ctrl_held(modifier));
      break;
  }
  if (k) key(k);
}

void KeyDecoder::finish_ss3(uint8_t f) {
  const std::string params = params_;
  const bool bad = overlong_;
  reset();
  if (bad) return;
  std::vector<int> n = numbers(params);
  // Old xterms put the modifier straight after O ("ESC O 5 C"); newer ones send "ESC O 1;5C".
  const int modifier = n.size() >= 2 ? n[1] : n[0];
  int k = letter_key(f, ctrl_held(modifier));
  if (!k) {
    switch (f) {
      case 'a':  // rxvt: Ctrl+arrows
        k = keys::kUp;
        break;
      case 'b':
        k = keys::kDown;
        break;
      case 'c':
        k = keys::kCtrlRight;
        break;
      case 'd':
        k = keys::kCtrlLeft;
        break;
      case 'M':  // keypad Enter in application mode
        k = keys::kEnter;
        break;
      case 'j':
        k = '*';
        break;
      case 'k':
        k = '+';
        break;
      case 'l':
        k = ',';
        break;
      case 'm':
        k = '-';
        break;
      case 'n':
        k = '.';
        break;
      case 'o':
        k = '/';
        break;
      case 'X':
        k = '=';
        break;
      default:
        if (f >= 'p' && f <= 'y') k = '0' + (f - 'p');
        break;
    }
  }
  if (k) key(k);
}

bool KeyDecoder::expire(int64_t now_ms) {
  if (state_ == State::kGround || now_ms - last_ms_ < esc_delay_ms_) return false;
  const bool lone_esc = state_ == State::kEsc;
  reset();
  if (lone_esc) key(keys::kEsc);
  return lone_esc;
}

int64_t KeyDecoder::ms_until_expiry(int64_t now_ms) const {
  if (state_ == State::kGround) return -1;
  int64_t left = last_ms_ + esc_delay_ms_ - now_ms;
  return left < 0 ? 0 : left;
}

}  // namespace tav::platform
