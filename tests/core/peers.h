// Two users with identities and devices, for tests that need a conversation.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "core/device.h"
#include "core/identity.h"

namespace qelvo::core::testing {

inline std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

using base::random_bytes;

struct Peer {
  Identity identity = Identity::generate(false).identity;
  Device device = Device::create();

  proto::Address address() const { return identity.address(); }
  proto::PrekeyBundle bundle(std::size_t count = 5) {
    return device.publish_bundle(identity, count);
  }
  // Stores and reloads the device, as every operation on a vault does.
  void reload() {
    auto pickle = device.to_pickle_bytes();
    ASSERT_TRUE(pickle) << pickle.error().message();
    auto restored = Device::from_pickle_bytes(pickle->bytes());
    ASSERT_TRUE(restored) << restored.error().message();
    device = std::move(*restored);
  }
};

// Stores and reloads a session; a failure here ends the test program, since
// there is no session to hand back.
inline Session reload(const Session& session) {
  auto pickle = session.to_pickle_bytes();
  if (!pickle) std::abort();
  auto restored = Session::from_pickle_bytes(pickle->bytes());
  if (!restored) std::abort();
  return std::move(*restored);
}

inline std::vector<std::uint8_t> pickle_of(const Session& session) {
  auto pickle = session.to_pickle_bytes();
  EXPECT_TRUE(pickle) << pickle.error().message();
  return {pickle->bytes().begin(), pickle->bytes().end()};
}

}  // namespace qelvo::core::testing
