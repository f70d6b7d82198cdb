// Several qelvo processes on one vault at once, for a while: two keep
// sending, one keeps receiving, while the peer writes in and reads. Each ratchet has
// one writer at a time, so nothing may be lost, shown twice or recorded
// twice, and the conversation still works afterwards. A process that waits
// too long for the vault may give up, but only with the clear error.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/commands.h"
#include "tests/e2e/program.h"
#include "tests/e2e/relay_process.h"
#include "tests/support/user.h"

namespace qelvo::e2e {
namespace {

constexpr const char* kPass = "one vault, two writers";
constexpr int kRounds = 5;
// No new round starts after this; the runs already going finish on their own
// bounded waits.
constexpr auto kBusyPhase = std::chrono::seconds(30);
const std::string kVaultBusy =
    "error: vault database error: the vault is in use by another qelvo process; try again later\n";

using qelvo::testing::User;

// What one side saw, gathered from several threads.
struct Log {
  std::mutex mutex;
  std::vector<std::string> sent;      // bodies whose send succeeded, in order
  std::vector<std::string> received;  // bodies shown by receive, in order
  std::vector<std::string> failures;  // error output of failed runs

  void add(std::vector<std::string>& to, std::string s) {
    std::lock_guard lock(mutex);
    to.push_back(std::move(s));
  }
};

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

class VaultLockStress : public ::testing::Test {
 protected:
  void SetUp() override {
    relay_.emplace(unlimited_relay_args(dir_.path()), dir_.path());
    url_ = relay_->url();
  }

  User make_user(const std::string& name) {
    return qelvo::testing::make_user(dir_ / (name + ".db"), kPass);
  }

  Outcome qelvo(const User& u, std::vector<std::string> args) {
    return run_qelvo_on(u.db, dir_.path(), kPass, std::move(args));
  }

  // A message reported sent or queued is promised: another process on the
  // vault may be the one that hands it to the relay.
  void send(const User& from, const User& to, const std::string& body, Log& log) {
    auto out = qelvo(from, {"send", to.text, body, "--relay", url_});
    if ((out.status == 0 && out.out.starts_with("Sent to " + to.text)) ||
        (out.status == 3 && out.out.starts_with("Queued for " + to.text))) {
      log.add(log.sent, body);
    } else {
      log.add(log.failures, "send " + body + ": " + out.err);
    }
  }

  // Returns whether the run succeeded and showed nothing new.
  bool receive(const User& u, Log& log) {
    auto out = qelvo(u, {"receive", "--relay", url_});
    if (out.status != 0) {
      log.add(log.failures, "receive: " + out.err);
      return false;
    }
    if (out.out == "No new messages.\n") return true;
    std::istringstream lines(out.out);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("    ")) log.add(log.received, line.substr(4));
    }
    return false;
  }

  // Receives until a run shows nothing new (bounded).
  void drain(const User& u, Log& log) {
    for (int i = 0; i < 4; ++i) {
      if (receive(u, log)) return;
    }
    ADD_FAILURE() << "receiving never came to an end";
  }

  std::vector<std::string> history(const User& u, const User& peer, bool outgoing) {
    auto h = client::history(u.db, kPass, peer.address);
    EXPECT_TRUE(h) << h.error().message();
    std::vector<std::string> out;
    if (h) {
      for (const auto& l : *h) {
        if (l.outgoing == outgoing) out.emplace_back(l.body.begin(), l.body.end());
      }
    }
    return out;
  }

  TempDir dir_;
  std::optional<RelayProcess> relay_;
  std::string url_;
};

TEST_F(VaultLockStress, ASenderAndAReceiverOnOneVaultLoseAndRepeatNothing) {
  User alice = make_user("alice"), bob = make_user("bob");
  for (const User* u : {&alice, &bob}) {
    auto out = qelvo(*u, {"publish", "--relay", url_});
    ASSERT_EQ(out.status, 0) << out.err;
  }
  Log at_alice, at_bob;
  // An established conversation: both directions have a ratchet to advance.
  send(alice, bob, "opening", at_alice);
  drain(bob, at_bob);
  send(bob, alice, "opened", at_bob);
  drain(alice, at_alice);
  ASSERT_EQ(at_bob.received, std::vector<std::string>{"opening"});
  ASSERT_EQ(at_alice.received, std::vector<std::string>{"opened"});
  ASSERT_TRUE(at_alice.failures.empty() && at_bob.failures.empty());

  const auto until = std::chrono::steady_clock::now() + kBusyPhase;
  auto busy = [&] { return std::chrono::steady_clock::now() < until; };
  std::atomic<int> writers_left{3};
  // Alice's vault: two processes sending one after another each (a script
  // and a chat, say) ...
  auto alice_sends = [&](std::string tag) {
    return std::thread([&, tag] {
      for (int i = 0; i < kRounds && busy(); ++i)
        send(alice, bob, tag + std::to_string(i), at_alice);
      --writers_left;
    });
  };
  std::thread script = alice_sends("script "), chat = alice_sends("chat ");
  // ... and, at the same time, one receiving after another.
  std::thread alice_receives([&] {
    while (writers_left > 0) receive(alice, at_alice);
  });
  // Bob writes in and reads what alice sends meanwhile.
  std::thread bob_talks([&] {
    for (int i = 0; i < kRounds && busy(); ++i) {
      send(bob, alice, "bob " + std::to_string(i), at_bob);
      receive(bob, at_bob);
    }
    --writers_left;
  });
  script.join();
  chat.join();
  bob_talks.join();
  alice_receives.join();
  drain(alice, at_alice);
  drain(bob, at_bob);

  // Giving up on a busy vault is allowed; any other failure is not.
  for (const Log* log : {&at_alice, &at_bob}) {
    for (const auto& f : log->failures) {
      EXPECT_TRUE(f.ends_with(": " + kVaultBusy)) << f;
    }
  }
  // Most rounds got through, or the test showed nothing.
  EXPECT_GE(at_alice.sent.size(), 1u + kRounds);
  EXPECT_GE(at_bob.sent.size(), 1u + kRounds / 2);

  // Every message that was sent arrived once. Bob's come in the order he
  // sent them; alice's two senders race each other to the relay.
  EXPECT_EQ(at_alice.received, at_bob.sent);
  EXPECT_EQ(sorted(at_bob.received), sorted(at_alice.sent));
  // Each side recorded each message once.
  EXPECT_EQ(sorted(history(alice, bob, true)), sorted(at_alice.sent));
  EXPECT_EQ(history(alice, bob, false), at_bob.sent);
  EXPECT_EQ(history(bob, alice, true), at_bob.sent);
  EXPECT_EQ(sorted(history(bob, alice, false)), sorted(at_alice.sent));

  // The ratchets on both sides still agree.
  Log after_alice, after_bob;
  send(alice, bob, "still in step", after_alice);
  send(bob, alice, "so am i", after_bob);
  drain(bob, after_bob);
  drain(alice, after_alice);
  EXPECT_EQ(after_bob.received, std::vector<std::string>{"still in step"});
  EXPECT_EQ(after_alice.received, std::vector<std::string>{"so am i"});
  EXPECT_TRUE(after_alice.failures.empty()) << after_alice.failures.front();
  EXPECT_TRUE(after_bob.failures.empty()) << after_bob.failures.front();
}

}  // namespace
}  // namespace qelvo::e2e
