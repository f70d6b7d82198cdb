#include "client/relay_url.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <charconv>

namespace qelvo::client {

namespace net = boost::asio;
using boost::system::error_code;

namespace {

bool is_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Bytes outside printable ASCII cannot go into a request line as they are.
std::string percent_encode_non_ascii(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : s) {
    // Plain char may be signed, so without this cast a byte such as 0xC3 would compare below 0x80
    // and be copied raw. The bytes C3 A9 become "%C3%A9", while an existing '%' is copied
    // unchanged, so escapes already in the URL are not encoded twice.
    const auto b = static_cast<unsigned char>(ch);
    if (b >= 0x80) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xf];
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace

std::expected<RelayUrl, std::string> parse_relay_url(std::string_view url) {
  const auto fail = [](std::string why) {
    return std::unexpected("invalid relay URL: " + std::move(why));
  };
  for (const char ch : url) {
    const auto b = static_cast<unsigned char>(ch);
    // Refusing CR, LF and spaces here keeps them out of the request line and headers. Bytes from
    // 0x80 up pass this test: the host check refuses them later, and the target gets them
    // percent-encoded.
    if (b <= 0x20 || b == 0x7f) return fail("white space or a control character in the URL");
  }
  const auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0)
    return fail("no scheme (expected ws:// or wss://)");
  const std::string scheme = lower_ascii(url.substr(0, sep));
  RelayUrl out;
  if (scheme == "ws") {
    out.tls = false;
  } else if (scheme == "wss") {
    out.tls = true;
  } else {
    return fail("unsupported scheme \"" + std::string(url.substr(0, sep)) +
                "\" (expected ws or wss)");
  }
  const std::uint16_t default_port = out.tls ? 443 : 80;
  out.port = default_port;

  std::string_view rest = url.substr(sep + 3);
  const auto authority_end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, authority_end);
  // The npos test is needed because substr throws when its start is past the end.
  rest = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
  // Only the authority is searched, so an '@' in the path or query is accepted.
  if (authority.find('@') != std::string_view::npos)
    return fail("user information is not supported");

  std::string_view host;
  std::string_view port_text;
  bool has_port = false;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return fail("unterminated IPv6 address");
    // The host is kept without brackets: "[::1]:8080" gives "::1" here and ":8080" in `after`.
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail("unexpected text after the IPv6 address");
      port_text = after.substr(1);
      has_port = true;
    }
    error_code ec;
    net::ip::make_address_v6(std::string(host), ec);
    if (ec) return fail("invalid IPv6 address");
    out.ip_literal = true;
  } else {
    // An IPv6 address without brackets fails: "fe80::1" splits into host "fe80" and port text
    // ":1", which is no number.
    const auto colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
      has_port = true;
    }
    if (host.empty()) return fail("empty host");
    if (!std::all_of(host.begin(), host.end(), is_host_char))
      return fail("invalid character in host");
    error_code ec;
    net::ip::make_address_v4(std::string(host), ec);
    // A failed parse is no error here; it means the host is a name.
    out.ip_literal = !ec;
  }
  if (host.empty()) return fail("empty host");
  // "host:" with nothing after the colon keeps the default port.
  if (has_port && !port_text.empty()) {
    unsigned value = 0;
    const auto [end, err] =
        std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    // The end check catches trailing text such as "80x", and the range check must come before the
    // narrowing below, which would turn 65537 into 1.
    if (err != std::errc{} || end != port_text.data() + port_text.size() || value > 65535 ||
        !std::all_of(port_text.begin(), port_text.end(),
                     [](char c) { return c >= '0' && c <= '9'; })) {
      return fail("invalid port number");
    }
    out.port = static_cast<std::uint16_t>(value);
  }
  out.host = std::string(host);
  out.host_header = out.ip_literal && authority.front() == '[' ? "[" + out.host + "]" : out.host;
  if (out.port != default_port) out.host_header += ":" + std::to_string(out.port);

  // A fragment never leaves the client.
  const std::string_view path_query = rest.substr(0, rest.find('#'));
  std::string target = percent_encode_non_ascii(path_query);
  if (target.empty() || target.front() != '/') target.insert(target.begin(), '/');
  out.target = std::move(target);
  return out;
}

}  // namespace qelvo::client
