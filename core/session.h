// Session: one pairwise Olm session (the double ratchet) with one peer
// device. Messages travel as Olm's binary encoding; the plaintext inside is
// the CBOR ChatPayload.
#pragma once

#include <cstdint>
#include <expected>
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

 private:
  friend class Device;
  explicit Session(olm::SessionHandle handle) : handle_(std::move(handle)) {}

  olm::SessionHandle handle_;
};

}  // namespace qelvo::core
