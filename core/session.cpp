#include "core/session.h"

#include <olm/olm.h>

#include "base/crypto.h"
#include "base/fatal.h"

namespace qelvo::core {
namespace {

std::unexpected<SessionError> error(SessionError::Kind kind, std::string detail = {}) {
  return std::unexpected(SessionError{kind, std::move(detail)});
}

}  // namespace

std::expected<OutgoingMessage, SessionError> Session::seal(const proto::Address& own,
                                                           std::span<const std::uint8_t> text) {
  base::Secret plaintext;
  {
    proto::ChatPayload payload{own, {text.begin(), text.end()}};
    auto encoded = proto::to_cbor(payload);
    base::wipe(payload.body);
    if (!encoded) return error(SessionError::Kind::PayloadCodec, encoded.error().message());
    plaintext = base::Secret::adopt(std::move(*encoded));
  }

  OlmSession* session = handle_.get();
  OutgoingMessage out;
  out.kind = olm_encrypt_message_type(session) == OLM_MESSAGE_TYPE_PRE_KEY
                 ? proto::WireMsgKind::PreKey
                 : proto::WireMsgKind::Normal;
  base::Secret random = base::random_secret(olm_encrypt_random_length(session));
  std::string encoded(olm_encrypt_message_length(session, plaintext.size()), '\0');
  const std::size_t written =
      olm_encrypt(session, plaintext.data(), plaintext.size(), random.data(), random.size(),
                  encoded.data(), encoded.size());
  if (olm::failed(written)) return error(SessionError::Kind::Encryption, handle_.last_error());
  encoded.resize(written);
  auto bytes = base::base64_decode(encoded);
  if (!bytes) base::fatal("libolm wrote a message that is not base64");
  out.bytes = std::move(*bytes);
  return out;
}

std::expected<proto::ChatPayload, SessionError> Session::open(proto::WireMsgKind kind,
                                                              std::span<const std::uint8_t> bytes) {
  auto message = wire_to_olm(kind, bytes);
  if (!message) return std::unexpected(message.error());

  // The plaintext is never longer than its ciphertext; libolm decodes the
  // base64 in place, which is why the message text is our own copy.
  base::Secret plaintext(message->ciphertext_length);
  const std::size_t type =
      kind == proto::WireMsgKind::PreKey ? OLM_MESSAGE_TYPE_PRE_KEY : OLM_MESSAGE_TYPE_MESSAGE;
  const std::size_t length =
      olm_decrypt(handle_.get(), type, message->base64.data(), message->base64.size(),
                  plaintext.data(), plaintext.size());
  if (olm::failed(length)) return error(SessionError::Kind::Decryption, handle_.last_error());

  auto payload = proto::from_cbor<proto::ChatPayload>(plaintext.bytes().first(length));
  if (!payload) return error(SessionError::Kind::PayloadCodec, payload.error().message());
  return std::move(*payload);
}

std::string Session::session_id() const {
  std::string id(olm_session_id_length(handle_.get()), '\0');
  const std::size_t written = olm_session_id(handle_.get(), id.data(), id.size());
  if (olm::failed(written)) base::fatal("a session id fits the buffer sized for it");
  id.resize(written);
  return id;
}

bool Session::has_received_message() const {
  return olm_session_has_received_message(handle_.get()) != 0;
}

std::expected<base::Secret, SessionError> Session::to_pickle_bytes() const {
  base::Secret pickle(olm_pickle_session_length(handle_.get()));
  const std::size_t written = olm_pickle_session(
      handle_.get(), olm::kPickleKey, olm::kPickleKeyLength, pickle.data(), pickle.size());
  if (olm::failed(written)) {
    return error(SessionError::Kind::PickleCodec, handle_.last_error());
  }
  return olm::encode_pickle(std::move(pickle));
}

std::expected<Session, SessionError> Session::from_pickle_bytes(
    std::span<const std::uint8_t> bytes) {
  auto pickle = olm::decode_pickle(bytes);
  if (!pickle) return std::unexpected(pickle.error());
  olm::SessionHandle handle;
  // Decodes in place; the buffer is ours and is wiped when it goes.
  if (olm::failed(olm_unpickle_session(handle.get(), olm::kPickleKey, olm::kPickleKeyLength,
                                       pickle->data(), pickle->size()))) {
    return error(SessionError::Kind::PickleCodec, handle.last_error());
  }
  return Session(std::move(handle));
}

}  // namespace qelvo::core
