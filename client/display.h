// How a person is named on screen: the short form of an address and the
// name a contact is shown by. Pure text work, so every face (the renderer
// included) can use it without the vault.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "proto/address.h"

namespace qelvo::client {

// First 10 bytes, "…", last 5 bytes, for texts longer than 16 bytes.
std::string short_address(std::string_view address_text);
// The nickname as stored unless it is absent or blank; otherwise the short address.
std::string display_name(const proto::Address& address, std::optional<std::string_view> nickname);

}  // namespace qelvo::client
