#include "core/olm_handle.h"

#include <gtest/gtest.h>

#include <utility>

namespace qelvo::core::olm {
namespace {

// Ownership moves with the handle: the object keeps its address, the source
// is left owning nothing, and an assigned-over handle releases what it held
// (the sanitizer build reports a leak, a double release or a use after it).
template <class H>
void check_moves() {
  H first;
  H second;
  auto* a = first.get();
  auto* b = second.get();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(a, b);

  H moved(std::move(first));
  EXPECT_EQ(moved.get(), a);
  EXPECT_EQ(first.get(), nullptr);

  moved = std::move(second);
  EXPECT_EQ(moved.get(), b);
  EXPECT_EQ(second.get(), nullptr);

  first = std::move(moved);  // into a moved-from handle
  EXPECT_EQ(first.get(), b);
}

TEST(OlmHandle, OwnershipMovesWithTheHandle) {
  check_moves<AccountHandle>();
  check_moves<SessionHandle>();
}

}  // namespace
}  // namespace qelvo::core::olm
