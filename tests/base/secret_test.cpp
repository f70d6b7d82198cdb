#include "base/secret.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace qelvo::base
