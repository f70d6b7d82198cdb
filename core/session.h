// Session: one pairwise Olm session (the double ratchet) with one peer
// device. Messages travel as Olm's binary encoding; the plaintext inside is
// the CBOR ChatPayload.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/secret.h"
#include "core/olm_handle.h"
#include "core/olm_message.h"
#include "core/session_error.h"
#include "proto/address.h"
#include "proto/envelope.h"

namespace qelvo::core {

struct OutgoingMessage {
  proto::WireMsgKind kind = proto::WireMsgKind::PreKey;
  std::vector<std::uint8_t> bytes;
};

// The public side of a session's ratchet: the peer's ratchet keys it holds a
// receiving chain for, and whether it has a sending
// chain of its own. A normal message whose ratchet key is listed can only be
// opened through that chain; one with an unlisted key starts a new receiving
// chain, which libolm accepts only on a session with a sending chain (the
// peer turns the ratchet only after hearing from us). Reading it decrypts
// nothing and changes nothing.
struct RatchetView {
  bool has_sending_chain = false;
  std::vector<proto::Key32> receiving_keys;

  bool receives_on(const proto::Key32& ratchet_key) const;
};

class Session {
 public:
  Session(Session&&) noexcept = default;
  Session& operator=(Session&&) noexcept = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() = default;

  // Encrypts ChatPayload{own, text}. The message is PreKey until a message from
  // the peer has been opened on this session, Normal from then on.
  std::expected<OutgoingMessage, SessionError> seal(const proto::Address& own,
                                                    std::span<const std::uint8_t> text);
  // Decrypts and decodes a message from the peer. A message that does not
  // decrypt leaves the ratchet exactly as it was.
  std::expected<proto::ChatPayload, SessionError> open(proto::WireMsgKind kind,
                                                       std::span<const std::uint8_t> bytes);
  // Unpadded base64 of SHA-256 over the session keys: 43 characters, the same
  // at both ends.
  std::string session_id() const;
  bool has_received_message() const;

  std::expected<base::Secret, SessionError> to_pickle_bytes() const;
  static std::expected<Session, SessionError> from_pickle_bytes(
      std::span<const std::uint8_t> bytes);
  // The ratchet view of a session in its stored form (to_pickle_bytes);
  // nothing when the bytes are not a session state this reader knows.
  static std::optional<RatchetView> ratchet_view(std::span<const std::uint8_t> stored);

 private:
  friend class Device;
  explicit Session(olm::SessionHandle handle) : handle_(std::move(handle)) {}

  olm::SessionHandle handle_;
};

}  // namespace qelvo::core
