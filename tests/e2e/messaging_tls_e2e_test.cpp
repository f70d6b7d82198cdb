// Messaging over wss with the real qelvo-relay serving a certificate from a
// private root made at test time: the library talks to it once that root is
// in its trust store, and the shipped program, which only ever trusts the
// compiled-in public roots, refuses it and leaves everything as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "client/commands.h"
#include "client/messaging.h"
#include "client/relay_conn.h"
#include "tests/e2e/program.h"
#include "tests/e2e/relay_process.h"
#include "tests/support/run_async.h"
#include "tests/support/scripted_relay.h"
#include "tests/support/user.h"

namespace qelvo::e2e {
namespace {

using qelvo::testing::run_bounded;
using qelvo::testing::TestPki;

constexpr const char* kPass = "tls pass";

using qelvo::testing::User;

class MessagingTls : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto leaf = pki_.issue({"localhost"}, {"127.0.0.1"});
    qelvo::testing::write_file(dir_ / "chain.pem", leaf.cert_pem);
    qelvo::testing::write_file(dir_ / "key.pem", leaf.key_pem);
    qelvo::testing::write_file(dir_ / "root.pem", pki_.root_pem());
    relay_.emplace(
        [&] {
          auto args = unlimited_relay_args(dir_.path());
          args.insert(args.end(), {"--tls-cert", (dir_ / "chain.pem").string(), "--tls-key",
                                   (dir_ / "key.pem").string()});
          return args;
        }(),
        dir_.path());
    url_ = "wss://127.0.0.1:" + std::to_string(relay_->port());
    ASSERT_TRUE(trust_.add_pem(pki_.root_pem()));
  }

  User make_user(const std::string& name) {
    return qelvo::testing::make_user(dir_ / (name + ".db"), kPass);
  }

  // The library, trusting the test root.
  void publish(const User& u) {
    auto r = run_bounded(client::publish(u.db, kPass, url_, 5, trust_));
    ASSERT_TRUE(r) << r.error().message();
  }
  void send(const User& from, const User& to, const std::string& text) {
    auto r = run_bounded(client::send(from.db, kPass, to.text, text, url_, trust_));
    ASSERT_TRUE(r) << r.error().message();
  }
  std::vector<std::string> receive(const User& u) {
    auto r = run_bounded(client::receive(u.db, kPass, url_, trust_));
    EXPECT_TRUE(r) << r.error().message();
    std::vector<std::string> out;
    if (r) {
      std::vector<std::int64_t> ids;
      for (const auto& m : r->messages) {
        out.emplace_back(m.body.begin(), m.body.end());
        ids.push_back(m.message_id);
      }
      EXPECT_TRUE(client::mark_shown(u.db, kPass, ids));
    }
    return out;
  }
  std::optional<proto::PrekeyBundle> published_bundle(const User& u) {
    auto r = run_bounded(
        [](std::string url, const client::TrustStore* trust, proto::Address who)
            -> boost::asio::awaitable<client::Result<std::optional<proto::PrekeyBundle>>> {
          auto conn = co_await client::RelayConn::connect(std::move(url), *trust);
          if (!conn) co_return std::unexpected(conn.error());
          co_return co_await client::fetch_bundle_full(*conn, who);
        }(url_, &trust_, u.address));
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : std::nullopt;
  }

  // The shipped program, with OpenSSL's own environment pointing at the test
  // root: the program must not look there either.
  Outcome qelvo(const User& u, std::vector<std::string> args) {
    return run_qelvo_on(
        u.db, dir_.path(), kPass, std::move(args),
        {{"SSL_CERT_FILE", (dir_ / "root.pem").string()}, {"SSL_CERT_DIR", dir_.path().string()}});
  }

  TempDir dir_;
  TestPki pki_;
  client::TrustStore trust_;
  std::optional<RelayProcess> relay_;
  std::string url_;
};

TEST_F(MessagingTls, TheLibraryTalksThroughATestRootItWasGiven) {
  User alice = make_user("alice"), bob = make_user("bob");
  publish(alice);
  publish(bob);
  send(alice, bob, "over tls");
  EXPECT_EQ(receive(bob), std::vector<std::string>{"over tls"});
  send(bob, alice, "and back");
  send(bob, alice, "twice");
  EXPECT_EQ(receive(alice), (std::vector<std::string>{"and back", "twice"}));
  EXPECT_TRUE(receive(bob).empty());

  // The same relay is a stranger to a store without the test root.
  auto refused = run_bounded(client::receive(bob.db, kPass, url_, client::TrustStore::builtin()));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with(
      "relay connection error: TLS handshake failed: certificate verify failed"))
      << refused.error().message();
}

TEST_F(MessagingTls, TheShippedProgramRefusesThatRelayAndChangesNothing) {
  User alice = make_user("alice"), bob = make_user("bob"), dave = make_user("dave");
  publish(alice);
  publish(bob);
  send(bob, alice, "waiting for alice");
  const std::string alice_vault = qelvo::testing::read_file(alice.db);

  const struct {
    const User* user;
    std::vector<std::string> args;
  } cases[] = {
      {&dave, {"publish", "--relay", url_}},
      {&alice, {"publish", "--relay", url_, "--one-time", "3"}},
      {&alice, {"receive", "--relay", url_}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const auto out = qelvo(*c.user, c.args);
    EXPECT_EQ(out.status, 1);
    EXPECT_EQ(out.out, "");
    EXPECT_TRUE(out.err.starts_with(
        "error: relay connection error: TLS handshake failed: certificate verify failed"))
        << out.err;
    EXPECT_EQ(std::count(out.err.begin(), out.err.end(), '\n'), 1) << out.err;
  }
  EXPECT_EQ(qelvo::testing::read_file(alice.db), alice_vault);

  // A message is kept in the outbox rather than lost, and says why it waits;
  // nothing of it reaches that relay.
  const auto queued = qelvo(alice, {"send", bob.text, "never sent", "--relay", url_});
  EXPECT_EQ(queued.status, 3);
  EXPECT_EQ(queued.out, "Queued for " + bob.text +
                            "; it is sent again by the next send or receive through this "
                            "relay.\n");
  EXPECT_TRUE(
      queued.err.starts_with("warning: not sent yet: relay connection error: TLS "
                             "handshake failed: certificate verify failed"))
      << queued.err;

  // Nothing reached the relay: no bundle for dave, nothing for bob, and
  // bob's message to alice still queued.
  EXPECT_FALSE(published_bundle(dave).has_value());
  EXPECT_TRUE(receive(bob).empty());
  EXPECT_EQ(receive(alice), std::vector<std::string>{"waiting for alice"});
}

}  // namespace
}  // namespace qelvo::e2e
