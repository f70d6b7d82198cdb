// The built qelvo-relay, started on a free loopback port with a temporary
// store and spoken to over WebSocket as a client would.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "base/crypto.h"
#include "proto/packet.h"
#include "relay/sqlite_store.h"
#include "tests/e2e/program.h"
#include "tests/e2e/relay_process.h"
#include "tests/support/relay_kit.h"
#include "tests/support/relay_wait.h"
#include "tests/support/tls_cert.h"
#include "tests/support/ws_client.h"

namespace qelvo::e2e {
namespace {

namespace cp = proto::client_packet;
namespace rp = proto::relay_packet;
using proto::ClientPacket;
using proto::ErrorCode;
using proto::RelayPacket;
using qelvo::testing::enqueue;
using qelvo::testing::id_of;
using qelvo::testing::solved_envelope;
using qelvo::testing::TestIdentity;
using qelvo::testing::unsolved_envelope;
using qelvo::testing::WsClient;

const std::vector<std::string> kNoRateLimits = {"--rate", "0", "--source-rate", "0"};

class Relay : public ::testing::Test {
 protected:
  std::filesystem::path db() const { return dir_ / "relay.db"; }

  RelayProcess& start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--db", db().string()};
    args.insert(args.end(), kNoRateLimits.begin(), kNoRateLimits.end());
    args.insert(args.end(), extra.begin(), extra.end());
    relay_.reset();
    relay_.emplace(args, dir_.path());
    return *relay_;
  }

  std::unique_ptr<WsClient> client(WsClient::Options options = {}) {
    auto c = WsClient::connect(relay_->port(), options);
    if (!c) {
      ADD_FAILURE() << c.error();
      return nullptr;
    }
    return std::move(*c);
  }

  static RelayPacket call(WsClient& c, const ClientPacket& p) {
    auto r = c.call(p);
    if (!r) {
      ADD_FAILURE() << proto::debug(p) << ": " << r.error();
      return RelayPacket{rp::Error{ErrorCode::Format, "no reply: " + r.error()}};
    }
    return *r;
  }

  static void login(WsClient& c, const TestIdentity& who) {
    auto ch = call(c, cp::AuthBegin{who.address()});
    ASSERT_TRUE(std::holds_alternative<rp::Challenge>(ch)) << proto::debug(ch);
    auto ok = call(c, cp::AuthResponse{who.sign(std::get<rp::Challenge>(ch).nonce)});
    ASSERT_EQ(ok, RelayPacket{rp::Ok{}}) << proto::debug(ok);
  }

  static void expect_error(const RelayPacket& p, ErrorCode code) {
    const auto* e = std::get_if<rp::Error>(&p);
    ASSERT_NE(e, nullptr) << proto::debug(p);
    EXPECT_EQ(e->code, code) << e->reason;
  }

  static std::vector<proto::Envelope> fetch_all(WsClient& c) {
    std::vector<proto::Envelope> all;
    std::uint64_t since = 0;
    for (;;) {
      auto r = call(c, cp::Fetch{since, 500});
      const auto* m = std::get_if<rp::Messages>(&r);
      if (m == nullptr) {
        ADD_FAILURE() << proto::debug(r);
        return all;
      }
      all.insert(all.end(), m->list.begin(), m->list.end());
      if (m->list.size() < 500 || m->next_cursor <= since) return all;
      since = m->next_cursor;
    }
  }

  TempDir dir_;
  std::optional<RelayProcess> relay_;
};

// Envelopes solved once for the whole program: the proof is the slow part.
const std::vector<proto::Envelope>& solved_for(const TestIdentity& to) {
  static std::map<proto::Key32, std::vector<proto::Envelope>> cache;
  auto& v = cache[to.public_key];
  if (v.empty()) {
    std::vector<std::thread> workers;
    v.resize(6);
    for (std::size_t i = 0; i < v.size(); ++i) {
      workers.emplace_back(
          [&, i] { v[i] = solved_envelope(to.address(), "message " + std::to_string(i)); });
    }
    for (auto& w : workers) w.join();
  }
  return v;
}

TEST_F(Relay, PrekeysArePublishedByTheirOwnerAndEachOneTimeKeyHandedOutOnce) {
  start();
  TestIdentity alice, mallory;
  auto a = client(), anyone = client();
  ASSERT_TRUE(a && anyone);

  auto none = call(*anyone, cp::FetchPrekeys{alice.address(), {}});
  expect_error(none, ErrorCode::NoPrekeys);
  EXPECT_EQ(std::get<rp::Error>(none).reason, "recipient has no published prekeys");

  const auto first = alice.bundle(2);
  login(*a, alice);
  auto forged = first;
  forged.signed_prekey_sig[0] ^= 1;
  expect_error(call(*a, cp::PublishPrekeys{forged}), ErrorCode::Auth);
  ASSERT_EQ(call(*a, cp::PublishPrekeys{first}), RelayPacket{rp::Ok{}});

  // Someone else's connection cannot add keys to Alice's pool with her bundle.
  auto m = client();
  login(*m, mallory);
  expect_error(call(*m, cp::PublishPrekeys{alice.bundle(5)}), ErrorCode::Auth);

  // A later bundle of the same device replaces the stored one; its one-time
  // keys join the pool, and a key already pooled is not added twice.
  auto second = alice.bundle(1);
  second.signed_prekey = first.signed_prekey;
  second.signed_prekey_sig = first.signed_prekey_sig;
  second.signed_prekey_id = 2;
  second.one_time_prekeys.push_back(first.one_time_prekeys[0]);
  ASSERT_EQ(call(*a, cp::PublishPrekeys{second}), RelayPacket{rp::Ok{}});

  std::multiset<proto::Key32> handed;
  for (int i = 0; i < 5; ++i) {
    auto r = call(*anyone, cp::FetchPrekeys{alice.address(), {}});
    ASSERT_TRUE(std::holds_alternative<rp::PrekeysResponse>(r)) << proto::debug(r);
    const auto& got = std::get<rp::PrekeysResponse>(r);
    EXPECT_EQ(got.bundle.signed_prekey_id, 2u);
    EXPECT_EQ(got.bundle.identity_key, alice.public_key);
    EXPECT_TRUE(got.bundle.one_time_prekeys.empty());
    if (got.one_time_prekey) handed.insert(got.one_time_prekey->key);
  }
  const std::multiset<proto::Key32> expected = {
      first.one_time_prekeys[0].key, first.one_time_prekeys[1].key, second.one_time_prekeys[0].key};
  EXPECT_EQ(handed, expected);

  // Handed-out keys published again are not handed out a second time.
  ASSERT_EQ(call(*a, cp::PublishPrekeys{first}), RelayPacket{rp::Ok{}});
  auto after = call(*anyone, cp::FetchPrekeys{alice.address(), {}});
  EXPECT_FALSE(std::get<rp::PrekeysResponse>(after).one_time_prekey);
}

// Anybody who fetched a bundle holds its genuine signature; with it a
// stranger must not replace the bundle (and its pool) once it is published.
TEST_F(Relay, OnlyTheOwnersLoginReplacesAPublishedBundle) {
  start();
  TestIdentity alice, stranger;
  auto a = client(), s = client();
  ASSERT_TRUE(a && s);
  const auto first = alice.bundle(2);
  ASSERT_EQ(call(*a, cp::PublishPrekeys{first}), RelayPacket{rp::Ok{}})
      << "the first needs no login";

  auto fetched = call(*s, cp::FetchPrekeys{alice.address(), 0});
  ASSERT_TRUE(std::holds_alternative<rp::PrekeysResponse>(fetched)) << proto::debug(fetched);
  auto copy = std::get<rp::PrekeysResponse>(fetched).bundle;
  copy.one_time_prekeys = stranger.bundle(3).one_time_prekeys;
  auto refused = call(*s, cp::PublishPrekeys{copy});
  expect_error(refused, ErrorCode::Auth);
  EXPECT_EQ(std::get<rp::Error>(refused).reason,
            "a bundle is already published for this identity; log in as it to publish again");
  expect_error(call(*a, cp::PublishPrekeys{alice.bundle(1)}), ErrorCode::Auth);

  login(*a, alice);
  const auto second = alice.bundle(1);
  ASSERT_EQ(call(*a, cp::PublishPrekeys{second}), RelayPacket{rp::Ok{}});
  // The new device's bundle, with only its own key: the old pool went with
  // the old device, and the stranger's keys never arrived.
  auto got = std::get<rp::PrekeysResponse>(call(*s, cp::FetchPrekeys{alice.address(), {}}));
  EXPECT_EQ(got.bundle.signed_prekey, second.signed_prekey);
  ASSERT_TRUE(got.one_time_prekey);
  EXPECT_EQ(got.one_time_prekey->key, second.one_time_prekeys[0].key);
  EXPECT_FALSE(std::get<rp::PrekeysResponse>(call(*s, cp::FetchPrekeys{alice.address(), {}}))
                   .one_time_prekey);
}

TEST_F(Relay, SendQueuesForTheRecipientWhoAloneFetchesAndAcknowledges) {
  start({"--queue-cap", "3"});
  TestIdentity alice, bob;
  const auto& mail = solved_for(alice);
  auto b = client();
  ASSERT_TRUE(b);

  // Refusals first: none of these is queued.
  auto v2 = mail[0];
  v2.v = 2;
  auto weak = mail[0];
  weak.pow.difficulty = 17;
  auto spoiled = mail[0];
  spoiled.sent_at += 1;
  auto big = unsolved_envelope(alice.address(), std::string(64 * 1024 + 1, 'x'));
  const std::vector<std::pair<proto::Envelope, ErrorCode>> refused = {
      {v2, ErrorCode::Version},
      {weak, ErrorCode::Pow},
      {spoiled, ErrorCode::Pow},
      {big, ErrorCode::TooLarge},
  };
  for (const auto& [e, code] : refused) expect_error(call(*b, cp::Send{e}), code);

  std::vector<proto::Key32> ids;
  for (int i = 0; i < 3; ++i) {
    auto r = call(*b, cp::Send{mail[static_cast<std::size_t>(i)]});
    ASSERT_TRUE(std::holds_alternative<rp::Ack>(r)) << proto::debug(r);
    const auto id = id_of(mail[static_cast<std::size_t>(i)]);
    EXPECT_EQ(std::get<rp::Ack>(r).envelope_id, std::vector<std::uint8_t>(id.begin(), id.end()));
    ids.push_back(id);
  }
  // The same envelope again is acknowledged, not queued twice; a new one
  // finds the queue full.
  EXPECT_TRUE(std::holds_alternative<rp::Ack>(call(*b, cp::Send{mail[1]})));
  expect_error(call(*b, cp::Send{mail[3]}), ErrorCode::Rate);

  // Reading and deleting need authentication as the recipient.
  expect_error(call(*b, cp::Fetch{0, 500}), ErrorCode::Auth);
  expect_error(call(*b, cp::AckReceived{ids}), ErrorCode::Auth);
  login(*b, bob);
  EXPECT_TRUE(fetch_all(*b).empty());
  EXPECT_EQ(call(*b, cp::AckReceived{ids}), RelayPacket{rp::Ok{}});

  auto a = client();
  login(*a, alice);
  auto queued = fetch_all(*a);
  ASSERT_EQ(queued.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(queued[i], mail[i]);

  const auto unknown = proto::Key32{};
  EXPECT_EQ(call(*a, cp::AckReceived{{ids[0], unknown}}), RelayPacket{rp::Ok{}});
  queued = fetch_all(*a);
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(queued[0], mail[1]);
}

// A recipient who never comes back: once its queue is full, Sends are
// refused until the queued envelopes have aged out.
TEST_F(Relay, AFullQueueTakesSendsAgainOnceItsEnvelopesExpire) {
  start({"--queue-cap", "2", "--queue-max-age", "2"});
  TestIdentity alice;
  const auto& mail = solved_for(alice);
  auto b = client();
  ASSERT_TRUE(b);
  for (std::size_t i = 0; i < 2; ++i) {
    ASSERT_TRUE(std::holds_alternative<rp::Ack>(call(*b, cp::Send{mail[i]})));
  }
  auto full = call(*b, cp::Send{mail[2]});
  expect_error(full, ErrorCode::Rate);
  EXPECT_EQ(std::get<rp::Error>(full).reason, "recipient queue is full");

  // Two seconds and at most two sweeps of a second each; the rest is slack.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  RelayPacket reply = full;
  while (!std::holds_alternative<rp::Ack>(reply) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    reply = call(*b, cp::Send{mail[2]});
  }
  ASSERT_TRUE(std::holds_alternative<rp::Ack>(reply)) << proto::debug(reply);

  auto a = client();
  login(*a, alice);
  EXPECT_EQ(fetch_all(*a), std::vector<proto::Envelope>{mail[2]});
  // The line is written before the sweep's commit is answered; the log is
  // read by another thread, so it may take a moment to arrive.
  const auto log_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (relay_->log().find("event=expired count=2") == std::string::npos &&
         std::chrono::steady_clock::now() < log_deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const auto log = relay_->log();
  const auto at = log.find("event=expired count=2");
  ASSERT_NE(at, std::string::npos) << log;
  const auto line = log.substr(at, log.find('\n', at) - at);
  EXPECT_EQ(line, "event=expired count=2") << "nothing else, no addresses";
}

TEST_F(Relay, PagesThroughTwelveHundredQueuedEnvelopes) {
  TestIdentity alice, bob;
  {
    // Queued straight into the store: the relay checked no proofs for these,
    // and paging does not depend on them.
    auto store = relay::SqliteStore::open(db());
    ASSERT_TRUE(store) << store.error().message;
    for (int i = 0; i < 1200; ++i) {
      auto e = unsolved_envelope(alice.address(), "a" + std::to_string(i));
      ASSERT_EQ(enqueue(**store, id_of(e), e, 10000), relay::EnqueueStatus::Queued);
      if (i % 10 == 0) {
        auto f = unsolved_envelope(bob.address(), "b" + std::to_string(i));
        ASSERT_TRUE(enqueue(**store, id_of(f), f, 10000));
      }
    }
  }
  start();
  auto a = client();
  login(*a, alice);

  std::vector<std::size_t> pages;
  std::vector<proto::Key32> ids;
  std::uint64_t since = 0;
  for (;;) {
    auto r = call(*a, cp::Fetch{since, 65535});
    const auto& m = std::get<rp::Messages>(r);
    pages.push_back(m.list.size());
    for (const auto& e : m.list) {
      EXPECT_EQ(e.olm_message,
                unsolved_envelope(alice.address(), "a" + std::to_string(ids.size())).olm_message);
      ids.push_back(id_of(e));
    }
    if (m.list.empty()) {
      EXPECT_EQ(m.next_cursor, since);
      break;
    }
    EXPECT_GT(m.next_cursor, since);
    since = m.next_cursor;
  }
  EXPECT_EQ(pages, (std::vector<std::size_t>{500, 500, 200, 0}));
  ASSERT_EQ(ids.size(), 1200u);

  EXPECT_EQ(call(*a, cp::AckReceived{ids}), RelayPacket{rp::Ok{}});
  EXPECT_TRUE(fetch_all(*a).empty());
  auto b = client();
  login(*b, bob);
  EXPECT_EQ(fetch_all(*b).size(), 120u);
}

TEST_F(Relay, AcknowledgedWorkSurvivesKill9) {
  TestIdentity alice;
  const auto& mail = solved_for(alice);
  start();
  {
    auto b = client();
    for (const auto& e : mail) {
      ASSERT_TRUE(std::holds_alternative<rp::Ack>(call(*b, cp::Send{e})));
    }
  }
  relay_->kill9();

  start();
  auto a = client();
  login(*a, alice);
  auto queued = fetch_all(*a);
  ASSERT_EQ(queued, mail);
  std::vector<proto::Key32> done;
  for (std::size_t i = 0; i < 4; ++i) done.push_back(id_of(mail[i]));
  ASSERT_EQ(call(*a, cp::AckReceived{done}), RelayPacket{rp::Ok{}});
  relay_->kill9();

  start();
  auto again = client();
  login(*again, alice);
  EXPECT_EQ(fetch_all(*again), std::vector<proto::Envelope>(mail.begin() + 4, mail.end()));
  // A sender whose Ack was lost in the restart sends the same bytes again:
  // it is answered, and the recipient still gets one copy.
  EXPECT_TRUE(std::holds_alternative<rp::Ack>(call(*again, cp::Send{mail[5]})));
  EXPECT_EQ(fetch_all(*again), std::vector<proto::Envelope>(mail.begin() + 4, mail.end()));
}

TEST_F(Relay, AcksGivenWhileManyConnectionsSendSurviveKill9) {
  TestIdentity carol;
  const auto& mail = solved_for(carol);
  start();
  std::vector<std::unique_ptr<WsClient>> senders;
  for (std::size_t i = 0; i < mail.size(); ++i) {
    senders.push_back(client());
    ASSERT_TRUE(senders.back());
  }
  std::mutex mutex;
  std::condition_variable acked_changed;
  std::vector<proto::Envelope> acked;
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < mail.size(); ++i) {
      threads.emplace_back([&, i] {
        auto reply = senders[i]->call(cp::Send{mail[i]});
        if (reply && std::holds_alternative<rp::Ack>(*reply)) {
          std::lock_guard lock(mutex);
          acked.push_back(mail[i]);
          acked_changed.notify_all();
        }
      });
    }
    // The kill lands once the first Ack is out: the other sends may be
    // anywhere between their socket and the disk.
    std::unique_lock lock(mutex);
    acked_changed.wait_for(lock, std::chrono::seconds(30), [&] { return !acked.empty(); });
    lock.unlock();
    relay_->kill9();
  }
  ASSERT_FALSE(acked.empty());

  start();
  auto a = client();
  login(*a, carol);
  const auto queued = fetch_all(*a);
  for (const auto& e : acked) {
    EXPECT_NE(std::ranges::find(queued, e), queued.end()) << "an acknowledged envelope was lost";
  }
  for (const auto& e : queued) EXPECT_NE(std::ranges::find(mail, e), mail.end());
}

// --db names a file as spelled, relative to where the relay runs, even when
// SQLite alone would read the text as a URI; and the store flushes the log
// SQLite really writes beside that file, so what it acknowledged outlives a
// SIGKILL. A decoy under the name a URI reading would pick stays untouched.
TEST_F(Relay, DbIsTheFileItSpellsAndItsAckedEnvelopesSurviveKill9) {
  TestIdentity dave;
  const auto& mail = solved_for(dave);
  struct Case {
    std::string db;     // as given on the command line
    std::string decoy;  // a file that must not be used
  };
  const Case cases[] = {
      {"file:relay.db", "relay.db"},
      {"relay.db", "file:relay.db"},
      {"file:data/relay.db?mode=memory", "data/relay.db"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.db);
    const auto cwd = dir_ / ("run-" + std::to_string(&c - cases));
    std::filesystem::create_directories(cwd / "data");
    qelvo::testing::write_file(cwd / c.decoy, "not a store");
    std::vector<std::string> args = {"--db", c.db};
    args.insert(args.end(), kNoRateLimits.begin(), kNoRateLimits.end());

    relay_.reset();
    relay_.emplace(args, dir_.path(), cwd);
    {
      auto b = client();
      ASSERT_TRUE(b);
      for (const auto& e : mail) {
        ASSERT_TRUE(std::holds_alternative<rp::Ack>(call(*b, cp::Send{e})));
      }
    }
    relay_->kill9();

    // Killed with its connections open, it leaves its log beside the file.
    for (const std::string& name : {c.db, c.db + "-wal"}) {
      EXPECT_TRUE(std::filesystem::is_regular_file(cwd / name)) << name;
      EXPECT_EQ(qelvo::testing::mode_of(cwd / name), 0600u) << name;
    }
    EXPECT_EQ(qelvo::testing::read_file(cwd / c.decoy), "not a store");
    EXPECT_FALSE(std::filesystem::exists(cwd / (c.decoy + "-wal")));

    relay_.reset();
    relay_.emplace(args, dir_.path(), cwd);
    auto a = client();
    ASSERT_TRUE(a);
    login(*a, dave);
    EXPECT_EQ(fetch_all(*a), mail);
  }
}

TEST_F(Relay, HostileInputEndsOnlyTheOffendingConnection) {
  start({"--max-message", std::to_string(64 * 1024 + 4096), "--idle-timeout", "3"});
  TestIdentity nobody;
  auto keeps_serving = [&] {
    // A fresh client each time: one left waiting would meet the short idle
    // timeout that the unfinished message needs.
    auto bystander = client();
    ASSERT_TRUE(bystander);
    expect_error(call(*bystander, cp::FetchPrekeys{nobody.address(), {}}), ErrorCode::NoPrekeys);
  };
  keeps_serving();

  const auto fetch = *proto::to_cbor(ClientPacket{cp::FetchPrekeys{nobody.address(), {}}});
  const std::vector<std::uint8_t> garbage = {0xde, 0xad, 0xbe, 0xef, 0xff};
  const std::vector<std::uint8_t> oversize(64 * 1024 + 4097, 0x41);
  constexpr int kUnsupportedData = 1003;
  constexpr int kTooBig = 1009;

  const std::vector<std::pair<const char*, std::function<void(WsClient&)>>> cases = {
      {"garbage is answered with Error Format and the connection goes on",
       [&](WsClient& w) {
         ASSERT_TRUE(w.send_binary(garbage));
         auto in = w.read();
         ASSERT_TRUE(in.is_message()) << in.error;
         expect_error(*proto::from_cbor<RelayPacket>(in.bytes), ErrorCode::Format);
         expect_error(call(w, cp::FetchPrekeys{nobody.address(), {}}), ErrorCode::NoPrekeys);
       }},
      {"a message in two frames is one request",
       [&](WsClient& w) {
         ASSERT_TRUE(w.send_fragmented(fetch, 7));
         auto in = w.read();
         ASSERT_TRUE(in.is_message()) << in.error;
         expect_error(*proto::from_cbor<RelayPacket>(in.bytes), ErrorCode::NoPrekeys);
       }},
      {"a text message is refused with a close",
       [&](WsClient& w) {
         ASSERT_TRUE(w.send_text("{\"FetchPrekeys\":null}"));
         EXPECT_EQ(w.read().close_code, kUnsupportedData);
       }},
      {"an oversize message is refused with a close",
       [&](WsClient& w) {
         (void)w.send_binary(oversize);
         auto in = w.read();
         EXPECT_FALSE(in.is_message());
         if (in.close_code) {
           EXPECT_EQ(*in.close_code, kTooBig);
         }
       }},
      {"an oversize message across frames likewise",
       [&](WsClient& w) {
         (void)w.send_fragmented(oversize, 1000);
         auto in = w.read();
         EXPECT_FALSE(in.is_message());
         if (in.close_code) {
           EXPECT_EQ(*in.close_code, kTooBig);
         }
       }},
      {"a message never finished is cut off",
       [&](WsClient& w) {
         ASSERT_TRUE(w.send_unfinished(std::span(fetch).first(4)));
         EXPECT_FALSE(w.read().is_message());
       }},
      {"a client that leaves mid-request",
       [&](WsClient& w) {
         ASSERT_TRUE(w.send_binary(fetch));
         w.drop();
       }},
  };
  for (const auto& [name, act] : cases) {
    SCOPED_TRACE(name);
    auto w = client();
    ASSERT_TRUE(w);
    act(*w);
    keeps_serving();
  }
}

// push-1 in the built program: offered at login, a Send from another
// connection reaches a subscriber at once, pings keep the subscriber past the
// idle timeout, and a stop closes it with going-away and logs what it was sent.
TEST_F(Relay, ASubscriberIsPushedWhatOthersSendUntilTheRelayStops) {
  start({"--idle-timeout", "1"});
  TestIdentity alice;
  const auto& mail = solved_for(alice);
  auto sub = client();
  ASSERT_TRUE(sub);
  const auto challenge = call(*sub, cp::AuthBegin{alice.address()});
  ASSERT_TRUE(std::holds_alternative<rp::Challenge>(challenge)) << proto::debug(challenge);
  const auto& offered = std::get<rp::Challenge>(challenge);
  ASSERT_TRUE(offered.extensions);
  EXPECT_NE(std::ranges::find(*offered.extensions, proto::kPushExtension),
            offered.extensions->end());
  ASSERT_EQ(call(*sub, cp::AuthResponse{alice.sign(offered.nonce)}), RelayPacket{rp::Ok{}});
  ASSERT_EQ(call(*sub, cp::Subscribe{0}), RelayPacket{rp::Ok{}});

  for (std::size_t i = 0; i < 2; ++i) {
    if (i == 1) {
      // Twice the idle timeout, with a ping every quarter of it.
      for (int round = 0; round < 8; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        ASSERT_TRUE(sub->ping());
      }
    }
    auto sender = client();
    ASSERT_TRUE(sender);
    const auto ack = call(*sender, cp::Send{mail[i]});
    ASSERT_TRUE(std::holds_alternative<rp::Ack>(ack)) << proto::debug(ack);
    const auto in = sub->read();
    ASSERT_TRUE(in.is_message()) << in.error;
    const auto pushed = proto::from_cbor<RelayPacket>(in.bytes);
    ASSERT_TRUE(pushed && std::holds_alternative<rp::Pushed>(*pushed));
    EXPECT_EQ(std::get<rp::Pushed>(*pushed).list, std::vector<proto::Envelope>{mail[i]});
  }

  // The relay waits for the answer to its close while it stops.
  int status = -2;
  std::thread stopper([&] { status = relay_->stop(SIGTERM); });
  EXPECT_EQ(sub->read().close_code, 1001);
  stopper.join();
  EXPECT_EQ(status, 0) << relay_->log();
  EXPECT_NE(relay_->log().find("subscribed=1 pushed=2"), std::string::npos) << relay_->log();
}

TEST_F(Relay, SignalsStopItCleanlyAndTheDefaultStoreIsPrivate) {
  for (int signal : {SIGTERM, SIGINT}) {
    relay_.reset();
    relay_.emplace(kNoRateLimits, dir_.path());
    auto c = client();
    ASSERT_TRUE(c);
    EXPECT_EQ(relay_->stop(signal), 0) << relay_->log();
    EXPECT_NE(relay_->log().find("event=stopped"), std::string::npos);
    EXPECT_FALSE(c->read().is_message());
  }
  const auto dir = dir_.path() / ".qelvo-relay";
  EXPECT_EQ(qelvo::testing::mode_of(dir), 0700u);
  EXPECT_EQ(qelvo::testing::mode_of(dir / "relay.db"), 0600u);
}

TEST_F(Relay, ServesWebSocketOverTls) {
  const auto cert = qelvo::testing::make_test_certificate();
  qelvo::testing::write_file(dir_ / "cert.pem", cert.cert_pem);
  qelvo::testing::write_file(dir_ / "key.pem", cert.key_pem);
  start({"--tls-cert", (dir_ / "cert.pem").string(), "--tls-key", (dir_ / "key.pem").string()});

  WsClient::Options tls;
  tls.tls_anchor_pem = cert.cert_pem;
  auto c = client(tls);
  ASSERT_TRUE(c);
  expect_error(call(*c, cp::FetchPrekeys{TestIdentity().address(), {}}), ErrorCode::NoPrekeys);
  EXPECT_FALSE(WsClient::connect(relay_->port()));  // plain ws is not spoken there
}

// One TLS 1.2 handshake with the relay offering only `ciphers`, in the
// client's order of preference; the suite agreed on, or nothing.
std::optional<std::string> tls12_handshake(std::uint16_t port, const char* ciphers) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        SSL_CTX_free);
  if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_cipher_list(ctx.get(), ciphers) != 1) {
    throw std::runtime_error("client TLS setup failed");
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::optional<std::string> agreed;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
    SSL_set_fd(ssl.get(), fd);
    if (SSL_connect(ssl.get()) == 1) agreed = SSL_get_cipher_name(ssl.get());
  }
  ::close(fd);
  return agreed;
}

TEST_F(Relay, TlsTwelveSpeaksOnlyForwardSecretAeadSuitesInItsOwnOrder) {
  const auto cert = qelvo::testing::make_test_certificate();
  qelvo::testing::write_file(dir_ / "cert.pem", cert.cert_pem);
  qelvo::testing::write_file(dir_ / "key.pem", cert.key_pem);
  start({"--tls-cert", (dir_ / "cert.pem").string(), "--tls-key", (dir_ / "key.pem").string()});

  const struct {
    const char* offered;
    std::optional<std::string> agreed;
  } cases[] = {
      {"ECDHE-ECDSA-AES128-SHA", std::nullopt},
      {"ECDHE-ECDSA-AES256-SHA384:ECDHE-ECDSA-AES128-SHA256", std::nullopt},
      {"AES128-GCM-SHA256:AES256-SHA", std::nullopt},  // no forward secrecy
      {"ECDHE-ECDSA-CHACHA20-POLY1305", "ECDHE-ECDSA-CHACHA20-POLY1305"},
      // A weak suite listed first does not win: the relay's order decides.
      {"ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-GCM-SHA256",
       "ECDHE-ECDSA-AES128-GCM-SHA256"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tls12_handshake(relay_->port(), c.offered), c.agreed) << c.offered;
  }
}

TEST_F(Relay, UsageErrorsExitWithStatusTwo) {
  const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
      {"difficulty below 18", {"--min-difficulty", "17"}},
      {"listen without port", {"--listen", "127.0.0.1"}},
      {"listen with a bad port", {"--listen", "127.0.0.1:70000"}},
      {"certificate without key", {"--tls-cert", "/etc/hostname"}},
      {"unknown option", {"--no-such-option"}},
      {"message limit below an envelope", {"--max-message", "1000"}},
      {"no queue age", {"--queue-max-age", "0"}},
      {"no fetch reply budget", {"--fetch-reply-bytes", "0"}},
      {"no prekey pool", {"--max-pool-prekeys", "0"}},
  };
  for (const auto& [name, args] : cases) {
    RunOptions run;
    run.binary = QELVO_RELAY_BINARY;
    run.args = args;
    run.args.insert(run.args.end(), {"--db", db().string()});
    run.env = {{"HOME", dir_.path().string()}};
    run.timeout_seconds = 30;
    EXPECT_EQ(run_qelvo(run).status, 2) << name;
  }
  EXPECT_FALSE(std::filesystem::exists(db()));

  RunOptions help;
  help.binary = QELVO_RELAY_BINARY;
  help.args = {"--help"};
  auto out = run_qelvo(help);
  EXPECT_EQ(out.status, 0);
  EXPECT_NE(out.out.find("--listen"), std::string::npos);
}

}  // namespace
}  // namespace qelvo::e2e
