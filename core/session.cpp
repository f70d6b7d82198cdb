/*
 * Wraps libolm's calls for one pairwise session: sealing and opening chat payloads, storing and
 * restoring the session, and inspecting a stored one. seal goes from payload to CBOR to libolm's
 * base64 to raw bytes; open goes the other way once wire_to_olm has accepted the message. Both
 * advance the ratchet inside handle_ and store nothing, so a pickle taken before them is out of
 * date. ratchet_view works from stored bytes alone and reads libolm's serialisation with
 * StateReader, without building an OlmSession.
 */
#include "core/session.h"

#include <olm/olm.h>

#include <algorithm>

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
    // Wiped ahead of the error check, so this copy of the text is cleared whether or not encoding
    // succeeded.
    base::wipe(payload.body);
    if (!encoded) return error(SessionError::Kind::PayloadCodec, encoded.error().message());
    plaintext = base::Secret::adopt(std::move(*encoded));
  }

  OlmSession* session = handle_.get();
  OutgoingMessage out;
  // libolm answers for the next message to be encrypted, so the type has to be asked before
  // olm_encrypt changes the session. The random and message lengths below depend on the current
  // state in the same way.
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
  // Envelopes carry raw bytes, while libolm writes base64. The ratchet has already moved on here,
  // and output that does not decode is treated as a broken library, not as an error for the
  // caller.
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

  // Only the first `length` bytes are plaintext, since CBC padding makes the ciphertext longer: 16
  // bytes of it hold at most 15 of text. A payload error here follows a successful decryption, so
  // the ratchet has advanced and the same message cannot be opened again.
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

// libolm sets this flag with the first message it decrypts; from then on seal produces Normal
// messages.
bool Session::has_received_message() const {
  return olm_session_has_received_message(handle_.get()) != 0;
}

std::expected<base::Secret, SessionError> Session::to_pickle_bytes() const {
  // libolm refuses a buffer that is too small, so it is asked for the size first.
  // from_pickle_bytes and olm::open_pickle_text depend on the pickle being written under this same
  // fixed key.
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
    // The reason is copied out of the handle before the return destroys it, and the session that
    // failed to load goes with it.
    return error(SessionError::Kind::PickleCodec, handle.last_error());
  }
  return Session(std::move(handle));
}

}  // namespace qelvo::core

namespace qelvo::core {
namespace {

// Reads libolm's session serialisation: big-endian 32-bit counts and
// versions, one-byte flags, raw 32-byte keys.
class StateReader {
 public:
  explicit StateReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  // Most significant byte first: 00 00 01 02 gives 258. On short input it returns false and leaves
  // both `out` and the position as they were.
  bool u32(std::uint32_t& out) {
    if (bytes_.size() - pos_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) out = (out << 8) | bytes_[pos_++];
    return true;
  }
  bool key(proto::Key32& out) {
    if (bytes_.size() - pos_ < out.size()) return false;
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_), out.size(), out.begin());
    pos_ += out.size();
    return true;
  }
  bool skip(std::size_t n) {
    if (bytes_.size() - pos_ < n) return false;
    pos_ += n;
    return true;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// Sizes in libolm's session state.
constexpr std::size_t kKey = 32;
constexpr std::size_t kIndex = 4;
// This comes to 100 bytes and kChainTail to 36; with its leading ratchet key, a receiving chain
// takes 68.
constexpr std::size_t kSenderChain = kKey + kKey + kKey + kIndex;  // key pair, chain key, index
constexpr std::size_t kChainTail = kKey + kIndex;                  // chain or message key, index
// libolm keeps at most this many of each list; a larger count is damage.
constexpr std::uint32_t kMaxListed = 1024;

// The lists must be walked in order, because each one's position depends on the counts before it.
// Version and fixed part take 4 + 129 = 133 bytes, so with one sending chain the receiving count
// stands at 133 + 4 + 100 = 237 and the first ratchet key at 241. A short read or an excessive
// count gives nothing, not a partial view.
std::optional<RatchetView> read_state(std::span<const std::uint8_t> state) {
  StateReader in(state);
  std::uint32_t version = 0;
  if (!in.u32(version) || (version != 1 && version != 0x80000001u)) return std::nullopt;
  // received flag, then the three session keys, then the root key
  if (!in.skip(1 + 3 * kKey + kKey)) return std::nullopt;

  RatchetView view;
  std::uint32_t senders = 0;
  // The cap is tested before the multiplication and bounds the skip to 1024 * 100 bytes.
  if (!in.u32(senders) || senders > kMaxListed || !in.skip(senders * kSenderChain)) {
    return std::nullopt;
  }
  view.has_sending_chain = senders != 0;
  // Skipped message keys follow; libolm consults them only through a
  // receiving chain of the same ratchet key, so the chains say it all.
  std::uint32_t chains = 0;
  if (!in.u32(chains) || chains > kMaxListed) return std::nullopt;
  for (std::uint32_t i = 0; i < chains; ++i) {
    proto::Key32 ratchet_key{};
    if (!in.key(ratchet_key) || !in.skip(kChainTail)) return std::nullopt;
    view.receiving_keys.push_back(ratchet_key);
  }
  std::uint32_t skipped = 0;
  // Walked although nothing from it is kept, so that a state cut off inside this list is refused.
  if (!in.u32(skipped) || skipped > kMaxListed || !in.skip(skipped * (kKey + kChainTail))) {
    return std::nullopt;
  }
  return view;
}

}  // namespace

bool RatchetView::receives_on(const proto::Key32& ratchet_key) const {
  return std::find(receiving_keys.begin(), receiving_keys.end(), ratchet_key) !=
         receiving_keys.end();
}

// Undoes the layers of to_pickle_bytes in reverse: the stored form, then libolm's encrypted text,
// then the state. The opened state contains private keys and stays in a Secret; only ratchet
// public keys and one flag are copied out. The reason for a failure is dropped.
std::optional<RatchetView> Session::ratchet_view(std::span<const std::uint8_t> stored) {
  auto text = olm::decode_pickle(stored);
  if (!text) return std::nullopt;
  auto state = olm::open_pickle_text(text->bytes());
  if (!state) return std::nullopt;
  return read_state(state->bytes());
}

}  // namespace qelvo::core
