/*
 * Checks how an address is shortened for display and when a nickname takes its place.
 */
#include "client/display.h"

#include <gtest/gtest.h>

#include <string>

namespace qelvo::client {
namespace {

TEST(DisplayTest, ShortAddressesAndDisplayNames) {
  proto::Address a;
  a.bytes.fill(0x42);
  const std::string text = proto::to_bech32(a);
  ASSERT_EQ(text.size(), 64u);
  // Keeps characters 0 to 9 and 59 to 63 around a three-byte UTF-8 ellipsis.
  const std::string shortened = text.substr(0, 10) + "\xE2\x80\xA6" + text.substr(59);

  struct ShortCase {
    std::string in;
    std::string out;
  };
  // 16 characters stay whole; 17 is the shortest length that gets cut.
  const ShortCase shorts[] = {
      {"", ""},
      {"0123456789abcdef", "0123456789abcdef"},
      {"0123456789abcdefg",
       "0123456789\xE2\x80\xA6"
       "cdefg"},
      {text, shortened},
  };
  for (const auto& c : shorts) EXPECT_EQ(short_address(c.in), c.out) << c.in;

  struct NameCase {
    std::optional<std::string_view> nickname;
    std::string out;
  };
  // A blank nickname counts as none, but a usable one keeps its surrounding spaces.
  const NameCase names[] = {
      {std::nullopt, shortened},
      {"", shortened},
      {" \t ", shortened},
      {" Bob ", " Bob "},
  };
  for (const auto& c : names) EXPECT_EQ(display_name(a, c.nickname), c.out);
}

}  // namespace
}  // namespace qelvo::client
