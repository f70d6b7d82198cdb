/*
 * Wraps a libolm account: creates it, publishes its public keys as a signed bundle, opens sessions
 * from it and turns it into bytes and back. A peer passes the bundle from publish_bundle to
 * establish_outbound, and the first message sealed there goes to establish_inbound, which builds
 * the matching session and spends the one-time key. Key counts and the fallback key are read from
 * libolm's own serialised account, through view_of. Bad input comes back as a SessionError, while
 * libolm contradicting itself is fatal. Methods that add or use up keys change only the account in
 * memory, so the device must be stored again afterwards.
 */
#include "core/device.h"

#include <olm/olm.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/crypto.h"
#include "base/fatal.h"

namespace qelvo::core {
namespace {

std::unexpected<SessionError> error(SessionError::Kind kind, std::string detail = {}) {
  return std::unexpected(SessionError{kind, std::move(detail)});
}

// Meant only for keys libolm itself lists, which is why a bad value is fatal here instead of an
// error to return. A peer's keys must not be passed through it.
proto::Key32 key_from_base64(const nlohmann::ordered_json& value) {
  proto::Key32 key{};
  if (!value.is_string() || !base::base64_decode(value.get_ref<const std::string&>(), key)) {
    base::fatal("libolm listed a key that is not 32 bytes of base64");
  }
  return key;
}

// libolm answers key queries with JSON of its own making; failing to read it
// would mean a broken library, not bad input.
nlohmann::ordered_json parse_olm_json(const std::string& text) {
  // With exceptions off, a syntax error gives a discarded value, which is not an object either, so
  // the one test below catches both broken text and JSON of the wrong shape.
  auto json = nlohmann::ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object()) base::fatal("libolm wrote unreadable key JSON");
  return json;
}

// Reads the parts of libolm's account serialisation this program needs:
// big-endian 32-bit counts and ids, one-byte flags, raw keys.
class AccountReader {
 public:
  // The span is not copied, so the bytes must outlive the reader.
  explicit AccountReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  bool u32(std::uint32_t& out) {
    // The subtraction cannot wrap, because `pos_` moves only after a check like this one and so
    // never passes the end. The other readers rely on the same rule.
    if (bytes_.size() - pos_ < 4) return false;
    out = 0;
    // The most significant byte comes first: 00 00 01 02 gives 0, 0, 1 and then 1 * 256 + 2 = 258.
    for (int i = 0; i < 4; ++i) out = (out << 8) | bytes_[pos_++];
    return true;
  }
  bool u8(std::uint8_t& out) {
    if (bytes_.size() - pos_ < 1) return false;
    out = bytes_[pos_++];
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

// The few facts taken from a serialised account. It holds public values and a count only, so it
// may outlive the wiped buffer it was read from.
struct AccountView {
  std::size_t one_time_keys = 0;
  std::optional<proto::OneTimePrekey> fallback;  // the current one
};

// libolm 3.2's account layout (version 4): version; Ed25519 pair (32 + 64);
// Curve25519 pair (32 + 32); the one-time keys (count, then id, published
// flag, public and private key each); the fallback key count (one byte) and
// that many keys in the same form, current first; the next key id.
AccountView read_account(std::span<const std::uint8_t> state) {
  // One key entry is 69 bytes, so an account with 50 one-time keys has 3450 bytes to skip before
  // the fallback count.
  constexpr std::size_t kKeyEntry = 4 + 1 + 32 + 32;
  AccountReader in(state);
  AccountView view;
  std::uint32_t version = 0;
  std::uint32_t count = 0;
  // The version is tested before anything else is read, since the offsets hold for version 4 only.
  // The limit on `count` is tested before the multiplication, which keeps the product below seven
  // million bytes and a nonsense count from being used at all.
  if (!in.u32(version) || version != 4 || !in.skip(32 + 64 + 32 + 32) || !in.u32(count) ||
      count > 100000 || !in.skip(count * kKeyEntry)) {
    base::fatal("libolm wrote an account state of an unknown layout");
  }
  view.one_time_keys = count;
  std::uint8_t fallbacks = 0;
  if (!in.u8(fallbacks)) base::fatal("libolm wrote an account state of an unknown layout");
  // Only the first entry is read. When there are two, the second is the previous fallback key,
  // which must not be offered to new peers. The private half and whatever follows are left unread.
  if (fallbacks >= 1) {
    std::uint32_t id = 0;
    std::uint8_t published = 0;
    proto::Key32 key{};
    if (!in.u32(id) || !in.u8(published) || !in.key(key)) {
      base::fatal("libolm wrote an account state of an unknown layout");
    }
    view.fallback = proto::OneTimePrekey{id, key};
  }
  return view;
}

// Works on a pickled copy and leaves the account unchanged. The whole account is serialised and
// opened again at each call, so callers should keep the result instead of asking repeatedly. Both
// the pickle and the opened state contain private keys.
AccountView view_of(const olm::AccountHandle& account) {
  base::Secret pickle(olm_pickle_account_length(account.get()));
  const std::size_t written = olm_pickle_account(
      account.get(), olm::kPickleKey, olm::kPickleKeyLength, pickle.data(), pickle.size());
  if (olm::failed(written)) base::fatal("an account pickles into the buffer sized for it");
  // libolm may write less than the buffer holds, so only the written part is opened.
  auto state = olm::open_pickle_text(pickle.bytes().first(written));
  if (!state) base::fatal("libolm's own account pickle does not open");
  return read_account(state->bytes());
}

}  // namespace

// Counts every one-time key the account still holds, published or not. A key leaves the count when
// establish_inbound uses it up.
std::size_t Device::one_time_key_count() const {
  return view_of(account_).one_time_keys;
}

proto::OneTimePrekey Device::fallback_prekey() {
  // An existing fallback key is returned as it is, so repeated calls give the same key. Generating
  // each time would push the current key into the previous place and soon drop one that peers may
  // still use.
  if (auto current = view_of(account_).fallback) return *current;
  OlmAccount* account = account_.get();
  base::Secret random =
      base::random_secret(olm_account_generate_fallback_key_random_length(account));
  if (olm::failed(olm_account_generate_fallback_key(account, random.data(), random.size()))) {
    base::fatal("fallback key generation cannot fail with enough random bytes");
  }
  // The generating call does not return the key, so the account is read once more to get its id
  // and public half.
  auto made = view_of(account_).fallback;
  if (!made) base::fatal("libolm kept no fallback key it was asked to make");
  return *made;
}

Device Device::create() {
  olm::AccountHandle account;
  // libolm draws no randomness of its own: it says how many bytes it needs and the caller supplies
  // them. Each generating call in this file follows that pattern, and the Secret holding the bytes
  // goes once they are used.
  base::Secret random = base::random_secret(olm_create_account_random_length(account.get()));
  if (olm::failed(olm_create_account(account.get(), random.data(), random.size()))) {
    base::fatal("account creation cannot fail with enough random bytes");
  }
  return Device(std::move(account));
}

std::size_t Device::max_one_time_keys() {
  // The limit is the same for every account, so a handle in which no account was created is enough
  // to ask for it.
  olm::AccountHandle probe;
  return olm_account_max_number_of_one_time_keys(probe.get());
}

proto::PrekeyBundle Device::publish_bundle(const Identity& id, std::size_t count) {
  OlmAccount* account = account_.get();
  // libolm drops its oldest one-time keys when it runs over this limit, so a larger request would
  // only throw away keys just made. With a limit of 100, a count of 150 makes 100.
  const std::size_t n = std::min(count, olm_account_max_number_of_one_time_keys(account));
  if (n != 0) {
    base::Secret random =
        base::random_secret(olm_account_generate_one_time_keys_random_length(account, n));
    if (olm::failed(olm_account_generate_one_time_keys(account, n, random.data(), random.size()))) {
      base::fatal("one-time key generation cannot fail with enough random bytes");
    }
  }

  proto::PrekeyBundle bundle;
  bundle.identity_key = id.public_key();
  // The signed prekey is the device's own long-term Curve25519 key, not a rotating one. That is
  // why its id is constant, and why verify_binding can compare the two keys directly.
  bundle.signed_prekey = curve25519_key();
  bundle.signed_prekey_sig = id.sign(bundle.signed_prekey);
  bundle.signed_prekey_id = 1;

  // libolm lists only keys not yet marked as published. That includes any left from before this
  // call, so the bundle can carry more than `n` keys, and a count of zero still publishes those.
  std::string text(olm_account_one_time_keys_length(account), '\0');
  const std::size_t written = olm_account_one_time_keys(account, text.data(), text.size());
  if (olm::failed(written)) base::fatal("one-time keys fit the buffer sized for them");
  text.resize(written);
  const auto json = parse_olm_json(text);
  if (auto keys = json.find("curve25519"); keys != json.end() && keys->is_object()) {
    std::uint32_t position = 0;
    for (const auto& [key_id, key] : keys->items()) {
      // The ids are positions within this bundle, starting at 0 each time, and not libolm's own
      // key ids. They do not identify a key across bundles; establish_inbound goes by the key
      // itself.
      bundle.one_time_prekeys.push_back({position++, key_from_base64(key)});
    }
  }
  // Must come after the listing, which would otherwise be empty. Marking keeps these keys out of
  // the next bundle, while their private halves stay in the account for the peers who use them.
  olm_account_mark_keys_as_published(account);
  return bundle;
}

proto::Key32 Device::curve25519_key() const {
  std::string text(olm_account_identity_keys_length(account_.get()), '\0');
  const std::size_t written = olm_account_identity_keys(account_.get(), text.data(), text.size());
  if (olm::failed(written)) base::fatal("identity keys fit the buffer sized for them");
  text.resize(written);
  const auto json = parse_olm_json(text);
  auto curve = json.find("curve25519");
  if (curve == json.end()) base::fatal("libolm listed no curve25519 identity key");
  return key_from_base64(*curve);
}

std::expected<std::pair<Session, OutgoingMessage>, SessionError> Device::establish_outbound(
    const proto::PrekeyBundle& bundle, const proto::Address& own,
    std::span<const std::uint8_t> text) const {
  // The signature is checked first, under the identity key the bundle carries, so no key from a
  // bundle that fails it reaches the key agreement.
  if (auto verified = verify_signed_prekey(bundle.identity_key, bundle); !verified) {
    return std::unexpected(verified.error());
  }
  // Only the first one-time key is used, and any others in the bundle are ignored. There is no
  // session without one.
  if (bundle.one_time_prekeys.empty()) return error(SessionError::Kind::NoOneTimePrekey);
  const proto::Key32& one_time_key = bundle.one_time_prekeys.front().key;
  // A small-order point gives a shared secret that does not depend on our private key, so anyone
  // could compute it. Both keys enter the agreement, and one bad key is enough to refuse.
  if (base::x25519_small_order(bundle.signed_prekey) || base::x25519_small_order(one_time_key)) {
    return error(SessionError::Kind::SessionCreation, "peer key has small order");
  }

  olm::SessionHandle handle;
  const std::string their_identity = base::base64_encode(bundle.signed_prekey);
  const std::string their_one_time = base::base64_encode(one_time_key);
  base::Secret random =
      base::random_secret(olm_create_outbound_session_random_length(handle.get()));
  if (olm::failed(olm_create_outbound_session(
          handle.get(), account_.get(), their_identity.data(), their_identity.size(),
          their_one_time.data(), their_one_time.size(), random.data(), random.size()))) {
    return error(SessionError::Kind::SessionCreation, handle.last_error());
  }

  Session session(std::move(handle));
  // The session is returned already advanced past this first message. Both results belong
  // together: storing an earlier state and sealing again from it would reuse a message key.
  auto first = session.seal(own, text);
  if (!first) return std::unexpected(first.error());
  return std::pair{std::move(session), std::move(*first)};
}

std::expected<std::pair<Session, proto::ChatPayload>, SessionError> Device::establish_inbound(
    proto::WireMsgKind kind, std::span<const std::uint8_t> bytes) {
  // Parsing comes before the check of the kind, so a malformed message of either kind reports its
  // parse error and only a well-formed ordinary one reports UnexpectedMessageType.
  auto message = wire_to_olm(kind, bytes);
  if (!message) return std::unexpected(message.error());
  if (kind != proto::WireMsgKind::PreKey) return error(SessionError::Kind::UnexpectedMessageType);
  // The same rule as in establish_outbound, applied to the two keys the sender supplies.
  if (base::x25519_small_order(message->identity_key) ||
      base::x25519_small_order(message->base_key)) {
    return error(SessionError::Kind::SessionCreation, "sender key has small order");
  }

  olm::SessionHandle handle;
  const std::string their_identity = base::base64_encode(message->identity_key);
  // libolm decodes its message argument in place, so each call gets a copy.
  std::string scratch = message->base64;
  if (olm::failed(olm_create_inbound_session_from(handle.get(), account_.get(),
                                                  their_identity.data(), their_identity.size(),
                                                  scratch.data(), scratch.size()))) {
    return error(SessionError::Kind::SessionCreation, handle.last_error());
  }

  // Decrypt before consuming the one-time key: a forged or damaged message
  // must not use up a key that the genuine sender may still need.
  base::Secret plaintext(message->ciphertext_length);
  // This is the last use of the message text, so libolm may overwrite the original. The plaintext
  // is never longer than the ciphertext, which makes that length enough for the buffer.
  const std::size_t length =
      olm_decrypt(handle.get(), OLM_MESSAGE_TYPE_PRE_KEY, message->base64.data(),
                  message->base64.size(), plaintext.data(), plaintext.size());
  if (olm::failed(length)) return error(SessionError::Kind::SessionCreation, handle.last_error());
  // A session opened on the fallback key uses nothing up: that key stays
  // for the next peer who finds no one-time key left.
  if (olm::failed(olm_remove_one_time_keys(account_.get(), handle.get()))) {
    const auto fallback = view_of(account_).fallback;
    if (!fallback || fallback->key != message->one_time_key) {
      base::fatal("the one-time key of a new inbound session is in its account");
    }
  }

  // Only the first `length` bytes are plaintext. The account has already given up the one-time key
  // here, so a payload that does not decode still leaves the device changed.
  auto payload = proto::from_cbor<proto::ChatPayload>(plaintext.bytes().first(length));
  if (!payload) return error(SessionError::Kind::PayloadCodec, payload.error().message());
  return std::pair{Session(std::move(handle)), std::move(*payload)};
}

// The account is pickled under the same key that from_pickle_bytes passes to libolm; the two must
// agree or stored devices stop opening. The result still contains private keys, hence a Secret.
std::expected<base::Secret, SessionError> Device::to_pickle_bytes() const {
  base::Secret pickle(olm_pickle_account_length(account_.get()));
  const std::size_t written = olm_pickle_account(
      account_.get(), olm::kPickleKey, olm::kPickleKeyLength, pickle.data(), pickle.size());
  if (olm::failed(written)) return error(SessionError::Kind::PickleCodec, account_.last_error());
  return olm::encode_pickle(std::move(pickle));
}

std::expected<Device, SessionError> Device::from_pickle_bytes(std::span<const std::uint8_t> bytes) {
  auto pickle = olm::decode_pickle(bytes);
  if (!pickle) return std::unexpected(pickle.error());
  olm::AccountHandle account;
  // Decodes in place; the buffer is ours and is wiped when it goes.
  if (olm::failed(olm_unpickle_account(account.get(), olm::kPickleKey, olm::kPickleKeyLength,
                                       pickle->data(), pickle->size()))) {
    // The reason is read from the handle that failed, before it is destroyed on return.
    return error(SessionError::Kind::PickleCodec, account.last_error());
  }
  return Device(std::move(account));
}

std::expected<void, SessionError> verify_signed_prekey(const proto::Key32& ed25519_key,
                                                       const proto::PrekeyBundle& bundle) {
  // Strict verification: it refuses non-canonical S, small-order keys and R,
  // and keys that are not points at all.
  if (!base::ed25519_verify(ed25519_key, bundle.signed_prekey, bundle.signed_prekey_sig)) {
    return error(SessionError::Kind::SignatureInvalid);
  }
  return {};
}

// Ties a bundle to one identity and one device key: the identity must have signed the prekey, and
// the prekey must be `curve25519_key`. The signature goes first, so BindingMismatch means a
// validly signed bundle for a different key.
std::expected<void, SessionError> verify_binding(const proto::Key32& ed25519_key,
                                                 const proto::PrekeyBundle& bundle,
                                                 const proto::Key32& curve25519_key) {
  if (auto verified = verify_signed_prekey(ed25519_key, bundle); !verified) return verified;
  if (bundle.signed_prekey != curve25519_key) return error(SessionError::Kind::BindingMismatch);
  return {};
}

// Needs no account and changes nothing, so a message can be matched to a session before one is
// tried. The message is only parsed, not decrypted: the id and key are what it claims until a
// session opens it.
std::expected<PrekeyInfo, SessionError> inspect_prekey(std::span<const std::uint8_t> message) {
  auto parsed = wire_to_olm(proto::WireMsgKind::PreKey, message);
  if (!parsed) return std::unexpected(parsed.error());
  return PrekeyInfo{parsed->session_id(), parsed->identity_key};
}

}  // namespace qelvo::core
