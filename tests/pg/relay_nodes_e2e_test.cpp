// Built qelvo-relay processes sharing one PostgreSQL database, spoken to as
// clients would (and by the built qelvo): what one node accepts the other
// pushes and delivers, a node killed among many Sends loses nothing it
// acknowledged, a database that goes away under a running node earns no Ack
// and is used again by itself, and one-time prekeys go out once whichever
// node hands them out.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/text.h"
#include "core/identity.h"
#include "proto/packet.h"
#include "proto/pow.h"
#include "tests/e2e/program.h"
#include "tests/e2e/relay_process.h"
#include "tests/support/pg_cluster.h"
#include "tests/support/relay_kit.h"
#include "tests/support/ws_client.h"

namespace qelvo::e2e {
namespace {

namespace cp = proto::client_packet;
namespace rp = proto::relay_packet;
using namespace std::chrono_literals;
using proto::ClientPacket;
using proto::RelayPacket;
using qelvo::testing::id_of;
using qelvo::testing::PgCluster;
using qelvo::testing::TestIdentity;
using qelvo::testing::WsClient;
using Clock = std::chrono::steady_clock;

constexpr const char* kPass = "correct horse";
constexpr std::uint8_t kDifficulty = 18;  // the relay's default

// No rate limits and room for many connections from the one loopback source.
const std::vector<std::string> kOpenDoors = {"--rate",
                                             "0",
                                             "--source-rate",
                                             "0",
                                             "--max-connections-per-source",
                                             "1000",
                                             "--max-connections",
                                             "2000"};

std::unique_ptr<WsClient> connect(const RelayProcess& node,
                                  std::chrono::milliseconds timeout = 10s) {
  WsClient::Options options;
  options.timeout = timeout;
  auto c = WsClient::connect(node.port(), options);
  if (!c) {
    ADD_FAILURE() << "connecting to " << node.url() << ": " << c.error();
    return nullptr;
  }
  return std::move(*c);
}

RelayPacket call(WsClient& c, const ClientPacket& p) {
  auto r = c.call(p);
  if (!r) {
    ADD_FAILURE() << proto::debug(p) << ": " << r.error();
    return RelayPacket{rp::Error{proto::ErrorCode::Format, "no reply: " + r.error()}};
  }
  return *r;
}

bool acks(const RelayPacket& reply, const proto::Envelope& e) {
  const auto* ack = std::get_if<rp::Ack>(&reply);
  const auto id = id_of(e);
  return ack != nullptr && ack->envelope_id == std::vector<std::uint8_t>(id.begin(), id.end());
}

// Either identity kind: the test's own or one read from a vault's mnemonic.
template <class Identity>
void login(WsClient& c, const Identity& who) {
  const auto challenge = call(c, cp::AuthBegin{who.address()});
  ASSERT_TRUE(std::holds_alternative<rp::Challenge>(challenge)) << proto::debug(challenge);
  const auto ok = call(c, cp::AuthResponse{who.sign(std::get<rp::Challenge>(challenge).nonce)});
  ASSERT_EQ(ok, RelayPacket{rp::Ok{}}) << proto::debug(ok);
}

// The logged-in recipient's whole queue, read `page` at a time; with
// `acknowledge` each page is acknowledged once read, as a client does.
// Nothing when a request fails.
std::optional<std::vector<proto::Envelope>> read_queue(WsClient& c, std::uint16_t page,
                                                       bool acknowledge) {
  std::vector<proto::Envelope> all;
  std::uint64_t since = 0;
  for (;;) {
    const auto r = c.call(cp::Fetch{since, page});
    const auto* m = r ? std::get_if<rp::Messages>(&*r) : nullptr;
    if (m == nullptr) return std::nullopt;
    if (m->list.empty()) return all;
    EXPECT_GT(m->next_cursor, since);
    if (acknowledge) {
      std::vector<proto::Key32> ids;
      for (const auto& e : m->list) ids.push_back(id_of(e));
      const auto ok = c.call(cp::AckReceived{ids});
      if (!ok || *ok != RelayPacket{rp::Ok{}}) return std::nullopt;
    }
    all.insert(all.end(), m->list.begin(), m->list.end());
    since = m->next_cursor;
  }
}

// How many times each envelope id was delivered.
std::map<proto::Key32, int> tally(const std::vector<proto::Envelope>& delivered) {
  std::map<proto::Key32, int> n;
  for (const auto& e : delivered) ++n[id_of(e)];
  return n;
}

class RelayNodes : public ::testing::Test {
 protected:
  // A relay node on the database `uri`; every node the test started keeps
  // its log for the failure message.
  RelayProcess& node(const std::string& uri, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--db", uri};
    args.insert(args.end(), kOpenDoors.begin(), kOpenDoors.end());
    args.insert(args.end(), extra.begin(), extra.end());
    nodes_.push_back(std::make_unique<RelayProcess>(args, dir_.path()));
    return *nodes_.back();
  }

  // A node that a sanitizer stopped may look to its clients like one that
  // was merely killed, so its log is searched as well.
  void TearDown() override {
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      const auto log = nodes_[i]->log();
      EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << "relay node " << i + 1;
      EXPECT_EQ(log.find("runtime error:"), std::string::npos) << "relay node " << i + 1;
    }
    if (!HasFailure()) return;
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      const auto log = nodes_[i]->log();
      constexpr std::size_t kTail = 20000;
      std::cerr << "--- relay node " << i + 1 << " (the last of its log) ---\n"
                << (log.size() > kTail ? log.substr(log.size() - kTail) : log) << "\n";
    }
  }

  TempDir dir_;
  std::vector<std::unique_ptr<RelayProcess>> nodes_;
};

// A user of the built qelvo publishes through one node; the other user's
// message leaves through its own node and reaches the first's subscription
// on the other node by push, then `qelvo receive` there decrypts it: first
// a message that opens the session, then the answer on it.
TEST_F(RelayNodes, AMessageSentThroughOneNodeIsPushedAndDeliveredByTheOtherBothWays) {
  const std::string uri = PgCluster::shared().create_database();
  RelayProcess& one = node(uri);
  RelayProcess& two = node(uri);
  const CliUser alice = init_user(dir_ / "alice.db", dir_.path(), kPass);
  const CliUser bob = init_user(dir_ / "bob.db", dir_.path(), kPass);
  for (const auto& [user, at] : {std::pair{&alice, &one}, {&bob, &two}}) {
    const auto out = run_qelvo_on(user->db, dir_.path(), kPass, {"publish", "--relay", at->url()});
    ASSERT_EQ(out.status, 0) << out.err;
  }

  const struct {
    const CliUser& from;
    const CliUser& to;
    const RelayProcess& sends_through;
    const RelayProcess& receives_from;
    std::string text;
  } ways[] = {
      {alice, bob, one, two, "hello Bob, from node one"},
      {bob, alice, two, one, "hello Alice, from node two"},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.text);
    const auto receiver = core::Identity::from_mnemonic(way.to.mnemonic);
    ASSERT_TRUE(receiver);
    // Subscribed while its queue is empty: whatever arrives later can only
    // come from the other node's commit, by its notification.
    auto subscriber = connect(way.receives_from);
    ASSERT_TRUE(subscriber);
    login(*subscriber, *receiver);
    ASSERT_EQ(call(*subscriber, cp::Subscribe{0}), RelayPacket{rp::Ok{}});

    const auto sent =
        run_qelvo_on(way.from.db, dir_.path(), kPass,
                     {"send", way.to.address, way.text, "--relay", way.sends_through.url()});
    ASSERT_EQ(sent.status, 0) << sent.err;
    const std::string head = "Sent to " + way.to.address + " (envelope ";
    ASSERT_TRUE(sent.out.starts_with(head)) << sent.out;
    const std::string sent_id = sent.out.substr(head.size(), 64);

    // The subscriber never asks: a Pushed within the client's bounded read.
    const auto in = subscriber->read();
    ASSERT_TRUE(in.is_message()) << in.error;
    const auto pushed = proto::from_cbor<RelayPacket>(in.bytes);
    ASSERT_TRUE(pushed && std::holds_alternative<rp::Pushed>(*pushed));
    const auto& list = std::get<rp::Pushed>(*pushed).list;
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(base::hex(id_of(list[0])), sent_id);
    EXPECT_EQ(list[0].recipient, receiver->address());

    const auto got = run_qelvo_on(way.to.db, dir_.path(), kPass,
                                  {"receive", "--relay", way.receives_from.url()});
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out, "From " + way.from.address + ":\n    " + way.text + "\n");
  }
}

// Two hundred Sends start at once on as many connections to node one, which
// is SIGKILLed once a part of them has been acknowledged. Node two delivers
// every acknowledged envelope exactly once and nothing that was never sent;
// the senders' resends through a new node one are recognised, so the queue
// ends with one copy of each.
TEST_F(RelayNodes, EveryAckGivenBeforeANodeIsKilledIsDeliveredOnceByTheOther) {
  constexpr std::size_t kSends = 200;
  constexpr std::size_t kKillAfter = 40;  // Acks seen before the kill
  const std::string uri = PgCluster::shared().create_database();
  TestIdentity carol;
  const auto mail =
      qelvo::testing::solved_envelopes(carol.address(), kSends, "storm ", kDifficulty);
  std::set<proto::Key32> sent;
  for (const auto& e : mail) sent.insert(id_of(e));

  RelayProcess& doomed = node(uri);
  RelayProcess& two = node(uri);
  std::vector<std::unique_ptr<WsClient>> senders;
  for (std::size_t i = 0; i < kSends; ++i) {
    senders.push_back(connect(doomed));
    ASSERT_TRUE(senders.back());
  }

  std::mutex mutex;
  std::condition_variable acked_more;
  std::vector<bool> acked(kSends, false);
  std::size_t acked_count = 0;
  std::vector<std::string> wrong;  // replies that are neither an Ack of it nor a failure
  {
    std::latch go(1);
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < kSends; ++i) {
      threads.emplace_back([&, i] {
        go.wait();
        const auto reply = senders[i]->call(cp::Send{mail[i]});
        std::lock_guard lock(mutex);
        if (reply && acks(*reply, mail[i])) {
          acked[i] = true;
          ++acked_count;
          acked_more.notify_all();
        } else if (reply) {
          wrong.push_back(proto::debug(*reply));
        }
      });
    }
    go.count_down();
    {
      std::unique_lock lock(mutex);
      acked_more.wait_for(lock, 60s, [&] { return acked_count >= kKillAfter; });
    }
    doomed.kill9();
  }
  EXPECT_EQ(wrong, std::vector<std::string>{});
  ASSERT_GE(acked_count, kKillAfter);
  std::cerr << "acknowledged before the kill: " << acked_count << " of " << kSends << "\n";

  auto reader = connect(two);
  ASSERT_TRUE(reader);
  login(*reader, carol);
  const auto queued = read_queue(*reader, 64, false);
  ASSERT_TRUE(queued);
  const auto delivered = tally(*queued);
  for (std::size_t i = 0; i < kSends; ++i) {
    if (acked[i]) {
      EXPECT_TRUE(delivered.contains(id_of(mail[i]))) << "acknowledged, lost: " << i;
    }
  }
  for (const auto& [id, times] : delivered) {
    EXPECT_TRUE(sent.contains(id)) << "delivered but never sent: " << base::hex(id);
    EXPECT_EQ(times, 1) << base::hex(id);
  }

  // Each sender sends its bytes again through node one's successor.
  RelayProcess& again = node(uri);
  {
    std::vector<std::jthread> resenders;
    constexpr std::size_t kConnections = 10;
    for (std::size_t c = 0; c < kConnections; ++c) {
      resenders.emplace_back([&, c] {
        auto w = connect(again);
        if (!w) return;
        for (std::size_t i = c; i < kSends; i += kConnections) {
          const auto reply = call(*w, cp::Send{mail[i]});
          EXPECT_TRUE(acks(reply, mail[i])) << i << ": " << proto::debug(reply);
        }
      });
    }
  }
  std::map<proto::Key32, int> once;
  for (const auto& id : sent) once[id] = 1;
  const auto acknowledged = read_queue(*reader, 64, true);
  ASSERT_TRUE(acknowledged);
  EXPECT_EQ(tally(*acknowledged), once);
  EXPECT_EQ(read_queue(*reader, 64, false), std::vector<proto::Envelope>{})
      << "acknowledged, yet delivered again";
}

// Sends `e` on a fresh connection each time until it is acknowledged, as a
// sender tries again with the same bytes; how long that took, or nothing
// within `patience`.
std::optional<std::chrono::milliseconds> send_until_acked(const RelayProcess& relay,
                                                          const proto::Envelope& e,
                                                          Clock::duration patience) {
  const auto started = Clock::now();
  while (Clock::now() - started < patience) {
    if (auto c = WsClient::connect(relay.port())) {
      const auto reply = (*c)->call(cp::Send{e});
      if (reply && acks(*reply, e)) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
      }
    }
    std::this_thread::sleep_for(100ms);
  }
  return std::nullopt;
}

// One request while the database is away: it gets an error or a closed
// connection, well within the client's wait; never the answer of a store
// that worked.
void expect_refused(WsClient& c, const ClientPacket& p, std::chrono::milliseconds wait) {
  const auto started = Clock::now();
  const auto reply = c.call(p);
  EXPECT_LT(Clock::now() - started, wait) << proto::debug(p) << ": no answer and no close";
  if (reply) {
    EXPECT_TRUE(std::holds_alternative<rp::Error>(*reply))
        << proto::debug(p) << " answered with the database away: " << proto::debug(*reply);
  }
}

// The database goes away under a running node in three ways. While it is
// away no Send is acknowledged and no Fetch answered; once it is back the
// same node, never restarted, acknowledges again by itself (after its
// back-off of a second and the database's time limit). Everything
// acknowledged at any point is delivered, once.
TEST_F(RelayNodes, ADatabaseGoneUnderARunningNodeEarnsNoAckAndIsUsedAgainWhenBack) {
  auto cluster = PgCluster::start();
  const std::string uri = cluster->create_database();
  // Short limits, so that each failure shows well within the client's wait.
  RelayProcess& relay = node(uri, {"--db-timeout", "1", "--request-timeout", "5"});
  constexpr auto kClientWait = 30s;
  constexpr auto kRecoveryWait = 90s;  // generous: restart, back-off, time limit
  constexpr std::size_t kWhileAway = 3;

  const struct {
    const char* name;
    std::function<void()> away;
    std::function<void()> back;
  } outages[] = {
      {"a clean stop", [&] { cluster->stop(); }, [&] { cluster->start_again(); }},
      {"a crash", [&] { cluster->kill(); }, [&] { cluster->start_again(); }},
      {"silence", [&] { cluster->pause(); }, [&] { cluster->resume(); }},
  };
  constexpr std::size_t kPerOutage = 1 + kWhileAway + 1;
  TestIdentity erin;
  const auto mail = qelvo::testing::solved_envelopes(
      erin.address(), std::size(outages) * kPerOutage, "outage ", kDifficulty);

  std::vector<proto::Envelope> acked;
  for (std::size_t o = 0; o < std::size(outages); ++o) {
    const auto& outage = outages[o];
    SCOPED_TRACE(outage.name);
    const std::span<const proto::Envelope> mine(&mail[o * kPerOutage], kPerOutage);
    const proto::Envelope& before = mine.front();
    const auto while_away = mine.subspan(1, kWhileAway);
    const proto::Envelope& after = mine.back();

    // The outage before may still hold the node back for its second.
    ASSERT_TRUE(send_until_acked(relay, before, kRecoveryWait));
    acked.push_back(before);

    outage.away();
    for (const auto& e : while_away) {
      auto c = connect(relay, kClientWait);
      ASSERT_TRUE(c);
      expect_refused(*c, cp::Send{e}, kClientWait);
    }
    {
      auto c = connect(relay, kClientWait);
      ASSERT_TRUE(c);
      login(*c, erin);
      expect_refused(*c, cp::Fetch{0, 500}, kClientWait);
    }
    outage.back();

    const auto healed = send_until_acked(relay, after, kRecoveryWait);
    ASSERT_TRUE(healed) << "the node did not use the database again";
    std::cerr << outage.name << ": acknowledged again " << healed->count()
              << " ms after the database was back\n";
    acked.push_back(after);
    // Those refused meanwhile are sent again, and each is there once.
    for (const auto& e : while_away) {
      EXPECT_TRUE(send_until_acked(relay, e, kRecoveryWait));
      acked.push_back(e);
    }
  }

  std::map<proto::Key32, int> once;
  for (const auto& e : acked) once[id_of(e)] = 1;
  // Reads fail at once for a moment after the last failure too (the
  // back-off), so the reader tries again like the sender.
  std::optional<std::vector<proto::Envelope>> queued;
  for (const auto started = Clock::now(); !queued && Clock::now() - started < kRecoveryWait;) {
    auto reader = connect(relay);
    ASSERT_TRUE(reader);
    login(*reader, erin);
    queued = read_queue(*reader, 500, false);
    if (!queued) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(queued) << "the node did not read the database again";
  EXPECT_EQ(tally(*queued), once);
}

// Fetches from many connections on both nodes at once, more than the pool
// holds: each one-time prekey goes out exactly once in all, the rest get the
// device's fallback (or none without one), and no fallback is handed out
// while a one-time key is still in the pool: none is answered before a
// request that still got a one-time key was even sent.
TEST_F(RelayNodes, EachOneTimePrekeyGoesOutOnceAcrossNodesThenTheFallback) {
  const std::string uri = PgCluster::shared().create_database();
  RelayProcess& one = node(uri);
  RelayProcess& two = node(uri);
  constexpr std::size_t kKeys = 64;
  constexpr std::size_t kConnectionsPerNode = 8;
  constexpr std::size_t kFetchesPerConnection = 12;  // 192 fetches for 64 keys

  for (const bool with_fallback : {true, false}) {
    SCOPED_TRACE(with_fallback ? "with a fallback prekey" : "without a fallback prekey");
    TestIdentity owner;
    auto bundle = owner.bundle(kKeys);
    if (with_fallback) {
      proto::OneTimePrekey fallback{.id = 1000, .key = {}};
      base::random_bytes(fallback.key);
      bundle.fallback_prekey = fallback;
    }
    {
      auto publisher = connect(one);
      ASSERT_TRUE(publisher);
      ASSERT_EQ(call(*publisher, cp::PublishPrekeys{bundle}), RelayPacket{rp::Ok{}});
    }

    struct Answer {
      Clock::time_point asked, answered;
      std::optional<proto::OneTimePrekey> key;
    };
    std::mutex mutex;
    std::vector<Answer> answers;
    std::vector<std::string> wrong;
    auto expected_bundle = bundle;
    expected_bundle.one_time_prekeys.clear();
    expected_bundle.fallback_prekey.reset();
    {
      std::latch go(2 * kConnectionsPerNode);
      std::vector<std::jthread> fetchers;
      for (const RelayProcess* at : {&one, &two}) {
        for (std::size_t c = 0; c < kConnectionsPerNode; ++c) {
          fetchers.emplace_back([&, at] {
            auto w = connect(*at);
            go.arrive_and_wait();
            if (!w) return;
            for (std::size_t i = 0; i < kFetchesPerConnection; ++i) {
              Answer a{Clock::now(), {}, {}};
              const auto reply = w->call(cp::FetchPrekeys{owner.address(), {}});
              a.answered = Clock::now();
              std::lock_guard lock(mutex);
              const auto* r = reply ? std::get_if<rp::PrekeysResponse>(&*reply) : nullptr;
              if (r == nullptr || r->bundle != expected_bundle) {
                wrong.push_back(reply ? proto::debug(*reply) : reply.error());
                continue;
              }
              a.key = r->one_time_prekey;
              answers.push_back(a);
            }
          });
        }
      }
    }
    EXPECT_EQ(wrong, std::vector<std::string>{});
    ASSERT_EQ(answers.size(), 2 * kConnectionsPerNode * kFetchesPerConnection);

    std::map<std::uint32_t, int> handed;  // one-time key id -> times handed out
    std::optional<Clock::time_point> last_one_time_asked, first_other_answered;
    for (const Answer& a : answers) {
      const bool one_time = a.key && std::ranges::find(bundle.one_time_prekeys, *a.key) !=
                                         bundle.one_time_prekeys.end();
      if (one_time) {
        ++handed[a.key->id];
        last_one_time_asked = std::max(last_one_time_asked.value_or(a.asked), a.asked);
      } else {
        EXPECT_EQ(a.key, bundle.fallback_prekey.value);
        first_other_answered = std::min(first_other_answered.value_or(a.answered), a.answered);
      }
    }
    std::map<std::uint32_t, int> each_once;
    for (const auto& k : bundle.one_time_prekeys) each_once[k.id] = 1;
    EXPECT_EQ(handed, each_once);
    ASSERT_TRUE(last_one_time_asked && first_other_answered);
    EXPECT_FALSE(*first_other_answered < *last_one_time_asked)
        << "an answer without a one-time key went out "
        << std::chrono::duration_cast<std::chrono::microseconds>(*last_one_time_asked -
                                                                 *first_other_answered)
               .count()
        << " us before a request that still got one was sent";
  }
}

}  // namespace
}  // namespace qelvo::e2e
