// The published BIP39 English word list, in its canonical (sorted) order.
#pragma once

#include <array>
#include <string_view>

namespace qelvo::core {

extern const std::array<std::string_view, 2048> kBip39English;

}  // namespace qelvo::core
