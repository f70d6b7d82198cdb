// The relay protocol: what the client sends (ClientPacket), what a relay
// answers (RelayPacket) and the relay's error codes. Each packet is one CBOR
// item: a variant with content is a one-entry map from its name to the
// content, a variant without content is its name as text.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "proto/address.h"
#include "proto/codec.h"
#include "proto/envelope.h"
#include "proto/keys.h"
#include "proto/prekey.h"

namespace qelvo::proto {

// The protocol extensions (see the README). prekeys-1: FetchPrekeys may ask
// for no one-time prekey, and a bundle may carry a fallback prekey that the
// relay hands out, without using it up, once the pool is empty.
inline constexpr std::string_view kPrekeysExtension = "prekeys-1";
// push-1: a logged-in connection may Subscribe, and the relay then sends it
// its queued envelopes as Pushed messages, unasked, as they arrive.
inline constexpr std::string_view kPushExtension = "push-1";

enum class ErrorCode : std::uint8_t { Version, Pow, Auth, Rate, Format, NoPrekeys, TooLarge };

inline constexpr std::array<std::string_view, 7> kErrorCodeNames{
    "Version", "Pow", "Auth", "Rate", "Format", "NoPrekeys", "TooLarge"};

template <>
struct Codec<ErrorCode> : UnitEnumCodec<ErrorCode, kErrorCodeNames> {};

std::string debug(ErrorCode code);

// ---------------------------------------------------------------- client to relay

namespace client_packet {

// The content is the bundle itself, with no field name around it.
struct PublishPrekeys {
  static constexpr std::string_view variant_name = "PublishPrekeys";
  PrekeyBundle bundle;
  friend bool operator==(const PublishPrekeys&, const PublishPrekeys&) = default;
};

struct FetchPrekeys {
  static constexpr std::string_view variant_name = "FetchPrekeys";
  static constexpr std::string_view debug_name = variant_name;
  Address address;
  // The prekeys extension: 0 asks for the bundle alone, with no one-time
  // prekey handed out (or used up). Absent: one is handed out, as always.
  Extension<std::uint8_t> one_time;
  static constexpr auto cbor_fields() {
    return std::make_tuple(field("address", &FetchPrekeys::address),
                           field("one_time", &FetchPrekeys::one_time));
  }
  friend bool operator==(const FetchPrekeys&, const FetchPrekeys&) = default;
};

// The content is the envelope itself, with no field name around it.
struct Send {
  static constexpr std::string_view variant_name = "Send";
  Envelope envelope;
  friend bool operator==(const Send&, const Send&) = default;
};

struct Fetch {
  static constexpr std::string_view variant_name = "Fetch";
  static constexpr std::string_view debug_name = variant_name;
  std::uint64_t since = 0;
  std::uint16_t max = 0;
  static constexpr auto cbor_fields() {
    return std::make_tuple(field("since", &Fetch::since), field("max", &Fetch::max));
  }
  friend bool operator==(const Fetch&, const Fetch&) = default;
};

// Each id travels as an array of 32 small integers, not as a byte string.
struct AckReceived {
  static constexpr std::string_view variant_name = "AckReceived";
  static constexpr std::string_view debug_name = variant_name;
  std::vector<EnvelopeId> envelope_ids;
  static constexpr auto cbor_fields() {
    return std::make_tuple(field("envelope_ids", &AckReceived::envelope_ids));
  }
  friend bool operator==(const AckReceived&, const AckReceived&) = default;
};

struct AuthBegin {
  static constexpr std::string_view variant_name = "AuthBegin";
  static constexpr std::string_view debug_name = variant_name;
  Address address;
  static constexpr auto cbor_fields() {
    return std::make_tuple(field("address", &AuthBegin::address));
  }
  friend bool operator==(const AuthBegin&, const AuthBegin&) = default;
};

struct AuthResponse {
  static constexpr std::string_view variant_name = "AuthResponse";
  static constexpr std::string_view debug_name = variant_name;
  Sig64 signature{};
  static constexpr auto cbor_fields() {
    return std::make_tuple(field("signature", &AuthResponse::signature));
  }
  friend bool operator==(const AuthResponse&, const AuthResponse&) = default;
};

// The push extension: valid once logged in. Every envelope queued for the
// address with a cursor above `since` is pushed, and every one queued later;
// a second Subscribe on the connection replaces the first.
struct Subscribe {
  static constexpr std::string_view variant_name = "Subscribe";
  static constexpr std::string_view debug_name = variant_name;
  std::uint64_t since = 0;
  static constexpr auto cbor_fields() { return std::make_tuple(field("since", &Subscribe::since)); }
  friend bool operator==(const Subscribe&, const Subscribe&) = default;
};

}  // namespace client_packet

struct ClientPacket
    : std::variant<client_packet::PublishPrekeys, client_packet::FetchPrekeys, client_packet::Send,
                   client_packet::Fetch, client_packet::AckReceived, client_packet::AuthBegin,
                   client_packet::AuthResponse, client_packet::Subscribe> {
  using variant::variant;
};

// ---------------------------------------------------------------- relay to client

namespace relay_packet {

struct Ok {
  static constexpr std::string_view variant_name = "Ok";
  static constexpr std::string_view debug_name = variant_name;
  static constexpr bool unit = true;
  static constexpr auto cbor_fields() { return std::tuple<>{}; }
  friend bool operator==(const Ok&, const Ok&) = default;
};

struct Error {
  static constexpr std::string_view variant_name = "Error";
  static constexpr std::string_view debug_name = variant_name;
  ErrorCode code = ErrorCode::Version;
  std::string reason;
  static constexpr auto cbor_fields() {
    return std::make_tuple(field("code", &Error::code), field("reason", &Error::reason));
  }
  friend bool operator==(const Error&, const Error&) = default;
};

struct PrekeysResponse {
  static constexpr std::string_view variant_name = "PrekeysResponse";
  static constexpr std::string_view debug_name = variant_name;
  PrekeyBundle bundle;
  std::optional<OneTimePrekey> one_time_prekey;  // missing or null: none
  static constexpr auto cbor_fields() {
    return std::make_tuple(field("bundle", &PrekeysResponse::bundle),
                           field("one_time_prekey", &PrekeysResponse::one_time_prekey));
  }
  friend bool operator==(const PrekeysResponse&, const PrekeysResponse&) = default;
};

// The id arrives as a byte string (unlike the ids the client sends).
struct Ack {
  static constexpr std::string_view variant_name = "Ack";
  static constexpr std::string_view debug_name = variant_name;
  std::vector<std::uint8_t> envelope_id;
  static constexpr auto cbor_fields() {
    return std::make_tuple(field("envelope_id", &Ack::envelope_id));
  }
  friend bool operator==(const Ack&, const Ack&) = default;
};

struct Messages {
  static constexpr std::string_view variant_name = "Messages";
  static constexpr std::string_view debug_name = variant_name;
  std::vector<Envelope> list;
  std::uint64_t next_cursor = 0;
  static constexpr auto cbor_fields() {
    return std::make_tuple(field("list", &Messages::list),
                           field("next_cursor", &Messages::next_cursor));
  }
  friend bool operator==(const Messages&, const Messages&) = default;
};

struct Challenge {
  static constexpr std::string_view variant_name = "Challenge";
  static constexpr std::string_view debug_name = variant_name;
  std::vector<std::uint8_t> nonce;
  // The protocol extensions this relay speaks; a client uses one only on a
  // connection whose relay named it here.
  Extension<std::vector<std::string>> extensions;
  static constexpr auto cbor_fields() {
    return std::make_tuple(field("nonce", &Challenge::nonce),
                           field("extensions", &Challenge::extensions));
  }
  friend bool operator==(const Challenge&, const Challenge&) = default;
};

// The push extension: sent unasked to a subscribed connection, between whole
// messages, never as the reply to a request. Its fields and their encoding
// are those of Messages; `next_cursor` is the cursor of the last envelope.
struct Pushed {
  static constexpr std::string_view variant_name = "Pushed";
  static constexpr std::string_view debug_name = variant_name;
  std::vector<Envelope> list;
  std::uint64_t next_cursor = 0;
  static constexpr auto cbor_fields() {
    return std::make_tuple(field("list", &Pushed::list),
                           field("next_cursor", &Pushed::next_cursor));
  }
  friend bool operator==(const Pushed&, const Pushed&) = default;
};

}  // namespace relay_packet

struct RelayPacket
    : std::variant<relay_packet::Ok, relay_packet::Error, relay_packet::PrekeysResponse,
                   relay_packet::Ack, relay_packet::Messages, relay_packet::Challenge,
                   relay_packet::Pushed> {
  using variant::variant;
};

// Newtype variants: the content is the wrapped record itself.
template <>
struct Codec<client_packet::PublishPrekeys> {
  static void encode(Writer& w, const client_packet::PublishPrekeys& v) {
    encode_item(w, v.bundle);
  }
  static Status decode(Reader& r, client_packet::PublishPrekeys& out) {
    return decode_item(r, out.bundle);
  }
  static void debug(std::string& out, const client_packet::PublishPrekeys& v) {
    out += "PublishPrekeys(";
    debug_append(out, v.bundle);
    out += ')';
  }
};

template <>
struct Codec<client_packet::Send> {
  static void encode(Writer& w, const client_packet::Send& v) { encode_item(w, v.envelope); }
  static Status decode(Reader& r, client_packet::Send& out) { return decode_item(r, out.envelope); }
  static void debug(std::string& out, const client_packet::Send& v) {
    out += "Send(";
    debug_append(out, v.envelope);
    out += ')';
  }
};

template <>
struct Codec<ClientPacket> {
  using Impl =
      VariantCodec<ClientPacket, client_packet::PublishPrekeys, client_packet::FetchPrekeys,
                   client_packet::Send, client_packet::Fetch, client_packet::AckReceived,
                   client_packet::AuthBegin, client_packet::AuthResponse, client_packet::Subscribe>;
  static void encode(Writer& w, const ClientPacket& v) { Impl::encode(w, v); }
  static Status decode(Reader& r, ClientPacket& out) {
    return Impl::decode(r, out, "enum ClientPacket");
  }
  static void debug(std::string& out, const ClientPacket& v) { Impl::debug(out, v); }
};

template <>
struct Codec<RelayPacket> {
  using Impl = VariantCodec<RelayPacket, relay_packet::Ok, relay_packet::Error,
                            relay_packet::PrekeysResponse, relay_packet::Ack,
                            relay_packet::Messages, relay_packet::Challenge, relay_packet::Pushed>;
  static void encode(Writer& w, const RelayPacket& v) { Impl::encode(w, v); }
  static Status decode(Reader& r, RelayPacket& out) {
    return Impl::decode(r, out, "enum RelayPacket");
  }
  static void debug(std::string& out, const RelayPacket& v) { Impl::debug(out, v); }
};

std::string debug(const ClientPacket& packet);
std::string debug(const RelayPacket& packet);

}  // namespace qelvo::proto
