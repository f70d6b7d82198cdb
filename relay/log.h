// The relay's log: one key=value line per event on standard error. Values
// pass through `quote`, so text that came from outside (a peer's address, a
// library's message) can neither break a line apart nor drive a terminal.
// Nothing a client sends as content (keys, envelopes, addresses) is logged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qelvo::relay::log {

// The value as is when it is plain printable ASCII without spaces, quotes,
// backslashes or '='; otherwise in double quotes with those escaped and every
// other byte outside printable ASCII written as \xNN.
std::string quote(std::string_view value);

class Line {
 public:
  explicit Line(std::string_view event);
  ~Line();  // writes the line with one write call, so lines never interleave
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;

  Line& kv(std::string_view key, std::string_view value);
  Line& kv(std::string_view key, const char* value) { return kv(key, std::string_view(value)); }
  Line& kv(std::string_view key, std::int64_t value);
  Line& kv(std::string_view key, std::uint64_t value);
  Line& kv(std::string_view key, int value) { return kv(key, static_cast<std::int64_t>(value)); }
  Line& kv(std::string_view key, unsigned value) {
    return kv(key, static_cast<std::uint64_t>(value));
  }

 private:
  std::string text_;
};

// Silences the log (tests that start many servers in-process).
void set_enabled(bool enabled);

}  // namespace qelvo::relay::log
