// A user for tests that drive the library: a new vault holding an identity
// and a fresh device, made the way `qelvo init` makes one.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "client/commands.h"
#include "proto/address.h"

namespace qelvo::testing {

struct User {
  std::filesystem::path db;
  proto::Address address;
  std::string text;  // the address as typed on a command line
};

inline User make_user(const std::filesystem::path& db, std::string_view passphrase) {
  User u{db, {}, {}};
  auto made = client::init(db, passphrase);
  EXPECT_TRUE(made) << made.error().message();
  if (made) u.address = made->address;
  u.text = proto::to_bech32(u.address);
  return u;
}

}  // namespace qelvo::testing
