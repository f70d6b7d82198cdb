// Where a relay URL says to connect: ws or wss, host, port, request target.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace qelvo::client {

struct RelayUrl {
  bool tls = false;
  std::string host;         // an IPv6 literal without its brackets
  std::string host_header;  // as the Host header carries it (port only when not the default)
  std::uint16_t port = 0;   // 80 for ws, 443 for wss unless given
  bool ip_literal = false;  // checked against the certificate's IP addresses, not its names
  std::string target;       // path and query; "/" when the URL has neither
  friend bool operator==(const RelayUrl&, const RelayUrl&) = default;
};

// The text is taken exactly as given: white space around it is an error, not
// something to trim. A fragment is dropped; user information is refused.
std::expected<RelayUrl, std::string> parse_relay_url(std::string_view url);

}  // namespace qelvo::client
