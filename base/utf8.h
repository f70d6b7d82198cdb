// UTF-8 checks shared by every layer: stored settings must be valid UTF-8,
// while text from the environment and from peers is shown leniently.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qelvo::base {

bool is_valid_utf8(std::string_view text) noexcept;
inline bool is_valid_utf8(std::span<const std::uint8_t> bytes) noexcept {
  return is_valid_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Replaces every maximal invalid subsequence by U+FFFD, the way browsers and
// most UTF-8 decoders do, so that each bad byte run shows one replacement mark.
std::string utf8_lossy(std::string_view bytes);
inline std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
  return utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Unicode White_Space trimming at both ends of a valid UTF-8 text.
std::string_view trim_unicode_space(std::string_view text) noexcept;

}  // namespace qelvo::base
