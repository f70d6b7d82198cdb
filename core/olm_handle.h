// Private plumbing between the core and its C libraries: ownership of libolm's account and
// session buffers, libsodium set-up and random bytes, the unpadded base64 that
// libolm speaks at its API, and the stored form of libolm's pickles.
// Callers of the core never need its names; tests use them to reach libolm.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <expected>
#include <tuple>

#include "base/secret.h"
#include "core/session_error.h"
#include "proto/codec.h"
#include "proto/keys.h"

struct OlmAccount;
struct OlmSession;

namespace qelvo::core::olm {

// Owns the memory libolm builds an object in; on release the object is cleared
// by libolm and the whole buffer overwritten with zeros.
class AccountHandle {
 public:
  AccountHandle();
  AccountHandle(AccountHandle&& other) noexcept
      : memory_(std::move(other.memory_)), ptr_(std::exchange(other.ptr_, nullptr)) {}
  AccountHandle& operator=(AccountHandle&& other) noexcept {
    AccountHandle old(std::move(*this));
    memory_ = std::move(other.memory_);
    ptr_ = std::exchange(other.ptr_, nullptr);
    return *this;
  }
  ~AccountHandle();

  OlmAccount* get() const noexcept { return ptr_; }
  std::string last_error() const;

 private:
  std::unique_ptr<std::uint8_t[]> memory_;
  OlmAccount* ptr_ = nullptr;
};

class SessionHandle {
 public:
  SessionHandle();
  SessionHandle(SessionHandle&& other) noexcept
      : memory_(std::move(other.memory_)), ptr_(std::exchange(other.ptr_, nullptr)) {}
  SessionHandle& operator=(SessionHandle&& other) noexcept {
    SessionHandle old(std::move(*this));
    memory_ = std::move(other.memory_);
    ptr_ = std::exchange(other.ptr_, nullptr);
    return *this;
  }
  ~SessionHandle();

  OlmSession* get() const noexcept { return ptr_; }
  std::string last_error() const;

 private:
  std::unique_ptr<std::uint8_t[]> memory_;
  OlmSession* ptr_ = nullptr;
};

// Initialises libsodium once (thread-safe); its random source and its choice
// of fastest implementations need it before first use.
void ensure_sodium();

// libolm reports failure of every size_t-returning call with this value.
bool failed(std::size_t result) noexcept;

// Fresh random bytes for a libolm call, wiped when the call is done.
base::Secret random(std::size_t n);

// Unpadded standard base64, as libolm writes keys, messages and ids.
std::string to_base64(std::span<const std::uint8_t> bytes);
// Decodes unpadded standard base64; false when the text is not exactly that or
// does not fill `out`.
bool from_base64(std::string_view text, std::span<std::uint8_t> out);
// Decodes into a fresh buffer (for messages, whose length is not fixed).
bool from_base64(std::string_view text, std::vector<std::uint8_t>& out);

}  // namespace qelvo::core::olm

namespace qelvo::core::olm {

// The stored form of an account or session: a version and libolm's own
// pickle of the object. libolm pickles under a key of ours; the key is fixed
// and empty because the vault seals these bytes as a whole, so a second key
// kept beside the first would add nothing.
struct StoredPickle {
  std::uint16_t v = 1;
  base::Secret olm;

  static constexpr auto cbor_fields() {
    return std::make_tuple(proto::field("v", &StoredPickle::v),
                           proto::field("olm", &StoredPickle::olm));
  }
};

inline constexpr std::uint16_t kPickleVersion = 1;

std::expected<base::Secret, SessionError> encode_pickle(base::Secret olm_pickle);
// libolm's pickle text from stored bytes, or PickleCodec.
std::expected<base::Secret, SessionError> decode_pickle(std::span<const std::uint8_t> stored);

// The fixed pickle key (see StoredPickle).
inline constexpr std::uint8_t kPickleKey[1] = {0};
inline constexpr std::size_t kPickleKeyLength = 0;

// False for Curve25519 points of small order, whose shared secrets would be
// all zeros whatever our own key.
bool contributory(const proto::Key32& public_key);

}  // namespace qelvo::core::olm
