// Both ways of finding the session for a message give the same run: the same
// messages in the same order, the same acknowledgements, the same stored
// sessions and device, and sessions that go on opening what comes next.
#include <gtest/gtest.h>

#include <olm/olm.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "core/olm_handle.h"
#include "tests/client/receive_scene.h"
#include "tests/client/temp_dir.h"

namespace qelvo::client {
namespace {

using testing::ReceiveScene;
using Stand = ReceiveScene::Stand;
using proto::WireMsgKind;

// What a run leaves behind, decoded so two runs can be compared.
struct Outcome {
  std::vector<ReceivedMessage> accepted;
  std::vector<proto::EnvelopeId> acks;
  // Per stored session: its peer, its peer key and a digest of its state.
  std::vector<std::string> sessions;
  std::string device;
  std::size_t incoming_rows = 0;
};

Outcome outcome_of(const std::filesystem::path& path, ReceiveRun run) {
  Outcome out{std::move(run.accepted), std::move(run.acks), {}, {}, 0};
  auto vault = Vault::open(path, testing::kScenePassphrase);
  EXPECT_TRUE(vault) << vault.error().message();
  auto blobs = vault->all_sessions();
  EXPECT_TRUE(blobs);
  for (auto& b : *blobs) {
    out.sessions.push_back(base::base64_encode(b.peer.bytes).substr(0, 8) + " " +
                           base::base64_encode(b.peer_curve).substr(0, 8) + " " +
                           base::base64_encode(base::sha256(b.pickle.bytes())));
  }
  auto device = vault->load_device();
  EXPECT_TRUE(device);
  auto pickle = device->to_pickle_bytes();
  EXPECT_TRUE(pickle);
  out.device = base::base64_encode(base::sha256(pickle->bytes()));
  auto conn = db::Connection::open(path, db::OpenMode::Existing, 1000);
  EXPECT_TRUE(conn);
  auto stmt = conn->prepare("SELECT count(*) FROM messages WHERE direction = 1");
  EXPECT_TRUE(stmt && *stmt->step());
  out.incoming_rows = static_cast<std::size_t>(*stmt->column_int64(0));
  return out;
}

// A message of `session` that decrypts but holds no payload.
proto::Envelope undecodable(ReceiveScene& scene, std::size_t peer) {
  auto& session = *scene.peer(peer).session;
  auto pickle = session.to_pickle_bytes();
  EXPECT_TRUE(pickle);
  auto text = core::olm::decode_pickle(pickle->bytes());
  EXPECT_TRUE(text);
  core::olm::SessionHandle raw;
  EXPECT_FALSE(core::olm::failed(olm_unpickle_session(
      raw.get(), core::olm::kPickleKey, core::olm::kPickleKeyLength, text->data(), text->size())));
  const std::string plaintext = "\xff not cbor";
  auto random = base::random_secret(olm_encrypt_random_length(raw.get()));
  std::string out(olm_encrypt_message_length(raw.get(), plaintext.size()), '\0');
  const auto n = olm_encrypt(raw.get(), plaintext.data(), plaintext.size(), random.data(),
                             random.size(), out.data(), out.size());
  EXPECT_FALSE(core::olm::failed(n));
  out.resize(n);
  // The peer's own session moves on as if it had sent this.
  std::string again(olm_pickle_session_length(raw.get()), '\0');
  const auto written = olm_pickle_session(raw.get(), core::olm::kPickleKey,
                                          core::olm::kPickleKeyLength, again.data(), again.size());
  EXPECT_FALSE(core::olm::failed(written));
  again.resize(written);
  auto stored = core::olm::encode_pickle(base::Secret::from_text(again));
  EXPECT_TRUE(stored);
  session = testing::must(core::Session::from_pickle_bytes(stored->bytes()));
  return scene.envelope(WireMsgKind::Normal,
                        base::base64_decode(out).value_or(std::vector<std::uint8_t>{}));
}

class ReceiveOrderTest : public ::testing::Test {
 protected:
  // Runs the same queue on two copies of one vault, one per order, and
  // checks the runs agree; returns the routed run's outcome.
  Outcome both_agree(const std::vector<proto::Envelope>& queue, const char* round) {
    SCOPED_TRACE(round);
    Outcome results[2];
    const TrialOrder orders[] = {TrialOrder::Plain, TrialOrder::Routed};
    for (int i = 0; i < 2; ++i) {
      auto run = testing::run_receive(paths_[i], scene_.own(), queue, scene_.bundles(), orders[i]);
      EXPECT_TRUE(run) << run.error().message();
      if (!run) return {};
      results[i] = outcome_of(paths_[i], std::move(*run));
    }
    EXPECT_EQ(results[0].accepted, results[1].accepted);
    EXPECT_EQ(results[0].acks, results[1].acks);
    EXPECT_EQ(results[0].sessions, results[1].sessions);
    EXPECT_EQ(results[0].device, results[1].device);
    EXPECT_EQ(results[0].incoming_rows, results[1].incoming_rows);
    return std::move(results[1]);
  }

  void write_vaults() {
    scene_.write_vault(paths_[0]);
    std::filesystem::copy_file(paths_[0], paths_[1]);
  }

  testing::TempDir dir_;
  std::filesystem::path paths_[2] = {dir_ / "plain.db", dir_ / "routed.db"};
  ReceiveScene scene_;
};

ReceivedMessage from(ReceiveScene& scene, std::size_t peer, std::string_view text) {
  return {scene.peer(peer).address(), testing::text_bytes(text)};
}

TEST_F(ReceiveOrderTest, MixedQueueGivesTheSameRunEitherWay) {
  std::vector<std::size_t> continuing, turned;
  for (int i = 0; i < 4; ++i) continuing.push_back(scene_.add_peer(Stand::Continuing));
  for (int i = 0; i < 4; ++i) turned.push_back(scene_.add_peer(Stand::Turned));
  const std::size_t fresh = scene_.add_peer(Stand::Fresh);
  const std::size_t stranger = scene_.add_peer(Stand::Unknown);
  const std::size_t silent = scene_.add_peer(Stand::Turned, /*publishes=*/false);
  write_vaults();

  std::vector<proto::Envelope> queue;
  std::vector<ReceivedMessage> expected;
  auto say = [&](std::size_t peer, std::string text) {
    queue.push_back(scene_.message(peer, text));
    expected.push_back(from(scene_, peer, text));
  };
  for (int round = 0; round < 3; ++round) {
    for (auto p : continuing) say(p, "c" + std::to_string(p) + "." + std::to_string(round));
    for (auto p : turned) say(p, "t" + std::to_string(p) + "." + std::to_string(round));
  }
  // Two pre-key messages of one new session: the second finds the session
  // the first created.
  say(fresh, "first of the fresh");
  say(fresh, "second of the fresh");
  // Never opened, never acknowledged: a conversation we do not hold, a
  // sender without a bundle, a damaged message on a known chain.
  queue.push_back(scene_.message(stranger, "lost"));
  queue.push_back(scene_.message(silent, "unbound"));
  auto damaged = scene_.message(continuing[0], "damaged");
  damaged.olm_message[damaged.olm_message.size() - 2] ^= 0x10;
  queue.push_back(damaged);
  // Decrypted but not kept: a payload naming another peer (the binding check
  // fails for good, so it is dropped) and one that is no payload at all. The
  // sessions they advanced must be put back, so the peers' next messages
  // still open.
  queue.push_back(scene_.message(turned[1], "forged", scene_.peer(turned[2]).address()));
  queue.push_back(undecodable(scene_, continuing[1]));
  say(turned[1], "after the forgery");
  say(continuing[1], "after the garbage");
  // Pre-key envelopes that can never succeed are dropped and acknowledged:
  // malformed, damaged for a session we hold, for a one-time key we lack.
  queue.push_back(scene_.envelope(WireMsgKind::PreKey, testing::text_bytes("\x03 nonsense")));
  auto bad_prekey = scene_.message(fresh, "damaged pre-key");
  bad_prekey.olm_message.back() ^= 0x01;
  queue.push_back(bad_prekey);
  testing::ScenePeer elsewhere;
  testing::ScenePeer wanderer;
  auto orphan = testing::must(
      wanderer.device.establish_outbound(elsewhere.device.publish_bundle(elsewhere.identity, 1),
                                         wanderer.address(), testing::text_bytes("?")));
  queue.push_back(scene_.envelope(orphan.second.kind, orphan.second.bytes));
  // A relay repeating itself: the copies are acknowledged, not shown again.
  queue.push_back(queue[0]);
  queue.push_back(queue[continuing.size()]);

  const Outcome first = both_agree(queue, "first run");
  EXPECT_EQ(first.accepted, expected);
  EXPECT_EQ(first.incoming_rows, expected.size());
  // Accepted, repeated, and dropped envelopes are acknowledged; the four
  // left for later (stranger, unbound, damaged, garbage) are not.
  EXPECT_EQ(first.acks.size(), queue.size() - 4);
  EXPECT_EQ(first.sessions.size(), continuing.size() + turned.size() + 2);

  // The stored sessions go on: the next messages of every peer open the
  // same way on both vaults, and the queue already seen shows nothing new.
  std::vector<proto::Envelope> later = queue;
  std::vector<ReceivedMessage> later_expected;
  for (auto p : turned) {
    later.push_back(scene_.message(p, "later"));
    later_expected.push_back(from(scene_, p, "later"));
  }
  later.push_back(scene_.message(fresh, "later"));
  later_expected.push_back(from(scene_, fresh, "later"));
  const Outcome second = both_agree(later, "second run");
  EXPECT_EQ(second.accepted, later_expected);
}

// Messages arrive in the reverse of the stored order, so the plain order tries
// nearly every session for each while the routed one goes straight to it.
TEST_F(ReceiveOrderTest, ManySessionsOneMessageEach) {
  std::vector<std::size_t> peers;
  for (int i = 0; i < 12; ++i) {
    peers.push_back(scene_.add_peer(i % 2 ? Stand::Turned : Stand::Continuing));
  }
  write_vaults();
  std::vector<proto::Envelope> queue;
  std::vector<ReceivedMessage> expected;
  for (auto it = peers.rbegin(); it != peers.rend(); ++it) {
    queue.push_back(scene_.message(*it, "m" + std::to_string(*it)));
    expected.push_back(from(scene_, *it, "m" + std::to_string(*it)));
  }
  EXPECT_EQ(both_agree(queue, "reversed").accepted, expected);
}

}  // namespace
}  // namespace qelvo::client
