// Envelopes a run cannot open or check now wait on the relay, but not for
// ever: past the grace period they are acknowledged and the user is told.
#include <gtest/gtest.h>

#include "client/commands.h"
#include "client/messaging.h"
#include "client/vault.h"
#include "tests/client/temp_dir.h"
#include "tests/support/run_async.h"

namespace qelvo::client {
namespace {

using testing::TempDir;

constexpr const char* kPass = "grace pass";
constexpr std::int64_t kDay = 24 * 3600;

TEST(ReceiveGrace, AnEnvelopeNoSessionOpensIsGivenUpAfterAWeek) {
  TempDir dir;
  const auto db = dir / "me.db";
  auto made = client::init(db, kPass);
  ASSERT_TRUE(made);
  proto::Envelope stray;
  stray.v = 1;
  stray.recipient = made->address;
  stray.msg_kind = proto::WireMsgKind::Normal;
  stray.olm_message = {3, 1, 2, 3};
  const auto id = proto::envelope_id(stray);
  BundleLookup no_bundles = [](const proto::Address&)
      -> boost::asio::awaitable<Result<std::optional<proto::PrekeyBundle>>> {
    co_return std::optional<proto::PrekeyBundle>{};
  };

  const std::int64_t first_seen = 1'800'000'000;
  struct Step {
    std::int64_t now;
    bool acknowledged;
  };
  // Seen, still waiting a moment before the week is out, then given up; it
  // is counted once.
  for (const Step& step : {Step{first_seen, false}, Step{first_seen + 7 * kDay - 1, false},
                           Step{first_seen + 7 * kDay, true}}) {
    SCOPED_TRACE(step.now - first_seen);
    auto vault = Vault::open(db, kPass);
    ASSERT_TRUE(vault);
    auto lock = vault->lock_for_writing();
    ASSERT_TRUE(lock);
    auto run = qelvo::testing::run_bounded(receive_fetched(*vault, made->address, {stray},
                                                           no_bundles, TrialOrder::Routed,
                                                           ReceiveContext{step.now, false}));
    ASSERT_TRUE(run) << run.error().message();
    ASSERT_TRUE(lock->commit());
    EXPECT_TRUE(run->accepted.empty());
    if (step.acknowledged) {
      EXPECT_EQ(run->acks, std::vector<proto::EnvelopeId>{id});
      EXPECT_EQ(run->notices, (std::vector<Notice>{{Notice::Kind::Unopenable, std::nullopt, 1}}));
    } else {
      EXPECT_TRUE(run->acks.empty());
      EXPECT_TRUE(run->notices.empty());
    }
  }
}

}  // namespace
}  // namespace qelvo::client
