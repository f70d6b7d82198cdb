// The guided program under a real terminal: tmux runs it in a pseudo-terminal
// of its own (a private server socket in a temporary directory), the test
// types with send-keys and reads the screen with capture-pane.
#include <gtest/gtest.h>

#include <string>

#include "client/commands.h"
#include "tests/e2e/program.h"
#include "tests/e2e/relay_process.h"
#include "tests/e2e/tmux.h"

namespace qelvo::e2e {
namespace {

TEST(Terminal, PassphraseIsNotEchoedAndLaterAnswersStillArrive) {
  if (!have_tmux()) {
    GTEST_SKIP() << kNoTmux;
  }
  TempDir home;
  const std::string db = (home / "v.db").string();
  const std::string secret = "hunter2-never-shown";
  const Outcome made = run_qelvo(
      {{"init", "--db", db}, {{"HOME", home.path().string()}, {"QELVO_PASSPHRASE", secret}}, {}});
  ASSERT_EQ(made.status, 0) << made.err;

  Tmux tmux(home);
  ASSERT_TRUE(tmux.start("env -i PATH=/usr/bin:/bin TERM=$TERM HOME=" + home.path().string() + " " +
                         kRelayVariable + "=" + unreachable_relay_url() + " " + QELVO_BINARY +
                         " --db " + db));
  ASSERT_TRUE(tmux.wait_for("密碼（直接按 Enter 離開）:")) << tmux.screen();
  tmux.keys(secret);
  // On a terminal the full-screen face follows the login.
  ASSERT_TRUE(tmux.wait_for("q 離開", 20)) << tmux.screen();
  // The key typed after the passphrase reaches the interface.
  tmux.type("q");
  ASSERT_TRUE(tmux.wait_for("EXITED 0")) << tmux.screen();
  const std::string screen = tmux.screen();
  EXPECT_EQ(screen.find(secret), std::string::npos) << screen;
  EXPECT_NE(screen.find("再見。"), std::string::npos) << screen;
}

// Two vaults on a relay of the test's own; the first unlocked in the guided
// program with its keys typed on a terminal and its output read through a
// pipe (so the line-mode menu, not the full screen, runs), chatting with the
// second, which answers through the command line.
TEST(Terminal, ChatShowsArrivalsWhileTypingAndCtrlCReturnsToTheMenu) {
  if (!have_tmux()) {
    GTEST_SKIP() << kNoTmux;
  }
  TempDir home;
  RelayProcess relay(unlimited_relay_args(home.path()), home.path());
  const std::string url = relay.url();
  const std::string pass = "pw";
  const auto cli = [&](const std::string& db, std::vector<std::string> args) {
    args.insert(args.begin(), {"--db", db});
    return run_qelvo({args, {{"HOME", home.path().string()}, {"QELVO_PASSPHRASE", pass}}, {}});
  };
  const std::string alice = (home / "alice.db").string();
  const std::string bob = (home / "bob.db").string();
  for (const auto& db : {alice, bob}) {
    const Outcome made = cli(db, {"init"});
    ASSERT_EQ(made.status, 0) << made.err;
    const Outcome published = cli(db, {"publish", "--relay", url});
    ASSERT_EQ(published.status, 0) << published.err;
  }
  const std::string alice_address = cli(alice, {"whoami"}).out.substr(0, 64);
  const std::string bob_address = cli(bob, {"whoami"}).out.substr(0, 64);
  ASSERT_EQ(cli(alice, {"contacts", "add", bob_address, "--name", "Bob"}).status, 0);
  ASSERT_TRUE(client::relay_urls_set(alice, pass, std::vector<std::string>{url}));

  Tmux tmux(home);
  // The shell and the reader of the pipe outlive a Ctrl-C meant for the
  // program, so its output and the exit status still show once it ends.
  ASSERT_TRUE(tmux.start("trap : INT; env -i PATH=/usr/bin:/bin HOME=" + home.path().string() +
                         " QELVO_PASSPHRASE=" + pass + " " + kRelayVariable + "=" + url + " " +
                         QELVO_BINARY + " --db " + alice + " 2>&1 | (trap \"\" INT; cat)"));
  ASSERT_TRUE(tmux.wait_for("  [6] 切換身分")) << tmux.screen();
  tmux.keys("1");
  ASSERT_TRUE(tmux.wait_for("選擇好友編號")) << tmux.screen();
  tmux.keys("1");
  ASSERT_TRUE(tmux.wait_for("與 Bob 聊天")) << tmux.screen();

  // A message arrives while a line is half typed: it shows, the prompt comes
  // back under it, and the half line is still there to finish.
  tmux.type("half");
  const Outcome sent = cli(bob, {"send", alice_address, "ping from bob", "--relay", url});
  ASSERT_EQ(sent.status, 0) << sent.err;
  ASSERT_TRUE(tmux.wait_for("Bob: ping from bob\n你 >")) << tmux.screen();
  tmux.keys(" done");
  ASSERT_TRUE(tmux.wait_for("我: half done")) << tmux.screen();

  tmux.type("never sent");
  tmux.key("C-c");
  ASSERT_TRUE(tmux.wait_for("離開聊天。")) << tmux.screen();
  ASSERT_TRUE(tmux.wait_for_after("離開聊天。", "  [6] 切換身分")) << tmux.screen();
  tmux.keys("0");
  ASSERT_TRUE(tmux.wait_for("EXITED 0")) << tmux.screen();
  EXPECT_EQ(tmux.screen().find("我: never sent"), std::string::npos) << tmux.screen();
  EXPECT_NE(cli(bob, {"receive", "--relay", url}).out.find("    half done\n"), std::string::npos);
}

}  // namespace
}  // namespace qelvo::e2e
