/*
 * Zeroes secret bytes before their memory is released. Clearing, move-assigning and destroying a
 * Secret all reach the vector wipe, and SecretBuilder grows by moving between Secrets, so its
 * outgrown buffers are wiped too.
 */
#include "base/secret.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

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
    // The old bytes must be wiped first, because the vector's move would free them as they are.
    clear();
    bytes_ = std::move(other.bytes_);
    other.bytes_.clear();
  }
  return *this;
}

void Secret::clear() noexcept {
  wipe(bytes_);
}

void SecretBuilder::append(std::span<const std::uint8_t> bytes) {
  if (len_ + bytes.size() > buf_.size()) {
    // With 60 bytes held in a buffer of 64, appending 100 allocates max(64, 128, 160) = 160.
    Secret bigger(std::max({std::size_t{64}, buf_.size() * 2, len_ + bytes.size()}));
    if (len_ != 0) std::memcpy(bigger.data(), buf_.data(), len_);
    buf_ = std::move(bigger);
  }
  if (!bytes.empty()) std::memcpy(buf_.data() + len_, bytes.data(), bytes.size());
  len_ += bytes.size();
}

Secret SecretBuilder::take() {
  // The buffer is often larger than len_, so only the filled part is copied out.
  Secret out(buf_.bytes().first(len_));
  buf_.clear();
  len_ = 0;
  return out;
}

bool Secret::equals(std::span<const std::uint8_t> other) const noexcept {
  return equal_in_constant_time(bytes_, other);
}

}  // namespace qelvo::base
