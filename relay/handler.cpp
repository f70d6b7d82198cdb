#include "relay/handler.h"

#include <algorithm>
#include <stdexcept>
#include <type_traits>

#include "base/crypto.h"
#include "proto/pow.h"

namespace qelvo::relay {
namespace {

using proto::ErrorCode;
using proto::RelayPacket;
namespace rp = proto::relay_packet;
namespace cp = proto::client_packet;

Outcome error(ErrorCode code, std::string_view why) {
  return {RelayPacket{rp::Error{code, std::string(why)}}, {}, {}, {}};
}

Outcome reply(RelayPacket packet) {
  return {std::move(packet), {}, {}, {}};
}

Outcome store_failed(const StoreError& e) {
  return {std::nullopt, {}, e.message, {}};
}

// The reply to a Send once the store has answered.
Outcome sent(const EnvelopeId& id, const StoreResult<EnqueueStatus>& status) {
  if (!status) return store_failed(status.error());
  if (status.value() == EnqueueStatus::Full) return error(ErrorCode::Rate, reason::kQueueFull);
  return reply(RelayPacket{rp::Ack{std::vector<std::uint8_t>(id.begin(), id.end())}});
}

// The prekeys extension's `one_time: 0`; absent, or any other value, asks
// for a one-time prekey as a first-version client does.
bool asks_no_one_time(const cp::FetchPrekeys& request) {
  return request.one_time && *request.one_time == 0;
}

template <class T>
constexpr std::string_view kind_of() {
  return T::variant_name;
}

}  // namespace

Handler::Handler(const Config& config, Store& store, Now now)
    : config_(config), store_(store), now_(std::move(now)), sources_(config.per_source) {
  base::crypto_init();
}

std::optional<proto::ClientPacket> Handler::decode(std::span<const std::uint8_t> message) {
  // Exactly one item: trailing bytes mean the peer does not speak this protocol.
  const auto length = proto::validate(message);
  if (!length || *length != message.size()) return std::nullopt;
  auto packet = proto::from_cbor<proto::ClientPacket>(message);
  if (!packet) return std::nullopt;
  return std::move(*packet);
}

bool Handler::blocks(const proto::ClientPacket& packet) {
  if (const auto* p = std::get_if<cp::FetchPrekeys>(&packet)) return asks_no_one_time(*p);
  return std::holds_alternative<cp::Fetch>(packet);
}

void Handler::handle(ConnectionState& conn, std::span<const std::uint8_t> message, Reply done) {
  auto packet = decode(message);
  if (!packet) {
    auto out = error(ErrorCode::Format, reason::kMalformed);
    out.request = "Unreadable";
    return done(std::move(out));
  }
  handle(conn, *packet, std::move(done));
}

void Handler::handle(ConnectionState& conn, const proto::ClientPacket& packet, Reply done) {
  const std::string_view kind =
      std::visit([](const auto& p) { return kind_of<std::remove_cvref_t<decltype(p)>>(); },
                 static_cast<const proto::ClientPacket::variant&>(packet));
  Reply labelled = [kind, done = std::move(done)](Outcome out) mutable {
    out.request = kind;
    done(std::move(out));
  };
  std::optional<Outcome> now;
  try {
    now = dispatch(conn, packet, labelled);
  } catch (const std::exception& e) {
    // Only work before a write is handed to the store can throw (submitting
    // cannot), so the reply is still ours to give.
    now = Outcome{std::nullopt, {}, e.what(), {}};
  }
  if (now) labelled(std::move(*now));
}

std::optional<Outcome> Handler::dispatch(ConnectionState& conn, const proto::ClientPacket& packet,
                                         Reply& done) {
  // Both limits are charged before any work is done for the request.
  const auto now = now_();
  const bool conn_ok = conn.bucket.take(now);
  const bool source_ok = conn_ok && sources_.take(conn.source, now);
  if (!conn_ok || !source_ok) return error(ErrorCode::Rate, reason::kRate);
  return std::visit(
      [&](const auto& p) -> std::optional<Outcome> {
        using T = std::remove_cvref_t<decltype(p)>;
        if constexpr (std::is_same_v<T, cp::PublishPrekeys>) return publish(conn, p.bundle, done);
        if constexpr (std::is_same_v<T, cp::FetchPrekeys>) return fetch_prekeys(p, done);
        if constexpr (std::is_same_v<T, cp::Send>) return send(p.envelope, done);
        if constexpr (std::is_same_v<T, cp::Fetch>) return fetch(conn, p.since, p.max);
        if constexpr (std::is_same_v<T, cp::AckReceived>)
          return acknowledge(conn, p.envelope_ids, done);
        if constexpr (std::is_same_v<T, cp::AuthBegin>) return auth_begin(conn, p.address);
        if constexpr (std::is_same_v<T, cp::AuthResponse>) return auth_response(conn, p.signature);
        if constexpr (std::is_same_v<T, cp::Subscribe>) return subscribe(conn, p.since);
      },
      static_cast<const proto::ClientPacket::variant&>(packet));
}

// A first bundle is accepted on its own signature, without a login, so that
// a new identity can be reached at once. Replacing it needs a login as its
// owner: a signature over a signed prekey can be copied by anyone who
// fetched the bundle, and with it a stranger could swap in one-time keys of
// their own (or empty the pool) for somebody else's identity. The store
// decides "first" in the same transaction as the write, so two first
// publishes cannot both pass. A connection that has proven some other
// identity may not publish for this one at all.
// Verification is strict: canonical S, no small-order keys or R.
std::optional<Outcome> Handler::publish(ConnectionState& conn, const proto::PrekeyBundle& bundle,
                                        Reply& done) {
  if (conn.authenticated && conn.authenticated->bytes != bundle.identity_key) {
    return error(ErrorCode::Auth, reason::kNotBundleOwner);
  }
  if (!base::ed25519_verify(bundle.identity_key, bundle.signed_prekey, bundle.signed_prekey_sig)) {
    return error(ErrorCode::Auth, reason::kBadBundle);
  }
  if (bundle.one_time_prekeys.size() > config_.max_prekeys_per_publish) {
    return error(ErrorCode::TooLarge, reason::kTooManyPrekeys);
  }
  const PublishTerms terms{.by_owner = conn.authenticated.has_value(),
                           .pool_cap = config_.max_pool_prekeys};
  store_.submit_publish(proto::Address{bundle.identity_key}, bundle, terms,
                        [done = std::move(done)](StoreResult<PublishStatus> r) mutable {
                          if (!r) return done(store_failed(r.error()));
                          done(*r == PublishStatus::Stored
                                   ? reply(RelayPacket{rp::Ok{}})
                                   : error(ErrorCode::Auth, reason::kRepublishNeedsLogin));
                        });
  return std::nullopt;
}

// A bundle goes out without its fallback prekey: that key travels only as
// the one-time prekey, and only once the pool is empty.
std::optional<Outcome> Handler::fetch_prekeys(const cp::FetchPrekeys& request, Reply& done) {
  if (asks_no_one_time(request)) {
    // The caller only checks whose device this is (a receiver confirming a
    // sender): no key is handed out, so none is used up for nothing.
    auto bundle = store_.read_bundle(request.address);
    if (!bundle) return store_failed(bundle.error());
    if (!*bundle) return error(ErrorCode::NoPrekeys, reason::kNoPrekeys);
    (*bundle)->one_time_prekeys.clear();
    (*bundle)->fallback_prekey.reset();
    return reply(RelayPacket{rp::PrekeysResponse{std::move(**bundle), std::nullopt}});
  }
  store_.submit_take_bundle(
      request.address,
      [done = std::move(done)](StoreResult<std::optional<TakenBundle>> taken) mutable {
        done([&] {
          if (!taken) return store_failed(taken.error());
          if (!*taken) return error(ErrorCode::NoPrekeys, reason::kNoPrekeys);
          auto& t = **taken;
          t.bundle.one_time_prekeys.clear();
          t.bundle.fallback_prekey.reset();
          return reply(RelayPacket{rp::PrekeysResponse{std::move(t.bundle), t.one_time_prekey}});
        }());
      });
  return std::nullopt;
}

std::optional<Outcome> Handler::send(const proto::Envelope& envelope, Reply& done) {
  if (envelope.v != 1) return error(ErrorCode::Version, reason::kVersion);
  if (envelope.olm_message.size() > config_.max_olm_message) {
    return error(ErrorCode::TooLarge, reason::kOlmTooLarge);
  }
  switch (proto::pow_verify(envelope, config_.min_difficulty)) {
    case proto::PowVerdict::Ok:
      break;
    case proto::PowVerdict::BelowMinimum:
      return error(ErrorCode::Pow, reason::kPowDifficulty);
    case proto::PowVerdict::BadNonceLength:
    case proto::PowVerdict::MissesDifficulty:
      return error(ErrorCode::Pow, reason::kPowDigest);
  }
  // The id is taken over the canonical encoding, whatever form arrived.
  const auto id = proto::envelope_id(envelope);
  store_.submit_enqueue(id, envelope, config_.queue_cap,
                        [id, done = std::move(done)](StoreResult<EnqueueStatus> status) mutable {
                          done(sent(id, status));
                        });
  return std::nullopt;
}

Outcome Handler::fetch(ConnectionState& conn, std::uint64_t since, std::uint16_t max) {
  if (!conn.authenticated) return error(ErrorCode::Auth, reason::kAuthRequired);
  const std::size_t page = std::min<std::size_t>(max, config_.fetch_page_cap);
  auto queued = page == 0
                    ? StoreResult<std::vector<Queued>>{}
                    : store_.fetch(*conn.authenticated, since, page, config_.fetch_reply_bytes);
  if (!queued) return store_failed(queued.error());
  rp::Messages messages;
  messages.next_cursor = queued->empty() ? since : queued->back().cursor;
  messages.list.reserve(queued->size());
  for (auto& q : *queued) messages.list.push_back(std::move(q.envelope));
  return reply(RelayPacket{std::move(messages)});
}

std::optional<Outcome> Handler::acknowledge(ConnectionState& conn,
                                            std::span<const proto::Key32> ids, Reply& done) {
  if (!conn.authenticated) return error(ErrorCode::Auth, reason::kAuthRequired);
  if (ids.empty()) return reply(RelayPacket{rp::Ok{}});
  store_.submit_acknowledge(*conn.authenticated, ids,
                            [done = std::move(done)](StoreResult<void> r) mutable {
                              done(r ? reply(RelayPacket{rp::Ok{}}) : store_failed(r.error()));
                            });
  return std::nullopt;
}

Outcome Handler::auth_begin(ConnectionState& conn, const proto::Address& address) {
  ConnectionState::Challenge challenge{address, {}};
  base::random_bytes(challenge.nonce);
  conn.pending = challenge;
  // The extensions travel with the challenge, the one reply every client
  // that logs in reads, so a client learns them before it needs them.
  std::vector<std::string> extensions{std::string(proto::kPrekeysExtension)};
  if (config_.push) extensions.emplace_back(proto::kPushExtension);
  return reply(RelayPacket{
      rp::Challenge{std::vector<std::uint8_t>(challenge.nonce.begin(), challenge.nonce.end()),
                    std::move(extensions)}});
}

Outcome Handler::auth_response(ConnectionState& conn, const proto::Sig64& signature) {
  if (!conn.pending) return error(ErrorCode::Auth, reason::kNoChallenge);
  const auto challenge = *conn.pending;
  conn.pending.reset();
  if (!base::ed25519_verify(challenge.address.bytes, challenge.nonce, signature)) {
    return error(ErrorCode::Auth, reason::kBadSignature);
  }
  conn.authenticated = challenge.address;
  return reply(RelayPacket{rp::Ok{}});
}

// Only the reply is decided here; the pushing itself belongs to the
// connection, which the server holds.
Outcome Handler::subscribe(ConnectionState& conn, std::uint64_t since) {
  if (!config_.push) return error(ErrorCode::Format, reason::kMalformed);
  if (!conn.authenticated) return error(ErrorCode::Auth, reason::kAuthRequired);
  Outcome out = reply(RelayPacket{rp::Ok{}});
  out.subscribe_since = since;
  return out;
}

}  // namespace qelvo::relay
