#include "client/messaging.h"
#include "client/strand_call.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <type_traits>
#include <variant>

#include "base/clock.h"
#include "base/utf8.h"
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

// ------------------------------------------------------------------ receiving

struct ActiveSession {
  core::Session session;
  proto::Address peer;
  proto::Key32 peer_curve{};
  bool dirty = false;
  // Both sides wrote first at once and the other side's session wins: this
  // one is kept only to decrypt what the peer already sent on it.
  bool shadowed = false;
  // Loaded from the retired sessions, or made in this run and then given way
  // to a newer session with the same peer.
  bool retired = false;
  bool replaced = false;
  bool created = false;  // made in this run from a pre-key message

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
// keep a run fetching, and holding what it fetched, for ever; so would one
// whose pages are huge. A run stops at a page count and a byte budget: what
// lies beyond stays queued for a later run, since only what was read is
// acknowledged.
constexpr std::size_t kMaxFetchPages = 100;

std::size_t size_of(const proto::Envelope& env) {
  return env.olm_message.size() + env.pow.nonce.size() + 64;
}

Task<std::vector<proto::Envelope>> fetch_all(RelayConn& conn) {
  std::vector<proto::Envelope> all;
  std::size_t held = 0;
  std::uint64_t since = 0;
  for (std::size_t pages = 1;; ++pages) {
    const proto::ClientPacket request = cp::Fetch{since, kFetchPageSize};
    auto reply = co_await conn.call(request);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    auto page = expect_reply<rp::Messages>(std::move(*reply));
    if (!page) co_return std::unexpected(std::move(page.error()));
    if (page->list.size() > kFetchPageSize) {
      co_return std::unexpected(CliError::unexpected_reply(
          "a page of " + std::to_string(page->list.size()) + " envelopes, more than the " +
          std::to_string(kFetchPageSize) + " asked for"));
    }
    const bool full = page->list.size() == kFetchPageSize;
    for (auto& env : page->list) {
      held += size_of(env);
      all.push_back(std::move(env));
    }
    if (!full || page->next_cursor <= since || pages == kMaxFetchPages ||
        held >= kReceiveByteBudget) {
      co_return all;
    }
    since = page->next_cursor;
  }
}

// A relay's refusal that will not change if the same envelope is sent again.
bool refused_for_good(const rp::Error& error) {
  return error.code != proto::ErrorCode::Rate;
}

// ------------------------------------------------------------------ the outbox

// Why the outbox stopped before its end: the connection is spent or the
// relay asks us to slow down; what is left stays queued.
struct Flush {
  std::vector<OutboxReport> reports;
  std::optional<CliError> stopped;
};

OutboxReport report_of(const OutboxEntry& entry, Delivery delivery,
                       std::optional<proto::EnvelopeId> id = {},
                       std::optional<CliError> error = {}) {
  return OutboxReport{entry.message_id, entry.peer, delivery, id, std::move(error)};
}

// Gives a message up for good: it stays in the history as not sent.
Task<void> give_up(Vault& vault, std::int64_t message_id) {
  auto lock = co_await on_worker([&] { return vault.lock_for_writing(); });
  if (!lock) co_return std::unexpected(std::move(lock.error()));
  if (auto r = vault.finish_outbox(message_id, MessageStatus::Failed, std::nullopt); !r) {
    co_return std::unexpected(std::move(r.error()));
  }
  co_return co_await on_worker([&] { return lock->commit(); });
}

// The result of building one queued message's envelope.
struct Built {
  std::optional<proto::Envelope> envelope;  // none: see `failed`/`stopped`
  std::optional<CliError> failed;           // can never be built
  std::optional<CliError> stopped;          // not now: the connection or the vault
};

// Seals a queued message on the session with its peer (or a new one opened
// from `bundle`), solves the proof of work, and stores the advanced session
// with the envelope's exact bytes, inside the caller's write lock, so the
// envelope can be sent again as it is and the ratchet never repeats a key.
// Nothing when there is no session and no bundle to open one.
Task<Built> seal_queued(Vault& vault, const proto::Address& own, const OutboxEntry& entry,
                        const std::optional<proto::PrekeyBundle>& bundle) {
  Built out;
  auto body = vault.message_body(entry.message_id);
  if (!body) co_return std::unexpected(std::move(body.error()));

  std::optional<core::Session> session;
  proto::Key32 peer_curve{};
  core::OutgoingMessage sealed;
  auto stored = vault.load_session(entry.peer);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  if (*stored) {
    auto& [s, curve] = **stored;
    auto sealed_now = s.seal(own, *body);
    if (!sealed_now) co_return std::unexpected(CliError(sealed_now.error()));
    sealed = std::move(*sealed_now);
    session.emplace(std::move(s));
    peer_curve = curve;
  } else if (bundle) {
    auto device = vault.load_device();
    if (!device) co_return std::unexpected(std::move(device.error()));
    auto opened = device->establish_outbound(*bundle, own, *body);
    if (!opened) {
      out.failed = CliError(opened.error());
      co_return out;
    }
    session.emplace(std::move(opened->first));
    sealed = std::move(opened->second);
    peer_curve = bundle->signed_prekey;
  } else {
    co_return out;
  }
  base::wipe(*body);

  const std::int64_t now = base::now_unix();
  proto::Envelope env;
  env.v = 1;
  env.recipient = entry.peer;
  env.msg_kind = sealed.kind;
  env.olm_message = std::move(sealed.bytes);
  env.sent_at = static_cast<std::uint64_t>(now);
  co_await on_worker([&] {
    proto::solve_pow(env, kSendPowDifficulty);
    return true;
  });
  const proto::EnvelopeId id = proto::envelope_id(env);
  auto encoded = proto::to_cbor(env);
  if (!encoded) co_return std::unexpected(CliError(encoded.error()));

  if (auto r = vault.store_session(entry.peer, *session, peer_curve, now); !r) {
    co_return std::unexpected(std::move(r.error()));
  }
  if (auto r = vault.set_outbox_envelope(entry.message_id, *encoded, id); !r) {
    co_return std::unexpected(std::move(r.error()));
  }
  out.envelope = std::move(env);
  co_return out;
}

// Builds one queued message's envelope in a transaction of its own, opening
// a session from the peer's bundle when there is none yet.
Task<Built> build_envelope(Vault& vault, RelayConn& conn, const proto::Address& own,
                           const OutboxEntry& entry) {
  Built out;
  // The bundle is fetched before the lock is taken: nobody waits on the
  // network for this vault. Another process may open a session meanwhile;
  // then its session is used and the fetched key is simply not.
  std::optional<proto::PrekeyBundle> bundle;
  {
    auto stored = vault.load_session(entry.peer);
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    if (!*stored) {
      auto fetched = co_await fetch_bundle_full(conn, entry.peer);
      if (!fetched) {
        out.stopped = std::move(fetched.error());
        co_return out;
      }
      if (!*fetched) {
        out.failed = CliError::relay_rejected("NoPrekeys", "recipient has no published prekeys");
        co_return out;
      }
      // The signature is checked with the bundle's own key, so that key must
      // be the recipient's.
      if ((*fetched)->identity_key != entry.peer.bytes) {
        out.failed = CliError(core::SessionError{core::SessionError::Kind::SignatureInvalid, {}});
        co_return out;
      }
      bundle = std::move(**fetched);
    }
  }

  auto lock = co_await on_worker([&] { return vault.lock_for_writing(); });
  if (!lock) {
    out.stopped = std::move(lock.error());
    co_return out;
  }
  // Another process may have built it meanwhile.
  auto current = vault.outbox_entry(entry.message_id);
  if (!current) co_return std::unexpected(std::move(current.error()));
  if (!*current) co_return out;  // sent or given up by somebody else
  if ((*current)->envelope) {
    auto env = proto::from_cbor<proto::Envelope>(*(*current)->envelope);
    if (!env) co_return std::unexpected(CliError(env.error()));
    out.envelope = std::move(*env);
    co_return out;
  }
  auto sealed = co_await seal_queued(vault, own, entry, bundle);
  if (!sealed) co_return std::unexpected(std::move(sealed.error()));
  if (sealed->failed) co_return std::move(*sealed);
  if (!sealed->envelope) {
    // The session seen a moment ago has gone; the next run fetches a bundle.
    out.stopped = CliError::relay("the session with the recipient changed; try again");
    co_return out;
  }
  auto committed = co_await on_worker([&] { return lock->commit(); });
  if (!committed) co_return std::unexpected(std::move(committed.error()));
  co_return std::move(*sealed);
}

// Sends what the outbox holds for `relay`, oldest first, over `conn`. The
// first transport failure or request to slow down stops it; messages the
// relay refuses for good are given up; everything else stays queued.
Task<Flush> flush(Vault& vault, RelayConn& conn, const proto::Address& own,
                  std::string_view relay) {
  Flush out;
  auto entries = vault.outbox_for(relay);
  if (!entries) co_return std::unexpected(std::move(entries.error()));
  for (const OutboxEntry& entry : *entries) {
    if (out.stopped) {
      out.reports.push_back(report_of(entry, Delivery::Queued, std::nullopt, out.stopped));
      continue;
    }
    std::optional<proto::Envelope> env;
    if (entry.envelope) {
      auto decoded = proto::from_cbor<proto::Envelope>(*entry.envelope);
      if (!decoded) co_return std::unexpected(CliError(decoded.error()));
      env = std::move(*decoded);
    } else {
      auto built = co_await build_envelope(vault, conn, own, entry);
      if (!built) co_return std::unexpected(std::move(built.error()));
      if (built->failed) {
        if (auto r = co_await give_up(vault, entry.message_id); !r) {
          co_return std::unexpected(std::move(r.error()));
        }
        out.reports.push_back(report_of(entry, Delivery::Failed, std::nullopt, built->failed));
        continue;
      }
      if (built->stopped) {
        out.stopped = std::move(built->stopped);
        out.reports.push_back(report_of(entry, Delivery::Queued, std::nullopt, out.stopped));
        continue;
      }
      if (!built->envelope) continue;  // finished by another process
      env = std::move(built->envelope);
    }

    const proto::EnvelopeId id = proto::envelope_id(*env);
    const proto::ClientPacket request = cp::Send{std::move(*env)};
    auto reply = co_await conn.call(request);
    if (!reply) {
      out.stopped = std::move(reply.error());
      out.reports.push_back(report_of(entry, Delivery::Queued, id, out.stopped));
      continue;
    }
    if (const auto* error = std::get_if<rp::Error>(&*reply); error && refused_for_good(*error)) {
      if (auto r = co_await give_up(vault, entry.message_id); !r) {
        co_return std::unexpected(std::move(r.error()));
      }
      out.reports.push_back(report_of(entry, Delivery::Failed, id, rejected(*error)));
      continue;
    }
    // A relay that asks us to slow down, or answers a Send with something
    // else, is not to be trusted with the rest now; the message stays queued.
    if (auto ack = expect_reply<rp::Ack>(std::move(*reply)); !ack) {
      out.stopped = std::move(ack.error());
      out.reports.push_back(report_of(entry, Delivery::Queued, id, out.stopped));
      continue;
    }
    auto lock = co_await on_worker([&] { return vault.lock_for_writing(); });
    if (!lock) co_return std::unexpected(std::move(lock.error()));
    if (auto r = vault.finish_outbox(entry.message_id, MessageStatus::Sent, id); !r) {
      co_return std::unexpected(std::move(r.error()));
    }
    auto committed = co_await on_worker([&] { return lock->commit(); });
    if (!committed) co_return std::unexpected(std::move(committed.error()));
    out.reports.push_back(report_of(entry, Delivery::Sent, id));
  }
  co_return out;
}

}  // namespace

// ------------------------------------------------------------------ publishing

asio::awaitable<Result<PublishOutcome>> publish(const Unlocked& unlocked, std::string relay_url,
                                                std::uint64_t one_time_count,
                                                const TrustStore& trust) {
  auto vault = co_await on_worker([&] { return unlocked.open(); });
  if (!vault) co_return std::unexpected(std::move(vault.error()));
  auto identity = vault->load_identity();
  if (!identity) co_return std::unexpected(std::move(identity.error()));

  // Logged in, so a relay can tell the owner's publish from a stranger's.
  auto conn = co_await RelayConn::connect(std::move(relay_url), trust);
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  auto offered = co_await authenticate(*conn, *identity);
  if (!offered) co_return std::unexpected(std::move(offered.error()));

  bool other_device = false;
  if (offered->prekeys) {
    auto current = co_await fetch_bundle_full(*conn, identity->address(), false);
    if (!current) co_return std::unexpected(std::move(current.error()));
    if (*current) {
      auto device = vault->load_device();
      if (!device) co_return std::unexpected(std::move(device.error()));
      other_device = (*current)->signed_prekey != device->curve25519_key();
    }
  }

  // Held until the device is stored: a receive in another process must not
  // consume a one-time key from a device this publish is about to overwrite.
  auto lock = co_await on_worker([&] { return vault->lock_for_writing(); });
  if (!lock) co_return std::unexpected(std::move(lock.error()));
  auto device = vault->load_device();
  if (!device) co_return std::unexpected(std::move(device.error()));

  // A key the relay may already have handed out must still be here when its
  // message arrives, so new keys only fill the room the device has left.
  const std::size_t capacity = core::Device::max_one_time_keys();
  const std::size_t held = device->one_time_key_count();
  const std::size_t room = held < capacity ? capacity - held : 0;
  const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(one_time_count, room));
  proto::PrekeyBundle bundle = device->publish_bundle(*identity, count);
  if (offered->prekeys) bundle.fallback_prekey = device->fallback_prekey();

  const proto::ClientPacket request = cp::PublishPrekeys{bundle};
  auto reply = co_await conn->call(request);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (auto ok = expect_reply<rp::Ok>(std::move(*reply)); !ok) {
    co_return std::unexpected(std::move(ok.error()));
  }

  auto pickle = device->to_pickle_bytes();
  if (!pickle) co_return std::unexpected(CliError(pickle.error()));
  if (auto r = vault->store_device(pickle->bytes()); !r)
    co_return std::unexpected(std::move(r.error()));
  auto committed = co_await on_worker([&] { return lock->commit(); });
  if (!committed) co_return std::unexpected(std::move(committed.error()));
  co_return PublishOutcome{identity->address(), bundle.one_time_prekeys.size(), other_device};
}

asio::awaitable<Result<PublishOutcome>> publish(std::filesystem::path vault_path,
                                                std::string_view passphrase, std::string relay_url,
                                                std::uint64_t one_time_count,
                                                const TrustStore& trust) {
  auto unlocked =
      co_await on_worker([&] { return Unlocked::unlock(std::move(vault_path), passphrase); });
  if (!unlocked) co_return std::unexpected(std::move(unlocked.error()));
  co_return co_await publish(*unlocked, std::move(relay_url), one_time_count, trust);
}

asio::awaitable<Result<std::optional<proto::PrekeyBundle>>> fetch_bundle_full(
    RelayConn& conn, const proto::Address& address, bool take_one_time) {
  cp::FetchPrekeys fetch{address, {}};
  if (!take_one_time) fetch.one_time = std::uint8_t{0};
  const proto::ClientPacket request = fetch;
  auto reply = co_await conn.call(request);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (const auto* error = std::get_if<rp::Error>(&*reply);
      error != nullptr && error->code == proto::ErrorCode::NoPrekeys) {
    co_return std::optional<proto::PrekeyBundle>{};
  }
  auto found = expect_reply<rp::PrekeysResponse>(std::move(*reply));
  if (!found) co_return std::unexpected(std::move(found.error()));
  // The key handed out beside the bundle is the only one we were given.
  proto::PrekeyBundle bundle = std::move(found->bundle);
  bundle.one_time_prekeys.clear();
  bundle.fallback_prekey.reset();
  if (found->one_time_prekey) bundle.one_time_prekeys.push_back(*found->one_time_prekey);
  co_return std::optional<proto::PrekeyBundle>{std::move(bundle)};
}

asio::awaitable<Result<std::optional<proto::PrekeyBundle>>> cached_bundle(
    RelayConn& conn, BundleCache& cache, const proto::Address& address, bool take_one_time) {
  if (auto it = cache.find(address); it != cache.end()) {
    co_return std::optional<proto::PrekeyBundle>{it->second};
  }
  auto fetched = co_await fetch_bundle_full(conn, address, take_one_time);
  if (fetched && *fetched) cache.emplace(address, **fetched);
  co_return fetched;
}

// ------------------------------------------------------------------ sending

namespace {

// A send with its connection from `source`: a fresh one, or a Link's.
asio::awaitable<Result<SendOutcome>> send_via(const Unlocked& unlocked, ConnectionSource& source,
                                              std::string_view recipient_text,
                                              std::string_view message, SendHooks hooks) {
  const std::string& relay_url = source.url();
  auto recipient = proto::parse_address(recipient_text);
  if (!recipient) co_return std::unexpected(CliError(recipient.error()));
  // A text no relay would take is refused before it is kept.
  if (message.size() > kMaxMessageBytes) {
    co_return std::unexpected(CliError::too_long(message.size()));
  }
  auto vault = co_await on_worker([&] { return unlocked.open(); });
  if (!vault) co_return std::unexpected(std::move(vault.error()));
  auto own = vault->load_address();
  if (!own) co_return std::unexpected(std::move(own.error()));

  auto conn = co_await source.get(nullptr);

  // From here on the message is kept, whatever happens to the connection.
  // With a session already there and nothing older waiting, it is sealed in
  // the same transaction: one commit before the Send, one after.
  std::int64_t message_id = 0;
  {
    auto lock = co_await on_worker([&] { return vault->lock_for_writing(); });
    if (!lock) co_return std::unexpected(std::move(lock.error()));
    auto queued = vault->queue_message(*recipient, as_bytes(message), base::now_unix(), relay_url);
    if (!queued) co_return std::unexpected(std::move(queued.error()));
    message_id = *queued;
    auto pending = vault->outbox_for(relay_url);
    if (!pending) co_return std::unexpected(std::move(pending.error()));
    if (pending->size() == 1 && pending->front().message_id == message_id) {
      auto sealed = co_await seal_queued(*vault, *own, pending->front(), std::nullopt);
      if (!sealed) co_return std::unexpected(std::move(sealed.error()));
    }
    auto committed = co_await on_worker([&] { return lock->commit(); });
    if (!committed) co_return std::unexpected(std::move(committed.error()));
  }
  if (hooks.on_queued) hooks.on_queued(message_id);

  SendOutcome outcome{*recipient, message_id, Delivery::Queued, std::nullopt, std::nullopt, {}};
  if (!conn) {
    auto state = vault->message_state(message_id);
    if (state) outcome.envelope_id = state->second;
    outcome.queued_because = std::move(conn.error());
    co_return outcome;
  }
  auto flushed = co_await flush(*vault, *conn->conn, *own, relay_url);
  if (!flushed) co_return std::unexpected(std::move(flushed.error()));
  bool reported = false;
  for (auto& report : flushed->reports) {
    if (report.message_id != message_id) {
      outcome.earlier.push_back(std::move(report));
      continue;
    }
    reported = true;
    outcome.envelope_id = report.envelope_id;
    outcome.delivery = report.delivery;
    if (report.delivery == Delivery::Failed) co_return std::unexpected(std::move(*report.error));
    if (report.delivery == Delivery::Queued) outcome.queued_because = std::move(report.error);
  }
  if (!reported) {
    // Another process working on this vault sent it (or gave it up) first.
    auto state = vault->message_state(message_id);
    if (!state) co_return std::unexpected(std::move(state.error()));
    outcome.envelope_id = state->second;
    if (state->first == MessageStatus::Sent) outcome.delivery = Delivery::Sent;
    if (state->first == MessageStatus::Failed) {
      co_return std::unexpected(CliError::relay("the message was refused by the relay"));
    }
  }
  co_return outcome;
}

// Anything that went wrong on a link's connection may have left it spent.
asio::awaitable<Result<SendOutcome>> send_on_link(const Unlocked& unlocked, Link& link,
                                                  std::string_view recipient_text,
                                                  std::string_view message, SendHooks hooks) {
  // A send abandoned mid-exchange (a face's time limit) leaves the
  // connection in no known state either.
  try {
    auto sent = co_await send_via(unlocked, link, recipient_text, message, std::move(hooks));
    if (!sent || sent->queued_because) link.spent();
    co_return sent;
  } catch (...) {
    link.spent();
    throw;
  }
}

}  // namespace

asio::awaitable<Result<SendOutcome>> send(const Unlocked& unlocked, std::string_view recipient_text,
                                          std::string_view message, std::string relay_url,
                                          const TrustStore& trust, SendHooks hooks) {
  FreshConnection source(std::move(relay_url), trust);
  co_return co_await send_via(unlocked, source, recipient_text, message, std::move(hooks));
}

asio::awaitable<Result<SendOutcome>> send(const Unlocked& unlocked, Link& link,
                                          std::string_view recipient_text, std::string_view message,
                                          SendHooks hooks) {
  // Named first (GCC 12; see client/worker.h).
  auto sending = send_on_link(unlocked, link, recipient_text, message, std::move(hooks));
  co_return co_await run_on(link.strand(), std::move(sending));
}

asio::awaitable<Result<SendOutcome>> send(std::filesystem::path vault_path,
                                          std::string_view passphrase,
                                          std::string_view recipient_text, std::string_view message,
                                          std::string relay_url, const TrustStore& trust,
                                          SendHooks hooks) {
  // A mistyped address or an oversized text costs no key derivation.
  if (auto recipient = proto::parse_address(recipient_text); !recipient) {
    co_return std::unexpected(CliError(recipient.error()));
  }
  if (message.size() > kMaxMessageBytes) {
    co_return std::unexpected(CliError::too_long(message.size()));
  }
  auto unlocked =
      co_await on_worker([&] { return Unlocked::unlock(std::move(vault_path), passphrase); });
  if (!unlocked) co_return std::unexpected(std::move(unlocked.error()));
  co_return co_await send(*unlocked, recipient_text, message, std::move(relay_url), trust,
                          std::move(hooks));
}

asio::awaitable<Result<std::vector<OutboxReport>>> flush_outbox(const Unlocked& unlocked,
                                                                std::string relay_url,
                                                                const TrustStore& trust) {
  auto vault = co_await on_worker([&] { return unlocked.open(); });
  if (!vault) co_return std::unexpected(std::move(vault.error()));
  auto pending = vault->outbox_for(relay_url);
  if (!pending) co_return std::unexpected(std::move(pending.error()));
  if (pending->empty()) co_return std::vector<OutboxReport>{};
  auto own = vault->load_address();
  if (!own) co_return std::unexpected(std::move(own.error()));
  auto conn = co_await RelayConn::connect(relay_url, trust);
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  auto flushed = co_await flush(*vault, *conn, *own, relay_url);
  if (!flushed) co_return std::unexpected(std::move(flushed.error()));
  co_return std::move(flushed->reports);
}

asio::awaitable<Result<std::vector<OutboxReport>>> flush_outbox(std::filesystem::path vault_path,
                                                                std::string_view passphrase,
                                                                std::string relay_url,
                                                                const TrustStore& trust) {
  auto unlocked =
      co_await on_worker([&] { return Unlocked::unlock(std::move(vault_path), passphrase); });
  if (!unlocked) co_return std::unexpected(std::move(unlocked.error()));
  co_return co_await flush_outbox(*unlocked, std::move(relay_url), trust);
}

// ------------------------------------------------------------------ receiving

asio::awaitable<Result<ReceiveRun>> receive_fetched(Vault& vault, const proto::Address& own,
                                                    const std::vector<proto::Envelope>& envelopes,
                                                    BundleLookup bundles, TrialOrder order,
                                                    ReceiveContext context) {
  const bool routed = order == TrialOrder::Routed;
  auto device = vault.load_device();
  if (!device) co_return std::unexpected(std::move(device.error()));
  std::vector<ActiveSession> active;
  const auto load = [&](SessionBlob& blob, bool retired, std::string session_id) -> Result<void> {
    auto session = core::Session::from_pickle_bytes(blob.pickle.bytes());
    if (!session) return std::unexpected(CliError(session.error()));
    ActiveSession a{std::move(*session),
                    blob.peer,
                    blob.peer_curve,
                    false,
                    false,
                    retired,
                    false,
                    false,
                    {},
                    {},
                    std::move(session_id)};
    if (routed || a.session_id.empty()) a.session_id = a.session.session_id();
    if (routed) {
      // The stored form is the state just decoded: it serves as the first snapshot.
      a.view = core::Session::ratchet_view(blob.pickle.bytes());
      a.snapshot = std::move(blob.pickle);
    }
    active.push_back(std::move(a));
    return {};
  };
  {
    auto blobs = vault.all_sessions();
    if (!blobs) co_return std::unexpected(std::move(blobs.error()));
    auto retired = vault.retired_sessions();
    if (!retired) co_return std::unexpected(std::move(retired.error()));
    active.reserve(blobs->size() + retired->size());
    for (auto& blob : *blobs) {
      if (auto r = load(blob, false, {}); !r) co_return std::unexpected(std::move(r.error()));
    }
    // Tried after the current ones: they only catch what was already under way.
    for (auto& r : *retired) {
      if (auto l = load(r.blob, true, r.session_id); !l) {
        co_return std::unexpected(std::move(l.error()));
      }
    }
  }

  const std::int64_t now = context.now != 0 ? context.now : base::now_unix();
  ReceiveRun run;
  std::size_t unopenable = 0;
  std::map<proto::Address, std::size_t> unverified;

  // A message that cannot be opened or checked now is left on the relay for
  // a while (its session, or its sender's bundle, may still be on the way);
  // past the grace period it is given up and counted, so it neither fills
  // the inbox for ever nor disappears unannounced.
  const auto wait_or_give_up = [&](const proto::EnvelopeId& id) -> Result<bool> {
    auto first = vault.note_unopened(id, now);
    if (!first) return std::unexpected(std::move(first.error()));
    if (now - *first < kUnopenedGraceSeconds) return false;
    if (auto r = vault.forget_unopened(id); !r) return std::unexpected(std::move(r.error()));
    run.acks.push_back(id);
    return true;
  };

  for (const auto& env : envelopes) {
    const proto::EnvelopeId id = proto::envelope_id(env);
    // Not for us: a relay's mistake that no run can mend.
    if (env.recipient != own) {
      run.acks.push_back(id);
      continue;
    }
    // Recorded by an earlier run whose acknowledgement never arrived (or a
    // copy its sender sent again): the sessions have moved past it, so it is
    // acknowledged, not opened again; if that run could not show it, it is
    // still among the unshown messages.
    auto seen = vault.has_incoming(id);
    if (!seen) co_return std::unexpected(std::move(seen.error()));
    if (*seen) {
      run.acks.push_back(id);
      continue;
    }

    auto routed_env = routed ? route_in_place(*device, active, env) : route(*device, active, env);
    if (!routed_env) co_return std::unexpected(std::move(routed_env.error()));
    if (std::holds_alternative<NoMatch>(*routed_env)) {
      auto gave_up = wait_or_give_up(id);
      if (!gave_up) co_return std::unexpected(std::move(gave_up.error()));
      if (*gave_up) ++unopenable;
      continue;
    }
    if (std::holds_alternative<Drop>(*routed_env)) {
      // A pre-key message this device cannot open may belong to the device
      // that now receives for this identity: that one gets its chance.
      if (context.other_device && env.msg_kind == proto::WireMsgKind::PreKey) {
        auto gave_up = wait_or_give_up(id);
        if (!gave_up) co_return std::unexpected(std::move(gave_up.error()));
        if (*gave_up) ++unopenable;
        continue;
      }
      run.acks.push_back(id);
      ++unopenable;
      continue;
    }

    auto* existing = std::get_if<Existing>(&*routed_env);
    auto* created = std::get_if<New>(&*routed_env);
    const proto::ChatPayload& payload = existing ? existing->payload : created->payload;
    const proto::Key32& session_curve =
        existing ? active[existing->index].peer_curve : created->peer_curve;

    auto bundle = co_await bundles(payload.sender);
    if (!bundle) co_return std::unexpected(std::move(bundle.error()));
    std::optional<core::SessionError> binding;
    if (*bundle) {
      auto checked = core::verify_binding(payload.sender.bytes, **bundle, session_curve);
      if (!checked) binding = checked.error();
    }
    if (!*bundle || binding) {
      // Not kept: a session advanced in place goes back to where it was.
      if (existing && !existing->advanced) {
        if (auto r = restore(active[existing->index]); !r) {
          co_return std::unexpected(std::move(r.error()));
        }
      }
      if (binding && binding->kind == core::SessionError::Kind::BindingMismatch) {
        // Validly signed by the sender, but for another device than the one
        // that wrote this: the sender's device changed. It will never verify,
        // so it is dropped, and the user is told.
        run.acks.push_back(id);
        ++unverified[payload.sender];
      } else {
        // No bundle (yet), or one that is not the sender's at all: the relay
        // may still set that right, so the message waits, then is given up.
        auto gave_up = wait_or_give_up(id);
        if (!gave_up) co_return std::unexpected(std::move(gave_up.error()));
        if (*gave_up) ++unverified[payload.sender];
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
      // and receives the other's. Both settle on the one opened by the
      // smaller address; the other is kept to decrypt what was already sent
      // on it.
      bool shadowed = false;
      for (auto& a : active) {
        if (a.retired || a.replaced || a.peer != payload.sender) continue;
        if (!a.session.has_received_message() && own < payload.sender) {
          shadowed = true;
        } else {
          a.replaced = true;
        }
      }
      ActiveSession a{std::move(created->session),
                      payload.sender,
                      created->peer_curve,
                      true,
                      shadowed,
                      false,
                      false,
                      true,
                      {},
                      {},
                      {}};
      a.session_id = a.session.session_id();
      if (routed) {
        if (auto r = remember(a); !r) co_return std::unexpected(std::move(r.error()));
      }
      active.push_back(std::move(a));
    }

    auto message_id =
        vault.record_message(payload.sender, Direction::Incoming, payload.body,
                             static_cast<std::int64_t>(env.sent_at), id, MessageStatus::Received);
    if (!message_id) co_return std::unexpected(std::move(message_id.error()));
    if (auto r = vault.add_unshown(*message_id); !r)
      co_return std::unexpected(std::move(r.error()));
    // A stranger's first message also opens a message request, which the
    // friend list offers to accept or ignore.
    auto stranger = vault.ensure_contact(payload.sender, now);
    if (!stranger) co_return std::unexpected(std::move(stranger.error()));
    if (*stranger) {
      if (auto r = vault.add_request(payload.sender, now); !r) {
        co_return std::unexpected(std::move(r.error()));
      }
    }
    if (auto r = vault.forget_unopened(id); !r) co_return std::unexpected(std::move(r.error()));
    run.acks.push_back(id);
    run.accepted.push_back({payload.sender, payload.body, *message_id});
  }

  // Sessions that gave way are kept for what is still under way on them;
  // then the current ones are stored, each peer's newest last.
  for (const auto& a : active) {
    if (a.retired) {
      if (a.dirty) {
        if (auto r = vault.update_retired(a.session_id, a.session, now); !r) {
          co_return std::unexpected(std::move(r.error()));
        }
      }
    } else if (a.shadowed || a.replaced) {
      if (auto r = vault.retire_session(a.peer, a.session_id, a.session, a.peer_curve, now); !r) {
        co_return std::unexpected(std::move(r.error()));
      }
    }
  }
  for (const auto& a : active) {
    if (a.retired || a.shadowed || a.replaced || !a.dirty) continue;
    if (auto r = vault.store_session(a.peer, a.session, a.peer_curve, now); !r) {
      co_return std::unexpected(std::move(r.error()));
    }
  }
  if (auto r = vault.prune_retired(now - kRetiredKeepSeconds); !r) {
    co_return std::unexpected(std::move(r.error()));
  }
  if (auto r = vault.prune_unopened(now - 2 * kUnopenedGraceSeconds); !r) {
    co_return std::unexpected(std::move(r.error()));
  }
  auto pickle = device->to_pickle_bytes();
  if (!pickle) co_return std::unexpected(CliError(pickle.error()));
  if (auto r = vault.store_device(pickle->bytes()); !r)
    co_return std::unexpected(std::move(r.error()));

  for (const auto& [sender, count] : unverified) {
    run.notices.push_back(Notice{Notice::Kind::Unverified, sender, count});
  }
  if (unopenable != 0) {
    run.notices.push_back(Notice{Notice::Kind::Unopenable, std::nullopt, unopenable});
  }
  co_return run;
}

namespace {

asio::awaitable<Result<ReceiveOutcome>> receive_via(const Unlocked& unlocked,
                                                    ConnectionSource& source) {
  const std::string& relay_url = source.url();
  auto vault = co_await on_worker([&] { return unlocked.open(); });
  if (!vault) co_return std::unexpected(std::move(vault.error()));
  auto identity = vault->load_identity();
  if (!identity) co_return std::unexpected(std::move(identity.error()));

  auto connected = co_await source.get(&*identity);
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  RelayConn* conn = connected->conn;
  const RelayExtensions* offered = &connected->offered;

  ReceiveOutcome outcome;
  // Our own queued messages go first: a conversation cut short resumes in
  // the order it was written.
  auto flushed = co_await flush(*vault, *conn, identity->address(), relay_url);
  if (!flushed) co_return std::unexpected(std::move(flushed.error()));
  outcome.outbox = std::move(flushed->reports);
  if (flushed->stopped && flushed->stopped->kind() != CliError::Kind::RelayRejected) {
    co_return std::unexpected(std::move(*flushed->stopped));
  }

  // Whether the relay now holds another device's bundle for this identity.
  bool other_device = false;
  if (offered->prekeys) {
    auto current = co_await fetch_bundle_full(*conn, identity->address(), false);
    if (!current) co_return std::unexpected(std::move(current.error()));
    if (*current) {
      auto device = vault->load_device();
      if (!device) co_return std::unexpected(std::move(device.error()));
      other_device = (*current)->signed_prekey != device->curve25519_key();
    }
  }
  if (other_device) outcome.notices.push_back(Notice{Notice::Kind::OtherDevice, std::nullopt, 0});

  // A subscribed connection has been handed everything queued for us, and
  // keeps being handed what arrives: what it holds is all there is to take.
  Result<std::vector<proto::Envelope>> envelopes;
  if (connected->pushed) {
    envelopes = co_await conn->take_pushed(kReceiveByteBudget);
  } else {
    envelopes = co_await fetch_all(*conn);
  }
  if (!envelopes) co_return std::unexpected(std::move(envelopes.error()));

  // Everything this run writes (messages, contacts, sessions, device) becomes
  // visible together, and no other process advances these sessions meanwhile.
  auto lock = co_await on_worker([&] { return vault->lock_for_writing(); });
  if (!lock) co_return std::unexpected(std::move(lock.error()));
  BundleCache cache;
  RelayConn& relay = *conn;
  // Checking a sender needs its bundle, not one of its one-time prekeys.
  const bool take = !offered->prekeys;
  BundleLookup bundles =
      [&](const proto::Address& address) -> Task<std::optional<proto::PrekeyBundle>> {
    co_return co_await cached_bundle(relay, cache, address, take);
  };
  auto run = co_await receive_fetched(*vault, identity->address(), *envelopes, std::move(bundles),
                                      TrialOrder::Routed, ReceiveContext{0, other_device});
  if (!run) co_return std::unexpected(std::move(run.error()));
  envelopes->clear();
  auto unshown = vault->unshown_messages();
  if (!unshown) co_return std::unexpected(std::move(unshown.error()));
  auto committed = co_await on_worker([&] { return lock->commit(); });
  if (!committed) co_return std::unexpected(std::move(committed.error()));

  for (auto& m : *unshown) {
    outcome.messages.push_back({m.peer, std::move(m.body), m.message_id});
  }
  outcome.notices.insert(outcome.notices.end(), run->notices.begin(), run->notices.end());

  // From here on the messages are ours to show, whatever the relay says.
  if (!run->acks.empty()) {
    const proto::ClientPacket request = cp::AckReceived{std::move(run->acks)};
    auto reply = co_await conn->call(request);
    if (!reply) {
      outcome.ack_error = std::move(reply.error());
    } else if (auto ok = expect_reply<rp::Ok>(std::move(*reply)); !ok) {
      outcome.ack_error = std::move(ok.error());
    }
  }
  co_return outcome;
}

asio::awaitable<Result<ReceiveOutcome>> receive_on_link(const Unlocked& unlocked, Link& link) {
  try {
    const bool kept = link.open();
    auto got = co_await receive_via(unlocked, link);
    const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
    if (!got && kept && cancelled == asio::cancellation_type::none) {
      // A connection kept from earlier may have died meanwhile (the relay
      // restarted, or closed it as idle): that is worth one new one at once.
      // Receiving again is harmless; what the first run recorded is not
      // recorded twice.
      link.spent();
      got = co_await receive_via(unlocked, link);
    }
    if (!got || got->ack_error) link.spent();
    co_return got;
  } catch (...) {
    link.spent();
    throw;
  }
}

}  // namespace

asio::awaitable<Result<ReceiveOutcome>> receive(const Unlocked& unlocked, std::string relay_url,
                                                const TrustStore& trust) {
  FreshConnection source(std::move(relay_url), trust);
  co_return co_await receive_via(unlocked, source);
}

asio::awaitable<Result<ReceiveOutcome>> receive(const Unlocked& unlocked, Link& link) {
  auto receiving = receive_on_link(unlocked, link);
  co_return co_await run_on(link.strand(), std::move(receiving));
}

asio::awaitable<Result<ReceiveOutcome>> receive(std::filesystem::path vault_path,
                                                std::string_view passphrase, std::string relay_url,
                                                const TrustStore& trust) {
  auto unlocked =
      co_await on_worker([&] { return Unlocked::unlock(std::move(vault_path), passphrase); });
  if (!unlocked) co_return std::unexpected(std::move(unlocked.error()));
  co_return co_await receive(*unlocked, std::move(relay_url), trust);
}

Result<void> mark_shown(const std::filesystem::path& vault_path, std::string_view passphrase,
                        std::span<const std::int64_t> message_ids) {
  if (message_ids.empty()) return {};
  auto unlocked = Unlocked::unlock(vault_path, passphrase);
  if (!unlocked) return std::unexpected(std::move(unlocked.error()));
  return mark_shown(*unlocked, message_ids);
}

Result<void> mark_shown(const Unlocked& unlocked, std::span<const std::int64_t> message_ids) {
  if (message_ids.empty()) return {};
  auto vault = unlocked.open();
  if (!vault) return std::unexpected(std::move(vault.error()));
  auto lock = vault->lock_for_writing();
  if (!lock) return std::unexpected(std::move(lock.error()));
  if (auto r = vault->mark_shown(message_ids); !r) return r;
  return lock->commit();
}

}  // namespace qelvo::client
