#include "core/olm_handle.h"

#include <olm/olm.h>
#include <sodium.h>

#include "base/fatal.h"

namespace qelvo::core::olm {

AccountHandle::AccountHandle()
    : memory_(new std::uint8_t[olm_account_size()]), ptr_(olm_account(memory_.get())) {}

AccountHandle::~AccountHandle() {
  if (!memory_) return;
  olm_clear_account(ptr_);
  base::wipe(memory_.get(), olm_account_size());
}

std::string AccountHandle::last_error() const {
  return olm_account_last_error(ptr_);
}

SessionHandle::SessionHandle()
    : memory_(new std::uint8_t[olm_session_size()]), ptr_(olm_session(memory_.get())) {}

SessionHandle::~SessionHandle() {
  if (!memory_) return;
  olm_clear_session(ptr_);
  base::wipe(memory_.get(), olm_session_size());
}

std::string SessionHandle::last_error() const {
  return olm_session_last_error(ptr_);
}

void ensure_sodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) base::fatal("libsodium failed to initialise");
}

bool failed(std::size_t result) noexcept {
  return result == olm_error();
}

base::Secret random(std::size_t n) {
  ensure_sodium();
  base::Secret out(n);
  if (n != 0) randombytes_buf(out.data(), n);
  return out;
}

std::string to_base64(std::span<const std::uint8_t> bytes) {
  constexpr int kVariant = sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
  std::string out(sodium_base64_encoded_len(bytes.size(), kVariant), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), kVariant);
  out.resize(out.size() - 1);  // the encoder's terminating NUL
  return out;
}

bool from_base64(std::string_view text, std::span<std::uint8_t> out) {
  std::size_t written = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &written, &end,
                        sodium_base64_VARIANT_ORIGINAL_NO_PADDING) != 0) {
    return false;
  }
  return end == text.data() + text.size() && written == out.size();
}

bool from_base64(std::string_view text, std::vector<std::uint8_t>& out) {
  out.assign(text.size() * 3 / 4, 0);
  std::size_t written = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &written, &end,
                        sodium_base64_VARIANT_ORIGINAL_NO_PADDING) != 0 ||
      end != text.data() + text.size()) {
    out.clear();
    return false;
  }
  out.resize(written);
  return true;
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
  if (record->v != kPickleVersion) {
    return std::unexpected(SessionError{SessionError::Kind::PickleCodec,
                                        "unsupported pickle version " + std::to_string(record->v)});
  }
  return std::move(record->olm);
}

bool contributory(const proto::Key32& public_key) {
  // Any scalar will do: libsodium clamps it to a multiple of the cofactor, so
  // the product is the identity exactly for the small-order points, and then
  // crypto_scalarmult reports failure.
  static constexpr std::uint8_t kScalar[crypto_scalarmult_SCALARBYTES] = {
      0x2a, 0x2a, 0x2a, 0x2a, 0x2a, 0x2a, 0x2a, 0x2a, 0x2a, 0x2a, 0x2a,
      0x2a, 0x2a, 0x2a, 0x2a, 0x2a, 0x2a, 0x2a, 0x2a, 0x2a, 0x2a, 0x2a,
      0x2a, 0x2a, 0x2a, 0x2a, 0x2a, 0x2a, 0x2a, 0x2a, 0x2a, 0x2a};
  ensure_sodium();
  std::uint8_t product[crypto_scalarmult_BYTES];
  return crypto_scalarmult(product, kScalar, public_key.data()) == 0;
}

}  // namespace qelvo::core::olm
