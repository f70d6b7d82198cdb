// The public web root certificates compiled into the program (generated at
// build time from the Mozilla root list); the only anchors the shipped
// program trusts.
#pragma once

#include <cstddef>
#include <span>

namespace qelvo::client {

struct RootCert {
  const unsigned char* der;
  std::size_t size;
};

std::span<const RootCert> builtin_roots() noexcept;

}  // namespace qelvo::client
