/*
 * Turns an address, with or without a nickname, into the text shown for a person.
 */
#include "client/display.h"

#include "base/utf8.h"

namespace qelvo::client {

std::string short_address(std::string_view address_text) {
  // At 17 bytes the result is 10 + 3 + 5 = 18 bytes in UTF-8, though only 16 characters wide.
  if (address_text.size() <= 16) return std::string(address_text);
  std::string out(address_text.substr(0, 10));
  out += "\u2026";
  out += address_text.substr(address_text.size() - 5);
  return out;
}

std::string display_name(const proto::Address& address, std::optional<std::string_view> nickname) {
  if (nickname && !base::trim_unicode_space(*nickname).empty()) return std::string(*nickname);
  return short_address(proto::to_bech32(address));
}

}  // namespace qelvo::client
