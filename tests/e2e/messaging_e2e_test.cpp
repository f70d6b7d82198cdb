// Two (or three) vaults talking through the built qelvo-relay on a free
// loopback port: the publish, send and receive subcommands as a user runs
// them, plus a raw client for what only a hostile peer or relay would send.
#include <gtest/gtest.h>

#include <sstream>

#include "client/commands.h"
#include "client/limits.h"
#include "core/device.h"
#include "core/identity.h"
#include "proto/address.h"
#include "proto/packet.h"
#include "proto/pow.h"
#include "tests/e2e/program.h"
#include "tests/e2e/relay_process.h"
#include "tests/support/ws_client.h"

namespace qelvo::e2e {
namespace {

namespace cp = proto::client_packet;
namespace rp = proto::relay_packet;
using qelvo::testing::WsClient;

constexpr const char* kPass = "correct horse";

using User = CliUser;

class Messaging : public ::testing::Test {
 protected:
  void SetUp() override {
    relay_.emplace(unlimited_relay_args(dir_.path()), dir_.path());
    url_ = relay_->url();
  }

  Outcome qelvo(const User& u, std::vector<std::string> args) {
    return run_qelvo_on(u.db, dir_.path(), kPass, std::move(args));
  }

  User make_user(const std::string& name) {
    return init_user(dir_.path() / (name + ".db"), dir_.path(), kPass);
  }

  void publish(const User& u) {
    auto out = qelvo(u, {"publish", "--relay", url_});
    ASSERT_EQ(out.status, 0) << out.err;
    EXPECT_EQ(out.out, "Published 20 one-time prekey(s) for " + u.address + " to " + url_ + ".\n");
  }

  void send(const User& from, const User& to, const std::string& text) {
    auto out = qelvo(from, {"send", to.address, text, "--relay", url_});
    ASSERT_EQ(out.status, 0) << out.err;
    ASSERT_TRUE(out.out.starts_with("Sent to " + to.address + " (envelope ")) << out.out;
    // 64 hexadecimal digits, then ").\n".
    EXPECT_EQ(out.out.size(), ("Sent to " + to.address + " (envelope ").size() + 64 + 3);
  }

  std::string receive(const User& u) {
    auto out = qelvo(u, {"receive", "--relay", url_});
    EXPECT_EQ(out.status, 0) << out.err;
    return out.out;
  }

  std::string receive_without_relay(const User& u) {
    auto out = qelvo(u, {"receive"});
    EXPECT_EQ(out.status, 0) << out.err;
    return out.out;
  }

  static std::string from(const User& u, const std::string& body) {
    return "From " + u.address + ":\n    " + body + "\n";
  }

  std::vector<client::HistoryLine> history(const User& u, const User& peer) {
    auto address = proto::parse_address(peer.address);
    EXPECT_TRUE(address);
    auto h = client::history(u.db, kPass, *address);
    EXPECT_TRUE(h) << h.error().message();
    return h ? *h : std::vector<client::HistoryLine>{};
  }

  std::unique_ptr<WsClient> raw() {
    auto c = WsClient::connect(relay_->port());
    EXPECT_TRUE(c) << c.error();
    return c ? std::move(*c) : nullptr;
  }

  // What the relay holds for `u`, read without acknowledging anything.
  std::vector<proto::Envelope> peek_queue(const User& u) {
    auto id = core::Identity::from_mnemonic(u.mnemonic);
    EXPECT_TRUE(id);
    auto c = raw();
    auto challenge = c->call(cp::AuthBegin{id->address()});
    EXPECT_TRUE(challenge && std::holds_alternative<rp::Challenge>(*challenge));
    auto ok = c->call(cp::AuthResponse{id->sign(std::get<rp::Challenge>(*challenge).nonce)});
    EXPECT_TRUE(ok && std::holds_alternative<rp::Ok>(*ok));
    auto page = c->call(cp::Fetch{0, 500});
    EXPECT_TRUE(page && std::holds_alternative<rp::Messages>(*page));
    return std::get<rp::Messages>(*page).list;
  }

  void relay_send(proto::Envelope env) {
    auto reply = raw()->call(cp::Send{std::move(env)});
    ASSERT_TRUE(reply) << reply.error();
    ASSERT_TRUE(std::holds_alternative<rp::Ack>(*reply)) << proto::debug(*reply);
  }

  TempDir dir_;
  std::optional<RelayProcess> relay_;
  std::string url_;
};

// " >" sent, " <" received, " >?" still queued, " >!" refused for good.
std::vector<std::string> bodies(const std::vector<client::HistoryLine>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    std::string mark = l.outgoing ? " >" : " <";
    if (l.status == client::MessageStatus::Queued) mark += "?";
    if (l.status == client::MessageStatus::Failed) mark += "!";
    out.emplace_back(std::string(l.body.begin(), l.body.end()) + mark);
  }
  return out;
}

TEST_F(Messaging, AConversationBothWaysFirstMessagesThenReplies) {
  User alice = make_user("alice"), bob = make_user("bob");
  publish(alice);
  publish(bob);
  EXPECT_EQ(receive(bob), "No new messages.\n");

  send(alice, bob, "hi bob");  // opens a session from Bob's bundle
  EXPECT_EQ(receive(bob), from(alice, "hi bob"));
  send(bob, alice, "  hi alice  ");  // Bob answers on the session Alice opened
  EXPECT_EQ(receive(alice), from(bob, "  hi alice  "));

  for (const char* text : {"one", "two", "three"}) send(alice, bob, text);
  send(bob, alice, "crossing");
  EXPECT_EQ(receive(bob), from(alice, "one") + from(alice, "two") + from(alice, "three"));
  EXPECT_EQ(receive(alice), from(bob, "crossing"));
  EXPECT_EQ(receive(bob), "No new messages.\n");
  EXPECT_EQ(receive(alice), "No new messages.\n");

  // Rows in the order this vault wrote them: Bob's own "crossing" before the
  // three he received after it.
  EXPECT_EQ(bodies(history(bob, alice)),
            (std::vector<std::string>{"hi bob <", "  hi alice   >", "crossing >", "one <", "two <",
                                      "three <"}));
  // The sender became a contact of the receiver.
  auto contacts = qelvo(bob, {"contacts", "list"});
  EXPECT_EQ(contacts.out, "(no name)\t" + alice.address + "\n");
}

TEST_F(Messaging, BothWriteFirstAtOnceAndKeepTalking) {
  User alice = make_user("alice"), bob = make_user("bob");
  publish(alice);
  publish(bob);
  send(alice, bob, "hello from alice");
  send(bob, alice, "hello from bob");
  EXPECT_EQ(receive(bob), from(alice, "hello from alice"));
  EXPECT_EQ(receive(alice), from(bob, "hello from bob"));
  for (int round = 0; round < 2; ++round) {
    send(alice, bob, "a" + std::to_string(round));
    send(bob, alice, "b" + std::to_string(round));
    EXPECT_EQ(receive(bob), from(alice, "a" + std::to_string(round)));
    EXPECT_EQ(receive(alice), from(bob, "b" + std::to_string(round)));
  }
}

TEST_F(Messaging, AThirdPartyWritesInBetweenAnOngoingConversation) {
  User alice = make_user("alice"), bob = make_user("bob"), carol = make_user("carol");
  for (const auto* u : {&alice, &bob, &carol}) publish(*u);
  send(alice, bob, "from alice");
  send(carol, bob, "from carol");
  send(alice, bob, "alice again");
  EXPECT_EQ(receive(bob),
            from(alice, "from alice") + from(carol, "from carol") + from(alice, "alice again"));
  send(bob, carol, "hello carol");
  EXPECT_EQ(receive(carol), from(bob, "hello carol"));
}

TEST_F(Messaging, ABodyCannotDriveTheTerminalOrForgeAFromLine) {
  User alice = make_user("alice"), bob = make_user("bob");
  publish(bob);
  publish(alice);
  send(alice, bob, "line\nFrom " + bob.address + ":\n\x1b[2Jbell\x07");
  EXPECT_EQ(receive(bob), "From " + alice.address + ":\n    line\n    From " + bob.address +
                              ":\n    \xEF\xBF\xBD[2Jbell\xEF\xBF\xBD\n");
  // Stored as written.
  EXPECT_EQ(bodies(history(bob, alice)).front(),
            "line\nFrom " + bob.address + ":\n\x1b[2Jbell\x07 <");
}

// Scripts name neither the relay nor the address: the vault's active relay
// and a friend's nickname stand in, and what cannot be meant is refused
// before anything is spent or kept.
TEST_F(Messaging, WithoutRelayTheVaultsListDecidesAndFriendsGoByNickname) {
  User alice = make_user("alice"), bob = make_user("bob");
  publish(alice);
  publish(bob);
  // The runner's QELVO_RELAY is a relay that refuses every connection.
  const std::string elsewhere = unreachable_relay_url();
  ASSERT_TRUE(client::relay_urls_set(alice.db, kPass, std::vector<std::string>{url_, elsewhere}));
  proto::Address stranger;
  stranger.bytes.fill(7);
  for (const auto& [address, name] :
       {std::pair{bob.address, "Bob"}, {alice.address, "Twin"}, {to_bech32(stranger), "Twin"}}) {
    ASSERT_TRUE(client::contacts_add(alice.db, kPass, address, std::string_view(name)));
  }

  auto sent = qelvo(alice, {"send", "Bob", "by name"});
  ASSERT_EQ(sent.status, 0) << sent.err;
  EXPECT_TRUE(sent.out.starts_with("Sent to " + bob.address + " (envelope ")) << sent.out;

  // Bob has no list: QELVO_RELAY stands in for one, and is not stored.
  auto down = qelvo(bob, {"receive"});
  EXPECT_EQ(down.status, 1);
  EXPECT_TRUE(down.err.starts_with("error: relay connection error: ")) << down.err;
  auto got = run_qelvo_on(bob.db, dir_.path(), kPass, {"receive"}, {{kRelayVariable, url_}});
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, from(alice, "by name"));
  EXPECT_EQ(client::relay_urls_get(bob.db, kPass).value(), std::vector<std::string>{});
  // Once he has one, its active relay wins over the environment.
  ASSERT_TRUE(client::relay_urls_set(bob.db, kPass, std::vector<std::string>{url_}));
  send(alice, bob, "second");
  EXPECT_EQ(receive_without_relay(bob), from(alice, "second"));

  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;
  } refused[] = {
      {{"send", "Twin", "x"},
       2,
       "error: 2 contacts have the nickname \"Twin\"; give the address instead\n"},
      {{"send", "Nobody", "x"},
       2,
       "error: \"Nobody\" is neither an address nor the nickname of a contact\n"},
      // The line chat finds its peer the same way, before anything is read.
      {{"chat", "Twin"},
       2,
       "error: 2 contacts have the nickname \"Twin\"; give the address instead\n"},
      {{"chat", "Nobody"},
       2,
       "error: \"Nobody\" is neither an address nor the nickname of a contact\n"},
      {{"send", "Bob", std::string(client::kMaxMessageBytes + 1, 'x')},
       1,
       "error: message too long: the message is 64513 bytes; the limit is 64512 bytes\n"},
  };
  for (const auto& r : refused) {
    auto out = qelvo(alice, r.args);
    EXPECT_EQ(out.status, r.status) << r.args[1];
    EXPECT_EQ(out.err, r.err);
    EXPECT_EQ(out.out, "");
  }
  // Nothing of them was kept to go out later, and nothing reached the relay.
  EXPECT_EQ(bodies(history(alice, bob)), (std::vector<std::string>{"by name >", "second >"}));
  EXPECT_TRUE(peek_queue(bob).empty());
}

TEST_F(Messaging, NoPrekeysOnEitherSide) {
  User alice = make_user("alice"), bob = make_user("bob");
  publish(bob);
  // Nobody can write to Alice yet.
  auto out = qelvo(bob, {"send", alice.address, "hello?", "--relay", url_});
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(out.err,
            "error: relay returned an error [NoPrekeys]: recipient has no published "
            "prekeys\n");
  // Kept as not sent, so a chat can still show what was written.
  EXPECT_EQ(bodies(history(bob, alice)), std::vector<std::string>{"hello? >!"});

  // Alice can write, but Bob cannot check who she is until she publishes: her
  // message waits on the relay, and its one-time key is not used up meanwhile.
  send(alice, bob, "it is me");
  EXPECT_EQ(receive(bob), "No new messages.\n");
  EXPECT_EQ(receive(bob), "No new messages.\n");
  publish(alice);
  EXPECT_EQ(receive(bob), from(alice, "it is me"));
  send(bob, alice, "welcome");
  EXPECT_EQ(receive(alice), from(bob, "welcome"));
}

TEST_F(Messaging, AForgedSenderIsDroppedAndBlocksNothing) {
  User alice = make_user("alice"), bob = make_user("bob");
  publish(alice);
  publish(bob);

  // Mallory's own device opens a session with Bob and claims to be Alice.
  auto bob_address = proto::parse_address(bob.address);
  auto alice_address = proto::parse_address(alice.address);
  ASSERT_TRUE(bob_address && alice_address);
  auto fetched = raw()->call(cp::FetchPrekeys{*bob_address, {}});
  ASSERT_TRUE(fetched && std::holds_alternative<rp::PrekeysResponse>(*fetched));
  auto& response = std::get<rp::PrekeysResponse>(*fetched);
  proto::PrekeyBundle bundle = response.bundle;
  bundle.one_time_prekeys = {*response.one_time_prekey};
  auto mallory = core::Device::create();
  const std::string text = "send money";
  auto opened = mallory.establish_outbound(
      bundle, *alice_address, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  ASSERT_TRUE(opened);
  proto::Envelope env;
  env.recipient = *bob_address;
  env.msg_kind = opened->second.kind;
  env.olm_message = opened->second.bytes;
  env.sent_at = 1;
  proto::solve_pow(env, 18);
  relay_send(env);

  send(alice, bob, "the real alice");
  EXPECT_EQ(receive(bob), from(alice, "the real alice"));
  EXPECT_EQ(bodies(history(bob, alice)), (std::vector<std::string>{"the real alice <"}));
  EXPECT_EQ(receive(bob), "No new messages.\n");
}

TEST_F(Messaging, ARedeliveredEnvelopeIsAcknowledgedNotShownAgain) {
  User alice = make_user("alice"), bob = make_user("bob");
  publish(alice);
  publish(bob);
  send(alice, bob, "first");  // pre-key
  send(alice, bob, "second");
  auto queued = peek_queue(bob);
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(receive(bob), from(alice, "first") + from(alice, "second"));

  // As after an acknowledgement that never reached the relay: the same
  // envelopes come again, now behind the sessions that already used them,
  // and beside a new message.
  relay_send(queued[1]);
  relay_send(queued[0]);
  send(bob, alice, "reply");
  EXPECT_EQ(receive(alice), from(bob, "reply"));
  send(alice, bob, "third");
  EXPECT_EQ(receive(bob), from(alice, "third"));
  EXPECT_TRUE(peek_queue(bob).empty());
  EXPECT_EQ(receive(bob), "No new messages.\n");
  EXPECT_EQ(bodies(history(bob, alice)),
            (std::vector<std::string>{"first <", "second <", "reply >", "third <"}));
}

TEST_F(Messaging, ErrorsFailCleanly) {
  User alice = make_user("alice");
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"send", "qelvo1nope", "x", "--relay", "ws://127.0.0.1:1"}, "error: invalid address"},
      {{"receive", "--relay", "http://127.0.0.1:1"}, "error: relay connection error"},
      {{"publish", "--relay", "ws://127.0.0.1:1"}, "error: relay connection error"},
  };
  for (const auto& c : cases) {
    auto out = qelvo(alice, c.args);
    EXPECT_EQ(out.status, 1) << c.args[0];
    EXPECT_TRUE(out.err.starts_with(c.err)) << out.err;
    EXPECT_EQ(out.out, "");
  }
}

}  // namespace
}  // namespace qelvo::e2e
