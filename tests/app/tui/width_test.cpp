#include "app/tui/width.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "app/tui/width_table.h"

namespace qelvo::app::tui {
namespace {

struct CharCase {
  char32_t c;
  int width;
};

class CharWidth : public ::testing::TestWithParam<CharCase> {};

TEST_P(CharWidth, MatchesTheTerminalColumns) {
  EXPECT_EQ(char_width(GetParam().c), GetParam().width)
      << std::hex << static_cast<unsigned>(GetParam().c);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CharWidth,
    ::testing::Values(CharCase{U'a', 1}, CharCase{U' ', 1}, CharCase{U'~', 1}, CharCase{0x00, 0},
                      CharCase{0x1B, 0}, CharCase{0x1F, 0}, CharCase{0x7F, 0}, CharCase{0x85, 0},
                      CharCase{0x9F, 0}, CharCase{0xA0, 1}, CharCase{0xE9, 1},
                      CharCase{0x0301, 0},   // combining acute (Mn)
                      CharCase{0x20DD, 0},   // enclosing circle (Me)
                      CharCase{0x200B, 0},   // zero-width space (Cf)
                      CharCase{0x200D, 0},   // zero-width joiner (Cf)
                      CharCase{0x1100, 2},   // Hangul choseong
                      CharCase{0x1161, 0},   // Hangul vowel jamo joins the initial
                      CharCase{0x11A8, 0},   // Hangul final jamo
                      CharCase{0x00AD, 1},   // soft hyphen is drawn
                      CharCase{0x4E2D, 2},   // 中
                      CharCase{0x3042, 2},   // あ
                      CharCase{0xAC00, 2},   // 가
                      CharCase{0x3000, 2},   // ideographic space (F)
                      CharCase{0xFF01, 2},   // fullwidth ! (F)
                      CharCase{0xFF61, 1},   // halfwidth ideographic full stop
                      CharCase{0x1F600, 2},  // emoji (W)
                      CharCase{0x20000, 2},  // CJK extension B
                      CharCase{0x2FFFD, 2},  // unassigned, wide by default
                      CharCase{0x25B6, 1},   // ▶ (ambiguous: narrow)
                      CharCase{0x2500, 1},   // ─
                      CharCase{0xFFFD, 1}, CharCase{0xE000, 1},
                      CharCase{0x378, 1},  // unassigned outside the wide blocks
                      CharCase{0x10FFFF, 1}, CharCase{0x110000, 1}));

TEST(WidthTable, RangesAreSortedAndDisjointSoBinarySearchHolds) {
  struct Table {
    const WidthRange* ranges;
    std::size_t size;
  };
  for (const Table t : {Table{kZeroWidth, kZeroWidth_size}, Table{kWide, kWide_size}}) {
    ASSERT_GT(t.size, 0u);
    for (std::size_t i = 0; i < t.size; ++i) {
      EXPECT_LE(t.ranges[i].first, t.ranges[i].last) << i;
      if (i > 0) {
        EXPECT_LT(t.ranges[i - 1].last, t.ranges[i].first) << i;
      }
    }
  }
}

struct TextCase {
  std::string_view text;
  int width;
};

class TextWidth : public ::testing::TestWithParam<TextCase> {};

TEST_P(TextWidth, SumsTheCharacters) {
  EXPECT_EQ(text_width(GetParam().text), GetParam().width);
}

INSTANTIATE_TEST_SUITE_P(Table, TextWidth,
                         ::testing::Values(TextCase{"", 0}, TextCase{"abc", 3}, TextCase{"中文", 4},
                                           TextCase{"我: ", 4}, TextCase{"e\u0301", 1},
                                           TextCase{"a\tb", 2}, TextCase{"（尚無好友）", 12},
                                           TextCase{"▶ x", 3},
                                           // a broken run measures like the one mark shown for it
                                           TextCase{"a\xff"
                                                    "b",
                                                    3},
                                           TextCase{"\xe4\xb8", 1}));

}  // namespace
}  // namespace qelvo::app::tui
