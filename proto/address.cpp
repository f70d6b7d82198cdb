// Bech32 (BIP-173) text form of addresses. The decoder runs the generic
// bech32 checks first and only then the ones of addresses, so that a
// foreign but well-formed string is reported by its prefix, not its length.
#include "proto/address.h"

#include <cstdint>
#include <vector>

#include "base/fatal.h"
#include "base/utf8.h"

namespace qelvo::proto {

namespace {

// Turns 32-byte addresses into checksummed text and back. Encoding regroups the bytes into 5-bit
// values, appends six checksum values and maps them through kCharset. Decoding goes the other way
// in two stages: bech32_decode checks characters, case and checksum for whatever prefix it finds,
// then from_bech32 checks prefix, variant, padding and length in that order. Both directions share
// hrp_expand and polymod, so a change to either affects what is written and what is accepted.
constexpr std::string_view kCharset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
constexpr std::uint32_t kBech32Const = 1;
// The two variants differ just in the value polymod must leave, which is how the decoder tells
// them apart.
constexpr std::uint32_t kBech32mConst = 0x2bc830a3;
constexpr std::size_t kChecksumLength = 6;

// Computes the checksum as a polynomial remainder held in 30 bits. The five bits shifted out at
// the top select which generator words are folded back in, so the result depends on the order of
// the values.
std::uint32_t polymod(const std::vector<std::uint8_t>& values) {
  static constexpr std::uint32_t kGen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd,
                                            0x2a1462b3};
  std::uint32_t chk = 1;
  for (auto v : values) {
    std::uint32_t top = chk >> 25;
    chk = ((chk & 0x1ffffff) << 5) ^ v;
    for (int i = 0; i < 5; ++i)
      if ((top >> i) & 1) chk ^= kGen[i];
  }
  return chk;
}

// Spreads the prefix into 5-bit values so that the checksum covers it: the high bits of the
// characters, a zero, then the low bits. 'q' (113) contributes 3 and 17, and "qelvo" gives 11
// values.
std::vector<std::uint8_t> hrp_expand(std::string_view hrp) {
  std::vector<std::uint8_t> out;
  out.reserve(hrp.size() * 2 + 1);
  for (char c : hrp) out.push_back(static_cast<std::uint8_t>(c) >> 5);
  out.push_back(0);
  for (char c : hrp) out.push_back(static_cast<std::uint8_t>(c) & 31);
  return out;
}

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

int charset_index(char c) {
  auto pos = kCharset.find(lower(c));
  return pos == std::string_view::npos ? -1 : static_cast<int>(pos);
}

// The whole character starting at i, not just one byte of its UTF-8 form.
std::string char_at(std::string_view text, std::size_t i) {
  std::size_t n = 1;
  // A byte from 0xc0 up leads a multi-byte character; at most three continuation bytes are taken,
  // without reading past the end.
  if (static_cast<unsigned char>(text[i]) >= 0xc0)
    while (i + n < text.size() && n < 4 && (static_cast<unsigned char>(text[i + n]) & 0xc0) == 0x80)
      ++n;
  return std::string(text.substr(i, n));
}

enum class Variant { Bech32, Bech32m };

struct Decoded {
  std::string hrp;                 // lower case
  std::vector<std::uint8_t> data;  // 5-bit groups, checksum dropped
  Variant variant;
};

AddressError bech32_error(std::string text) {
  return AddressError{AddressError::Kind::Bech32, std::move(text), 0};
}

std::expected<Decoded, AddressError> bech32_decode(std::string_view text) {
  // The last '1' is the separator, since a prefix may contain '1' but kCharset does not.
  auto sep = text.rfind('1');
  if (sep == std::string_view::npos)
    return std::unexpected(bech32_error("missing human-readable separator, \"1\""));
  std::string_view hrp = text.substr(0, sep);
  std::string_view data = text.substr(sep + 1);
  if (hrp.empty() || hrp.size() > 83) return std::unexpected(bech32_error("invalid length"));

  // These flags carry over from the prefix into the data part, so an upper-case prefix followed by
  // lower-case data is refused too. Digits set neither.
  bool has_lower = false;
  bool has_upper = false;
  std::string hrp_lower;
  for (std::size_t i = 0; i < hrp.size(); ++i) {
    char c = hrp[i];
    auto u = static_cast<unsigned char>(c);
    if (u < 33 || u > 126)
      return std::unexpected(bech32_error("invalid character (code=" + char_at(hrp, i) + ")"));
    if (c >= 'a' && c <= 'z') has_lower = true;
    if (c >= 'A' && c <= 'Z') has_upper = true;
    hrp_lower += lower(c);
  }
  if (has_lower && has_upper)
    return std::unexpected(bech32_error("mixed-case strings not allowed"));

  std::vector<std::uint8_t> values;
  values.reserve(data.size());
  for (std::size_t i = 0; i < data.size(); ++i) {
    char c = data[i];
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x80)
      return std::unexpected(bech32_error("invalid character (code=" + char_at(data, i) + ")"));
    if (c >= 'a' && c <= 'z') {
      if (has_upper) return std::unexpected(bech32_error("mixed-case strings not allowed"));
      has_lower = true;
    } else if (c >= 'A' && c <= 'Z') {
      if (has_lower) return std::unexpected(bech32_error("mixed-case strings not allowed"));
      has_upper = true;
    }
    int idx = charset_index(c);
    if (idx < 0)
      return std::unexpected(bech32_error("invalid character (code=" + std::string(1, c) + ")"));
    values.push_back(static_cast<std::uint8_t>(idx));
  }
  if (values.size() < kChecksumLength) return std::unexpected(bech32_error("invalid length"));

  // The checksum is defined over the lower-case prefix, so an all-upper-case string verifies like
  // its lower-case twin.
  auto check = hrp_expand(hrp_lower);
  check.insert(check.end(), values.begin(), values.end());
  std::uint32_t pm = polymod(check);
  Variant variant;
  if (pm == kBech32Const)
    variant = Variant::Bech32;
  else if (pm == kBech32mConst)
    variant = Variant::Bech32m;
  else
    return std::unexpected(bech32_error("invalid checksum"));
  // Cannot underflow: at least six values were required above.
  values.resize(values.size() - kChecksumLength);
  return Decoded{std::move(hrp_lower), std::move(values), variant};
}

}  // namespace

std::string AddressError::message() const {
  switch (kind) {
    case Kind::Bech32:
      return "invalid bech32: " + detail;
    case Kind::WrongPrefix:
      return "wrong human-readable prefix: expected `" + std::string(kAddressPrefix) + "`, got `" +
             detail + "`";
    case Kind::WrongVariant:
      return "wrong checksum variant: expected bech32 (BIP173), not bech32m";
    case Kind::WrongLength:
      return "wrong payload length: expected 32 bytes, got " + std::to_string(length);
  }
  return detail;
}

// 32 bytes are 256 bits: 51 full groups and one bit left over, padded to a 52nd. With five prefix
// characters, the separator and six checksum characters that makes 64.
std::string to_bech32(const Address& address) {
  std::vector<std::uint8_t> groups;
  groups.reserve(52);
  std::uint32_t acc = 0;
  int bits = 0;
  for (auto b : address.bytes) {
    // Old bits may fall off the top of acc; at most four unread bits precede the new byte.
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      groups.push_back(static_cast<std::uint8_t>((acc >> bits) & 31));
    }
  }
  if (bits > 0) groups.push_back(static_cast<std::uint8_t>((acc << (5 - bits)) & 31));

  auto check = hrp_expand(kAddressPrefix);
  check.insert(check.end(), groups.begin(), groups.end());
  // Zeros hold the places of the checksum. The remainder over them, XORed with the constant, is
  // what must stand there for polymod to return that constant.
  check.insert(check.end(), kChecksumLength, 0);
  std::uint32_t pm = polymod(check) ^ kBech32Const;

  std::string out(kAddressPrefix);
  out += '1';
  for (auto g : groups) out += kCharset[g];
  for (std::size_t i = 0; i < kChecksumLength; ++i) out += kCharset[(pm >> (5 * (5 - i))) & 31];
  if (out.size() != 64) base::fatal("constant HRP and 32-byte payload always encode");
  return out;
}

std::expected<Address, AddressError> from_bech32(std::string_view text) {
  auto decoded = bech32_decode(text);
  if (!decoded) return std::unexpected(decoded.error());
  if (decoded->hrp != kAddressPrefix)
    return std::unexpected(AddressError{AddressError::Kind::WrongPrefix, decoded->hrp, 0});
  if (decoded->variant != Variant::Bech32)
    return std::unexpected(AddressError{AddressError::Kind::WrongVariant, {}, 0});

  std::vector<std::uint8_t> bytes;
  std::uint32_t acc = 0;
  int bits = 0;
  for (auto v : decoded->data) {
    // Up to seven pending bits plus five new ones make 12, hence the mask.
    acc = ((acc << 5) | v) & 0xfff;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
    }
  }
  // Leftover bits must be fewer than a whole group and zero, so one payload has one spelling. 52
  // groups leave 4 bits after 32 bytes and pass; 51 leave 7 after 31 bytes and fail here, before
  // the length check.
  if (bits > 4 || (acc & ((1u << bits) - 1)) != 0)
    return std::unexpected(bech32_error("invalid padding"));
  if (bytes.size() != 32)
    return std::unexpected(AddressError{AddressError::Kind::WrongLength, {}, bytes.size()});
  Address out;
  std::copy(bytes.begin(), bytes.end(), out.bytes.begin());
  return out;
}

// Trims just the ends; a space inside the text is still refused as an invalid character.
std::expected<Address, AddressError> parse_address(std::string_view text) {
  return from_bech32(base::trim_unicode_space(text));
}

std::string debug(const Address& address) {
  return "Address(" + to_bech32(address) + ")";
}

}  // namespace qelvo::proto
