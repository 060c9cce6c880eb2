#include "runtime/platform/key_decoder.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "runtime/platform/keys.hpp"

namespace tav::platform {
namespace {

using Type = KeyEvent::Type;

KeyEvent K(int code) {
  return {Type::kKey, code};
}
const KeyEvent kBrk{Type::kBreak, 0};
const KeyEvent kRep{Type::kRepaint, 0};
const KeyEvent kSus{Type::kSuspend, 0};
KeyEvent U(int cp) {
  return {Type::kUnmappable, cp};
}

std::vector<KeyEvent> drain(KeyDecoder& d) {
  std::vector<KeyEvent> out;
  while (d.has_event()) out.push_back(d.take());
  return out;
}

// Feeds `bytes` in chunks cut at `cuts` (byte offsets), each chunk 1 ms after the previous one,
// then lets the Esc delay pass.
std::vector<KeyEvent> decode(const std::string& bytes, const std::vector<size_t>& cuts = {}) {
  KeyDecoder d;
  int64_t t = 1000;
  size_t start = 0;
  std::vector<size_t> ends = cuts;
  ends.push_back(bytes.size());
  for (size_t end : ends) {
    d.feed(bytes.substr(start, end - start), t);
    d.expire(t);
    ++t;
    start = end;
  }
  d.expire(t + kDefaultEscDelayMs);
  EXPECT_FALSE(d.pending()) << "left pending after: " << testing::PrintToString(bytes);
  return drain(d);
}

struct Case {
  std::string bytes;
  std::vector<KeyEvent> want;
};

std::vector<Case> cases() {
  using namespace keys;
  return {
      // Arrows, both forms, and xterm modifiers.
      {"\x1b[A", {K(kUp)}},
      {"\x1b[B", {K(kDown)}},
      {"\x1b[C", {K(kRight)}},
      {"\x1b[D", {K(kLeft)}},
      {"\x1bOA", {K(kUp)}},
      {"\x1bOB", {K(kDown)}},
      {"\x1bOC", {K(kRight)}},
      {"\x1bOD", {K(kLeft)}},
      {"\x1b[1;5C", {K(kCtrlRight)}},
      {"\x1b[1;5D", {K(kCtrlLeft)}},
      {"\x1b[1;5A", {K(kUp)}},  // no Ctrl-Up key code: the plain key
      {"\x1b[1;2B", {K(kDown)}},
      {"\x1b[1;3C", {K(kRight)}},  // Alt: plain
      {"\x1bO5C", {K(kCtrlRight)}},
      {"\x1bOc", {K(kCtrlRight)}},  // rxvt
      {"\x1bOd", {K(kCtrlLeft)}},
      {"\x1b[a", {K(kUp)}},  // rxvt Shift-Up
      // Home / End in every form.
      {"\x1bOH", {K(kHome)}},
      {"\x1bOF", {K(kEnd)}},
      {"\x1b[H", {K(kHome)}},
      {"\x1b[F", {K(kEnd)}},
      {"\x1b[1~", {K(kHome)}},
      {"\x1b[4~", {K(kEnd)}},
      {"\x1b[7~", {K(kHome)}},
      {"\x1b[8~", {K(kEnd)}},
      {"\x1b[1;5H", {K(kCtrlHome)}},
      {"\x1b[1;5F", {K(kCtrlEnd)}},
      {"\x1b[7^", {K(kCtrlHome)}},
      // Editing and paging keys.
      {"\x1b[2~", {K(kIns)}},
      {"\x1b[3~", {K(kDel)}},
      {"\x1b[3;2~", {K(kDel)}},
      {"\x1b[5~", {K(kPgUp)}},
      {"\x1b[6~", {K(kPgDn)}},
      {"\x1b[5;5~", {K(kCtrlPgUp)}},
      {"\x1b[6;5~", {K(kCtrlPgDn)}},
      {"\x1b[5^", {K(kCtrlPgUp)}},
      {"\x1b[6^", {K(kCtrlPgDn)}},
      {"\x1b[3$", {K(kDel)}},  // rxvt Shift-Del
      // Tab, Shift-Tab, Backspace, Enter, Ctrl-Enter.
      {"\t", {K(kTab)}},
      {"\x1b[Z", {K(kShiftTab)}},
      {"\x1b\t", {K(kShiftTab)}},
      {"\x7f", {K(kBackspace)}},
      {"\x08", {K(kBackspace)}},
      {"\r", {K(kEnter)}},
      {"\n", {K(kCtrlEnter)}},
      {"\x1b[13;5u", {K(kCtrlEnter)}},
      {"\x1b[27;5;13~", {K(kCtrlEnter)}},
      {"\x1b[13u", {K(kEnter)}},
      {"\x1bOM", {K(kEnter)}},
      {"\x1b[9;2u", {K(kShiftTab)}},
      {"\x1b[113;5u", {K(ctrl('Q'))}},
      {"\x1b[99;5u", {kBrk}},
      // F-keys: SS3, CSI, Linux console, modified, Alt+digit.
      {"\x1bOP", {K(f(1))}},
      {"\x1bOQ", {K(f(2))}},
      {"\x1bOR", {K(f(3))}},
      {"\x1bOS", {K(f(4))}},
      {"\x1b[1;2P", {K(f(1))}},
      {"\x1b[11~", {K(f(1))}},
      {"\x1b[12~", {K(f(2))}},
      {"\x1b[13~", {K(f(3))}},
      {"\x1b[14~", {K(f(4))}},
      {"\x1b[15~", {K(f(5))}},
      {"\x1b[17~", {K(f(6))}},
      {"\x1b[18~", {K(f(7))}},
      {"\x1b[19~", {K(f(8))}},
      {"\x1b[20~", {K(f(9))}},
      {"\x1b[21~", {K(f(10))}},
      {"\x1b[15;5~", {K(f(5))}},
      {"\x1b[[A", {K(f(1))}},
      {"\x1b[[B", {K(f(2))}},
      {"\x1b[[C", {K(f(3))}},
      {"\x1b[[D", {K(f(4))}},
      {"\x1b[[E", {K(f(5))}},
      {"\x1b"
       "1",
       {K(f(1))}},
      {"\x1b"
       "5",
       {K(f(5))}},
      {"\x1b"
       "9",
       {K(f(9))}},
      {"\x1b"
       "0",
       {K(f(10))}},
      // Control bytes.
      {"\x11", {K(kCtrlQ)}},
      {"\x01", {K(ctrl('A'))}},
      {"\x13", {K(ctrl('S'))}},
      {"\x1a", {kSus}},
      {"\x1b[122;5u", {kSus}},
      {"\x1b[27;5;90~", {kSus}},
      {"\x03", {kBrk}},
      {"\x0c", {kRep}},
      {std::string("\0", 1), {}},
      {"\x1c", {}},
      // Text.
      {"a", {K('a')}},
      {" ", {K(' ')}},
      {"~", {K('~')}},
      {"ab\x1b[Ac", {K('a'), K('b'), K(kUp), K('c')}},
      {"\xc3\xa9", {K(0x82)}},        // é
      {"\xc2\xb0", {K(0xF8)}},        // °
      {"\xc3\xb1", {K(0xA4)}},        // ñ
      {"\xc3\x9f", {K(0xE1)}},        // ß
      {"\xc2\xa0", {K(0xFF)}},        // no-break space
      {"\xe2\x96\x88", {K(0xDB)}},    // █
      {"\xe2\x82\xac", {U(0x20AC)}},  // € has no code page 437 form
      {"\xe2\x98\xba", {U(0x263A)}},  // ☺ is a control byte's glyph, not a character key
      {"\xf0\x9f\x99\x82", {U(0x1F642)}},
      // Invalid UTF-8: dropped, the next valid byte is read afresh.
      {"\x80", {}},
      {"\xff", {}},
      {"\xc0\xaf", {}},          // overlong '/'
      {"\xe0\x80\x80", {}},      // overlong
      {"\xed\xa0\x80", {}},      // surrogate
      {"\xf4\x90\x80\x80", {}},  // above U+10FFFF
      {"\xc3"
       "a",
       {K('a')}},
      {"\xe2\x82"
       "\x1b[B",
       {K(kDown)}},
      // Unknown sequences are swallowed whole, never typed.
      {"\x1b[99~x", {K('x')}},
      // F11, F12 and Alt+letter are keys (with no meaning anywhere, so they beep).
      {"\x1b[23~", {K(kF11)}},
      {"\x1b[24~", {K(kF12)}},
      {"\x1b[24;2~", {K(kF12)}},
      {"\x1bx", {K(alt('X'))}},
      {"\x1bQ", {K(alt('Q'))}},
      {"\x1b[97;3u", {K(alt('A'))}},
      {"\x1b[97;7u", {K(ctrl('A'))}},  // Ctrl+Alt: the Ctrl key
      // Mouse reports are swallowed: SGR, and X10 with its three raw bytes whatever they are.
      {"\x1b[M 05x", {K('x')}},
      {"\x1b[M\x23\x1b\xff\x1b[A", {K(kUp)}},
      {"\x1b[200~", {}},      // bracketed paste start
      {"\x1b[?1;2c", {}},     // device attributes reply
      {"\x1b[<0;10;5M", {}},  // mouse report
      {"\x1b[1;5E", {}},
      {"\x1bOz", {}},
      {"\x1b[[Z", {}},
      {"\x1b[" + std::string(40, '1') + "~a", {K('a')}},
      {"\x1b.", {}},  // Alt+punctuation has no key code
      {"\x1b\x7f", {}},
      // An Esc or control byte breaks a sequence and counts on its own.
      {"\x1b\x1b[A", {K(kEsc), K(kUp)}},
      {"\x1b\x03", {K(kEsc), kBrk}},
      {"\x1b[1\x03", {kBrk}},
      {"\x1b[1\x1b[B", {K(kDown)}},
      {"\x1bO\r", {K(kEnter)}},
      {"\x1b\r", {K(kEsc), K(kEnter)}},
      // A lone Esc, once the delay has passed.
      {"\x1b", {K(kEsc)}},
      {"x\x1b", {K('x'), K(kEsc)}},
  };
}

TEST(KeyDecoder, DecodesByteSequencesOfAllTerminalKinds) {
  for (const Case& c : cases()) {
    EXPECT_EQ(decode(c.bytes), c.want) << "bytes: " << testing::PrintToString(c.bytes);
  }
}

TEST(KeyDecoder, SplitReadsGiveTheSameKeys) {
  for (const Case& c : cases()) {
    // One byte at a time.
    std::vector<size_t> every;
    for (size_t i = 1; i < c.bytes.size(); ++i) every.push_back(i);
    EXPECT_EQ(decode(c.bytes, every), c.want) << "bytewise: " << testing::PrintToString(c.bytes);
    // Two chunks, cut at every place.
    for (size_t cut = 1; cut < c.bytes.size(); ++cut) {
      EXPECT_EQ(decode(c.bytes, {cut}), c.want)
          << "cut at " << cut << ": " << testing::PrintToString(c.bytes);
    }
  }
}

TEST(KeyDecoder, SequencesFromTheTerminalDescriptionComeFirst) {
  using namespace keys;
  KeyDecoder d;
  d.add_sequence("\x1b[11^", kF5);  // differs from the built-in meaning (Ctrl-F1)
  d.add_sequence("\x1bOw", kHome);  // built in: keypad 7
  d.add_sequence("\x1b[M", kF1);    // a console whose F1 looks like a mouse report
  d.add_sequence("\x1b[[A", kF10);  // the Linux console form
  d.add_sequence("\x1bx", kF2);     // not a CSI or SS3 sequence: not taken
  d.add_sequence("\x1b[1;2", kF3);  // no final byte: not taken
  d.feed(std::string("\x1b[11^\x1bOw\x1b[Mq\x1b[[A\x1bx\x1b[A\x1bOx"), 0);
  EXPECT_EQ(drain(d), (std::vector<KeyEvent>{K(kF5), K(kHome), K(kF1), K('q'), K(kF10), K(alt('X')),
                                             K(kUp), K('8')}));
}

TEST(KeyDecoder, SingleByteCodesetTextIsMappedToCodePage437) {
  std::array<char32_t, 128> latin1{};
  for (int b = 0xA0; b <= 0xFF; ++b) latin1[b - 0x80] = static_cast<char32_t>(b);
  KeyDecoder d;
  d.set_single_byte_codeset(latin1);
  // é, °, ñ, ¤ (no code page 437 form), 0x85 (nothing in the codeset), ASCII, a sequence.
  d.feed(std::string("\xe9\xb0\xf1\xa4\x85"
                     "a\x1b[B"),
         0);
  EXPECT_EQ(drain(d), (std::vector<KeyEvent>{K(0x82), K(0xF8), K(0xA4), U(0xA4), U(0x85), K('a'),
                                             K(keys::kDown)}));
}

TEST(KeyDecoder, AnswersAcceptedIncompleteRejected) {
  KeyDecoder d;
  EXPECT_EQ(d.feed(0x1B, 0), DecodeStatus::kIncomplete);
  EXPECT_EQ(d.feed('[', 0), DecodeStatus::kIncomplete);
  EXPECT_EQ(d.feed('1', 0), DecodeStatus::kIncomplete);
  EXPECT_EQ(d.feed('~', 0), DecodeStatus::kAccepted);
  EXPECT_EQ(drain(d), std::vector<KeyEvent>{K(keys::kHome)});
  EXPECT_EQ(d.feed(0x80, 0), DecodeStatus::kRejected);
  EXPECT_EQ(d.feed(std::string("\x1b[99~"), 0), DecodeStatus::kRejected);
  EXPECT_EQ(d.feed(0xC3, 0), DecodeStatus::kIncomplete);
  EXPECT_EQ(d.feed(0xA9, 0), DecodeStatus::kAccepted);
  EXPECT_EQ(drain(d), std::vector<KeyEvent>{K(0x82)});
  EXPECT_FALSE(d.pending());
}

TEST(KeyDecoder, LoneEscIsReleasedExactlyWhenTheDelayHasPassed) {
  for (int delay : {kDefaultEscDelayMs, 25, 100}) {
    SCOPED_TRACE(delay);
    KeyDecoder d(delay);
    d.feed(0x1B, 500);
    EXPECT_EQ(d.ms_until_expiry(500), delay);
    EXPECT_FALSE(d.expire(500 + delay - 1));  // just before: still waiting
    EXPECT_FALSE(d.has_event());
    EXPECT_EQ(d.ms_until_expiry(500 + delay - 1), 1);
    EXPECT_TRUE(d.expire(500 + delay));  // at: released
    EXPECT_EQ(drain(d), std::vector<KeyEvent>{K(keys::kEsc)});
    EXPECT_EQ(d.ms_until_expiry(500 + delay), -1);

    // A sequence whose next byte comes just before the delay is still a sequence.
    d.feed(0x1B, 1000);
    EXPECT_FALSE(d.expire(1000 + delay - 1));
    d.feed('[', 1000 + delay - 1);
    d.feed('B', 1000 + delay - 1);
    EXPECT_EQ(drain(d), std::vector<KeyEvent>{K(keys::kDown)});

    // After the delay the Esc stands alone and what follows is typed.
    d.feed(0x1B, 2000);
    EXPECT_TRUE(d.expire(2000 + delay + 1));
    d.feed('q', 2000 + delay + 1);
    EXPECT_EQ(drain(d), (std::vector<KeyEvent>{K(keys::kEsc), K('q')}));
  }
}

TEST(KeyDecoder, UnfinishedSequenceIsDroppedAfterTheDelay) {
  KeyDecoder d(50);
  d.feed(std::string("\x1b[1;"), 0);
  EXPECT_FALSE(d.expire(49));
  EXPECT_FALSE(d.expire(50));  // dropped, nothing released
  EXPECT_FALSE(d.pending());
  EXPECT_FALSE(d.has_event());
  d.feed('A', 60);
  EXPECT_EQ(drain(d), std::vector<KeyEvent>{K('A')});
}

TEST(KeyDecoder, ZeroDelayReleasesEscAtOnceButKeepsWholeSequences) {
  KeyDecoder d(0);
  d.feed(std::string("\x1b[A"), 7);
  d.expire(7);
  d.feed(0x1B, 8);
  d.expire(8);
  EXPECT_EQ(drain(d), (std::vector<KeyEvent>{K(keys::kUp), K(keys::kEsc)}));
}

TEST(KeyDecoder, EscDelayFromEnvironment) {
  EXPECT_EQ(esc_delay_from_env(nullptr), kDefaultEscDelayMs);
  EXPECT_EQ(esc_delay_from_env(""), kDefaultEscDelayMs);
  EXPECT_EQ(esc_delay_from_env("25"), 25);
  EXPECT_EQ(esc_delay_from_env("0"), 0);
  EXPECT_EQ(esc_delay_from_env("10000"), 10000);
  EXPECT_EQ(esc_delay_from_env("10001"), kDefaultEscDelayMs);
  EXPECT_EQ(esc_delay_from_env("99999999999999999999"), kDefaultEscDelayMs);
  EXPECT_EQ(esc_delay_from_env("-5"), kDefaultEscDelayMs);
  EXPECT_EQ(esc_delay_from_env("12ms"), kDefaultEscDelayMs);
  static_assert(kDefaultEscDelayMs >= 25 && kDefaultEscDelayMs <= 100);
}

}  // namespace
}  // namespace tav::platform
