// The wall clock in the one unit the program stores and sends: whole Unix
// seconds.
#pragma once

#include <chrono>
#include <cstdint>

namespace qelvo::base {

// Whole seconds since the Unix epoch; 0 for a clock set before it.
inline std::int64_t now_unix() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds > 0 ? static_cast<std::int64_t>(seconds) : 0;
}

}  // namespace qelvo::base
