// Two people write to each other at the same time through a proxy that cuts
// about a fifth of all connections at random points, while the relay is
// killed with SIGKILL and started again halfway. Every message `send`
// reported as sent or queued must be shown to its recipient exactly once,
// and the conversation must work both ways afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "tests/e2e/program.h"
#include "tests/e2e/relay_process.h"
#include "tests/support/fault_proxy.h"

// The figures come from the optimised build; under the sanitizers every
// process is several times slower, so that run checks memory with fewer.
#ifndef QELVO_SOAK_DEFAULT_MESSAGES
#define QELVO_SOAK_DEFAULT_MESSAGES 200
#endif

namespace qelvo::e2e {
namespace {

using qelvo::testing::Fault;
using qelvo::testing::FaultProxy;
using qelvo::testing::RandomFaults;

constexpr const char* kPass = "soak pass";

struct Side {
  std::string name;
  std::filesystem::path db;
  std::string address;
  // What this side's sends reported, by message text.
  std::map<std::string, int> reported;
  // What this side was shown, by message text, with how often.
  std::map<std::string, int> shown;
};

// The bodies of the messages a receive printed, from the given sender.
std::vector<std::string> bodies_from(const std::string& out, const std::string& sender) {
  std::vector<std::string> bodies;
  std::istringstream lines(out);
  std::string line;
  bool next_is_body = false;
  while (std::getline(lines, line)) {
    if (next_is_body && line.starts_with("    ")) bodies.push_back(line.substr(4));
    next_is_body = line == "From " + sender + ":";
  }
  return bodies;
}

std::size_t messages_per_side() {
  if (const char* n = std::getenv("QELVO_SOAK_MESSAGES"); n != nullptr) {
    return static_cast<std::size_t>(std::max(2L, std::atol(n))) / 2;
  }
  return QELVO_SOAK_DEFAULT_MESSAGES / 2;
}

class Soak : public ::testing::Test {
 protected:
  Outcome qelvo(const Side& s, std::vector<std::string> args) {
    return run_qelvo_on(s.db, dir_.path(), kPass, std::move(args));
  }

  Side make_side(const std::string& name) {
    Side s{name, dir_.path() / (name + ".db"), {}, {}, {}};
    auto out = qelvo(s, {"init"});
    EXPECT_EQ(out.status, 0) << out.err;
    s.address = read_init(out.out).address;
    return s;
  }

  // One receive; what it printed counts as shown, whatever its exit status
  // (a cut acknowledgement is reported after the messages).
  void receive(Side& me, const Side& peer, const std::string& url) {
    auto out = qelvo(me, {"receive", "--relay", url});
    std::lock_guard hold(mutex_);
    for (const auto& body : bodies_from(out.out, peer.address)) ++me.shown[body];
  }

  // Writes `count` messages to `peer`, receiving now and then, as a person
  // in a conversation would.
  void talk(Side& me, Side& peer, std::size_t count, const std::string& url,
            std::atomic<std::size_t>& written) {
    for (std::size_t i = 0; i < count; ++i) {
      const std::string text = me.name + "-" + std::to_string(i);
      auto out = qelvo(me, {"send", peer.address, text, "--relay", url});
      {
        std::lock_guard hold(mutex_);
        me.reported[text] = out.status;
      }
      ++written;
      if (i % 4 == 3) receive(me, peer, url);
    }
  }

  TempDir dir_;
  std::mutex mutex_;
};

TEST_F(Soak, EveryReportedMessageIsShownExactlyOnce) {
  std::optional<RelayProcess> relay;
  relay.emplace(unlimited_relay_args(dir_.path()), dir_.path());
  FaultProxy proxy(relay->port());
  const std::string via = proxy.url();

  Side alice = make_side("alice"), bob = make_side("bob");
  ASSERT_EQ(qelvo(alice, {"publish", "--relay", relay->url()}).status, 0);
  ASSERT_EQ(qelvo(bob, {"publish", "--relay", relay->url()}).status, 0);

  RandomFaults faults;
  faults.seed = 20261215;
  faults.probability = 0.45;
  faults.kinds = {Fault::AfterClientMessages, Fault::AfterRelayMessages, Fault::MidClientMessage,
                  Fault::MidRelayMessage};
  faults.min_n = 1;
  faults.max_n = 3;
  proxy.randomize(faults);

  const std::size_t each = messages_per_side();
  std::atomic<std::size_t> written{0};
  std::thread a([&] { talk(alice, bob, each, via, written); });
  std::thread b([&] { talk(bob, alice, each, via, written); });
  // Halfway, the relay dies without warning and comes back on its store.
  while (written.load() < each) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  relay->kill9();
  relay.reset();
  relay.emplace(unlimited_relay_args(dir_.path()), dir_.path());
  proxy.set_target(relay->port());
  a.join();
  b.join();

  // The cuts stop; what is still queued goes out and is read.
  proxy.randomize(std::nullopt);
  for (int round = 0; round < 3; ++round) {
    receive(alice, bob, via);
    receive(bob, alice, via);
  }
  // And the two can still talk.
  EXPECT_EQ(qelvo(alice, {"send", bob.address, "final from alice", "--relay", via}).status, 0);
  EXPECT_EQ(qelvo(bob, {"send", alice.address, "final from bob", "--relay", via}).status, 0);
  receive(alice, bob, via);
  receive(bob, alice, via);
  EXPECT_EQ(bob.shown["final from alice"], 1);
  EXPECT_EQ(alice.shown["final from bob"], 1);

  std::size_t reported_sent = 0, reported_queued = 0, failed = 0, shown_once = 0, lost = 0,
              twice = 0;
  for (const auto& [from, to] : {std::pair<Side*, Side*>{&alice, &bob}, {&bob, &alice}}) {
    for (const auto& [text, status] : from->reported) {
      const int times = to->shown.count(text) ? to->shown.at(text) : 0;
      if (status == 0) ++reported_sent;
      if (status == 3) ++reported_queued;
      if (status != 0 && status != 3) {
        ++failed;
        EXPECT_LE(times, 1) << text;
        continue;
      }
      if (times == 1) ++shown_once;
      if (times == 0) ++lost;
      if (times > 1) ++twice;
      EXPECT_EQ(times, 1) << text << " (send exit status " << status << ")";
    }
  }
  const auto counters = proxy.counters();
  std::size_t cuts = 0;
  for (auto c : counters.cuts) cuts += c;
  std::cout << "soak: written=" << 2 * each << " reported_sent=" << reported_sent
            << " reported_queued=" << reported_queued << " failed=" << failed
            << " shown_once=" << shown_once << " lost=" << lost << " shown_twice=" << twice
            << " connections=" << counters.connections << " cuts=" << cuts
            << " relay_unreachable=" << counters.relay_unreachable << "\n";
  EXPECT_EQ(failed, 0u);
  EXPECT_GT(cuts, 0u);
}

}  // namespace
}  // namespace qelvo::e2e
