#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace qelvo::base {
namespace {

TEST(Utf8, ValidityAndLossyReplacement) {
  struct Case {
    std::string in;
    bool valid;
    std::string lossy;
  };
  const Case cases[] = {
      {"", true, ""},
      {"plain ascii", true, "plain ascii"},
      {"\xE4\xBD\xA0\xE5\xA5\xBD", true, "\xE4\xBD\xA0\xE5\xA5\xBD"},  // 你好
      {"a\xFF"
       "b",
       false,
       "a\xEF\xBF\xBD"
       "b"},
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong: two marks
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xE4\xBD", false, "\xEF\xBF\xBD"},                              // truncated: one mark
      {"\xF4\x90\x80\x80", false,
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.in;
    EXPECT_EQ(utf8_lossy(c.in), c.lossy) << c.in;
  }
}

// Each broken run reads as one U+FFFD spanning it, the run utf8_lossy replaces
// by one mark, and never as the real U+FFFD that EF BF BD is.
TEST(Utf8, DecodesOneCharacterOrOneBrokenRun) {
  struct Case {
    std::string_view bytes;
    char32_t value;
    std::size_t length;
    bool broken;
  };
  const Case cases[] = {
      {"A", U'A', 1, false},
      {"\xc3\xa9", 0xE9, 2, false},
      {"中", 0x4E2D, 3, false},
      {"\xf0\x9f\x98\x80", 0x1F600, 4, false},
      {"\xef\xbf\xbd", 0xFFFD, 3, false},     // a real replacement character
      {"\xc0\x80", 0xFFFD, 1, true},          // overlong
      {"\xe0\x80\x80", 0xFFFD, 1, true},      // overlong
      {"\xed\xa0\x80", 0xFFFD, 1, true},      // surrogate
      {"\xf4\x90\x80\x80", 0xFFFD, 1, true},  // above U+10FFFF
      {"\xe4\xb8", 0xFFFD, 2, true},          // cut short: the whole start
      {"\xf0\x9f\x98", 0xFFFD, 3, true},
      {"\xe4\xb8x", 0xFFFD, 2, true},  // cut by a byte that does not continue it
      {"\x80", 0xFFFD, 1, true},
      {"\xff", 0xFFFD, 1, true},
  };
  for (const auto& c : cases) {
    const Utf8Char d = decode_utf8(c.bytes, 0);
    EXPECT_EQ(d.value, c.value) << c.bytes;
    EXPECT_EQ(d.length, c.length) << c.bytes;
    EXPECT_EQ(d.broken, c.broken) << c.bytes;
  }
}

// Every scalar value round-trips; values with no UTF-8 form are left out.
TEST(Utf8, AppendsScalarsAndLeavesOutTheRest) {
  for (const char32_t ch : {U'\0', U'A', char32_t{0x7F}, char32_t{0x80}, char32_t{0x7FF},
                            char32_t{0x800}, char32_t{0xD7FF}, char32_t{0xE000}, char32_t{0xFFFF},
                            char32_t{0x10000}, char32_t{0x10FFFF}}) {
    std::string out = "x";
    append_utf8(out, ch);
    const Utf8Char d = decode_utf8(out, 1);
    EXPECT_FALSE(d.broken) << static_cast<std::uint32_t>(ch);
    EXPECT_EQ(d.value, ch);
    EXPECT_EQ(1 + d.length, out.size());
  }
  for (const char32_t ch : {char32_t{0xD800}, char32_t{0xDFFF}, char32_t{0x110000}}) {
    std::string out = "x";
    append_utf8(out, ch);
    EXPECT_EQ(out, "x") << static_cast<std::uint32_t>(ch);
  }
}

TEST(Utf8, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim_unicode_space(" \t\r\n wss://a \xE3\x80\x80"), "wss://a");  // ideographic space
  EXPECT_EQ(trim_unicode_space("\xC2\xA0x y\xC2\xA0"), "x y");
  EXPECT_EQ(trim_unicode_space("   "), "");
  EXPECT_EQ(trim_unicode_space("\xE4\xBD\xA0"), "\xE4\xBD\xA0");
}

}  // namespace
}  // namespace qelvo::base
