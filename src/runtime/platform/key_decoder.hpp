// The key decoder: a pure state machine that turns the bytes a terminal sends into the
// program's key codes (keys.hpp). It is fed one byte at a time with the time it arrived
// (milliseconds on any monotonic scale) and never reads a clock itself, so tests drive it with
// made-up times.
//
// Understood: xterm, tmux/screen, rxvt and Linux console sequences (CSI "ESC [" and SS3
// "ESC O", read up to their final byte 0x40..0x7E; the console's "ESC [ [ A".."ESC [ [ E";
// rxvt's "$ ^ @" modifier finals), xterm modifier parameters ("ESC [1;5C" is Ctrl-Right; a
// modifier with no Ctrl- key code of its own gives the plain key), CSI-u and modifyOtherKeys
// forms ("ESC [13;5u", "ESC [27;5;13~" are Ctrl-Enter), Alt+1..Alt+0 ("ESC 1".."ESC 0") as
// F1..F10 for terminals that keep the F-keys for themselves, Alt+letter ("ESC a"), "ESC Tab" as
// Shift-Tab, and UTF-8 text (or the text of a single-byte codeset) mapped to code page 437. A
// sequence the decoder does not know is swallowed whole, never typed; so are mouse reports (SGR
// "ESC [ < ... M" and X10 "ESC [ M" with its three raw bytes) and Alt with a printable byte
// other than a letter or digit. The terminal's own description of its keys (terminfo) can add
// sequences of the CSI and SS3 forms; they are looked up before the built-in tables.
//
// A lone Esc is told from the start of a sequence by time: it is released by expire() once
// esc_delay_ms have passed since it arrived with nothing after it. A sequence left unfinished
// that long is dropped.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <string>

namespace tav::platform {

// How long a lone Esc waits for the rest of a sequence, unless ESCDELAY says otherwise.
inline constexpr int kDefaultEscDelayMs = 50;
// Upper bound accepted from ESCDELAY.
inline constexpr int kMaxEscDelayMs = 10000;

// The Esc delay for an ESCDELAY value (milliseconds, as curses reads it): a decimal number
// 0..kMaxEscDelayMs; null, empty, malformed or out-of-range values give kDefaultEscDelayMs.
int esc_delay_from_env(const char* value);

struct KeyEvent {
  enum class Type {
    kKey,         // `code` is a key code of keys.hpp
    kBreak,       // Ctrl-C (0x03), or Ctrl+C in an extended form: Ctrl-Break
    kRepaint,     // Ctrl-L (0x0C): the terminal is to be repainted in full; not a key
    kUnmappable,  // a typed character with no code page 437 form; `code` is its code point
    kSuspend,     // Ctrl-Z (0x1A), or Ctrl+Z in an extended form: stop the program (job control)
  };
  Type type = Type::kKey;
  int code = 0;
  bool operator==(const KeyEvent&) const = default;
};

// What a fed byte did.
enum class DecodeStatus {
  kAccepted,    // one or more events are ready (take them with take())
  kIncomplete,  // the byte is part of a sequence that is not finished yet
  kRejected,    // the byte, and the unfinished sequence it ended, were dropped
};

class KeyDecoder {
 public:
  explicit KeyDecoder(int esc_delay_ms = kDefaultEscDelayMs);

  // One more sequence for a key: the bytes the terminal's description says that key sends.
  // Only sequences of the CSI ("ESC [") and SS3 ("ESC O") forms are taken; a later one for the
  // same bytes replaces the earlier.
  void add_sequence(const std::string& bytes, int code);
  // Typed bytes 0x80..0xFF are characters of a single-byte codeset, not UTF-8: to_unicode[b -
  // 0x80] is the code point of byte b, 0 when the codeset has none for it.
  void set_single_byte_codeset(const std::array<char32_t, 128>& to_unicode);

  // Feeds one byte that arrived at `now_ms`.
  DecodeStatus feed(uint8_t byte, int64_t now_ms);
  // Feeds each byte of `bytes`; answers the status of the last one (kAccepted if any byte
  // produced an event).
  DecodeStatus feed(const std::string& bytes, int64_t now_ms);

  // Applies the timeout at `now_ms`: a lone Esc that has waited esc_delay_ms or longer is
  // released as kEsc (true returned); an unfinished sequence that has waited as long is
  // dropped. Call it when no further byte arrived.
  bool expire(int64_t now_ms);

  // Milliseconds from `now_ms` until expire() would act; -1 when nothing is pending.
  int64_t ms_until_expiry(int64_t now_ms) const;
  // True while a byte sequence is unfinished.
  bool pending() const { return state_ != State::kGround; }

  bool has_event() const { return !events_.empty(); }
  KeyEvent take();  // the oldest ready event; has_event() must be true

 private:
  enum class State { kGround, kEsc, kCsi, kSs3, kLinuxF, kUtf8, kX10 };
  // One function per state: the byte that comes after what that state has read already.
  DecodeStatus ground(uint8_t byte);
  DecodeStatus after_esc(uint8_t byte);
  DecodeStatus in_csi(uint8_t byte);
  DecodeStatus in_ss3(uint8_t byte);
  DecodeStatus in_linux_f(uint8_t byte);
  DecodeStatus in_utf8(uint8_t byte);
  DecodeStatus in_x10(uint8_t byte);
  // The key the added sequences give for what has been read plus `final_byte`; 0 when none.
  int added_key(const char* intro, uint8_t final_byte) const;
  // Runs a sequence's finisher; accepted when it made a key, rejected when it was swallowed.
  DecodeStatus finish(void (KeyDecoder::*finisher)(uint8_t), uint8_t final_byte);
  void character(char32_t cp);           // a typed character: its code page 437 key, or unmappable
  DecodeStatus add_param(uint8_t byte);  // one more parameter byte of a sequence
  DecodeStatus restart(uint8_t byte);    // drop the sequence, take the byte afresh
  void key(int code) { events_.push_back({KeyEvent::Type::kKey, code}); }
  void finish_csi(uint8_t final_byte);
  void finish_ss3(uint8_t final_byte);
  void code_with_modifier(int code, int modifier);
  void reset();

  int esc_delay_ms_;
  State state_ = State::kGround;
  int64_t last_ms_ = 0;
  std::string params_;  // parameter and intermediate bytes of a CSI/SS3 sequence
  bool overlong_ = false;
  char32_t cp_ = 0;                          // UTF-8 code point so far
  int utf8_left_ = 0;                        // continuation bytes still expected
  uint8_t utf8_lo_ = 0x80, utf8_hi_ = 0xBF;  // allowed range of the next continuation byte
  int x10_left_ = 0;                         // raw bytes of an X10 mouse report still due
  std::map<std::string, int> added_;         // sequences from the terminal's description
  bool single_byte_ = false;
  std::array<char32_t, 128> high_{};  // single-byte codeset: bytes 0x80..0xFF to code points
  std::deque<KeyEvent> events_;
};

}  // namespace tav::platform
