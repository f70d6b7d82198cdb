/*
 * Owns the memory in which libolm builds account and session objects, and converts pickles to and
 * from stored form. Handle allocates, initialises and finally clears one object through the Olm
 * traits. encode_pickle wraps a pickle in a versioned CBOR record and decode_pickle undoes that,
 * while open_pickle_text takes base64 pickle text, checks its MAC and decrypts it.
 */
#include "core/olm_handle.h"

#include <olm/olm.h>

#include <cstring>
#include <string_view>

#include "base/crypto.h"
#include "base/fatal.h"

namespace qelvo::core::olm {
namespace {

// libolm's entry points for each kind of object it builds in caller memory.
template <class T>
struct Olm;

template <>
struct Olm<OlmAccount> {
  static std::size_t size() { return olm_account_size(); }
  static OlmAccount* init(void* memory) { return olm_account(memory); }
  static void clear(OlmAccount* p) { olm_clear_account(p); }
  static const char* last_error(const OlmAccount* p) { return olm_account_last_error(p); }
};

template <>
struct Olm<OlmSession> {
  static std::size_t size() { return olm_session_size(); }
  static OlmSession* init(void* memory) { return olm_session(memory); }
  static void clear(OlmSession* p) { olm_clear_session(p); }
  static const char* last_error(const OlmSession* p) { return olm_session_last_error(p); }
};

}  // namespace

// ptr_ is built inside memory_, so the class must declare memory_ first: members are initialised
// in declaration order.
template <class T>
Handle<T>::Handle()
    : memory_(new std::uint8_t[Olm<T>::size()]), ptr_(Olm<T>::init(memory_.get())) {}

template <class T>
Handle<T>::~Handle() {
  // Without memory there is no object, and ptr_ must not reach libolm.
  if (!memory_) return;
  Olm<T>::clear(ptr_);
  base::wipe(memory_.get(), Olm<T>::size());
}

template <class T>
std::string Handle<T>::last_error() const {
  return Olm<T>::last_error(ptr_);
}

// The member definitions live here, so a further type needs both an instantiation below and an Olm
// specialisation above.
template class Handle<OlmAccount>;
template class Handle<OlmSession>;

bool failed(std::size_t result) noexcept {
  return result == olm_error();
}

}  // namespace qelvo::core::olm

namespace qelvo::core::olm {

std::expected<base::Secret, SessionError> encode_pickle(base::Secret olm_pickle) {
  StoredPickle record;
  record.v = kPickleVersion;
  record.olm = std::move(olm_pickle);
  auto encoded = proto::to_cbor(record);
  if (!encoded) {
    return std::unexpected(
        SessionError{SessionError::Kind::PickleCodec, encoded.error().message()});
  }
  return base::Secret::adopt(std::move(*encoded));
}

std::expected<base::Secret, SessionError> decode_pickle(std::span<const std::uint8_t> stored) {
  auto record = proto::from_cbor<StoredPickle>(stored);
  if (!record) {
    return std::unexpected(SessionError{SessionError::Kind::PickleCodec, record.error().message()});
  }
  // Both older and newer versions are refused; only an exact match is read.
  if (record->v != kPickleVersion) {
    return std::unexpected(SessionError{SessionError::Kind::PickleCodec,
                                        "unsupported pickle version " + std::to_string(record->v)});
  }
  return std::move(record->olm);
}

}  // namespace qelvo::core::olm

namespace qelvo::core::olm {
namespace {

constexpr std::size_t kPickleMacLength = 8;

// Copied straight from the HKDF output, so field order matters: bytes 0-31, 32-63 and 64-79 of 80,
// with no padding between.
struct PickleKeys {
  std::uint8_t aes_key[32];
  std::uint8_t mac_key[32];
  std::uint8_t iv[16];
};

// HKDF-SHA-256 (empty salt) of the fixed pickle key with the info "Pickle".
// The pickle key is fixed and public, so the keys are derived once and kept.
const PickleKeys& pickle_keys() {
  static const PickleKeys keys = [] {
    static constexpr std::uint8_t kInfo[] = {'P', 'i', 'c', 'k', 'l', 'e'};
    auto derived = base::hkdf_sha256(std::span<const std::uint8_t>(kPickleKey, kPickleKeyLength),
                                     {}, kInfo, sizeof(PickleKeys));
    if (!derived || derived->size() != sizeof(PickleKeys)) {
      base::fatal("the pickle keys could not be derived");
    }
    PickleKeys out{};
    std::memcpy(&out, derived->data(), sizeof(PickleKeys));
    return out;
  }();
  return keys;
}

}  // namespace

std::optional<base::Secret> open_pickle_text(std::span<const std::uint8_t> pickle_text) {
  const std::string_view text(reinterpret_cast<const char*>(pickle_text.data()),
                              pickle_text.size());
  // One leftover base64 character carries 6 bits, too few for a byte. Otherwise 32 characters give
  // 32 * 3 / 4 = 24 bytes.
  if (text.size() % 4 == 1) return std::nullopt;
  base::Secret raw(text.size() * 3 / 4);
  if (!base::base64_decode(text, raw.span())) return std::nullopt;
  // The shortest input accepted is one AES block plus the MAC, 24 bytes; 40 also passes, 41 does
  // not.
  if (raw.size() < kPickleMacLength + 16 || (raw.size() - kPickleMacLength) % 16 != 0) {
    return std::nullopt;
  }
  const std::size_t cipher_length = raw.size() - kPickleMacLength;
  const PickleKeys& keys = pickle_keys();

  const auto cipher = raw.bytes().first(cipher_length);
  const auto mac = base::hmac_sha256(keys.mac_key, cipher);
  // The MAC covers the ciphertext, so input that fails here is never decrypted. Only the first 8
  // of the 32 HMAC bytes are compared.
  if (!base::equal_in_constant_time(std::span(mac).first(kPickleMacLength),
                                    raw.bytes().subspan(cipher_length))) {
    return std::nullopt;
  }
  return base::aes256_cbc_decrypt(keys.aes_key, keys.iv, cipher);
}

}  // namespace qelvo::core::olm
