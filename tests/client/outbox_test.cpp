// send against the scripted relay: what each answer to a Send does to the
// message (sent, kept queued and sent again byte for byte, or given up), and
// what the vault keeps of it.
#include <gtest/gtest.h>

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
using testing::TempDir;

constexpr const char* kPass = "outbox pass";

// The Send packets a relay was given, as sent.
std::vector<std::string> sends(const ScriptedRelay& relay) {
  std::vector<std::string> out;
  for (const auto& frame : relay.frames()) {
    auto packet = proto::from_cbor<proto::ClientPacket>(std::span(
        reinterpret_cast<const std::uint8_t*>(frame.payload.data()), frame.payload.size()));
    if (packet && std::holds_alternative<cp::Send>(*packet)) out.push_back(frame.payload);
  }
  return out;
}

struct Case {
  std::string name;
  Act answer;  // to the first Send
  // What the send reports, and what the vault then holds.
  std::optional<std::string> error;
  Delivery delivery = Delivery::Sent;
  MessageStatus status = MessageStatus::Sent;
};

// A first message: the bundle request, then the Send and its answer.
TEST(Outbox, EachAnswerToASendDecidesWhatBecomesOfTheMessage) {
  const std::vector<Case> cases = {
      {"acknowledged", Act::packet(rp::Ack{{}}), std::nullopt, Delivery::Sent, MessageStatus::Sent},
      {"asked to slow down", Act::packet(rp::Error{proto::ErrorCode::Rate, "queue full"}),
       std::nullopt, Delivery::Queued, MessageStatus::Queued},
      {"cut before the answer", Act::close_tcp(), std::nullopt, Delivery::Queued,
       MessageStatus::Queued},
      {"refused for good", Act::packet(rp::Error{proto::ErrorCode::TooLarge, "too big"}),
       "relay returned an error [TooLarge]: too big", Delivery::Failed, MessageStatus::Failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto db = dir / "me.db";
    ASSERT_TRUE(client::init(db, kPass));
    core::testing::Peer bob;
    const auto bundle = bob.bundle(1);
    ScriptedRelay first(
        {{Act::packet(rp::PrekeysResponse{bundle, bundle.one_time_prekeys[0]})}, {c.answer}});
    auto sent =
        run_bounded(client::send(db, kPass, proto::to_bech32(bob.address()), "hello", first.url()));
    if (c.error) {
      ASSERT_FALSE(sent);
      EXPECT_EQ(sent.error().message(), *c.error);
    } else {
      ASSERT_TRUE(sent) << sent.error().message();
      EXPECT_EQ(sent->delivery, c.delivery);
      ASSERT_TRUE(sent->envelope_id);
      EXPECT_EQ(sent->queued_because.has_value(), c.delivery == Delivery::Queued);
    }
    auto history = client::history(db, kPass, bob.address());
    ASSERT_TRUE(history);
    ASSERT_EQ(history->size(), 1u);
    EXPECT_EQ(history->front().status, c.status);

    // Only a queued message stays in the outbox, under the relay it was
    // written for, with the exact envelope bytes that went out: the next
    // operation on that relay sends them again unchanged.
    const auto first_sends = sends(first);
    ASSERT_EQ(first_sends.size(), 1u);
    auto vault = Vault::open(db, kPass);
    ASSERT_TRUE(vault);
    auto pending = vault->outbox_for(first.url());
    ASSERT_TRUE(pending);
    ASSERT_EQ(pending->size(), c.status == MessageStatus::Queued ? 1u : 0u);
    if (c.status == MessageStatus::Queued) {
      ASSERT_TRUE(pending->front().envelope);
      const std::string kept(pending->front().envelope->begin(), pending->front().envelope->end());
      EXPECT_TRUE(first_sends.front().ends_with(kept));
    }
  }
}

}  // namespace
}  // namespace qelvo::client
