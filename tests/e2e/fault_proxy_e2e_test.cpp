// The fault-injecting proxy: its reading of WebSocket framing on handmade
// bytes, then each of its cuts between a client and the built relay, pausing
// and retargeting across a relay restart, and random plans from a seed.
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "proto/packet.h"
#include "tests/e2e/program.h"
#include "tests/e2e/relay_process.h"
#include "tests/support/fault_proxy.h"
#include "tests/support/relay_kit.h"
#include "tests/support/ws_client.h"

namespace qelvo::e2e {
namespace {

namespace cp = proto::client_packet;
namespace rp = proto::relay_packet;
using proto::RelayPacket;
using qelvo::testing::CutPlan;
using qelvo::testing::Fault;
using qelvo::testing::FaultProxy;
using qelvo::testing::FrameTracker;
using qelvo::testing::id_of;
using qelvo::testing::solved_envelope;
using qelvo::testing::TestIdentity;
using qelvo::testing::WsClient;

// ---- framing ----

std::vector<std::uint8_t> frame(bool fin, std::uint8_t opcode, std::size_t length, bool masked) {
  std::vector<std::uint8_t> f{static_cast<std::uint8_t>((fin ? 0x80 : 0) | opcode)};
  const std::uint8_t mask_bit = masked ? 0x80 : 0;
  if (length < 126) {
    f.push_back(static_cast<std::uint8_t>(mask_bit | length));
  } else {
    const std::size_t bytes = length <= 0xffff ? 2 : 8;
    f.push_back(static_cast<std::uint8_t>(mask_bit | (bytes == 2 ? 126 : 127)));
    for (std::size_t i = bytes; i-- > 0;) f.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
  }
  if (masked) f.insert(f.end(), {0x0d, 0x0a, 0x0d, 0x0a});  // a mask that looks like a blank line
  // Payload bytes that look like frame headers and HTTP ends, to catch a
  // tracker that reads them.
  for (std::size_t i = 0; i < length; ++i) f.push_back("\r\n\x82\x7f"[i % 4]);
  return f;
}

// An upgrade request, then three messages: a masked one with a 7-bit
// length; one in two fragments (16 and 64-bit lengths) with a ping between
// them; an empty one.
struct Stream {
  std::vector<std::uint8_t> bytes;
  std::vector<std::size_t> starts;  // where each frame begins

  Stream() {
    const std::string head = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n\r\n";
    bytes.assign(head.begin(), head.end());
    for (auto f : {frame(true, 2, 5, true), frame(false, 2, 300, false), frame(true, 9, 0, true),
                   frame(true, 0, 70'000, false), frame(true, 1, 0, true)}) {
      starts.push_back(bytes.size());
      bytes.insert(bytes.end(), f.begin(), f.end());
    }
  }
};

// Feeds `s` in pieces of `chunk` until the cut; how far it got.
std::size_t run_tracker(FrameTracker& t, const Stream& s, std::size_t chunk) {
  std::size_t at = 0;
  while (at < s.bytes.size() && !t.reached()) {
    const auto piece = std::min(chunk, s.bytes.size() - at);
    const auto used = t.feed({s.bytes.data() + at, piece});
    at += used;
    EXPECT_TRUE(used == piece || t.reached()) << "stopped early without a cut";
  }
  return at;
}

TEST(FrameTracker, FindsEveryCutPointHoweverTheBytesArrive) {
  const Stream s;
  const auto& f = s.starts;
  struct Case {
    std::optional<FrameTracker::Cut> cut;
    std::size_t stop;  // expected offset of the cut, or the end
    bool reached;
    std::uint64_t messages;
  };
  const std::vector<Case> cases = {
      {std::nullopt, s.bytes.size(), false, 3},
      {FrameTracker::Cut{1, false}, f[1], true, 1},
      {FrameTracker::Cut{2, false}, f[4], true, 2},
      {FrameTracker::Cut{3, false}, s.bytes.size(), true, 3},
      {FrameTracker::Cut{4, false}, s.bytes.size(), false, 3},
      {FrameTracker::Cut{1, true}, f[0] + 6 + 2, true, 0},    // header 2 + mask 4, then 5 / 2
      {FrameTracker::Cut{2, true}, f[1] + 4 + 150, true, 1},  // in the first fragment
      {FrameTracker::Cut{3, true}, f[4] + 5, true, 2},        // empty: one byte short of its header
      {FrameTracker::Cut{4, true}, s.bytes.size(), false, 3},
  };
  for (const std::size_t chunk : {std::size_t{1}, std::size_t{7}, s.bytes.size()}) {
    for (const auto& c : cases) {
      FrameTracker t;
      t.set_cut(c.cut);
      const auto stop = run_tracker(t, s, chunk);
      const auto name = c.cut ? std::to_string(c.cut->message) + (c.cut->mid ? " mid" : " end")
                              : std::string("none");
      EXPECT_EQ(stop, c.stop) << "cut " << name << ", chunk " << chunk;
      EXPECT_EQ(t.messages(), c.messages) << "cut " << name << ", chunk " << chunk;
      EXPECT_EQ(t.reached(), c.reached) << "cut " << name << ", chunk " << chunk;
    }
  }
}

// ---- through the proxy to the relay ----

// Waits, bounded, for something the proxy's thread does.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Envelopes for one recipient, solved in parallel: the proof is the slow part.
std::vector<proto::Envelope> solved_for(const TestIdentity& to, std::size_t count) {
  std::vector<proto::Envelope> v(count);
  std::vector<std::thread> workers;
  for (std::size_t i = 0; i < count; ++i) {
    workers.emplace_back([&, i] { v[i] = solved_envelope(to.address(), "m" + std::to_string(i)); });
  }
  for (auto& w : workers) w.join();
  return v;
}

std::vector<std::uint8_t> id_bytes(const proto::Envelope& e) {
  const auto id = id_of(e);
  return {id.begin(), id.end()};
}

class ProxiedRelay : public ::testing::Test {
 protected:
  ProxiedRelay() : proxy_(relay_->port()) {}

  std::unique_ptr<WsClient> through_proxy() {
    auto c = WsClient::connect(proxy_.port());
    if (!c) {
      ADD_FAILURE() << c.error();
      return nullptr;
    }
    return std::move(*c);
  }

  // Logs in on `c`; false (with the failure recorded) when that fails.
  static bool login(WsClient& c, const TestIdentity& who) {
    auto ch = c.call(cp::AuthBegin{who.address()});
    if (!ch || !std::holds_alternative<rp::Challenge>(*ch)) {
      ADD_FAILURE() << "AuthBegin: " << (ch ? proto::debug(*ch) : ch.error());
      return false;
    }
    auto ok = c.call(cp::AuthResponse{who.sign(std::get<rp::Challenge>(*ch).nonce)});
    if (!ok || *ok != RelayPacket{rp::Ok{}}) {
      ADD_FAILURE() << "AuthResponse: " << (ok ? proto::debug(*ok) : ok.error());
      return false;
    }
    return true;
  }

  static std::vector<proto::Envelope> fetch(WsClient& c) {
    auto r = c.call(cp::Fetch{0, 500});
    if (!r || !std::holds_alternative<rp::Messages>(*r)) {
      ADD_FAILURE() << "Fetch: " << (r ? proto::debug(*r) : r.error());
      return {};
    }
    return std::get<rp::Messages>(*r).list;
  }

  // What the relay holds for `who`, asked directly, past the proxy.
  std::vector<proto::Envelope> queued_for(const TestIdentity& who) {
    auto c = WsClient::connect(relay_->port());
    if (!c) {
      ADD_FAILURE() << c.error();
      return {};
    }
    if (!login(**c, who)) return {};
    return fetch(**c);
  }

  static void expect_broken(WsClient& c, const std::string& what) {
    const auto in = c.read();
    EXPECT_FALSE(in.is_message()) << what << ": a message arrived";
    EXPECT_FALSE(in.close_code) << what << ": a close frame arrived";
  }

  TempDir dir_;
  std::optional<RelayProcess> relay_{std::in_place, unlimited_relay_args(dir_.path()), dir_.path()};
  FaultProxy proxy_;
};

TEST_F(ProxiedRelay, PassesEveryByteThroughUnchanged) {
  TestIdentity alice;
  const auto mail = solved_for(alice, 1);
  auto c = through_proxy();
  ASSERT_TRUE(c);

  // A frame with a 64-bit length, and a message in two frames.
  auto big = qelvo::testing::unsolved_envelope(alice.address(), std::string(70'000, 'x'));
  auto r = c->call(cp::Send{big});
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(std::holds_alternative<rp::Error>(*r)) << proto::debug(*r);
  EXPECT_EQ(std::get<rp::Error>(*r).code, proto::ErrorCode::TooLarge);
  const auto send = proto::to_cbor(proto::ClientPacket{cp::Send{mail[0]}});
  ASSERT_TRUE(send);
  ASSERT_TRUE(c->send_fragmented(*send, 10));
  const auto ack = c->read();
  ASSERT_TRUE(ack.is_message()) << ack.error;
  EXPECT_EQ(proto::from_cbor<RelayPacket>(ack.bytes), RelayPacket{rp::Ack{id_bytes(mail[0])}});

  // The relay checks a signature over its own nonce: one changed byte
  // either way would fail the login.
  ASSERT_TRUE(login(*c, alice));
  EXPECT_EQ(fetch(*c), mail);

  const auto k = proxy_.counters();
  EXPECT_EQ(k.connections, 1u);
  EXPECT_EQ(k.untriggered, 0u);
  EXPECT_EQ(k.cuts, (std::array<std::uint64_t, qelvo::testing::kFaultKinds>{}));
  EXPECT_EQ(proxy_.history(), std::vector<CutPlan>{{Fault::Pass}});
}

TEST_F(ProxiedRelay, EachCutLeavesClientAndRelayWhereItSays) {
  struct Row {
    CutPlan plan;
    bool client_gets_ack;
    bool queued;
  };
  const std::vector<Row> rows = {
      {{Fault::Pass}, true, true},
      // The relay took the Send; its Ack never arrived.
      {{Fault::AfterClientMessages, 1}, false, true},
      // The relay never saw a whole request.
      {{Fault::MidClientMessage, 1}, false, false},
      // The relay took it and its Ack broke off half-way.
      {{Fault::MidRelayMessage, 1}, false, true},
      // The Ack arrived; the connection is gone after it.
      {{Fault::AfterRelayMessages, 1}, true, true},
      {{Fault::RefuseConnect}, false, false},
  };
  TestIdentity alice;
  const auto mail = solved_for(alice, rows.size());
  std::vector<proto::Envelope> expected;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    const auto what = describe(row.plan);
    proxy_.queue({row.plan});
    auto c = WsClient::connect(proxy_.port());
    if (row.plan.fault == Fault::RefuseConnect) {
      EXPECT_FALSE(c) << what;
      continue;
    }
    ASSERT_TRUE(c) << what << ": " << c.error();
    if (row.queued) expected.push_back(mail[i]);
    const auto send = proto::to_cbor(proto::ClientPacket{cp::Send{mail[i]}});
    ASSERT_TRUE(send && (*c)->send_binary(*send)) << what;
    if (!row.client_gets_ack) {
      expect_broken(**c, what);
      continue;
    }
    const auto ack = (*c)->read();
    ASSERT_TRUE(ack.is_message()) << what << ": " << ack.error;
    EXPECT_EQ(proto::from_cbor<RelayPacket>(ack.bytes), RelayPacket{rp::Ack{id_bytes(mail[i])}})
        << what;
    // A resend is answered only where the connection survives.
    const auto resent = (*c)->send_binary(*send);
    if (row.plan.fault == Fault::Pass) {
      ASSERT_TRUE(resent) << resent.error();
      EXPECT_TRUE((*c)->read().is_message()) << what;
    } else if (resent) {
      expect_broken(**c, what);
    }
  }

  EXPECT_EQ(queued_for(alice), expected);
  ASSERT_TRUE(eventually([&] { return proxy_.counters().open == 0; }));
  const auto k = proxy_.counters();
  EXPECT_EQ(k.connections, rows.size());
  EXPECT_EQ(k.untriggered, 0u);
  for (const auto& row : rows) {
    const auto happened = row.plan.fault == Fault::Pass ? 0u : 1u;
    EXPECT_EQ(k.cut(row.plan.fault), happened) << describe(row.plan);
  }
}

TEST_F(ProxiedRelay, AcknowledgementAfterTheFetchReplyNeverReachesTheRelay) {
  TestIdentity alice, bob;
  const auto mail = solved_for(alice, 1);
  {
    auto direct = WsClient::connect(relay_->port());
    ASSERT_TRUE(direct);
    ASSERT_TRUE((*direct)->call(cp::Send{mail[0]}));
  }
  // Challenge, Ok, then the Fetch reply; a plan the next connection never
  // gets far enough for.
  proxy_.queue({{Fault::AfterRelayMessages, 3}, {Fault::AfterClientMessages, 9}});

  auto c = through_proxy();
  ASSERT_TRUE(c && login(*c, alice));
  EXPECT_EQ(fetch(*c), mail);
  auto acked = c->call(cp::AckReceived{{id_of(mail[0])}});
  EXPECT_FALSE(acked) << proto::debug(*acked);
  EXPECT_EQ(queued_for(alice), mail);

  auto again = through_proxy();
  ASSERT_TRUE(again && login(*again, bob));
  EXPECT_TRUE(fetch(*again).empty());
  again->drop();
  ASSERT_TRUE(eventually([&] { return proxy_.counters().open == 0; }));
  const auto k = proxy_.counters();
  EXPECT_EQ(k.cut(Fault::AfterRelayMessages), 1u);
  EXPECT_EQ(k.cut(Fault::AfterClientMessages), 0u);
  EXPECT_EQ(k.untriggered, 1u);
}

TEST_F(ProxiedRelay, PauseAndRetargetCarryClientsAcrossARelayRestart) {
  TestIdentity alice;
  const auto mail = solved_for(alice, 1);
  const auto proxy_port = proxy_.port();
  auto c = through_proxy();
  ASSERT_TRUE(c);
  auto r = c->call(cp::Send{mail[0]});
  ASSERT_TRUE(r && std::holds_alternative<rp::Ack>(*r));

  proxy_.pause();
  EXPECT_FALSE(c->call(cp::Send{mail[0]})) << "an open connection survived the pause";
  EXPECT_FALSE(WsClient::connect(proxy_port)) << "a new connection got through the pause";

  // Down for real, and not paused: the proxy finds nobody behind it.
  relay_->kill9();
  proxy_.resume();
  EXPECT_FALSE(WsClient::connect(proxy_port));

  relay_.emplace(unlimited_relay_args(dir_.path()), dir_.path());
  proxy_.set_target(relay_->port());
  EXPECT_EQ(proxy_.port(), proxy_port);
  auto back = through_proxy();
  ASSERT_TRUE(back && login(*back, alice));
  EXPECT_EQ(fetch(*back), mail);

  const auto k = proxy_.counters();
  EXPECT_EQ(k.connections, 4u);
  EXPECT_EQ(k.cut_by_pause, 1u);
  EXPECT_EQ(k.refused_while_paused, 1u);
  EXPECT_EQ(k.relay_unreachable, 1u);
  EXPECT_EQ(proxy_.history().size(), 3u) << "a refused connection took a plan";
}

// Twenty bare TCP connections, one after the other, through a proxy in
// random mode; the plans they got.
std::vector<CutPlan> random_plans(std::uint16_t relay_port, std::uint32_t seed) {
  FaultProxy proxy(relay_port);
  proxy.randomize(qelvo::testing::RandomFaults{
      .seed = seed,
      .probability = 0.5,
      .kinds = {Fault::MidRelayMessage, Fault::AfterClientMessages, Fault::RefuseConnect},
      .min_n = 2,
      .max_n = 4});
  boost::asio::io_context io;
  for (int i = 0; i < 20; ++i) {
    boost::asio::ip::tcp::socket s(io);
    s.connect({boost::asio::ip::address_v4::loopback(), proxy.port()});
  }
  EXPECT_TRUE(eventually([&] {
    const auto k = proxy.counters();
    return k.connections == 20 && k.open == 0;
  }));
  // None of them sent a message, so only the refusals happened.
  const auto plans = proxy.history();
  const auto k = proxy.counters();
  const auto faulty = std::count_if(plans.begin(), plans.end(),
                                    [](const CutPlan& p) { return p.fault != Fault::Pass; });
  EXPECT_EQ(k.cut(Fault::RefuseConnect) + k.untriggered, static_cast<std::uint64_t>(faulty));
  return plans;
}

TEST_F(ProxiedRelay, RandomPlansRepeatWithTheirSeed) {
  const auto first = random_plans(relay_->port(), 7);
  EXPECT_EQ(random_plans(relay_->port(), 7), first);
  EXPECT_NE(random_plans(relay_->port(), 8), first);

  ASSERT_EQ(first.size(), 20u);
  std::set<Fault> kinds;
  for (const auto& p : first) {
    kinds.insert(p.fault);
    if (p.fault != Fault::Pass && p.fault != Fault::RefuseConnect) {
      EXPECT_TRUE(p.n >= 2 && p.n <= 4) << describe(p);
    }
  }
  const std::set<Fault> all = {Fault::Pass, Fault::MidRelayMessage, Fault::AfterClientMessages,
                               Fault::RefuseConnect};
  EXPECT_EQ(kinds, all);
}

}  // namespace
}  // namespace qelvo::e2e
