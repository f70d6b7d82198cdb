#include "base/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qelvo::base {
namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(Neutralize, ControlsBecomeReplacementMarksAndTextSurvives) {
  struct Case {
    std::string in;
    Lines lines;
    std::string indent;
    std::string out;
  };
  const Case cases[] = {
      {"", Lines::Single, "", ""},
      {"Alice \xE6\x84\x9B\xE9\xBA\x97\xE7\xB5\xB2 \xC2\xA0~", Lines::Single, "",
       "Alice \xE6\x84\x9B\xE9\xBA\x97\xE7\xB5\xB2 \xC2\xA0~"},  // CJK, NBSP and '~' kept
      // Window title (OSC ... BEL) and screen clear (CSI 2J).
      {"\x1B]0;owned\x07\x1B[2J", Lines::Single, "", R + "]0;owned" + R + R + "[2J"},
      {"a\tb\nc\rd", Lines::Single, "", "a" + R + "b" + R + "c" + R + "d"},
      {"a\tb\nc\rd", Lines::Multi, "    ", "a\tb\n    c" + R + "d"},
      {"x\n\ny\n", Lines::Multi, "> ", "x\n> \n> y\n> "},
      {std::string("n\0l", 3) + "\x7F", Lines::Multi, "", "n" + R + "l" + R},
      // C1 controls as characters: U+0080, U+0085 (NEL), U+009B (CSI), U+009F;
      // U+00A0 is the first character after them and stays.
      {"\xC2\x80\xC2\x85\xC2\x9B\xC2\x9F\xC2\xA0", Lines::Multi, "", R + R + R + R + "\xC2\xA0"},
      // A lone 8-bit CSI byte and other broken sequences are shown lossily.
      {"\x9B"
       "31m\xE4\xBD\xFF",
       Lines::Single, "", R + "31m" + R + R},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(neutralize(c.in, c.lines, c.indent), c.out) << c.in;
  }
}

TEST(WhiteSpace, EveryUnicodeWhiteSpaceCharacterAndNothingElse) {
  const char* const spaces[] = {
      "\t",           "\n",           "\v",
      "\f",           "\r",           " ",
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80",
      "\xE2\x80\x80", "\xE2\x80\x85", "\xE2\x80\x8A",  // U+2000, U+2005, U+200A
      "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
      "\xE2\x81\x9F", "\xE3\x80\x80",
  };
  for (const std::string s : spaces) {
    EXPECT_EQ(white_space_length(s + "x"), s.size()) << s;
  }
  const char* const others[] = {
      "",
      "x",
      "\x1F",
      "\xC2",          // a cut-off U+0085
      "\xE3\x80",      // a cut-off U+3000
      "\xC2\x84",      // U+0084
      "\xE2\x80\x8B",  // U+200B zero width space is not White_Space
      "\xE2\x80\xAA",  // U+202A
      "\xE1\xA0\x8E",  // U+180E, no longer White_Space
      "\xEF\xBB\xBF",  // U+FEFF
      "\xE3\x80\x81",  // U+3001 ideographic comma
  };
  for (const std::string s : others) {
    EXPECT_EQ(white_space_length(s), 0u) << s;
  }
}

TEST(Hex, IsLowerCaseWithoutSeparators) {
  const std::vector<std::uint8_t> bytes{0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(hex(bytes), "000fa0ff");
  EXPECT_EQ(hex({}), "");
  EXPECT_EQ(hex(std::vector<std::uint8_t>(32, 0xab)).size(), 64u);
}

}  // namespace
}  // namespace qelvo::base
