// Private plumbing between the core and libolm: ownership of libolm's account
// and session buffers and the stored form of libolm's pickles.
// Callers of the core never need its names; tests use them to reach libolm.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>

#include "base/secret.h"
#include "core/session_error.h"
#include "proto/codec.h"

struct OlmAccount;
struct OlmSession;

namespace qelvo::core::olm {

// Owns the memory libolm builds one object in (an OlmAccount or an
// OlmSession); on release the object is cleared by libolm and the whole
// buffer overwritten with zeros, because it holds private keys and ratchet
// state. A moved-from handle owns nothing.
template <class T>
class Handle {
 public:
  Handle();
  Handle(Handle&& other) noexcept
      : memory_(std::move(other.memory_)), ptr_(std::exchange(other.ptr_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    Handle old(std::move(*this));
    memory_ = std::move(other.memory_);
    ptr_ = std::exchange(other.ptr_, nullptr);
    return *this;
  }
  ~Handle();

  T* get() const noexcept { return ptr_; }
  std::string last_error() const;

 private:
  std::unique_ptr<std::uint8_t[]> memory_;
  T* ptr_ = nullptr;
};

// Defined for these two only, beside libolm's header.
extern template class Handle<OlmAccount>;
extern template class Handle<OlmSession>;
using AccountHandle = Handle<OlmAccount>;
using SessionHandle = Handle<OlmSession>;

// libolm reports failure of every size_t-returning call with this value.
bool failed(std::size_t result) noexcept;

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

// libolm's own serialisation of an object, from the pickle text it wrote
// under the fixed key: the text is unpadded base64 of AES-256-CBC ciphertext
// followed by an 8-byte truncated HMAC-SHA-256, under keys that HKDF-SHA-256
// derives from the pickle key with the info "Pickle". Nothing when the text
// is not of that form or its MAC does not verify.
std::optional<base::Secret> open_pickle_text(std::span<const std::uint8_t> pickle_text);

}  // namespace qelvo::core::olm
