/*
 * Checks output for terminals that do not use UTF-8 and the settings derived from terminfo. A
 * converter and an AlternateCharset go into make_output_codeset; the resulting table gives, for a
 * code page 437 byte, what to send and whether the alternate set must be on, and AnsiWriter draws
 * with it. The terminfo test reads entries installed on the machine, so xterm, linux,
 * xterm-256color and dumb must exist there.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "runtime/platform/ansi_writer.hpp"
#include "runtime/platform/codeset.hpp"
#include "runtime/platform/keys.hpp"
#include "runtime/platform/posix_terminal.hpp"
#include "runtime/platform/terminfo.hpp"

namespace tav::platform {
namespace {

// C0 controls, 0x7F to 0x9F and anything above 0xFF give nullopt, which sends make_output_codeset
// on to its fallbacks: U+00E9 gives the byte E9, while ╔ (U+2554) gives nothing.
std::optional<std::string> latin1(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || cp > 0xFF) return std::nullopt;
  return std::string(1, static_cast<char>(cp));
}

// A VT100's line drawing, as terminfo describes it for tmux and screen.
const AlternateCharset kVt100Acs{"``aaffggjjkkllmmnnooppqqrrssttuuvvwwxxyyzz{{||}}~~",
                                 "\x1b(B\x1b)0", "\x0e", "\x0f"};

TEST(Codeset, EachCharacterInTheCodesetElseTheAlternateSetElseAscii) {
  const OutputCodeset with_acs = make_output_codeset(latin1, kVt100Acs);
  const OutputCodeset without = make_output_codeset(latin1, {});
  struct Case {
    uint8_t cp437;
    const char* with_acs;
    // True when the byte means line drawing only while the alternate set is on; without the
    // switch, l would appear as the letter.
    bool acs;
    const char* without_acs;
  };
  // The 0xF8 row shows the preference: kVt100Acs has a degree sign under f, yet the Latin-1 byte
  // is wanted.
  for (const Case& c : {
           Case{'A', "A", false, "A"}, Case{0x82, "\xe9", false, "\xe9"},  // é is in Latin-1
           Case{0xF8, "\xb0", false, "\xb0"},                              // so is °
           Case{0xFF, "\xa0", false, "\xa0"},                              // no-break space
           Case{0x00, " ", false, " "}, Case{0xC9, "l", true, "+"},        // ╔
           Case{0xBB, "k", true, "+"},                                     // ╗
           Case{0xCD, "q", true, "-"},                                     // ═
           Case{0xC4, "q", true, "-"},                                     // ─
           Case{0xBA, "x", true, "|"},                                     // ║
           Case{0xCC, "t", true, "+"},                                     // ╠
           Case{0xB9, "u", true, "+"},                                     // ╣
           Case{0xC5, "n", true, "+"},                                     // ┼
           Case{0xB1, "a", true, "#"},                                     // ▒
           Case{0xDB, "#", false, "#"},  // █: this acsc has no block
           Case{0x01, "?", false, "?"},  // ☺
       }) {
    const Glyph& g = with_acs.glyphs[c.cp437];
    EXPECT_EQ(g.bytes, c.with_acs) << std::hex << int{c.cp437};
    EXPECT_EQ(g.acs, c.acs) << std::hex << int{c.cp437};
    EXPECT_EQ(without.glyphs[c.cp437].bytes, c.without_acs) << std::hex << int{c.cp437};
    EXPECT_FALSE(without.glyphs[c.cp437].acs);
  }
  EXPECT_EQ(without.glyphs[0x18].bytes, "^");  // ↑
  // The Linux console's acsc maps the block and the arrows to characters of its own.
  const OutputCodeset linux_acs = make_output_codeset(
      latin1, {"++,,--..00``aaffgghhiijjkkllmmnnooppqqrrssttuuvvwwxxyyzz{{||}}~~", "\x1b)0", "\x0e",
               "\x0f"});
  // acsc is a list of pairs, the VT100 name and then the character to send: 00 makes the block 0,
  // and -- makes the up arrow a minus sign.
  EXPECT_EQ(linux_acs.glyphs[0xDB].bytes, "0");
  EXPECT_TRUE(linux_acs.glyphs[0x18].acs);
  EXPECT_EQ(linux_acs.glyphs[0x18].bytes, "-");
  // A terminal that names an acsc but no way into it has none.
  EXPECT_FALSE(make_output_codeset(latin1, {kVt100Acs.acsc, "", "", ""}).glyphs[0xC9].acs);
}

TEST(Codeset, WriterEntersAndLeavesTheAlternateSetAroundLineDrawing) {
  const OutputCodeset cs = make_output_codeset(latin1, kVt100Acs);
  AnsiWriter w;
  w.set_codeset(&cs);
  CellGrid g{};
  const uint8_t row[] = {'A', 0xC9, 0xCD, 0xBB, 0x82};
  // Only the characters are set; the attributes stay equal, so no colour sequence splits the bytes
  // expected below.
  for (size_t i = 0; i < sizeof row; ++i) g[i].ch = row[i];
  g[kRows * kCols - 1].ch = 0xBA;  // the screen ends in the alternate set
  std::string out;
  w.render(g, {}, out);
  EXPECT_NE(out.find("\x1b[2J\x1b(B\x1b)0"), std::string::npos) << "enabled with the repaint";
  // One switch in and one out cover the run of three, and the switch out has to precede the
  // Latin-1 byte.
  EXPECT_NE(out.find("A\x0elqk\x0f\xe9"), std::string::npos);
  EXPECT_EQ(out.substr(out.size() - 3), "\x0ex\x0f") << "a render leaves the alternate set";
  EXPECT_EQ(out.find("\xe2"), std::string::npos) << "no UTF-8";
  // A changed cell next to line drawing: only what is needed.
  g[2].ch = 0xC4;
  out.clear();
  w.render(g, {}, out);
  // Index 2 is row 1, column 3. Both 0xCD and 0xC4 are drawn as q here, but the cell itself
  // changed, so it is sent again.
  EXPECT_EQ(out, "\x1b[1;3H\x0eq\x0f");
}

TEST(Terminfo, DescriptionsOfKnownTerminalsAndTheRefusals) {
  TerminalDescription d;
  std::string error;
  ASSERT_TRUE(read_terminal_description("xterm", &d, &error)) << error;
  EXPECT_TRUE(d.can_address_cursor);
  EXPECT_EQ(d.colours, 8);
  EXPECT_FALSE(d.acsc.empty());
  EXPECT_EQ(d.smacs, "\x1b(0");
  // Captures d by reference, so it searches whichever description was read last. The reads are
  // asserted because a failed one would leave these checks without the entry they are about.
  auto has_key = [&](const std::string& bytes, int code) {
    for (const auto& k : d.keys)
      if (k.first == bytes && k.second == code) return true;
    return false;
  };
  EXPECT_TRUE(has_key("\x1bOP", keys::kF1));
  EXPECT_TRUE(has_key("\x1b[15~", keys::kF5));
  EXPECT_TRUE(has_key("\x1b[24~", keys::kF12));
  EXPECT_TRUE(has_key("\x1b[3~", keys::kDel));
  EXPECT_TRUE(has_key("\x1b[Z", keys::kShiftTab));

  ASSERT_TRUE(read_terminal_description("linux", &d, &error)) << error;
  EXPECT_TRUE(has_key("\x1b[[A", keys::kF1));
  ASSERT_TRUE(read_terminal_description("xterm-256color", &d, &error)) << error;
  EXPECT_EQ(d.colours, 256);

  // Reading dumb succeeds; that it cannot move the cursor is reported in the flag, not as an
  // error.
  ASSERT_TRUE(read_terminal_description("dumb", &d, &error)) << error;
  EXPECT_FALSE(d.can_address_cursor);
  EXPECT_FALSE(read_terminal_description("no-such-terminal-type", &d, &error));
  EXPECT_EQ(error, "the terminal type 'no-such-terminal-type' is not known to terminfo");
  // A null name is what getenv returns for an unset TERM, and the empty name below is refused too.
  EXPECT_FALSE(read_terminal_description(nullptr, &d, &error));
  EXPECT_EQ(error, "TERM is not set, so the terminal's abilities are unknown");
  EXPECT_FALSE(read_terminal_description("", &d, &error));
}

TEST(Terminfo, SettingsFromTheDescriptionTheEnvironmentAndTheCodeset) {
  TerminalDescription d;
  d.can_address_cursor = true;
  d.colours = 256;
  d.keys = {{"\x1b[11^", keys::kF5}};
  d.acsc = kVt100Acs.acsc;
  d.smacs = kVt100Acs.smacs;
  d.rmacs = kVt100Acs.rmacs;
  // The arguments after the type are the COLORTERM value, the Esc delay as text and whether output
  // is UTF-8. With no COLORTERM, the 256 colours decide the depth.
  TerminalSettings s = TerminalSettings::from(d, "screen-256color", nullptr, "25", true);
  EXPECT_EQ(s.depth, ColourDepth::k256);
  EXPECT_EQ(s.esc_delay_ms, 25);
  EXPECT_FALSE(s.linux_console);
  EXPECT_EQ(s.keys, d.keys);
  EXPECT_EQ(s.codeset, nullptr) << "UTF-8: written as today";
  EXPECT_FALSE(s.high_bytes);

  d.colours = 8;
  s = TerminalSettings::from(d, "linux", "truecolor", nullptr, false);
  // COLORTERM outranks the 8 colours of the description.
  EXPECT_EQ(s.depth, ColourDepth::kTrueColour);
  EXPECT_EQ(s.esc_delay_ms, kDefaultEscDelayMs);
  EXPECT_TRUE(s.linux_console);
  // The tests run in the C locale: ASCII only, line drawing in the alternate set.
  ASSERT_NE(s.codeset, nullptr);
  EXPECT_EQ(s.codeset->glyphs['x'].bytes, "x");
  // ASCII has no é and the alternate set offers none, so the last resort is a question mark.
  EXPECT_EQ(s.codeset->glyphs[0x82].bytes, "?");
  EXPECT_TRUE(s.codeset->glyphs[0xC9].acs);
  ASSERT_TRUE(s.high_bytes);
}

}  // namespace
}  // namespace tav::platform
