/*
 * Checks how KeyDecoder turns terminal bytes into key and paste events. One table of byte strings
 * and expected events is replayed through three parameterized tests: in one piece, cut in two at
 * each position, and byte by byte, so a result can't depend on where reads end. In each replay,
 * feed appends what is already certain to the output and a final flush settles what was held back.
 * The separate tests after the table look at that held state itself, at pastes spread over several
 * reads, and at the bounds on endless input.
 */
#include "app/tui/keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/named_rows.h"

namespace qelvo::app::tui {
namespace {

using qelvo::testing::PrintTo;

Key k(KeyCode code) {
  Key out;
  out.code = code;
  return out;
}
// Leaves the code untouched, so the rows rely on a default Key already being a character key.
Key ch(char32_t c) {
  Key out;
  out.ch = c;
  return out;
}
// The modifier helpers change their own copy and return it, so they nest:
// ctrl(alt(shift(k(KeyCode::Left)))) carries all three flags.
Key ctrl(Key key) {
  key.ctrl = true;
  return key;
}
Key alt(Key key) {
  key.alt = true;
  return key;
}
Key shift(Key key) {
  key.shift = true;
  return key;
}
// The number travels in the character field: F5 is code F with ch equal to 5, not the digit '5'.
Key fkey(int n) {
  Key out;
  out.code = KeyCode::F;
  out.ch = static_cast<char32_t>(n);
  return out;
}

std::vector<Event> keys(std::initializer_list<Key> list) {
  return std::vector<Event>(list.begin(), list.end());
}

// Everything fed at once, then the input goes quiet.
std::vector<Event> decode_all(std::string_view bytes) {
  // The flush matters for rows that end in an open sequence: "a\x1b" yields 'a' from feed, but Esc
  // only once the input is known to be quiet.
  KeyDecoder d;
  std::vector<Event> out;
  d.feed(bytes, out);
  d.flush(out);
  return out;
}

struct Case {
  const char* name;
  // A std::string rather than a C string, because a row may hold a zero byte; such a row passes
  // its length explicitly, or the text would stop at the zero.
  std::string bytes;
  std::vector<Event> expected;
};

const std::vector<Case>& cases() {
  // Literals are split where a hex digit follows an escape, since "\x1ba" would read as one
  // escape. Modifier parameters are one plus a bit sum of shift 1, alt 2 and ctrl 4: 5 is ctrl, 8
  // is all three. In the invalid UTF-8 row, e4 b8 is a valid start cut short and gives one mark,
  // while ed cannot be followed by a0, so ed, a0 and 80 give one each.
  static const std::vector<Case> table = {
      {"ascii", "ab Z~", keys({ch('a'), ch('b'), ch(' '), ch('Z'), ch('~')})},
      {"enter_cr_lf_crlf", "\r\n\r\n", keys({k(KeyCode::Enter), k(KeyCode::Enter)})},
      {"tab_and_backtab", "\t\x1b[Z", keys({k(KeyCode::Tab), shift(k(KeyCode::BackTab))})},
      {"backspace_del_and_ctrl_h", "\x7f\x08",
       keys({k(KeyCode::Backspace), k(KeyCode::Backspace)})},
      {"delete_insert", "\x1b[3~\x1b[2~", keys({k(KeyCode::Delete), k(KeyCode::Insert)})},
      {"csi_arrows", "\x1b[A\x1b[B\x1b[C\x1b[D",
       keys({k(KeyCode::Up), k(KeyCode::Down), k(KeyCode::Right), k(KeyCode::Left)})},
      {"ss3_arrows_home_end", "\x1bOA\x1bOB\x1bOC\x1bOD\x1bOH\x1bOF",
       keys({k(KeyCode::Up), k(KeyCode::Down), k(KeyCode::Right), k(KeyCode::Left),
             k(KeyCode::Home), k(KeyCode::End)})},
      {"home_end_variants", "\x1b[H\x1b[F\x1b[1~\x1b[4~\x1b[7~\x1b[8~",
       keys({k(KeyCode::Home), k(KeyCode::End), k(KeyCode::Home), k(KeyCode::End), k(KeyCode::Home),
             k(KeyCode::End)})},
      {"page_keys", "\x1b[5~\x1b[6~", keys({k(KeyCode::PageUp), k(KeyCode::PageDown)})},
      {"modified_arrows", "\x1b[1;5A\x1b[1;2B\x1b[1;3C\x1b[1;8D\x1b[5;5~",
       keys({ctrl(k(KeyCode::Up)), shift(k(KeyCode::Down)), alt(k(KeyCode::Right)),
             ctrl(alt(shift(k(KeyCode::Left)))), ctrl(k(KeyCode::PageUp))})},
      {"function_keys", "\x1bOP\x1bOS\x1b[15~\x1b[17~\x1b[21~\x1b[24~\x1b[[A\x1b[1;2Q",
       keys({fkey(1), fkey(4), fkey(5), fkey(6), fkey(10), fkey(12), fkey(1), shift(fkey(2))})},
      {"ctrl_letters", std::string("\x01\x03\x1a\x0b", 4),
       keys({ctrl(ch('a')), ctrl(ch('c')), ctrl(ch('z')), ctrl(ch('k'))})},
      {"ctrl_space_and_punctuation", std::string("\x00\x1c\x1f", 3),
       keys({ctrl(ch(' ')), ctrl(ch('\\')), ctrl(ch('_'))})},
      {"alt_keys",
       "\x1b"
       "a\x1b\x03\x1b\r\x1b\xe4\xbd\xa0\x1b\x7f",
       keys({alt(ch('a')), alt(ctrl(ch('c'))), alt(k(KeyCode::Enter)), alt(ch(U'你')),
             alt(k(KeyCode::Backspace))})},
      {"lone_esc_at_the_end", "a\x1b", keys({ch('a'), k(KeyCode::Esc)})},
      {"esc_esc_is_two_presses", "\x1b\x1b", keys({k(KeyCode::Esc), k(KeyCode::Esc)})},
      {"esc_then_arrow", "\x1b\x1b[A", keys({k(KeyCode::Esc), k(KeyCode::Up)})},
      {"utf8_two_three_four_bytes", "\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\xf0\xa0\x80\x80",
       keys({ch(U'é'), ch(U'中'), ch(U'\U0001F600'), ch(U'\U00020000')})},
      {"cjk_from_an_input_method", "你好，世界",
       keys({ch(U'你'), ch(U'好'), ch(U'，'), ch(U'世'), ch(U'界')})},
      {"invalid_utf8_is_one_mark_per_bad_run",
       "\xff\xe4\xb8"
       "a\xed\xa0\x80\xc0",
       keys({ch(0xFFFD), ch(0xFFFD), ch('a'), ch(0xFFFD), ch(0xFFFD), ch(0xFFFD), ch(0xFFFD)})},
      {"cut_character_at_the_end", "a\xe4\xb8", keys({ch('a'), ch(0xFFFD)})},
      // A paste is one event of text: its line breaks are text, not Enter,
      // and nothing inside it is a key.
      {"bracketed_paste_is_one_text", "\x1b[200~hi\x1b[A\r\x1b[201~x", {Paste{"hi[A\n"}, ch('x')}},
      {"pasted_line_ends_tabs_and_controls",
       "\x1b[200~a\r\nb\tc\x01\x7f\rd\ne\x1b[201~",
       {Paste{"a\nb c\nd\ne"}}},
      {"pasted_text_keeps_wide_characters",
       "\x1b[200~我: 好\x1b[201~\r",
       {Paste{"我: 好"}, k(KeyCode::Enter)}},
      {"empty_paste", "\x1b[200~\x1b[201~", {Paste{""}}},
      {"unknown_and_private_sequences_are_dropped", "\x1b[99~\x1b[<0;3;4M\x1b[?1;2c\x1b[5uq",
       keys({ch('q')})},
      {"malformed_sequence_keeps_the_breaking_byte", "\x1b[1\rz",
       keys({k(KeyCode::Enter), ch('z')})},
      {"cut_sequence_is_dropped", "x\x1b[1;5", keys({ch('x')})},
      {"esc_bracket_alone_is_alt_bracket", "\x1b[", keys({alt(ch('['))})},
      {"esc_o_alone_is_alt_o", "\x1bO", keys({alt(ch('O'))})},
  };
  return table;
}

class Decode : public ::testing::TestWithParam<Case> {};

TEST_P(Decode, WholeInput) {
  EXPECT_EQ(decode_all(GetParam().bytes), GetParam().expected);
}

// A read may end anywhere: splitting the input at every point gives the same
// keys as long as the second part follows before the input goes quiet.
TEST_P(Decode, SplitAnywhere) {
  const std::string& bytes = GetParam().bytes;
  // Both ends are included, so an empty first or second part must change nothing.
  for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
    KeyDecoder d;
    std::vector<Event> out;
    d.feed(std::string_view(bytes).substr(0, cut), out);
    // No flush between the two parts: with a cut after the escape of "\x1b[A", it would turn the
    // arrow into a separate Esc and text.
    d.feed(std::string_view(bytes).substr(cut), out);
    d.flush(out);
    EXPECT_EQ(out, GetParam().expected) << "cut at " << cut;
  }
}

// Byte by byte, as a slow link delivers it.
TEST_P(Decode, ByteByByte) {
  KeyDecoder d;
  std::vector<Event> out;
  // The view covers the loop's own copy of one byte, which is gone after the iteration, so the
  // decoder has to keep held bytes itself.
  for (const char c : GetParam().bytes) d.feed(std::string_view(&c, 1), out);
  d.flush(out);
  EXPECT_EQ(out, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Keys, Decode, ::testing::ValuesIn(cases()), qelvo::testing::RowName{});

// What is held waits for the next read; only a quiet input turns it into keys.
TEST(KeyDecoder, HoldsIncompleteInputUntilQuiet) {
  struct Held {
    std::string bytes;
    // What feed alone may emit; in "a\xe4\xbd" the 'a' comes out at once while two bytes of a
    // three-byte character wait.
    std::vector<Event> before_flush;
  };
  const std::vector<Held> table = {
      {"\x1b", {}},
      {"\x1b[", {}},
      {"\x1b[1;5", {}},
      {"\x1bO", {}},
      {"a\xe4\xbd", keys({ch('a')})},
      {"\x1b[200~ab\x1b[20", {}},
  };
  for (const auto& h : table) {
    KeyDecoder d;
    std::vector<Event> out;
    d.feed(h.bytes, out);
    EXPECT_EQ(out, h.before_flush) << ::testing::PrintToString(h.bytes);
    EXPECT_TRUE(d.pending()) << ::testing::PrintToString(h.bytes);
    d.flush(out);
    EXPECT_FALSE(d.pending());
  }
  // The opposite case: a complete arrow sequence comes out without a flush and leaves nothing
  // pending.
  KeyDecoder d;
  std::vector<Event> out;
  d.feed("a\x1b[A", out);
  EXPECT_FALSE(d.pending());
  EXPECT_EQ(out, keys({ch('a'), k(KeyCode::Up)}));
}

// A paste closed in a later read still ends; the decoder then reads keys again.
TEST(KeyDecoder, PasteStateSurvivesReads) {
  KeyDecoder d;
  std::vector<Event> out;
  // The escape at the end of this read could begin the closing marker, so it must wait. The "[A"
  // that follows rules that out: the escape is dropped and "[A" stays as text.
  d.feed("\x1b[200~\x1b", out);
  d.feed("[A", out);
  d.feed("\x1b[201~", out);
  d.feed("\x1b[A", out);
  EXPECT_EQ(out, (std::vector<Event>{Paste{"[A"}, k(KeyCode::Up)}));
}

// A paste that never ends keeps no more than its bound; its end, when it
// comes, still ends it and keys are keys again.
TEST(KeyDecoder, AnEndlessPasteHoldsABoundedText) {
  KeyDecoder d;
  std::vector<Event> out;
  d.feed("\x1b[200~", out);
  const std::string chunk(64 * 1024, 'p');
  // Eight chunks of 65536 bytes make 524288, which has to be at least kPasteMost for the exact
  // length expected below.
  for (int i = 0; i < 8; ++i) d.feed(chunk, out);
  EXPECT_TRUE(out.empty());
  d.feed("\x1b[201~x", out);
  // Two events mean the surplus was discarded rather than typed as keys; the assertion also guards
  // the indexing that follows.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(std::get<Paste>(out[0]).text, std::string(kPasteMost, 'p'));
  EXPECT_EQ(out[1], Event(ch('x')));
}

// Endless parameter bytes never make the decoder hold an unbounded buffer.
TEST(KeyDecoder, OverlongSequenceIsDropped) {
  KeyDecoder d;
  std::vector<Event> out;
  d.feed("\x1b[" + std::string(1000, '1'), out);
  // Leaves open how many events the overlong sequence produces, but its digits must not all come
  // out as keys.
  EXPECT_LT(out.size(), 1000u);
  d.feed("~x", out);
  d.flush(out);
  // Stops the test before back() is called on an empty vector, which would be undefined.
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), Event(ch('x')));
  EXPECT_FALSE(d.pending());
}

}  // namespace
}  // namespace qelvo::app::tui
