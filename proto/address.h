// Address: a user's 32-byte Ed25519 public key, shown to people as bech32
// text with the prefix "qelvo" and carried in CBOR as a 32-byte byte string.
#pragma once

#include <compare>
#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "proto/codec.h"
#include "proto/keys.h"

namespace qelvo::proto {

// Every 32-byte value is an address; no curve-point check is made here.
struct Address {
  Key32 bytes{};
  friend bool operator==(const Address&, const Address&) = default;
  friend auto operator<=>(const Address&, const Address&) = default;
};

struct AddressError {
  enum class Kind { Bech32, WrongPrefix, WrongVariant, WrongLength };
  Kind kind = Kind::Bech32;
  // Bech32: the decoder's message; WrongPrefix: the prefix found, lower-cased.
  std::string detail;
  // WrongLength: the decoded payload length in bytes.
  std::size_t length = 0;
  std::string message() const;
};

inline constexpr std::string_view kAddressPrefix = "qelvo";

// 64 characters, all lower case, beginning "qelvo1".
std::string to_bech32(const Address& address);
std::expected<Address, AddressError> from_bech32(std::string_view text);
// An address as people type or paste it: Unicode white space around the
// bech32 text is dropped first.
std::expected<Address, AddressError> parse_address(std::string_view text);
// "Address(qelvo1...)".
std::string debug(const Address& address);

template <>
struct Codec<Address> {
  static void encode(Writer& w, const Address& a) { w.put_bytes(a.bytes); }
  static Status decode(Reader& r, Address& out) {
    return read_fixed_bytes(r, out.bytes, "32 raw address bytes");
  }
  static void debug(std::string& out, const Address& a) { out += proto::debug(a); }
};

}  // namespace qelvo::proto

template <>
struct std::hash<qelvo::proto::Address> {
  std::size_t operator()(const qelvo::proto::Address& a) const noexcept {
    // The bytes are a public key, already uniformly distributed.
    std::size_t h = 0;
    for (std::size_t i = 0; i < sizeof h; ++i) h = (h << 8) | a.bytes[i];
    return h;
  }
};
