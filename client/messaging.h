// The operations that talk to a relay on the user's behalf: publishing this
// device's prekeys, fetching another identity's bundle, sending one message
// and receiving everything queued. Each opens its own vault and connection
// and releases both before it returns.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "client/error.h"
#include "client/limits.h"
#include "client/link.h"
#include "client/relay_conn.h"
#include "client/vault.h"
#include "proto/address.h"
#include "proto/keys.h"
#include "proto/prekey.h"

namespace qelvo::client {

class Vault;

// Not configurable and never raised after a refusal.
inline constexpr std::uint8_t kSendPowDifficulty = 18;
// The `max` of every Fetch and the size of a full page.
inline constexpr std::uint16_t kFetchPageSize = 500;

struct PublishOutcome {
  proto::Address address;
  std::uint64_t published = 0;  // one-time prekeys in the bundle sent
  // The relay held a bundle of another device of this identity; this
  // device has now taken its place and receives from here on.
  bool replaced_other_device = false;
};

// What became of one of our messages.
enum class Delivery {
  Sent,    // the relay acknowledged it
  Queued,  // kept in the outbox: sent again by the next operation on that relay
  Failed,  // refused for good; kept in the history as not sent
};

struct OutboxReport {
  std::int64_t message_id = 0;
  proto::Address peer;
  Delivery delivery = Delivery::Queued;
  std::optional<proto::EnvelopeId> envelope_id;  // once the envelope exists
  std::optional<CliError> error;                 // why it is queued or failed
};

struct SendOutcome {
  proto::Address recipient;
  std::int64_t message_id = 0;
  Delivery delivery = Delivery::Sent;  // Sent or Queued; Failed comes back as the error
  // Computed here over the envelope sent; none while the message waits for a
  // session with its recipient (its first message, with the relay unreachable).
  std::optional<proto::EnvelopeId> envelope_id;
  std::optional<CliError> queued_because;
  // Older queued messages to the same relay that this run delivered or gave up on.
  std::vector<OutboxReport> earlier;
};

struct ReceivedMessage {
  proto::Address from;             // named in the payload and bound to the session's key
  std::vector<std::uint8_t> body;  // as the sender wrote it, unvalidated
  std::int64_t message_id = 0;     // for mark_shown
  friend bool operator==(const ReceivedMessage& a, const ReceivedMessage& b) {
    return a.from == b.from && a.body == b.body;
  }
};

// Something a receive learned that the user must be told.
struct Notice {
  enum class Kind {
    // The relay holds another device's bundle for this identity: messages
    // written to it from now on are read there, not here.
    OtherDevice,
    // `count` messages claiming `sender` failed the check that the sender's
    // current device wrote them (the sender's device changed); dropped.
    Unverified,
    // `count` messages no session could open, ever; dropped.
    Unopenable,
  };
  Kind kind = Kind::OtherDevice;
  std::optional<proto::Address> sender;
  std::size_t count = 0;
  friend bool operator==(const Notice&, const Notice&) = default;
};

struct ReceiveOutcome {
  // Every recorded message not yet shown, oldest first: this run's and any an
  // earlier run recorded but could not show. The caller shows them, then
  // calls mark_shown.
  std::vector<ReceivedMessage> messages;
  std::vector<Notice> notices;
  std::vector<OutboxReport> outbox;  // our queued messages this run delivered or gave up on
  // The messages are recorded; only their acknowledgement failed, so the
  // relay offers them again and the next run acknowledges them unseen.
  std::optional<CliError> ack_error;
};

// Bundles fetched during one receive run; only successful fetches are kept.
using BundleCache = std::map<proto::Address, proto::PrekeyBundle>;

// Called, once, when the message is safe in the outbox; a caller that gives
// up waiting afterwards knows the message will still go.
struct SendHooks {
  std::function<void(std::int64_t message_id)> on_queued;
};

// Logs in first, then publishes: new one-time prekeys only where the device
// has room, so that no key a relay may have handed out is pushed out. With a
// relay that speaks the prekeys extension the bundle also carries the
// device's fallback prekey. The device is stored only once the relay has
// accepted the bundle.
boost::asio::awaitable<Result<PublishOutcome>> publish(
    std::filesystem::path vault_path, std::string_view passphrase, std::string relay_url,
    std::uint64_t one_time_count, const TrustStore& trust = TrustStore::builtin());
boost::asio::awaitable<Result<PublishOutcome>> publish(
    const Unlocked& unlocked, std::string relay_url, std::uint64_t one_time_count,
    const TrustStore& trust = TrustStore::builtin());

// The relay's bundle for `address`, unverified, with its one-time prekey list
// replaced by the one key handed out beside it (or emptied); nothing when the
// relay has no prekeys for the address. `take_one_time` false asks the relay
// (one that speaks the prekeys extension) to hand out no key.
boost::asio::awaitable<Result<std::optional<proto::PrekeyBundle>>> fetch_bundle_full(
    RelayConn& conn, const proto::Address& address, bool take_one_time = true);

boost::asio::awaitable<Result<std::optional<proto::PrekeyBundle>>> cached_bundle(
    RelayConn& conn, BundleCache& cache, const proto::Address& address, bool take_one_time = true);

// Records the message in the outbox, then sends whatever the outbox holds for
// this relay, oldest first. A message the relay has not acknowledged stays
// queued and goes out, byte for byte, with the next operation on the relay.
// A message refused for good is kept in the history as failed and returned as
// the error.
boost::asio::awaitable<Result<SendOutcome>> send(std::filesystem::path vault_path,
                                                 std::string_view passphrase,
                                                 std::string_view recipient_text,
                                                 std::string_view message, std::string relay_url,
                                                 const TrustStore& trust = TrustStore::builtin(),
                                                 SendHooks hooks = {});
boost::asio::awaitable<Result<SendOutcome>> send(const Unlocked& unlocked,
                                                 std::string_view recipient_text,
                                                 std::string_view message, std::string relay_url,
                                                 const TrustStore& trust = TrustStore::builtin(),
                                                 SendHooks hooks = {});
// The same over a link's connection, which stays open for the next use.
boost::asio::awaitable<Result<SendOutcome>> send(const Unlocked& unlocked, Link& link,
                                                 std::string_view recipient_text,
                                                 std::string_view message, SendHooks hooks = {});

// Sends what the outbox holds for this relay.
boost::asio::awaitable<Result<std::vector<OutboxReport>>> flush_outbox(
    std::filesystem::path vault_path, std::string_view passphrase, std::string relay_url,
    const TrustStore& trust = TrustStore::builtin());
boost::asio::awaitable<Result<std::vector<OutboxReport>>> flush_outbox(
    const Unlocked& unlocked, std::string relay_url,
    const TrustStore& trust = TrustStore::builtin());

// Sends the outbox, then fetches, opens, checks and records what the relay
// holds, and acknowledges it. Each message is returned until mark_shown
// says it was shown: never twice, and never lost to a cut connection or a
// process that ended between recording and showing.
boost::asio::awaitable<Result<ReceiveOutcome>> receive(
    std::filesystem::path vault_path, std::string_view passphrase, std::string relay_url,
    const TrustStore& trust = TrustStore::builtin());
boost::asio::awaitable<Result<ReceiveOutcome>> receive(
    const Unlocked& unlocked, std::string relay_url,
    const TrustStore& trust = TrustStore::builtin());
boost::asio::awaitable<Result<ReceiveOutcome>> receive(const Unlocked& unlocked, Link& link);

Result<void> mark_shown(const std::filesystem::path& vault_path, std::string_view passphrase,
                        std::span<const std::int64_t> message_ids);
Result<void> mark_shown(const Unlocked& unlocked, std::span<const std::int64_t> message_ids);

// A receive run stops asking for more once it holds this much, leaving the
// rest queued for the next run.
inline constexpr std::size_t kReceiveByteBudget = std::size_t{64} << 20;
// A normal message no session opens may still be waiting for a session that
// is on its way (a pre-key message behind it, a device being set up); after
// this long it is given up.
inline constexpr std::int64_t kUnopenedGraceSeconds = 7 * 24 * 3600;
// A session that gave way to a newer one is kept this long for the messages
// still coming on it.
inline constexpr std::int64_t kRetiredKeepSeconds = 60 * 24 * 3600;

// ------------------------------------------------------------------ receive internals
// The part of a receive run between the fetch and the commit, open to tests
// and benchmarks so they can feed it envelopes without a relay.

// How a run finds the stored session that opens a normal message. Both give
// the same messages and leave the same sessions behind.
enum class TrialOrder {
  // Every session in stored order, each attempt on a copy made through the
  // session's serialised form.
  Plain,
  // First the sessions whose receiving chains hold the message's ratchet key,
  // then those that could accept a new chain, then the rest; each decoded
  // once per run and tried in place, since a message that fails to decrypt
  // leaves a session untouched. Its stored form is kept to undo a decryption
  // the run does not keep.
  Routed,
};

struct ReceiveRun {
  std::vector<ReceivedMessage> accepted;  // in the relay's order
  std::vector<proto::EnvelopeId> acks;    // accepted, already recorded, or dropped
  std::vector<Notice> notices;
};

struct ReceiveContext {
  std::int64_t now = 0;  // 0: the clock
  // Another device receives for this identity: pre-key messages this device
  // cannot open may be that device's, so they are left on the relay for the
  // grace period instead of being dropped at once.
  bool other_device = false;
};

// The bundle of an address as cached_bundle gives it.
using BundleLookup =
    std::function<boost::asio::awaitable<Result<std::optional<proto::PrekeyBundle>>>(
        const proto::Address&)>;

// On a vault whose write lock the caller holds: loads the device and the
// sessions, opens and checks every envelope, records the accepted messages and
// their senders, and stores the changed sessions and the device. Nothing is
// committed and nothing is acknowledged here.
boost::asio::awaitable<Result<ReceiveRun>> receive_fetched(
    Vault& vault, const proto::Address& own, const std::vector<proto::Envelope>& envelopes,
    BundleLookup bundles, TrialOrder order = TrialOrder::Routed, ReceiveContext context = {});

}  // namespace qelvo::client
