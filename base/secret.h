// Secret: the one buffer type for passphrases, mnemonics, seeds, keys and
// unsealed Olm state. It owns its bytes, cannot be copied by accident, and
// overwrites them with zeros when released, whatever path releases it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qelvo::base {

// Overwrites n bytes at p with zeros in a way the optimiser may not remove.
void wipe(void* p, std::size_t n) noexcept;
void wipe(std::string& s) noexcept;
void wipe(std::vector<std::uint8_t>& v) noexcept;

class Secret {
 public:
  Secret() = default;
  // n zero bytes, to be filled in place (for example by a key derivation).
  explicit Secret(std::size_t n) : bytes_(n, 0) {}
  explicit Secret(std::span<const std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}
  static Secret from_text(std::string_view text);
  // Takes over the buffer without copying it; the moved-from object is left empty.
  static Secret adopt(std::vector<std::uint8_t>&& bytes) noexcept;
  // Takes the characters and wipes the string's own storage (short strings keep
  // their characters inline, so moving alone would leave a copy behind).
  static Secret adopt(std::string&& text);

  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  Secret(Secret&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
  Secret& operator=(Secret&& other) noexcept;
  ~Secret() { clear(); }

  Secret clone() const { return Secret(bytes()); }
  void clear() noexcept;

  std::uint8_t* data() noexcept { return bytes_.data(); }
  const std::uint8_t* data() const noexcept { return bytes_.data(); }
  std::size_t size() const noexcept { return bytes_.size(); }
  bool empty() const noexcept { return bytes_.empty(); }
  std::span<std::uint8_t> span() noexcept { return bytes_; }
  std::span<const std::uint8_t> bytes() const noexcept { return bytes_; }
  std::string_view view() const noexcept {
    return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
  }

  // Constant-time comparison of contents (lengths are not secret).
  bool equals(std::span<const std::uint8_t> other) const noexcept;

 private:
  std::vector<std::uint8_t> bytes_;
};

// A secret built a piece at a time, such as a line read from a descriptor.
// It grows by copying into a fresh wiping buffer, so no reallocation leaves
// a stray copy in freed memory.
class SecretBuilder {
 public:
  void append(std::span<const std::uint8_t> bytes);
  void push_back(std::uint8_t byte) { append({&byte, 1}); }
  // Forgets the last `n` bytes (a line end); they are wiped with the rest.
  void drop_back(std::size_t n) noexcept { len_ -= n < len_ ? n : len_; }

  std::size_t size() const noexcept { return len_; }
  bool empty() const noexcept { return len_ == 0; }
  std::uint8_t back() const noexcept { return buf_.data()[len_ - 1]; }

  // Exactly the bytes appended; the builder is left empty.
  Secret take();

 private:
  Secret buf_;
  std::size_t len_ = 0;
};

}  // namespace qelvo::base
