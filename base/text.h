// The one filter for text the program shows but did not write itself (peer
// messages, nicknames, relay reasons, bytes from a damaged file inside an
// error), so that nothing printed can move the cursor, retitle the window or
// forge a line; and the Unicode White_Space test that input parsing shares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qelvo::base {

enum class Lines {
  // Tab and line feed count as controls too: the text cannot leave its line.
  Single,
  // Line feeds and tabs are kept; every kept line feed is followed by the
  // caller's indent, so later lines stay visibly inside the caller's block.
  Multi,
};

// C0 controls, DEL and C1 controls (U+0080 to U+009F) become U+FFFD, and so
// does each maximal invalid UTF-8 sequence. The result is valid UTF-8.
std::string neutralize(std::string_view text, Lines lines = Lines::Single,
                       std::string_view indent = {});

// The byte length of the Unicode White_Space character at the start of
// `text`, or 0 when it does not start with one.
std::size_t white_space_length(std::string_view text) noexcept;

// Lower-case hexadecimal, two digits a byte: envelope ids in the program's
// output, addresses in the relay's notifications between nodes.
std::string hex(std::span<const std::uint8_t> bytes);

}  // namespace qelvo::base
