// The messaging limits and defaults the command line names, in a header of
// their own so that parsing a command line does not bring in the network.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qelvo::client {

// The one-time prekeys a publish offers when nobody asks for another number.
inline constexpr std::uint64_t kDefaultOneTimePrekeys = 20;

// The longest message text: what fits a relay's default Olm message limit
// (64 KiB) with the payload's and Olm's own bytes around it.
inline constexpr std::size_t kMaxMessageBytes = 63 * 1024;

}  // namespace qelvo::client
