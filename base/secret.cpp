#include "base/secret.h"

#include <sodium.h>

#include "base/crypto.h"

namespace qelvo::base {

void wipe(void* p, std::size_t n) noexcept {
  if (p != nullptr && n != 0) sodium_memzero(p, n);
}

void wipe(std::string& s) noexcept {
  // capacity(), not size(): bytes past the end may hold an earlier, longer value.
  wipe(s.data(), s.capacity());
  s.clear();
}

void wipe(std::vector<std::uint8_t>& v) noexcept {
  wipe(v.data(), v.capacity());
  v.clear();
}

Secret Secret::from_text(std::string_view text) {
  return Secret(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                              text.size()));
}

Secret Secret::adopt(std::vector<std::uint8_t>&& bytes) noexcept {
  Secret s;
  s.bytes_ = std::move(bytes);
  bytes.clear();
  return s;
}

Secret Secret::adopt(std::string&& text) {
  Secret s = from_text(text);
  wipe(text);
  return s;
}

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    clear();
    bytes_ = std::move(other.bytes_);
    other.bytes_.clear();
  }
  return *this;
}

void Secret::clear() noexcept {
  wipe(bytes_);
}

bool Secret::equals(std::span<const std::uint8_t> other) const noexcept {
  return equal_in_constant_time(bytes_, other);
}

}  // namespace qelvo::base
