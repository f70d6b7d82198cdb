#include "client/messaging.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <type_traits>
#include <variant>

#include "client/commands.h"
#include "client/vault.h"
#include "client/worker.h"
#include "core/device.h"
#include "core/olm_message.h"
#include "core/session.h"
#include "proto/envelope.h"
#include "proto/packet.h"
#include "proto/pow.h"

namespace qelvo::client {
namespace {

namespace asio = boost::asio;
namespace cp = proto::client_packet;
namespace rp = proto::relay_packet;

template <class T>
using Task = asio::awaitable<Result<T>>;

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

CliError unexpected_packet(const proto::RelayPacket& reply) {
  return CliError::unexpected_reply(proto::debug(reply));
}

// ------------------------------------------------------------------ receiving

struct ActiveSession {
  core::Session session;
  proto::Address peer;
  proto::Key32 peer_curve{};
  bool dirty = false;
  // Kept for this run only: another session with the same peer wins the row.
  bool shadowed = false;

  // Routed trials only. The stored form of `session` as it stands between
  // envelopes, to undo an attempt that decrypted but is not kept; the public
  // side of its ratchet (nothing when unreadable: then it is tried wherever
  // it could be the one); its id, which never changes.
  base::Secret snapshot;
  std::optional<core::RatchetView> view;
  std::string session_id;
};

// A stored session the message opened: the advanced copy, or nothing when the
// session at `index` was advanced in place.
struct Existing {
  std::size_t index = 0;
  std::optional<core::Session> advanced;
  proto::ChatPayload payload;
};
// A session the device created from a pre-key message. `device` is the device
// with the used one-time key removed; it replaces the run's device only if the
// message is accepted, so a skipped message keeps its key for a later run.
struct New {
  core::Device device;
  core::Session session;
  proto::Key32 peer_curve{};
  proto::ChatPayload payload;
};
// A normal message no session opens: left queued for a later run.
struct NoMatch {};
// Outside input that can never succeed (a malformed pre-key message, one its
// matching session cannot open, one no session can be made from): dropped
// and acknowledged so it cannot block the queue.
struct Drop {};

using RouteOutcome = std::variant<Existing, New, NoMatch, Drop>;

Result<core::Session> clone_session(const core::Session& session) {
  auto pickle = session.to_pickle_bytes();
  if (!pickle) return std::unexpected(CliError(pickle.error()));
  auto copy = core::Session::from_pickle_bytes(pickle->bytes());
  if (!copy) return std::unexpected(CliError(copy.error()));
  return std::move(*copy);
}

Result<core::Device> clone_device(const core::Device& device) {
  auto pickle = device.to_pickle_bytes();
  if (!pickle) return std::unexpected(CliError(pickle.error()));
  auto copy = core::Device::from_pickle_bytes(pickle->bytes());
  if (!copy) return std::unexpected(CliError(copy.error()));
  return std::move(*copy);
}

Result<RouteOutcome> route(const core::Device& device, const std::vector<ActiveSession>& active,
                           const proto::Envelope& env) {
  if (env.msg_kind == proto::WireMsgKind::Normal) {
    for (std::size_t i = 0; i < active.size(); ++i) {
      auto copy = clone_session(active[i].session);
      if (!copy) return std::unexpected(std::move(copy.error()));
      auto payload = copy->open(env.msg_kind, env.olm_message);
      if (payload) return RouteOutcome{Existing{i, std::move(*copy), std::move(*payload)}};
    }
    return RouteOutcome{NoMatch{}};
  }

  auto info = core::inspect_prekey(env.olm_message);
  if (!info) return RouteOutcome{Drop{}};
  for (std::size_t i = 0; i < active.size(); ++i) {
    if (active[i].session.session_id() != info->session_id) continue;
    auto copy = clone_session(active[i].session);
    if (!copy) return std::unexpected(std::move(copy.error()));
    auto payload = copy->open(env.msg_kind, env.olm_message);
    if (!payload) return RouteOutcome{Drop{}};
    return RouteOutcome{Existing{i, std::move(*copy), std::move(*payload)}};
  }
  auto trial = clone_device(device);
  if (!trial) return std::unexpected(std::move(trial.error()));
  auto created = trial->establish_inbound(env.msg_kind, env.olm_message);
  if (!created) return RouteOutcome{Drop{}};
  return RouteOutcome{New{std::move(*trial), std::move(created->first), info->sender_curve,
                          std::move(created->second)}};
}

// Takes the stored form of the session as it now stands, after it was
// created, loaded or advanced by a message the run keeps.
Result<void> remember(ActiveSession& a) {
  auto pickle = a.session.to_pickle_bytes();
  if (!pickle) return std::unexpected(CliError(pickle.error()));
  a.view = core::Session::ratchet_view(pickle->bytes());
  a.snapshot = std::move(*pickle);
  return {};
}

// Puts back the state remembered last, undoing a decryption the run does not keep.
Result<void> restore(ActiveSession& a) {
  auto back = core::Session::from_pickle_bytes(a.snapshot.bytes());
  if (!back) return std::unexpected(CliError(back.error()));
  a.session = std::move(*back);
  return {};
}

// One attempt in place. A message that does not decrypt leaves the session as
// it was; one that decrypts into something that is not a payload has moved
// the ratchet, which is put back.
Result<std::optional<proto::ChatPayload>> try_in_place(ActiveSession& a,
                                                       const proto::Envelope& env) {
  auto payload = a.session.open(env.msg_kind, env.olm_message);
  if (payload) return std::optional<proto::ChatPayload>(std::move(*payload));
  if (payload.error().kind == core::SessionError::Kind::PayloadCodec) {
    if (auto r = restore(a); !r) return std::unexpected(std::move(r.error()));
  }
  return std::optional<proto::ChatPayload>{};
}

// The order in which sessions are tried for a normal message with this
// ratchet key. Only a session with a receiving chain on the key can open it
// through that chain, and such a session never tries a new chain for it; a
// key no session knows starts a new chain, which only a session with a
// sending chain accepts. The rest come last, so nothing is ruled out on the
// strength of the view alone.
std::vector<std::size_t> trial_order(const std::vector<ActiveSession>& active,
                                     const proto::Key32& ratchet_key) {
  std::vector<std::size_t> order;
  order.reserve(active.size());
  std::vector<std::size_t> unlikely;
  for (std::size_t i = 0; i < active.size(); ++i) {
    const auto& view = active[i].view;
    if (view && view->receives_on(ratchet_key)) order.push_back(i);
  }
  for (std::size_t i = 0; i < active.size(); ++i) {
    const auto& view = active[i].view;
    if (view && view->receives_on(ratchet_key)) continue;
    if (!view || view->has_sending_chain) {
      order.push_back(i);
    } else {
      unlikely.push_back(i);
    }
  }
  order.insert(order.end(), unlikely.begin(), unlikely.end());
  return order;
}

// As route, with each session decoded once per run and tried in place. Two
// sessions can both open one message only by forging a MAC, so trying the
// likely ones first finds the same session as trying them in stored order.
Result<RouteOutcome> route_in_place(const core::Device& device, std::vector<ActiveSession>& active,
                                    const proto::Envelope& env) {
  if (env.msg_kind == proto::WireMsgKind::Normal) {
    // A message that does not parse is refused by every session before any
    // decryption.
    auto parsed = core::wire_to_olm(env.msg_kind, env.olm_message);
    if (!parsed) return RouteOutcome{NoMatch{}};
    for (const std::size_t i : trial_order(active, parsed->ratchet_key)) {
      auto payload = try_in_place(active[i], env);
      if (!payload) return std::unexpected(std::move(payload.error()));
      if (*payload) return RouteOutcome{Existing{i, std::nullopt, std::move(**payload)}};
    }
    return RouteOutcome{NoMatch{}};
  }

  auto info = core::inspect_prekey(env.olm_message);
  if (!info) return RouteOutcome{Drop{}};
  for (std::size_t i = 0; i < active.size(); ++i) {
    if (active[i].session_id != info->session_id) continue;
    auto payload = try_in_place(active[i], env);
    if (!payload) return std::unexpected(std::move(payload.error()));
    if (!*payload) return RouteOutcome{Drop{}};
    return RouteOutcome{Existing{i, std::nullopt, std::move(**payload)}};
  }
  auto trial = clone_device(device);
  if (!trial) return std::unexpected(std::move(trial.error()));
  auto created = trial->establish_inbound(env.msg_kind, env.olm_message);
  if (!created) return RouteOutcome{Drop{}};
  return RouteOutcome{New{std::move(*trial), std::move(created->first), info->sender_curve,
                          std::move(created->second)}};
}

// A relay that keeps answering full pages with an ever larger cursor would
// keep a run fetching, and holding what it fetched, for ever. An honest
// relay's queue is far smaller than this many pages; what lies beyond stays
// queued for a later run, since only what was read is acknowledged.
constexpr std::size_t kMaxFetchPages = 100;

Task<std::vector<proto::Envelope>> fetch_all(RelayConn& conn) {
  std::vector<proto::Envelope> all;
  std::uint64_t since = 0;
  for (std::size_t pages = 1;; ++pages) {
    const proto::ClientPacket request = cp::Fetch{since, kFetchPageSize};
    auto reply = co_await conn.call(request);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    auto* page = std::get_if<rp::Messages>(&*reply);
    if (!page) {
      if (const auto* error = std::get_if<rp::Error>(&*reply)) {
        co_return std::unexpected(rejected(*error));
      }
      co_return std::unexpected(unexpected_packet(*reply));
    }
    const bool full = page->list.size() >= kFetchPageSize;
    for (auto& env : page->list) all.push_back(std::move(env));
    if (!full || page->next_cursor <= since || pages == kMaxFetchPages) co_return all;
    since = page->next_cursor;
  }
}

}  // namespace

// ------------------------------------------------------------------ publishing
// Requests are built into named variables before they are awaited: GCC 12
// destroys some temporaries of a co_await expression twice.

asio::awaitable<Result<PublishOutcome>> publish(std::filesystem::path vault_path,
                                                std::string_view passphrase, std::string relay_url,
                                                std::uint64_t one_time_count,
                                                const TrustStore& trust) {
  auto vault = co_await on_worker([&] { return Vault::open(vault_path, passphrase); });
  if (!vault) co_return std::unexpected(std::move(vault.error()));
  auto identity = vault->load_identity();
  if (!identity) co_return std::unexpected(std::move(identity.error()));
  // Held until the device is stored: a receive in another process must not
  // consume a one-time key from a device this publish is about to overwrite.
  auto lock = co_await on_worker([&] { return vault->lock_for_writing(); });
  if (!lock) co_return std::unexpected(std::move(lock.error()));
  auto device = vault->load_device();
  if (!device) co_return std::unexpected(std::move(device.error()));

  const auto count = static_cast<std::size_t>(
      std::min<std::uint64_t>(one_time_count, core::Device::max_one_time_keys()));
  proto::PrekeyBundle bundle = device->publish_bundle(*identity, count);

  auto conn = co_await RelayConn::connect(std::move(relay_url), trust);
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  const proto::ClientPacket request = cp::PublishPrekeys{bundle};
  auto reply = co_await conn->call(request);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (auto ok = expect_ok(std::move(*reply)); !ok) co_return std::unexpected(std::move(ok.error()));

  auto pickle = device->to_pickle_bytes();
  if (!pickle) co_return std::unexpected(CliError(pickle.error()));
  if (auto r = vault->store_device(pickle->bytes()); !r)
    co_return std::unexpected(std::move(r.error()));
  auto committed = co_await on_worker([&] { return lock->commit(); });
  if (!committed) co_return std::unexpected(std::move(committed.error()));
  co_return PublishOutcome{identity->address(), bundle.one_time_prekeys.size()};
}

asio::awaitable<Result<std::optional<proto::PrekeyBundle>>> fetch_bundle_full(
    RelayConn& conn, const proto::Address& address) {
  const proto::ClientPacket request = cp::FetchPrekeys{address, {}};
  auto reply = co_await conn.call(request);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (auto* found = std::get_if<rp::PrekeysResponse>(&*reply)) {
    // The key handed out beside the bundle is the only one we were given.
    proto::PrekeyBundle bundle = std::move(found->bundle);
    bundle.one_time_prekeys.clear();
    if (found->one_time_prekey) bundle.one_time_prekeys.push_back(*found->one_time_prekey);
    co_return std::optional<proto::PrekeyBundle>{std::move(bundle)};
  }
  if (const auto* error = std::get_if<rp::Error>(&*reply)) {
    if (error->code == proto::ErrorCode::NoPrekeys) co_return std::optional<proto::PrekeyBundle>{};
    co_return std::unexpected(rejected(*error));
  }
  co_return std::unexpected(unexpected_packet(*reply));
}

asio::awaitable<Result<std::optional<proto::PrekeyBundle>>> cached_bundle(
    RelayConn& conn, BundleCache& cache, const proto::Address& address) {
  if (auto it = cache.find(address); it != cache.end()) {
    co_return std::optional<proto::PrekeyBundle>{it->second};
  }
  auto fetched = co_await fetch_bundle_full(conn, address);
  if (fetched && *fetched) cache.emplace(address, **fetched);
  co_return fetched;
}

// ------------------------------------------------------------------ sending

asio::awaitable<Result<SendOutcome>> send(std::filesystem::path vault_path,
                                          std::string_view passphrase,
                                          std::string_view recipient_text, std::string_view message,
                                          std::string relay_url, const TrustStore& trust) {
  auto recipient = parse_address(recipient_text);
  if (!recipient) co_return std::unexpected(std::move(recipient.error()));
  auto vault = co_await on_worker([&] { return Vault::open(vault_path, passphrase); });
  if (!vault) co_return std::unexpected(std::move(vault.error()));
  auto own = vault->load_address();
  if (!own) co_return std::unexpected(std::move(own.error()));

  auto conn = co_await RelayConn::connect(std::move(relay_url), trust);
  if (!conn) co_return std::unexpected(std::move(conn.error()));

  // From loading the session to storing it nobody else may advance it.
  auto lock = co_await on_worker([&] { return vault->lock_for_writing(); });
  if (!lock) co_return std::unexpected(std::move(lock.error()));

  const auto body = as_bytes(message);
  std::optional<core::Session> session;
  proto::Key32 peer_curve{};
  core::OutgoingMessage sealed;
  auto stored = vault->load_session(*recipient);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  if (*stored) {
    auto& [s, curve] = **stored;
    auto out = s.seal(*own, body);
    if (!out) co_return std::unexpected(CliError(out.error()));
    sealed = std::move(*out);
    session.emplace(std::move(s));
    peer_curve = curve;
  } else {
    auto bundle = co_await fetch_bundle_full(*conn, *recipient);
    if (!bundle) co_return std::unexpected(std::move(bundle.error()));
    if (!*bundle) {
      co_return std::unexpected(
          CliError::relay_rejected("NoPrekeys", "recipient has no published prekeys"));
    }
    // The signature is checked with the bundle's own key, so that key must be
    // the recipient's.
    if ((*bundle)->identity_key != recipient->bytes) {
      co_return std::unexpected(
          CliError(core::SessionError{core::SessionError::Kind::SignatureInvalid, {}}));
    }
    auto device = vault->load_device();
    if (!device) co_return std::unexpected(std::move(device.error()));
    auto opened = device->establish_outbound(**bundle, *own, body);
    if (!opened) co_return std::unexpected(CliError(opened.error()));
    session.emplace(std::move(opened->first));
    sealed = std::move(opened->second);
    peer_curve = (*bundle)->signed_prekey;
  }

  const std::int64_t now = now_unix();
  proto::Envelope env;
  env.v = 1;
  env.recipient = *recipient;
  env.msg_kind = sealed.kind;
  env.olm_message = std::move(sealed.bytes);
  env.sent_at = static_cast<std::uint64_t>(now);
  co_await on_worker([&] {
    proto::solve_pow(env, kSendPowDifficulty);
    return true;
  });
  const proto::EnvelopeId id = proto::envelope_id(env);

  const proto::ClientPacket request = cp::Send{std::move(env)};
  auto reply = co_await conn->call(request);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  const auto* ack = std::get_if<rp::Ack>(&*reply);
  if (!ack) {
    if (const auto* error = std::get_if<rp::Error>(&*reply)) {
      co_return std::unexpected(rejected(*error));
    }
    co_return std::unexpected(unexpected_packet(*reply));
  }
  // The relay's own id is what is stored; it fits the column only as 32 bytes.
  std::optional<proto::EnvelopeId> relay_id;
  if (ack->envelope_id.size() == relay_id.emplace().size()) {
    std::copy(ack->envelope_id.begin(), ack->envelope_id.end(), relay_id->begin());
  } else {
    relay_id.reset();
  }

  if (auto r = vault->store_session(*recipient, *session, peer_curve, now); !r) {
    co_return std::unexpected(std::move(r.error()));
  }
  if (auto r = vault->record_message(*recipient, Direction::Outgoing, body, now, relay_id,
                                     MessageStatus::Sent);
      !r) {
    co_return std::unexpected(std::move(r.error()));
  }
  auto committed = co_await on_worker([&] { return lock->commit(); });
  if (!committed) co_return std::unexpected(std::move(committed.error()));
  co_return SendOutcome{*recipient, id};
}

// ------------------------------------------------------------------ receiving

asio::awaitable<Result<ReceiveRun>> receive_fetched(Vault& vault, const proto::Address& own,
                                                    const std::vector<proto::Envelope>& envelopes,
                                                    BundleLookup bundles, TrialOrder order) {
  const bool routed = order == TrialOrder::Routed;
  auto device = vault.load_device();
  if (!device) co_return std::unexpected(std::move(device.error()));
  auto blobs = vault.all_sessions();
  if (!blobs) co_return std::unexpected(std::move(blobs.error()));
  std::vector<ActiveSession> active;
  active.reserve(blobs->size());
  for (auto& blob : *blobs) {
    auto session = core::Session::from_pickle_bytes(blob.pickle.bytes());
    if (!session) co_return std::unexpected(CliError(session.error()));
    ActiveSession a{std::move(*session), blob.peer, blob.peer_curve, false, false, {}, {}, {}};
    if (routed) {
      // The stored form is the state just decoded: it serves as the first snapshot.
      a.view = core::Session::ratchet_view(blob.pickle.bytes());
      a.snapshot = std::move(blob.pickle);
      a.session_id = a.session.session_id();
    }
    active.push_back(std::move(a));
  }
  blobs->clear();

  const std::int64_t now = now_unix();
  ReceiveRun run;

  for (const auto& env : envelopes) {
    const proto::EnvelopeId id = proto::envelope_id(env);
    // Recorded by an earlier run whose acknowledgement never arrived: the
    // sessions have moved past it, so it is acknowledged, not opened again.
    auto seen = vault.has_incoming(id);
    if (!seen) co_return std::unexpected(std::move(seen.error()));
    if (*seen) {
      run.acks.push_back(id);
      continue;
    }

    auto routed_env = routed ? route_in_place(*device, active, env) : route(*device, active, env);
    if (!routed_env) co_return std::unexpected(std::move(routed_env.error()));
    if (std::holds_alternative<NoMatch>(*routed_env)) continue;
    if (std::holds_alternative<Drop>(*routed_env)) {
      run.acks.push_back(id);
      continue;
    }

    auto* existing = std::get_if<Existing>(&*routed_env);
    auto* created = std::get_if<New>(&*routed_env);
    const proto::ChatPayload& payload = existing ? existing->payload : created->payload;
    const proto::Key32& session_curve =
        existing ? active[existing->index].peer_curve : created->peer_curve;

    auto bundle = co_await bundles(payload.sender);
    if (!bundle) co_return std::unexpected(std::move(bundle.error()));
    const bool bound =
        *bundle && core::verify_binding(payload.sender.bytes, **bundle, session_curve).has_value();
    if (!bound) {
      // Not kept: a session advanced in place goes back to where it was.
      if (existing && !existing->advanced) {
        if (auto r = restore(active[existing->index]); !r) {
          co_return std::unexpected(std::move(r.error()));
        }
      }
      continue;
    }

    if (existing) {
      ActiveSession& a = active[existing->index];
      if (existing->advanced) a.session = std::move(*existing->advanced);
      a.dirty = true;
      if (routed) {
        if (auto r = remember(a); !r) co_return std::unexpected(std::move(r.error()));
      }
    } else {
      *device = std::move(created->device);
      // Both sides wrote first at once: each holds its own unanswered session
      // and receives the other's. Both must settle on the same one, or each
      // writes on a session the other no longer keeps; the one opened by the
      // smaller address wins.
      bool shadowed = false;
      for (const auto& a : active) {
        if (a.peer == payload.sender && !a.session.has_received_message() && own < payload.sender) {
          shadowed = true;
        }
      }
      ActiveSession a{std::move(created->session),
                      payload.sender,
                      created->peer_curve,
                      true,
                      shadowed,
                      {},
                      {},
                      {}};
      if (routed) {
        if (auto r = remember(a); !r) co_return std::unexpected(std::move(r.error()));
        a.session_id = a.session.session_id();
      }
      active.push_back(std::move(a));
    }

    if (auto r = vault.record_message(payload.sender, Direction::Incoming, payload.body,
                                      static_cast<std::int64_t>(env.sent_at), id,
                                      MessageStatus::Received);
        !r) {
      co_return std::unexpected(std::move(r.error()));
    }
    if (auto r = vault.ensure_contact(payload.sender, now); !r) {
      co_return std::unexpected(std::move(r.error()));
    }
    run.acks.push_back(id);
    run.accepted.push_back({payload.sender, payload.body});
  }

  for (const auto& a : active) {
    if (!a.dirty || a.shadowed) continue;
    if (auto r = vault.store_session(a.peer, a.session, a.peer_curve, now); !r) {
      co_return std::unexpected(std::move(r.error()));
    }
  }
  auto pickle = device->to_pickle_bytes();
  if (!pickle) co_return std::unexpected(CliError(pickle.error()));
  if (auto r = vault.store_device(pickle->bytes()); !r)
    co_return std::unexpected(std::move(r.error()));
  co_return run;
}

asio::awaitable<Result<std::vector<ReceivedMessage>>> receive(std::filesystem::path vault_path,
                                                              std::string_view passphrase,
                                                              std::string relay_url,
                                                              const TrustStore& trust) {
  auto vault = co_await on_worker([&] { return Vault::open(vault_path, passphrase); });
  if (!vault) co_return std::unexpected(std::move(vault.error()));
  auto identity = vault->load_identity();
  if (!identity) co_return std::unexpected(std::move(identity.error()));

  auto conn = co_await RelayConn::connect(std::move(relay_url), trust);
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  if (auto r = co_await authenticate(*conn, *identity); !r) {
    co_return std::unexpected(std::move(r.error()));
  }
  auto envelopes = co_await fetch_all(*conn);
  if (!envelopes) co_return std::unexpected(std::move(envelopes.error()));

  // Everything this run writes (messages, contacts, sessions, device) becomes
  // visible together, and no other process advances these sessions meanwhile.
  auto lock = co_await on_worker([&] { return vault->lock_for_writing(); });
  if (!lock) co_return std::unexpected(std::move(lock.error()));
  BundleCache cache;
  RelayConn& relay = *conn;
  BundleLookup bundles =
      [&](const proto::Address& address) -> Task<std::optional<proto::PrekeyBundle>> {
    co_return co_await cached_bundle(relay, cache, address);
  };
  auto run = co_await receive_fetched(*vault, identity->address(), *envelopes, std::move(bundles));
  if (!run) co_return std::unexpected(std::move(run.error()));
  auto committed = co_await on_worker([&] { return lock->commit(); });
  if (!committed) co_return std::unexpected(std::move(committed.error()));

  if (!run->acks.empty()) {
    const proto::ClientPacket request = cp::AckReceived{std::move(run->acks)};
    auto reply = co_await conn->call(request);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    if (auto ok = expect_ok(std::move(*reply)); !ok)
      co_return std::unexpected(std::move(ok.error()));
  }
  co_return std::move(run->accepted);
}

}  // namespace qelvo::client
