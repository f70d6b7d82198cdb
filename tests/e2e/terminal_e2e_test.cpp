// The guided program under a real terminal: tmux runs it in a pseudo-terminal
// of its own (a private server socket in a temporary directory), the test
// types with send-keys and reads the screen with capture-pane.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/program.h"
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
                         QELVO_BINARY + " --db " + db));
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

}  // namespace
}  // namespace qelvo::e2e
