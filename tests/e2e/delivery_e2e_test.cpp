// What a user is promised about delivery, shown with the built programs: a
// message `send` reports as sent or queued is shown to its recipient exactly
// once, through republishing, cut connections, both people writing first, a
// refused acknowledgement, a second machine, a full inbox and a relay that
// never stops talking.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <sstream>
#include <thread>

#include "core/identity.h"
#include "core/olm_message.h"
#include "proto/address.h"
#include "proto/packet.h"
#include "tests/e2e/program.h"
#include "tests/e2e/relay_process.h"
#include "tests/support/fault_proxy.h"
#include "tests/support/scripted_relay.h"
#include "tests/support/ws_client.h"

namespace qelvo::e2e {
namespace {

namespace cp = proto::client_packet;
namespace rp = proto::relay_packet;
using qelvo::testing::CutPlan;
using qelvo::testing::Fault;
using qelvo::testing::FaultProxy;
using qelvo::testing::WsClient;

constexpr const char* kPass = "delivery pass";

using User = CliUser;

class Delivery : public ::testing::Test {
 protected:
  void SetUp() override { start_relay({}); }

  void start_relay(std::vector<std::string> extra) {
    auto args = unlimited_relay_args(dir_.path());
    args.insert(args.end(), extra.begin(), extra.end());
    relay_.reset();
    relay_.emplace(args, dir_.path());
    url_ = relay_->url();
  }

  Outcome qelvo(const User& u, std::vector<std::string> args,
                std::map<std::string, std::string> env = {}) {
    return run_qelvo_on(u.db, dir_.path(), kPass, std::move(args), std::move(env));
  }

  User make_user(const std::string& name) {
    return init_user(dir_.path() / (name + ".db"), dir_.path(), kPass);
  }

  Outcome publish(const User& u, const std::string& url, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"publish", "--relay", url};
    args.insert(args.end(), extra.begin(), extra.end());
    auto out = qelvo(u, args);
    EXPECT_EQ(out.status, 0) << out.err;
    return out;
  }
  Outcome publish(const User& u) { return publish(u, url_); }

  Outcome send(const User& from, const User& to, const std::string& text, const std::string& url) {
    return qelvo(from, {"send", to.address, text, "--relay", url});
  }
  void sent(const User& from, const User& to, const std::string& text) {
    auto out = send(from, to, text, url_);
    EXPECT_EQ(out.status, 0) << out.out << out.err;
    EXPECT_TRUE(out.out.starts_with("Sent to " + to.address)) << out.out;
  }

  Outcome receive(const User& u, const std::string& url) {
    return qelvo(u, {"receive", "--relay", url});
  }
  std::string received(const User& u) {
    auto out = receive(u, url_);
    EXPECT_EQ(out.status, 0) << out.err;
    return out.out;
  }

  static std::string from(const User& u, std::vector<std::string> bodies) {
    std::string out;
    for (const auto& b : bodies) out += "From " + u.address + ":\n    " + b + "\n";
    return out;
  }

  // What the relay holds for `u`, read without acknowledging anything.
  std::vector<proto::Envelope> peek_queue(const User& u) {
    auto id = core::Identity::from_mnemonic(u.mnemonic);
    EXPECT_TRUE(id);
    auto c = WsClient::connect(relay_->port());
    EXPECT_TRUE(c) << c.error();
    auto challenge = (*c)->call(cp::AuthBegin{id->address()});
    EXPECT_TRUE(challenge && std::holds_alternative<rp::Challenge>(*challenge));
    auto ok = (*c)->call(cp::AuthResponse{id->sign(std::get<rp::Challenge>(*challenge).nonce)});
    EXPECT_TRUE(ok && std::holds_alternative<rp::Ok>(*ok));
    auto page = (*c)->call(cp::Fetch{0, 500});
    EXPECT_TRUE(page && std::holds_alternative<rp::Messages>(*page));
    return std::get<rp::Messages>(*page).list;
  }

  TempDir dir_;
  std::optional<RelayProcess> relay_;
  std::string url_;
};

// A device holds at most 100 one-time keys and a relay hands out the oldest
// first: publishing never pushes out a key the relay may have handed out,
// however often it runs, and a device whose keys have all been handed out is
// still reachable through its fallback key.
TEST_F(Delivery, FirstMessagesSurviveAnyNumberOfPublishes) {
  User alice = make_user("alice"), bob = make_user("bob"), carol = make_user("carol");
  publish(alice);
  publish(carol);
  for (int i = 0; i < 6; ++i) publish(bob);
  EXPECT_EQ(publish(bob).out,
            "Published 0 one-time prekey(s) for " + bob.address + " to " + url_ + ".\n");
  sent(alice, bob, "first after six publishes");

  // Carol takes her key now and writes twice more while Bob publishes 30
  // times before he next receives.
  sent(carol, bob, "carol one");
  for (int i = 0; i < 15; ++i) publish(bob);
  sent(carol, bob, "carol two");
  for (int i = 0; i < 15; ++i) publish(bob);
  EXPECT_EQ(received(bob),
            from(alice, {"first after six publishes"}) + from(carol, {"carol one", "carol two"}));

  // Dave publishes a single one-time key: the first writer takes it, the
  // second gets the fallback key, and both arrive.
  User dave = make_user("dave");
  publish(dave, url_, {"--one-time", "1"});
  sent(alice, dave, "on the last one-time key");
  sent(carol, dave, "on the fallback key");
  EXPECT_EQ(received(dave),
            from(alice, {"on the last one-time key"}) + from(carol, {"on the fallback key"}));
  sent(dave, carol, "answered");
  EXPECT_EQ(received(carol), from(dave, {"answered"}));
}

// The relay accepts a Send and the connection breaks before its Ack: the
// message is queued, goes out again byte for byte, is shown once, and the
// conversation goes on both ways without any message key used twice.
TEST_F(Delivery, ACutAfterTheSendKeepsTheConversationGoing) {
  FaultProxy proxy(relay_->port());
  const std::string via = proxy.url();
  User alice = make_user("alice"), bob = make_user("bob");
  publish(alice, via);
  publish(bob, via);

  // A first message: FetchPrekeys, then the Send that the cut follows.
  proxy.queue({{Fault::AfterClientMessages, 2}});
  auto cut = send(alice, bob, "one", via);
  EXPECT_EQ(cut.status, 3) << cut.out << cut.err;
  EXPECT_TRUE(cut.out.starts_with("Queued for " + bob.address + " (envelope ")) << cut.out;
  auto next = send(alice, bob, "one more", via);
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_NE(next.err.find("note: sent a queued message to " + bob.address), std::string::npos)
      << next.err;
  EXPECT_EQ(receive(bob, via).out, from(alice, {"one", "one more"}));

  auto reply = send(bob, alice, "reply", via);
  EXPECT_EQ(reply.status, 0) << reply.err;
  EXPECT_EQ(receive(alice, via).out, from(bob, {"reply"}));

  // On an established session: the Send is the first message.
  proxy.queue({{Fault::AfterClientMessages, 1}});
  EXPECT_EQ(send(alice, bob, "two", via).status, 3);
  // A receive sends the outbox too.
  EXPECT_EQ(receive(alice, via).status, 0);
  EXPECT_EQ(send(alice, bob, "three", via).status, 0);

  // Every envelope on its own message key: no (ratchet key, counter) twice.
  std::set<std::pair<proto::Key32, std::uint32_t>> keys;
  const auto queued = peek_queue(bob);
  ASSERT_EQ(queued.size(), 2u);
  for (const auto& env : queued) {
    auto message = core::wire_to_olm(env.msg_kind, env.olm_message);
    ASSERT_TRUE(message);
    EXPECT_TRUE(keys.insert({message->ratchet_key, message->counter}).second);
  }
  EXPECT_EQ(receive(bob, via).out, from(alice, {"two", "three"}));
  EXPECT_EQ(send(bob, alice, "bye", via).status, 0);
  EXPECT_EQ(receive(alice, via).out, from(bob, {"bye"}));
  EXPECT_EQ(receive(bob, via).out, "No new messages.\n");
}

// Both write first before either has received: each side opened a session of
// its own, and every message arrives, including later ones on either session.
TEST_F(Delivery, SimultaneousFirstMessagesAllArrive) {
  User alice = make_user("alice"), bob = make_user("bob");
  publish(alice);
  publish(bob);
  sent(alice, bob, "a1");
  sent(bob, alice, "b1");
  sent(alice, bob, "a2");
  sent(bob, alice, "b2");
  EXPECT_EQ(received(bob), from(alice, {"a1", "a2"}));
  sent(bob, alice, "b3");
  EXPECT_EQ(received(alice), from(bob, {"b1", "b2", "b3"}));
  sent(alice, bob, "a3");
  EXPECT_EQ(received(bob), from(alice, {"a3"}));
  for (int round = 4; round < 7; ++round) {
    const std::string n = std::to_string(round);
    sent(bob, alice, "b" + n);
    sent(alice, bob, "a" + n);
    EXPECT_EQ(received(alice), from(bob, {"b" + n}));
    EXPECT_EQ(received(bob), from(alice, {"a" + n}));
  }
}

// The acknowledgement never reaches the relay: the run shows the message,
// then reports the failure; the next run acknowledges it without showing it
// again.
TEST_F(Delivery, AMessageWhoseAcknowledgementFailedIsShownOnce) {
  FaultProxy proxy(relay_->port());
  const std::string via = proxy.url();
  User alice = make_user("alice"), bob = make_user("bob");
  publish(alice, via);
  publish(bob, via);
  EXPECT_EQ(send(alice, bob, "shown once", via).status, 0);

  // Bob's requests: AuthBegin, AuthResponse, his own bundle (is another
  // device receiving?), Fetch, Alice's bundle, then AckReceived, cut halfway.
  proxy.queue({{Fault::MidClientMessage, 6}});
  auto first = receive(bob, via);
  EXPECT_EQ(first.status, 1);
  EXPECT_EQ(first.out, from(alice, {"shown once"}));
  EXPECT_TRUE(first.err.starts_with("error: relay connection error: ")) << first.err;
  ASSERT_EQ(peek_queue(bob).size(), 1u);

  EXPECT_EQ(receive(bob, via).out, "No new messages.\n");
  EXPECT_TRUE(peek_queue(bob).empty());
  EXPECT_EQ(receive(bob, via).out, "No new messages.\n");
}

// The same identity imported on a second machine: each machine says which
// one receives, and a peer told of messages from the replaced device does not
// keep them queued for ever.
TEST_F(Delivery, ASecondMachineIsReportedOnBothSides) {
  User alice = make_user("alice"), bob = make_user("bob");
  publish(alice);
  publish(bob);
  sent(alice, bob, "hi");
  EXPECT_EQ(received(bob), from(alice, {"hi"}));
  sent(bob, alice, "hey");
  EXPECT_EQ(received(alice), from(bob, {"hey"}));

  User second{dir_.path() / "alice-second.db", alice.address, alice.mnemonic};
  auto imported = qelvo(second, {"import"}, {{"QELVO_MNEMONIC", alice.mnemonic}});
  ASSERT_EQ(imported.status, 0) << imported.err;
  auto took_over = publish(second);
  EXPECT_NE(took_over.out.find("Another device had published for this identity; from now on "
                               "this device receives its messages."),
            std::string::npos)
      << took_over.out;

  auto old = receive(alice, url_);
  EXPECT_EQ(old.status, 0);
  EXPECT_NE(old.err.find("warning: this identity now receives on another device"),
            std::string::npos)
      << old.err;

  sent(alice, bob, "from the old machine");
  auto told = receive(bob, url_);
  EXPECT_EQ(told.out, "No new messages.\n");
  EXPECT_NE(told.err.find("warning: 1 message(s) from " + alice.address +
                          " could not be verified because the sender's device changed"),
            std::string::npos)
      << told.err;
  EXPECT_TRUE(peek_queue(bob).empty());
  auto again = receive(bob, url_);
  EXPECT_EQ(again.out, "No new messages.\n");
  EXPECT_EQ(again.err, "");

  sent(second, bob, "from the new machine");
  EXPECT_EQ(received(bob), from(alice, {"from the new machine"}));
  sent(bob, second, "welcome back");
  EXPECT_EQ(received(second), from(bob, {"welcome back"}));
}

// A recipient who never reads fills the queue; a sender's message then waits
// in the outbox, and goes once the relay has expired the old envelopes.
TEST_F(Delivery, AFullInboxRecoversAfterExpiry) {
  // The three sends must all land within one age: long enough for a loaded
  // machine running the sanitizers, short enough to wait for the sweep.
  start_relay({"--queue-cap", "2", "--queue-max-age", "6"});
  User alice = make_user("alice"), bob = make_user("bob");
  publish(alice);
  publish(bob);
  sent(alice, bob, "old 1");
  sent(alice, bob, "old 2");
  auto full = send(alice, bob, "waits", url_);
  EXPECT_EQ(full.status, 3);
  EXPECT_NE(full.err.find("recipient queue is full"), std::string::npos) << full.err;

  // The relay logs each sweep that dropped something; both old envelopes go.
  const auto expired = [&] {
    std::size_t total = 0;
    const std::string log = relay_->log();
    const std::string mark = "event=expired count=";
    for (auto at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
      total += std::stoul(log.substr(at + mark.size()));
    }
    return total;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (expired() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(expired(), 2u) << relay_->log();
  sent(alice, bob, "new");
  EXPECT_EQ(received(bob), from(alice, {"waits", "new"}));
}

// A hostile relay that answers every Fetch with another full page of large
// envelopes cannot make a receive hold more than its byte budget.
TEST_F(Delivery, PeakMemoryStaysBoundedUnderARelayThatNeverStopsSending) {
  User bob = make_user("bob");
  auto address = proto::from_bech32(bob.address);
  ASSERT_TRUE(address);
  rp::Messages page;
  for (std::size_t i = 0; i < 500; ++i) {
    proto::Envelope env;
    env.v = 1;
    env.recipient = *address;
    env.msg_kind = proto::WireMsgKind::Normal;
    env.olm_message.assign(20 * 1024, static_cast<std::uint8_t>(i));
    env.sent_at = 1'700'000'000 + i;
    page.list.push_back(std::move(env));
  }
  page.next_cursor = 1;
  qelvo::testing::RelayOptions options;
  options.repeat_last = true;
  qelvo::testing::ScriptedRelay endless({{qelvo::testing::Act::packet(rp::Challenge{{1}, {}})},
                                         {qelvo::testing::Act::packet(rp::Ok{})},
                                         {qelvo::testing::Act::packet(page)}},
                                        options);
  page.list.clear();

  auto out = receive(bob, endless.url());
  EXPECT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(out.out, "No new messages.\n");
  std::size_t fetches = 0;
  for (const auto& frame : endless.frames()) {
    auto packet = proto::from_cbor<proto::ClientPacket>(std::span(
        reinterpret_cast<const std::uint8_t*>(frame.payload.data()), frame.payload.size()));
    if (packet && std::holds_alternative<cp::Fetch>(*packet)) ++fetches;
  }
  // 10 MiB a page: the 64 MiB budget is spent on the seventh.
  EXPECT_LE(fetches, 7u);
  EXPECT_LT(out.peak_rss_kb, 768L * 1024) << out.peak_rss_kb << " KiB";
}

// The text may come from standard input, where other users of the machine
// cannot read it; one that no relay would take, or an empty one, is refused
// before it is kept.
TEST_F(Delivery, TheTextCanComeFromStandardInput) {
  User alice = make_user("alice"), bob = make_user("bob");
  publish(alice);
  publish(bob);
  RunOptions o;
  o.args = {"--db", alice.db.string(), "send", bob.address, "-", "--relay", url_};
  o.env = {{"HOME", dir_.path().string()}, {"QELVO_PASSPHRASE", kPass}};
  o.input = "two lines\nfrom a pipe\n";
  auto out = run_qelvo(o);
  EXPECT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(received(bob), "From " + alice.address + ":\n    two lines\n    from a pipe\n");

  o.input = std::string(64 * 1024, 'x');
  out = run_qelvo(o);
  EXPECT_EQ(out.status, 1);
  // Reading stopped at the limit, so only that much is known of its length.
  EXPECT_EQ(out.err,
            "error: message too long: the message is longer than the limit of 64512 bytes\n");
  EXPECT_EQ(received(bob), "No new messages.\n");

  // Nothing but the line end: an empty message is a usage error.
  o.input = "\n";
  out = run_qelvo(o);
  EXPECT_EQ(out.status, 2);
  EXPECT_EQ(out.err, "error: the message is empty\n");
  EXPECT_EQ(received(bob), "No new messages.\n");
}

}  // namespace
}  // namespace qelvo::e2e
