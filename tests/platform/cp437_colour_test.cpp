/*
 * Pins the code page 437 tables and the colour conversion to exact values. Characters go from byte
 * to Unicode and UTF-8 and back again, also by way of KeyDecoder, so that a drawn character and a
 * typed one agree. Colours go from COLORTERM and the terminfo count to a depth, and from a PC
 * attribute byte and that depth to an SGR sequence.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "runtime/platform/colour.hpp"
#include "runtime/platform/cp437.hpp"
#include "runtime/platform/key_decoder.hpp"

namespace tav::platform {
namespace {

TEST(Cp437, EveryByteHasItsOwnGlyphAndMapsBack) {
  std::set<char32_t> seen;
  // Starts at 1 because 0x00 is drawn as a space: it would collide with 0x20 in the set, and a
  // space maps back to 0x20.
  for (int b = 1; b < 256; ++b) {
    char32_t cp = cp437_to_unicode(static_cast<uint8_t>(b));
    EXPECT_TRUE(seen.insert(cp).second) << "byte " << b << " shares its glyph";
    EXPECT_EQ(unicode_to_cp437(cp), b) << "byte " << b;
    // The UTF-8 bytes drawn decode, through the key decoder, to the same byte for every byte
    // that is a character key.
    if (b >= 0x20) {
      // A new decoder for each byte keeps a half-read sequence or leftover event from one byte out
      // of the next check.
      KeyDecoder d;
      d.feed(std::string(cp437_utf8(static_cast<uint8_t>(b))), 0);
      ASSERT_TRUE(d.has_event()) << "byte " << b;
      // For 0x7F the three UTF-8 bytes of ⌂ must give character key 0x7F, although a raw 0x7F byte
      // is decoded as Backspace.
      EXPECT_EQ(d.take(), (KeyEvent{KeyEvent::Type::kKey, b})) << "byte " << b;
    }
  }
  EXPECT_EQ(cp437_to_unicode(0x00), U' ');  // NUL is drawn blank
}

// The round trip alone would still pass if two entries of the table were swapped; these literal
// values tie bytes to their real glyphs.
TEST(Cp437, KnownGlyphs) {
  struct {
    uint8_t byte;
    char32_t cp;
    const char* utf8;
  } table[] = {
      {0x01, 0x263A, "\xe2\x98\xba"},  // ☺
      {0x03, 0x2665, "\xe2\x99\xa5"},  // ♥
      {0x10, 0x25BA, "\xe2\x96\xba"},  // ►
      {0x18, 0x2191, "\xe2\x86\x91"},  // ↑
      {0x19, 0x2193, "\xe2\x86\x93"},  // ↓
      {0x7F, 0x2302, "\xe2\x8c\x82"},  // ⌂
      {0x82, 0x00E9, "\xc3\xa9"},      // é
      {0xB3, 0x2502, "\xe2\x94\x82"},  // │
      {0xC9, 0x2554, "\xe2\x95\x94"},  // ╔
      {0xCD, 0x2550, "\xe2\x95\x90"},  // ═
      {0xDB, 0x2588, "\xe2\x96\x88"},  // █
      {0xDC, 0x2584, "\xe2\x96\x84"},  // ▄
      {0xDD, 0x258C, "\xe2\x96\x8c"},  // ▌
      {0xDE, 0x2590, "\xe2\x96\x90"},  // ▐
      {0xDF, 0x2580, "\xe2\x96\x80"},  // ▀
      {0xF8, 0x00B0, "\xc2\xb0"},      // °
      {0xFF, 0x00A0, "\xc2\xa0"},      // no-break space
      {'A', U'A', "A"},
  };
  for (const auto& t : table) {
    EXPECT_EQ(cp437_to_unicode(t.byte), t.cp) << int(t.byte);
    EXPECT_EQ(cp437_utf8(t.byte), t.utf8) << int(t.byte);
  }
}

TEST(Cp437, ReverseMapping) {
  EXPECT_EQ(unicode_to_cp437(U'é'), 0x82);
  EXPECT_EQ(unicode_to_cp437(U'°'), 0xF8);
  EXPECT_EQ(unicode_to_cp437(U'ñ'), 0xA4);
  EXPECT_EQ(unicode_to_cp437(U'Ñ'), 0xA5);
  EXPECT_EQ(unicode_to_cp437(U'ü'), 0x81);
  EXPECT_EQ(unicode_to_cp437(U'½'), 0xAB);
  EXPECT_EQ(unicode_to_cp437(U' '), 0x20);
  EXPECT_EQ(unicode_to_cp437(U'z'), 'z');
  EXPECT_EQ(unicode_to_cp437(U'€'), -1);
  // No nearest letter is substituted: ő gives -1 and not o. Since -1 means no such character, the
  // result must not be narrowed to a byte before it is checked.
  EXPECT_EQ(unicode_to_cp437(U'ő'), -1);
  EXPECT_EQ(unicode_to_cp437(0x0A), -1);  // a control character is not a glyph
  EXPECT_EQ(unicode_to_cp437(0x1F642), -1);
}

// Only the exact words truecolor and 24bit give true colour, whatever the count; otherwise 256 and
// up is k256, 8 to 255 is k16 and less is mono. Even 0x1000000 colours stay at k256 without one of
// those words.
TEST(Colour, DepthFromColortermElseTheColoursTerminfoGives) {
  struct {
    int colours;  // terminfo `colors`, -1 when not given
    const char* colorterm;
    ColourDepth want;
  } table[] = {
      {256, "truecolor", ColourDepth::kTrueColour},
      {8, "24bit", ColourDepth::kTrueColour},
      {-1, "truecolor", ColourDepth::kTrueColour},
      {256, nullptr, ColourDepth::k256},
      {0x1000000, "yes", ColourDepth::k256},
      {255, nullptr, ColourDepth::k16},
      {8, nullptr, ColourDepth::k16},
      {8, "truecolour", ColourDepth::k16},
      {7, nullptr, ColourDepth::kMono},
      {-1, "", ColourDepth::kMono},  // vt100: no colours
  };
  for (const auto& t : table) {
    EXPECT_EQ(colour_depth(t.colours, t.colorterm), t.want)
        << t.colours << " / " << (t.colorterm ? t.colorterm : "(unset)");
  }
}

TEST(Colour, PcNumbersSwapRedAndBlueForAnsi) {
  // PC numbers hold blue in bit 0 and red in bit 2, ANSI the reverse; green and brightness keep
  // their bits. So 1 (blue) becomes 4 and 11 (1011) becomes 14 (1110).
  const int want[16] = {0, 4, 2, 6, 1, 5, 3, 7, 8, 12, 10, 14, 9, 13, 11, 15};
  for (int pc = 0; pc < 16; ++pc) EXPECT_EQ(ansi16_index(pc), want[pc]) << pc;
}

TEST(Colour, AttributeToSgrAtEachDepth) {
  struct {
    ColourDepth depth;
    // The low four bits are the foreground, the next three the background and the top bit blink.
    // 0x4E at k16 is foreground 14, ANSI 11, so 93, and background 4, ANSI 1, so 41. The leading 0
    // in each result clears what an earlier attribute left on.
    uint8_t attr;
    const char* want;
  } table[] = {
      {ColourDepth::k16, 0x07, "\x1b[0;37;40m"},
      {ColourDepth::k16, 0x1F, "\x1b[0;97;44m"},  // bright white on blue
      {ColourDepth::k16, 0x4E, "\x1b[0;93;41m"},  // yellow on red
      {ColourDepth::k16, 0x36, "\x1b[0;33;46m"},  // brown on cyan
      {ColourDepth::k16, 0x30, "\x1b[0;30;46m"},
      {ColourDepth::k16, 0x8C, "\x1b[0;91;40;5m"},  // blink, never a bright background
      {ColourDepth::k16, 0xF1, "\x1b[0;34;47;5m"},
      {ColourDepth::k256, 0x1F, "\x1b[0;38;5;231;48;5;19m"},
      {ColourDepth::k256, 0x06, "\x1b[0;38;5;130;48;5;16m"},   // AA5500 → 175,95,0
      {ColourDepth::k256, 0x78, "\x1b[0;38;5;240;48;5;248m"},  // greys from the ramp
      {ColourDepth::k256, 0x4E, "\x1b[0;38;5;227;48;5;124m"},
      {ColourDepth::kTrueColour, 0x1F, "\x1b[0;38;2;255;255;255;48;2;0;0;170m"},
      {ColourDepth::kTrueColour, 0x06, "\x1b[0;38;2;170;85;0;48;2;0;0;0m"},
      {ColourDepth::kTrueColour, 0xB4, "\x1b[0;38;2;170;0;0;48;2;0;170;170;5m"},
      {ColourDepth::kMono, 0x07, "\x1b[0m"},
      {ColourDepth::kMono, 0x0F, "\x1b[0;1m"},    // bright: bold
      {ColourDepth::kMono, 0x70, "\x1b[0;7m"},    // on grey: reverse
      {ColourDepth::kMono, 0x4F, "\x1b[0;7;1m"},  // bright white on red
      {ColourDepth::kMono, 0x81, "\x1b[0;5m"},
  };
  for (const auto& t : table) {
    EXPECT_EQ(attr_sgr(t.attr, t.depth), t.want) << "attr " << int(t.attr);
  }
}

TEST(Colour, BrightBackgroundsStayBright) {
  struct {
    // A full 0 to 15 background, which an attribute byte cannot hold because its top bit is blink.
    // At k16, 12 becomes ANSI 9, the second bright colour, hence 101.
    int pc;
    ColourDepth depth;
    // Bare parameters, without the escape prefix or the final m, so the caller can join them to
    // others.
    const char* want;
  } table[] = {
      {12, ColourDepth::k16, "101"},  // light red
      {9, ColourDepth::k16, "104"},   // light blue
      {14, ColourDepth::k16, "103"},  // yellow
      {8, ColourDepth::k16, "100"},
      {14, ColourDepth::k256, "48;5;227"},
      {9, ColourDepth::kTrueColour, "48;2;85;85;255"},
  };
  for (const auto& t : table) {
    std::string out;
    append_bg_sgr(out, t.pc, t.depth);
    EXPECT_EQ(out, t.want) << t.pc;
  }
}

}  // namespace
}  // namespace tav::platform
