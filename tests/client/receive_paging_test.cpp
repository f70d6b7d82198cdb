// receive against the scripted relay: how the queue is paged in, which
// envelopes are acknowledged, what a wrong or missing bundle costs, and
// what a relay that repeats itself can and cannot make the client do.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "client/commands.h"
#include "client/messaging.h"
#include "client/vault.h"
#include "proto/envelope.h"
#include "proto/packet.h"
#include "tests/client/temp_dir.h"
#include "tests/core/peers.h"
#include "tests/support/run_async.h"
#include "tests/support/scripted_relay.h"

namespace qelvo::client {
namespace {

namespace rp = proto::relay_packet;
namespace cp = proto::client_packet;
using qelvo::testing::Act;
using qelvo::testing::run_bounded;
using qelvo::testing::ScriptedRelay;
using testing::ScopedHome;
using testing::TempDir;

using Script = std::vector<std::vector<Act>>;

constexpr const char* kPass = "paging pass";

std::vector<std::uint8_t> bytes_of(std::string_view s) {
  return {s.begin(), s.end()};
}

// One vault on the receiving end, with its device's one-time keys handed out
// the way a relay hands them out: one per bundle request.
class Receiver {
 public:
  Receiver() : home_(dir_.path().string()) {
    auto made = client::init(db(), kPass);
    if (!made) throw std::runtime_error(made.error().message());
    address_ = made->address;
  }

  std::filesystem::path db() const { return dir_ / "me.db"; }
  const proto::Address& address() const { return address_; }

  std::vector<proto::PrekeyBundle> hand_out(std::size_t count) {
    auto vault = Vault::open(db(), kPass);
    EXPECT_TRUE(vault) << vault.error().message();
    auto identity = vault->load_identity();
    auto device = vault->load_device();
    EXPECT_TRUE(identity && device);
    proto::PrekeyBundle all = device->publish_bundle(*identity, count);
    auto pickle = device->to_pickle_bytes();
    EXPECT_TRUE(pickle);
    EXPECT_TRUE(vault->store_device(pickle->bytes()));
    std::vector<proto::PrekeyBundle> out;
    for (const auto& key : all.one_time_prekeys) {
      proto::PrekeyBundle one = all;
      one.one_time_prekeys = {key};
      out.push_back(std::move(one));
    }
    return out;
  }

  // One run as a face makes it: what it returns is shown, then marked so.
  Result<ReceiveOutcome> receive(const ScriptedRelay& relay) const {
    auto got = run_bounded(client::receive(db(), kPass, relay.url()));
    if (got) {
      std::vector<std::int64_t> ids;
      for (const auto& m : got->messages) ids.push_back(m.message_id);
      EXPECT_TRUE(client::mark_shown(db(), kPass, ids));
    }
    return got;
  }

  // A run whose face never got to show what it recorded (it died, or it was
  // cut short when the user left).
  Result<ReceiveOutcome> receive_unshown(const ScriptedRelay& relay) const {
    return run_bounded(client::receive(db(), kPass, relay.url()));
  }

  std::vector<StoredMessage> messages_from(const proto::Address& peer) const {
    auto vault = Vault::open(db(), kPass);
    EXPECT_TRUE(vault);
    auto messages = vault->messages_for(peer);
    EXPECT_TRUE(messages);
    return messages ? *messages : std::vector<StoredMessage>{};
  }

  std::vector<proto::Address> contacts() const {
    auto vault = Vault::open(db(), kPass);
    EXPECT_TRUE(vault);
    auto list = vault->list_contacts();
    EXPECT_TRUE(list);
    std::vector<proto::Address> out;
    for (const auto& c : *list) out.push_back(c.address);
    return out;
  }

 private:
  TempDir dir_;
  ScopedHome home_;
  proto::Address address_;
};

// Another identity writing in with a real Olm session.
class Sender {
 public:
  proto::Address address() const { return peer_.address(); }

  proto::Envelope write(const proto::PrekeyBundle& to, std::string_view text,
                        std::uint64_t sent_at = 1'700'000'123) {
    core::OutgoingMessage sealed;
    if (!session_) {
      auto opened = peer_.device.establish_outbound(to, peer_.address(), bytes_of(text));
      if (!opened) throw std::runtime_error(opened.error().message());
      session_.emplace(std::move(opened->first));
      sealed = std::move(opened->second);
    } else {
      auto out = session_->seal(peer_.address(), bytes_of(text));
      if (!out) throw std::runtime_error(out.error().message());
      sealed = std::move(*out);
    }
    proto::Envelope env;
    env.recipient = proto::Address{to.identity_key};
    env.msg_kind = sealed.kind;
    env.olm_message = std::move(sealed.bytes);
    env.sent_at = sent_at;
    return env;
  }

  // What a relay answers to a bundle request for this sender.
  Act bundle_reply() {
    if (!bundle_) bundle_ = peer_.bundle(1);
    return Act::packet(rp::PrekeysResponse{*bundle_, std::nullopt});
  }

 private:
  core::testing::Peer peer_;
  std::optional<core::Session> session_;
  std::optional<proto::PrekeyBundle> bundle_;
};

// An envelope no session can open: it stays queued.
proto::Envelope stray(const proto::Address& to, std::size_t n) {
  proto::Envelope env;
  env.recipient = to;
  env.msg_kind = proto::WireMsgKind::Normal;
  env.olm_message = bytes_of("stray " + std::to_string(n));
  env.sent_at = 1'700'000'000 + n;
  return env;
}

Script logged_in() {
  return {{Act::packet(rp::Challenge{{1, 2, 3}, {}})}, {Act::packet(rp::Ok{})}};
}

// Ends the script: a request the test did not expect fails the run at once
// instead of waiting for a reply that never comes.
std::vector<Act> unscripted() {
  return {Act::packet(rp::Error{proto::ErrorCode::Format, "unscripted request"})};
}

Act page(std::vector<proto::Envelope> list, std::uint64_t next_cursor) {
  return Act::packet(rp::Messages{std::move(list), next_cursor});
}

// Everything the client asked, in order, with the addresses it named spelled
// by the names the test gave them.
std::vector<std::string> requests(const ScriptedRelay& relay,
                                  const std::map<proto::Address, std::string>& names = {}) {
  auto name = [&](const proto::Address& a) {
    auto it = names.find(a);
    return it == names.end() ? proto::to_bech32(a) : it->second;
  };
  std::vector<std::string> out;
  for (const auto& frame : relay.frames()) {
    auto packet = proto::from_cbor<proto::ClientPacket>(std::span(
        reinterpret_cast<const std::uint8_t*>(frame.payload.data()), frame.payload.size()));
    if (!packet) {
      out.push_back("undecodable");
      continue;
    }
    std::visit(
        [&](const auto& p) {
          using P = std::decay_t<decltype(p)>;
          if constexpr (std::is_same_v<P, cp::Fetch>) {
            out.push_back("Fetch " + std::to_string(p.since) + " " + std::to_string(p.max));
          } else if constexpr (std::is_same_v<P, cp::FetchPrekeys>) {
            out.push_back("FetchPrekeys " + name(p.address));
          } else if constexpr (std::is_same_v<P, cp::AckReceived>) {
            out.push_back("AckReceived " + std::to_string(p.envelope_ids.size()));
          } else {
            out.push_back(std::string(P::variant_name));
          }
        },
        *packet);
  }
  return out;
}

// The ids of the last acknowledgement the client sent.
std::vector<proto::EnvelopeId> acknowledged(const ScriptedRelay& relay) {
  std::vector<proto::EnvelopeId> ids;
  for (const auto& frame : relay.frames()) {
    auto packet = proto::from_cbor<proto::ClientPacket>(std::span(
        reinterpret_cast<const std::uint8_t*>(frame.payload.data()), frame.payload.size()));
    if (packet && std::holds_alternative<cp::AckReceived>(*packet)) {
      ids = std::get<cp::AckReceived>(*packet).envelope_ids;
    }
  }
  return ids;
}

std::vector<std::string> texts(const ReceiveOutcome& outcome) {
  std::vector<std::string> out;
  for (const auto& m : outcome.messages) out.emplace_back(m.body.begin(), m.body.end());
  return out;
}

std::vector<std::string> texts(const std::vector<StoredMessage>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.emplace_back(m.body.begin(), m.body.end());
  return out;
}

// ---------------------------------------------------------------- paging

struct PageShape {
  std::size_t size;
  std::uint64_t next_cursor;
};

struct PagingCase {
  std::string name;
  std::vector<PageShape> pages;      // what the relay answers, in order
  std::vector<std::uint64_t> asked;  // the `since` of every Fetch the client must send
};

// Every page but an empty one ends with one real message, so each page the
// client is given is also shown to have been read.
TEST(ReceivePaging, FollowsTheCursorOnlyWhileFullPagesAdvanceIt) {
  const std::vector<PagingCase> cases = {
      {"empty first page", {{0, 0}}, {0}},
      {"empty first page claiming more", {{0, 900}}, {0}},
      {"full page, then a short one", {{500, 7}, {3, 9}}, {0, 7}},
      {"short page whose cursor says more", {{499, 1000}}, {0}},
      {"three full pages, then an empty one",
       {{500, 500}, {500, 1000}, {500, 1500}, {0, 1500}},
       {0, 500, 1000, 1500}},
      {"full pages, cursor repeats", {{500, 7}, {500, 7}}, {0, 7}},
      {"full pages, cursor goes backwards", {{500, 7}, {500, 3}}, {0, 7}},
      {"full first page, cursor zero", {{500, 0}}, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Receiver me;
    Script script = logged_in();
    std::vector<std::string> expected = {"AuthBegin", "AuthResponse"};
    for (std::uint64_t since : c.asked)
      expected.push_back("Fetch " + std::to_string(since) + " 500");

    std::vector<Sender> senders(c.pages.size());
    std::vector<proto::EnvelopeId> real_ids;
    std::vector<std::string> real_texts;
    auto bundles = me.hand_out(c.pages.size());
    std::size_t n = 0;
    for (std::size_t p = 0; p < c.pages.size(); ++p) {
      std::vector<proto::Envelope> list;
      const bool read = p < c.asked.size();
      for (std::size_t i = 0; i + 1 < c.pages[p].size; ++i)
        list.push_back(stray(me.address(), n++));
      if (c.pages[p].size > 0) {
        const std::string text = "page " + std::to_string(p);
        list.push_back(senders[p].write(bundles[p], text));
        if (read) {
          real_ids.push_back(proto::envelope_id(list.back()));
          real_texts.push_back(text);
        }
      }
      if (read) script.push_back({page(std::move(list), c.pages[p].next_cursor)});
    }
    std::map<proto::Address, std::string> names;
    for (std::size_t p = 0; p < real_ids.size(); ++p) {
      script.push_back({senders[p].bundle_reply()});
      names[senders[p].address()] = "sender " + std::to_string(p);
      expected.push_back("FetchPrekeys sender " + std::to_string(p));
    }
    if (!real_ids.empty()) {
      script.push_back({Act::packet(rp::Ok{})});
      expected.push_back("AckReceived " + std::to_string(real_ids.size()));
    }
    script.push_back(unscripted());

    ScriptedRelay relay(script);
    const auto got = me.receive(relay);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(texts(*got), real_texts);
    EXPECT_EQ(requests(relay, names), expected);
    EXPECT_EQ(acknowledged(relay), real_ids);
  }
}

// A relay that always has one more full page cannot keep a run fetching for
// ever: a run reads at most 100 pages, far more than an honest relay queues,
// and handles what it read; the rest stays queued for a later run.
TEST(ReceivePaging, AnEndlessRelayIsReadOnlyUpToTheCap) {
  constexpr std::size_t kCap = 100;
  Receiver me;
  Sender alice;
  auto bundles = me.hand_out(1);
  Script script = logged_in();
  std::vector<std::string> expected = {"AuthBegin", "AuthResponse"};
  proto::EnvelopeId last_read{};
  std::size_t n = 0;
  // The relay would go on for ever; the script holds the pages a run may
  // read, then the bundle request's reply, so one more Fetch fails the run.
  for (std::size_t p = 0; p < kCap; ++p) {
    std::vector<proto::Envelope> list;
    for (std::size_t i = 0; i + 1 < kFetchPageSize; ++i) list.push_back(stray(me.address(), n++));
    if (p + 1 == kCap) {
      list.push_back(alice.write(bundles[0], "on the last page read"));
      last_read = proto::envelope_id(list.back());
    } else {
      list.push_back(stray(me.address(), n++));
    }
    script.push_back({page(std::move(list), (p + 1) * kFetchPageSize)});
    expected.push_back("Fetch " + std::to_string(p * kFetchPageSize) + " 500");
  }
  script.push_back({alice.bundle_reply()});
  script.push_back({Act::packet(rp::Ok{})});
  script.push_back(unscripted());
  ScriptedRelay relay(script);
  expected.insert(expected.end(), {"FetchPrekeys alice", "AckReceived 1"});

  const auto got = me.receive(relay);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(texts(*got), std::vector<std::string>{"on the last page read"});
  EXPECT_EQ(requests(relay, {{alice.address(), "alice"}}), expected);
  EXPECT_EQ(acknowledged(relay), std::vector<proto::EnvelopeId>{last_read});
}

// A page longer than the `max` asked for is the relay's fault, not a
// reason to hold more: the run fails and keeps nothing of it.
TEST(ReceivePaging, APageLongerThanAskedForIsRefused) {
  Receiver me;
  std::vector<proto::Envelope> list;
  for (std::size_t i = 0; i <= kFetchPageSize; ++i) list.push_back(stray(me.address(), i));
  Script script = logged_in();
  script.push_back({page(std::move(list), 501)});
  script.push_back(unscripted());
  ScriptedRelay relay(script);
  const auto got = me.receive(relay);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "unexpected reply from relay: a page of 501 envelopes, more than the 500 asked for");
  EXPECT_EQ(requests(relay),
            (std::vector<std::string>{"AuthBegin", "AuthResponse", "Fetch 0 500"}));
}

struct FetchFaultCase {
  std::string name;
  Act second_reply;
  std::string error;
};

// A run that cannot fetch its whole queue keeps nothing of the part it got.
TEST(ReceivePaging, AFailedLaterPageFailsTheRunAndRecordsNothing) {
  const std::vector<FetchFaultCase> cases = {
      {"refused", Act::packet(rp::Error{proto::ErrorCode::Rate, "slow down"}),
       "relay returned an error [Rate]: slow down"},
      {"wrong packet", Act::packet(rp::Ok{}), "unexpected reply from relay: Ok"},
      {"connection dropped", Act::close_tcp(),
       "relay connection error: relay closed the connection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Receiver me;
    Sender alice;
    auto bundles = me.hand_out(1);
    std::vector<proto::Envelope> first;
    first.push_back(alice.write(bundles[0], "before the fault"));
    for (std::size_t i = 1; i < kFetchPageSize; ++i) first.push_back(stray(me.address(), i));
    Script script = logged_in();
    script.push_back({page(std::move(first), 1)});
    script.push_back({c.second_reply});
    script.push_back({alice.bundle_reply()});
    script.push_back({Act::packet(rp::Ok{})});
    ScriptedRelay relay(script);

    const auto got = me.receive(relay);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
    EXPECT_EQ(requests(relay), (std::vector<std::string>{"AuthBegin", "AuthResponse", "Fetch 0 500",
                                                         "Fetch 1 500"}));
    EXPECT_TRUE(me.messages_from(alice.address()).empty());
    EXPECT_TRUE(me.contacts().empty());
  }
}

// A relay that hands the same envelope out on two pages of one run shows it
// once and records it once.
TEST(ReceivePaging, AnEnvelopeRepeatedOnALaterPageIsShownOnce) {
  Receiver me;
  Sender alice;
  auto bundles = me.hand_out(1);
  const proto::Envelope hello = alice.write(bundles[0], "hello once");
  std::vector<proto::Envelope> first;
  for (std::size_t i = 0; i + 1 < kFetchPageSize; ++i) first.push_back(stray(me.address(), i));
  first.push_back(hello);
  Script script = logged_in();
  script.push_back({page(std::move(first), 500)});
  script.push_back({page({hello}, 501)});
  script.push_back({alice.bundle_reply()});
  script.push_back({Act::packet(rp::Ok{})});
  script.push_back(unscripted());
  ScriptedRelay relay(script);

  const auto got = me.receive(relay);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(texts(*got), std::vector<std::string>{"hello once"});
  EXPECT_EQ(texts(me.messages_from(alice.address())), std::vector<std::string>{"hello once"});
  for (const auto& id : acknowledged(relay)) EXPECT_EQ(id, proto::envelope_id(hello));
}

// ---------------------------------------------------------------- acknowledgement

// One page holding every kind of envelope a run can meet. Accepted ones and
// outside input that can never succeed are acknowledged, in queue order;
// those a later run may still accept (no session yet, no bundle, a bundle
// that does not bind) are left queued, with their one-time keys unspent.
TEST(ReceiveAcks, ExactlyTheAcceptedAndTheDroppedAreAcknowledged) {
  Receiver me;
  Sender alice, bob, carol, mallory;
  auto bundles = me.hand_out(3);

  const proto::Envelope unknown = stray(me.address(), 0);
  const proto::Envelope first = alice.write(bundles[0], "first", 1'600'000'001);
  proto::Envelope garbled = alice.write(bundles[0], "never seen");
  garbled.olm_message = bytes_of("not an olm pre-key message");
  const proto::Envelope second = alice.write(bundles[0], "second", 1'600'000'002);
  const proto::Envelope from_bob = bob.write(bundles[1], "bob has no bundle yet");
  const proto::Envelope from_carol = carol.write(bundles[2], "carol's bundle is forged");
  const std::vector<proto::Envelope> queue = {unknown, first,    garbled,
                                              second,  from_bob, from_carol};
  const std::map<proto::Address, std::string> names = {
      {alice.address(), "alice"}, {bob.address(), "bob"}, {carol.address(), "carol"}};

  {
    Script script = logged_in();
    script.push_back({page(queue, 6)});
    script.push_back({alice.bundle_reply()});
    script.push_back({Act::packet(
        rp::Error{proto::ErrorCode::NoPrekeys, "recipient has no published prekeys"})});
    script.push_back({mallory.bundle_reply()});  // another identity's bundle for carol
    script.push_back({Act::packet(rp::Ok{})});
    script.push_back(unscripted());
    ScriptedRelay relay(script);

    const auto got = me.receive(relay);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(texts(*got), (std::vector<std::string>{"first", "second"}));
    for (const auto& m : got->messages) EXPECT_EQ(m.from, alice.address());
    // The garbled pre-key message can never open: dropped, and said so.
    EXPECT_EQ(got->notices, (std::vector<Notice>{{Notice::Kind::Unopenable, std::nullopt, 1}}));
    // One bundle request per sender, none for the envelopes no session opened.
    EXPECT_EQ(
        requests(relay, names),
        (std::vector<std::string>{"AuthBegin", "AuthResponse", "Fetch 0 500", "FetchPrekeys alice",
                                  "FetchPrekeys bob", "FetchPrekeys carol", "AckReceived 3"}));
    EXPECT_EQ(acknowledged(relay), (std::vector<proto::EnvelopeId>{proto::envelope_id(first),
                                                                   proto::envelope_id(garbled),
                                                                   proto::envelope_id(second)}));
    const auto stored = me.messages_from(alice.address());
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(texts(stored), (std::vector<std::string>{"first", "second"}));
    // The sender's clock, not the time of receiving.
    EXPECT_EQ(stored[0].sent_at, 1'600'000'001);
    EXPECT_EQ(stored[1].sent_at, 1'600'000'002);
    EXPECT_EQ(stored[0].direction, Direction::Incoming);
    EXPECT_EQ(stored[0].envelope_id, proto::envelope_id(first));
    EXPECT_EQ(me.contacts(), std::vector<proto::Address>{alice.address()});
    EXPECT_TRUE(me.messages_from(bob.address()).empty());
    EXPECT_TRUE(me.messages_from(carol.address()).empty());
  }

  // The relay keeps what was not acknowledged; with the right bundles the
  // pre-key envelopes left behind still open a session.
  {
    Script script = logged_in();
    script.push_back({page({unknown, from_bob, from_carol}, 3)});
    script.push_back({bob.bundle_reply()});
    script.push_back({carol.bundle_reply()});
    script.push_back({Act::packet(rp::Ok{})});
    script.push_back(unscripted());
    ScriptedRelay relay(script);

    const auto got = me.receive(relay);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(texts(*got),
              (std::vector<std::string>{"bob has no bundle yet", "carol's bundle is forged"}));
    EXPECT_EQ(acknowledged(relay),
              (std::vector<proto::EnvelopeId>{proto::envelope_id(from_bob),
                                              proto::envelope_id(from_carol)}));
    EXPECT_EQ(texts(me.messages_from(alice.address())),
              (std::vector<std::string>{"first", "second"}));
  }
}

// After an acknowledgement the relay refused, the run still shows what it
// recorded and reports the refusal; the next run meets the same envelopes
// again and acknowledges them without opening, showing or recording them a
// second time.
TEST(ReceiveAcks, ARefusedAcknowledgementIsRepeatedNotReplayed) {
  Receiver me;
  Sender alice;
  auto bundles = me.hand_out(1);
  const proto::Envelope one = alice.write(bundles[0], "one");
  const proto::Envelope two = alice.write(bundles[0], "two");
  {
    Script script = logged_in();
    script.push_back({page({one, two}, 2)});
    script.push_back({alice.bundle_reply()});
    script.push_back({Act::packet(rp::Error{proto::ErrorCode::Rate, "busy"})});
    ScriptedRelay relay(script);
    const auto got = me.receive(relay);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(texts(*got), (std::vector<std::string>{"one", "two"}));
    ASSERT_TRUE(got->ack_error);
    EXPECT_EQ(got->ack_error->message(), "relay returned an error [Rate]: busy");
  }
  const proto::Envelope three = alice.write(bundles[0], "three");
  {
    Script script = logged_in();
    script.push_back({page({one, two, three}, 3)});
    script.push_back({alice.bundle_reply()});
    script.push_back({Act::packet(rp::Ok{})});
    script.push_back(unscripted());
    ScriptedRelay relay(script);
    const auto got = me.receive(relay);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(texts(*got), std::vector<std::string>{"three"});
    EXPECT_EQ(acknowledged(relay),
              (std::vector<proto::EnvelopeId>{proto::envelope_id(one), proto::envelope_id(two),
                                              proto::envelope_id(three)}));
  }
  EXPECT_EQ(texts(me.messages_from(alice.address())),
            (std::vector<std::string>{"one", "two", "three"}));
}

// A run records, then its face dies before showing: the next run returns
// the message once more (and only once), though the relay's copy of it is
// acknowledged unopened.
TEST(ReceiveAcks, AMessageRecordedButNotShownComesBackOnce) {
  Receiver me;
  Sender alice;
  auto bundles = me.hand_out(1);
  const proto::Envelope hello = alice.write(bundles[0], "hello");
  auto run = [&](std::vector<proto::Envelope> queue, bool bundle_request) {
    Script script = logged_in();
    script.push_back({page(std::move(queue), 1)});
    if (bundle_request) script.push_back({alice.bundle_reply()});
    script.push_back({Act::packet(rp::Ok{})});
    script.push_back(unscripted());
    return script;
  };
  {
    ScriptedRelay relay(run({hello}, true));
    const auto got = me.receive_unshown(relay);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(texts(*got), std::vector<std::string>{"hello"});
  }
  {
    ScriptedRelay relay(run({hello}, false));
    const auto got = me.receive(relay);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(texts(*got), std::vector<std::string>{"hello"});
    EXPECT_EQ(acknowledged(relay), std::vector<proto::EnvelopeId>{proto::envelope_id(hello)});
  }
  {
    ScriptedRelay relay(run({}, false));
    const auto got = me.receive(relay);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(got->messages.empty());
  }
  EXPECT_EQ(texts(me.messages_from(alice.address())), std::vector<std::string>{"hello"});
}

}  // namespace
}  // namespace qelvo::client
