#include "runtime/text/fixed_text.hpp"

#include <gtest/gtest.h>

namespace tav::text {
namespace {

TEST(FixedText, CentreTable) {
  struct Case {
    std::string_view in;
    size_t width;
    std::string_view out;
  } cases[] = {
      {"abc", 8, "   abc  "},         // 5 spare: 3 left, 2 right
      {"abcd", 8, "  abcd  "},        // even spare
      {"   abc", 8, "   abc  "},      // leading blanks are ignored
      {"", 5, "     "},               // all blank stays blank
      {"abcdefghij", 4, "abcd"},      // cut before centring
      {" a  ", 3, " a "},             // trims both sides
      {"Pancakes!", 34, "             Pancakes!            "},  // 13 left, 12 right
  };
  for (const auto& c : cases) EXPECT_EQ(centre(c.in, c.width), c.out) << "'" << c.in << "'";
}

TEST(FixedText, ClipCapitalsFit) {
  EXPECT_EQ(clip("ab  "), "ab");
  EXPECT_EQ(clip("    "), "");
  EXPECT_EQ(clip(" a"), " a");
  EXPECT_EQ(capitals("Crème brûlée z"), "CRèME BRûLéE Z");
  EXPECT_EQ(capitals("\x82\x8a{"), "\x82\x8a{");  // code page 437 letters unchanged
  EXPECT_EQ(fit("abc", 5), "abc  ");
  EXPECT_EQ(fit("abcdef", 3), "abc");
}

TEST(FixedText, AssignCutsAndPads) {
  Text<4> t("abcdef");
  EXPECT_EQ(t.view(), "abcd");
  t = "x";
  EXPECT_EQ(t.view(), "x   ");
  EXPECT_TRUE(Text<3>().blank());
  EXPECT_EQ(t.clipped(), "x");
}

}  // namespace
}  // namespace tav::text
