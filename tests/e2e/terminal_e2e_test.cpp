// The guided program under a real terminal: tmux runs it in a pseudo-terminal
// of its own (a private server socket in a temporary directory), the test
// types with send-keys and reads the screen with capture-pane.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "tests/e2e/program.h"

namespace qelvo::e2e {
namespace {

bool have_tmux() {
  return std::system("command -v tmux >/dev/null 2>&1") == 0;
}

// Paths here come from mkdtemp and the build tree: no quotes or spaces.
class Tmux {
 public:
  explicit Tmux(const TempDir& dir) : socket_((dir / "tmux.sock").string()) {}
  ~Tmux() { (void)std::system((base() + " kill-server >/dev/null 2>&1").c_str()); }
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;

  bool start(const std::string& command) {
    const std::string line =
        base() + " new-session -d -x 120 -y 40 -s t '" + command + "; echo EXITED $?; sleep 60'";
    return std::system(line.c_str()) == 0;
  }
  void keys(const std::string& text) {
    (void)std::system((base() + " send-keys -t t -l '" + text + "'").c_str());
    (void)std::system((base() + " send-keys -t t Enter").c_str());
  }
  std::string screen() {
    std::string out;
    if (std::FILE* p = ::popen((base() + " capture-pane -p -t t").c_str(), "r")) {
      char buf[4096];
      for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
      ::pclose(p);
    }
    return out;
  }
  // Waits, at most ten seconds, until the screen shows `text`.
  bool wait_for(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (screen().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

 private:
  std::string base() const { return "tmux -S " + socket_; }
  std::string socket_;
};

TEST(Terminal, PassphraseIsNotEchoedAndLaterAnswersStillArrive) {
  if (!have_tmux()) {
    GTEST_SKIP() << "tmux is not installed, so no terminal can be driven here "
                    "(scripts/install-deps.sh installs it)";
  }
  TempDir home;
  const std::string db = (home / "v.db").string();
  const std::string secret = "hunter2-never-shown";
  const Outcome made = run_qelvo(
      {{"init", "--db", db}, {{"HOME", home.path().string()}, {"QELVO_PASSPHRASE", secret}}, {}});
  ASSERT_EQ(made.status, 0) << made.err;

  Tmux tmux(home);
  ASSERT_TRUE(tmux.start("env -i PATH=/usr/bin:/bin HOME=" + home.path().string() + " " +
                         QELVO_BINARY + " --db " + db));
  ASSERT_TRUE(tmux.wait_for("密碼（直接按 Enter 離開）:")) << tmux.screen();
  tmux.keys(secret);
  ASSERT_TRUE(tmux.wait_for("  [6] 切換身分")) << tmux.screen();
  // The answer typed after the passphrase reaches the menu.
  tmux.keys("0");
  ASSERT_TRUE(tmux.wait_for("EXITED 0")) << tmux.screen();
  const std::string screen = tmux.screen();
  EXPECT_EQ(screen.find(secret), std::string::npos) << screen;
  EXPECT_NE(screen.find("再見。"), std::string::npos) << screen;
}

}  // namespace
}  // namespace qelvo::e2e
