#include "core/olm_handle.h"

#include <olm/olm.h>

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

template <class T>
Handle<T>::Handle()
    : memory_(new std::uint8_t[Olm<T>::size()]), ptr_(Olm<T>::init(memory_.get())) {}

template <class T>
Handle<T>::~Handle() {
  if (!memory_) return;
  Olm<T>::clear(ptr_);
  base::wipe(memory_.get(), Olm<T>::size());
}

template <class T>
std::string Handle<T>::last_error() const {
  return Olm<T>::last_error(ptr_);
}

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
  if (record->v != kPickleVersion) {
    return std::unexpected(SessionError{SessionError::Kind::PickleCodec,
                                        "unsupported pickle version " + std::to_string(record->v)});
  }
  return std::move(record->olm);
}

}  // namespace qelvo::core::olm
