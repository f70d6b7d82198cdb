/*
 * Builds a log line in memory and writes it when its Line object is destroyed. The constructor
 * puts down the UTC time and the event, the kv overloads append fields in call order, and the
 * destructor sends the text to standard error. Keys go in unquoted, so callers must pass plain
 * words.
 */
#include "relay/log.h"

#include <unistd.h>

#include <atomic>
#include <chrono>

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace qelvo::relay::log {
namespace {

std::atomic<bool> g_enabled{true};

bool plain(char c) {
  return c > ' ' && c < 0x7f && c != '"' && c != '\\' && c != '=';
}

}  // namespace

void set_enabled(bool enabled) {
  g_enabled = enabled;
}

std::string quote(std::string_view value) {
  // An empty value does not count as simple, so it comes out as a pair of quotes.
  bool simple = !value.empty();
  for (char c : value) simple = simple && plain(c);
  if (simple) return std::string(value);
  std::string out = "\"";
  for (char c : value) {
    // Plain char may be signed; without the cast, byte 0xe9 could be negative and not come out as
    // \xe9.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u >= 0x20 && u < 0x7f) {
      out += c;
    } else {
      out += fmt::format("\\x{:02x}", u);
    }
  }
  out += '"';
  return out;
}

Line::Line(std::string_view event) {
  const auto now =
      std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
  text_ = fmt::format("time={:%Y-%m-%dT%H:%M:%S}Z event={}", now, quote(event));
}

Line::~Line() {
  if (!g_enabled) return;
  text_ += '\n';
  const char* p = text_.data();
  std::size_t left = text_.size();
  // A write may take only part of the text; the loop sends the rest.
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) return;  // a closed or full stderr must not stop the relay
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

Line& Line::kv(std::string_view key, std::string_view value) {
  text_ += ' ';
  text_ += key;
  text_ += '=';
  text_ += quote(value);
  return *this;
}

Line& Line::kv(std::string_view key, std::int64_t value) {
  text_ += fmt::format(" {}={}", key, value);
  return *this;
}

Line& Line::kv(std::string_view key, std::uint64_t value) {
  text_ += fmt::format(" {}={}", key, value);
  return *this;
}

}  // namespace qelvo::relay::log
