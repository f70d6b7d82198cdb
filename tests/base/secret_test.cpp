#include "base/secret.h"

#include <gtest/gtest.h>

#include <string>

namespace qelvo::base {
namespace {

TEST(Secret, AdoptTakesBufferAndLeavesSourceEmpty) {
  std::vector<std::uint8_t> v{1, 2, 3};
  const std::uint8_t* buf = v.data();
  Secret s = Secret::adopt(std::move(v));
  EXPECT_EQ(s.data(), buf);  // no copy was made
  EXPECT_EQ(s.size(), 3u);

  std::string text = "short";  // inline storage: must be wiped, not just moved from
  Secret t = Secret::adopt(std::move(text));
  EXPECT_EQ(t.view(), "short");
  EXPECT_TRUE(text.empty());
}

TEST(Secret, MoveAndCloneAndCompare) {
  Secret a = Secret::from_text("pass");
  Secret b = a.clone();
  EXPECT_TRUE(a.equals(b.bytes()));
  Secret c = std::move(a);
  EXPECT_TRUE(a.empty());
  EXPECT_TRUE(c.equals(b.bytes()));
  EXPECT_FALSE(c.equals(Secret::from_text("pasS").bytes()));
  EXPECT_FALSE(c.equals(Secret::from_text("pass!").bytes()));
  c.clear();
  EXPECT_TRUE(c.empty());
}

// Growth copies what was appended so far; the result is exactly the bytes
// appended, whatever the growth steps, and the builder starts over after.
TEST(SecretBuilder, KeepsEveryByteAcrossGrowth) {
  SecretBuilder b;
  std::string expected;
  for (int i = 0; i < 300; ++i) {
    const auto byte = static_cast<std::uint8_t>('a' + i % 26);
    if (i % 7 == 0) {
      const std::uint8_t pair[2] = {byte, byte};
      b.append(pair);
      expected.append(2, static_cast<char>(byte));
    } else {
      b.push_back(byte);
      expected.push_back(static_cast<char>(byte));
    }
  }
  b.drop_back(3);
  expected.resize(expected.size() - 3);
  EXPECT_EQ(b.size(), expected.size());
  EXPECT_EQ(b.back(), static_cast<std::uint8_t>(expected.back()));
  const Secret out = b.take();
  EXPECT_EQ(out.view(), expected);
  EXPECT_TRUE(b.empty());
  EXPECT_TRUE(b.take().empty());
}

}  // namespace
}  // namespace qelvo::base
