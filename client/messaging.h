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
#include <string_view>
#include <utility>
#include <vector>

#include "client/error.h"
#include "client/relay_conn.h"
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
};

struct SendOutcome {
  proto::Address recipient;
  proto::EnvelopeId envelope_id{};  // computed here over the envelope sent
};

struct ReceivedMessage {
  proto::Address from;             // named in the payload and bound to the session's key
  std::vector<std::uint8_t> body;  // as the sender wrote it, unvalidated
  friend bool operator==(const ReceivedMessage&, const ReceivedMessage&) = default;
};

// Bundles fetched during one receive run; only successful fetches are kept.
using BundleCache = std::map<proto::Address, proto::PrekeyBundle>;

// Publishing needs no login: the bundle is signed by the identity it names.
// The device is stored only once the relay has accepted the bundle.
boost::asio::awaitable<Result<PublishOutcome>> publish(
    std::filesystem::path vault_path, std::string_view passphrase, std::string relay_url,
    std::uint64_t one_time_count, const TrustStore& trust = TrustStore::builtin());

// The relay's bundle for `address`, unverified, with its one-time prekey list
// replaced by the one key handed out beside it (or emptied); nothing when the
// relay has no prekeys for the address.
boost::asio::awaitable<Result<std::optional<proto::PrekeyBundle>>> fetch_bundle_full(
    RelayConn& conn, const proto::Address& address);

boost::asio::awaitable<Result<std::optional<proto::PrekeyBundle>>> cached_bundle(
    RelayConn& conn, BundleCache& cache, const proto::Address& address);

// Nothing is written to the vault before the relay's Ack.
boost::asio::awaitable<Result<SendOutcome>> send(std::filesystem::path vault_path,
                                                 std::string_view passphrase,
                                                 std::string_view recipient_text,
                                                 std::string_view message, std::string relay_url,
                                                 const TrustStore& trust = TrustStore::builtin());

// The newly accepted messages in the relay's order. Each is returned by
// exactly one run: envelopes already recorded are acknowledged again, never
// shown again.
boost::asio::awaitable<Result<std::vector<ReceivedMessage>>> receive(
    std::filesystem::path vault_path, std::string_view passphrase, std::string relay_url,
    const TrustStore& trust = TrustStore::builtin());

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
    BundleLookup bundles, TrialOrder order = TrialOrder::Routed);

}  // namespace qelvo::client
