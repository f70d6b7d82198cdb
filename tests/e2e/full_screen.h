// The fixture of the whole-program tests of the full-screen interface: the
// built qelvo in tmux panes, talking through the built qelvo-relay on a free
// loopback port.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "client/commands.h"
#include "tests/e2e/program.h"
#include "tests/e2e/relay_process.h"
#include "tests/e2e/tmux.h"

namespace qelvo::e2e {

// No spaces: it travels inside the pane's shell command.
constexpr const char* kPass = "tui-e2e-passphrase";
// Vault work (Argon2id) and the relay make every step slower than a key.
constexpr int kSlow = 30;

struct User {
  std::filesystem::path db;
  std::string address;
};

class FullScreen : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_tmux()) GTEST_SKIP() << kNoTmux;
    relay_.emplace(relay_args(), dir_.path());
    url_ = relay_->url();
  }

  // The relay's arguments; a test may add its own.
  virtual std::vector<std::string> relay_args() { return unlimited_relay_args(dir_.path()); }

  Outcome qelvo(const User& u, std::vector<std::string> args) {
    return run_qelvo_on(u.db, dir_.path(), kPass, std::move(args));
  }

  // A vault that has published its prekeys and uses the test's relay.
  User make_user(const std::string& name) {
    User u{dir_.path() / (name + ".db"), {}};
    const Outcome made = qelvo(u, {"init"});
    EXPECT_EQ(made.status, 0) << made.err;
    u.address = read_init(made.out).address;
    const Outcome published = qelvo(u, {"publish", "--relay", url_});
    EXPECT_EQ(published.status, 0) << published.err;
    const std::vector<std::string> relays{url_};
    EXPECT_TRUE(client::relay_urls_set(u.db, kPass, relays));
    return u;
  }

  // The guided program in the pane, unlocked from the environment; after it
  // ends the pane shows its exit status and the terminal's settings.
  bool start(Tmux& tmux, const User& u) {
    return tmux.start("env -i PATH=/usr/bin:/bin TERM=$TERM HOME=" + dir_.path().string() +
                          " QELVO_PASSPHRASE=" + kPass + " " + kRelayVariable + "=" + url_ + " " +
                          QELVO_BINARY + " --db " + u.db.string(),
                      "stty -a; ");
  }

  // The program left, and the terminal is as it was: the normal screen, the
  // goodbye printed on it, echo and line editing back on.
  static void expect_restored(Tmux& tmux) {
    ASSERT_TRUE(tmux.wait_for("EXITED 0", kSlow)) << tmux.screen();
    ASSERT_TRUE(tmux.wait_for("icanon")) << tmux.screen();
    const std::string screen = tmux.screen();
    EXPECT_EQ(tmux.format("#{alternate_on}"), "0");
    EXPECT_NE(screen.find("再見。"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("┌"), std::string::npos) << screen;
    std::istringstream words(screen);
    std::vector<std::string> flags;
    for (std::string w; words >> w;) flags.push_back(w);
    const auto has = [&](const char* f) {
      return std::find(flags.begin(), flags.end(), f) != flags.end();
    };
    EXPECT_TRUE(has("echo") && !has("-echo")) << screen;
    EXPECT_TRUE(has("icanon") && !has("-icanon")) << screen;
  }

  TempDir dir_;
  std::optional<RelayProcess> relay_;
  std::string url_;
};

}  // namespace qelvo::e2e
