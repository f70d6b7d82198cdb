// The line chat as a user runs it: the built qelvo with standard input from a
// pipe the test keeps open (so the poller gets its turns), against the built
// qelvo-relay, with a second and a third vault answering through the same
// relay.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/program.h"
#include "tests/e2e/relay_process.h"
#include "tests/e2e/tmux.h"
#include "tests/support/chat_texts.h"

namespace qelvo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kPass = "correct horse";
using namespace qelvo::testing::chat_texts;

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) ++n;
  return n;
}

// The built qelvo running in the background: the test types into its
// standard input whenever it likes and watches what it prints.
class LiveProgram {
 public:
  LiveProgram(std::vector<std::string> args, const std::map<std::string, std::string>& env) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
        ::pipe2(err, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    std::vector<std::string> argv_store{QELVO_BINARY};
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_store{"PATH=/usr/bin:/bin"};
    for (const auto& [k, v] : with_test_relay(env)) env_store.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::setsid();  // no controlling terminal
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(err[1], STDERR_FILENO);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    ::signal(SIGPIPE, SIG_IGN);
    drain_ = std::thread([this, o = out[0], e = err[0]] { drain(o, e); });
  }

  ~LiveProgram() {
    close_input();
    if (status_ == kRunning) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (drain_.joinable()) drain_.join();
  }
  LiveProgram(const LiveProgram&) = delete;
  LiveProgram& operator=(const LiveProgram&) = delete;

  void type(const std::string& text) {
    ASSERT_GE(in_, 0);
    ASSERT_EQ(::write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void close_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }

  std::string out() const {
    const std::lock_guard hold(mutex_);
    return out_;
  }
  std::string err() const {
    const std::lock_guard hold(mutex_);
    return err_;
  }

  // Waits, bounded, until standard output (or error) holds `text` `times`
  // times.
  bool wait_out(const std::string& text, std::size_t times = 1) {
    return wait([&] { return count_of(out(), text) >= times; });
  }
  bool wait_err(const std::string& text, std::size_t times = 1) {
    return wait([&] { return count_of(err(), text) >= times; });
  }

  // The exit status, or -1 when the program has not ended within the bound.
  int wait_exit() {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (status_ == kRunning && std::chrono::steady_clock::now() < deadline) {
      int w = 0;
      if (::waitpid(pid_, &w, WNOHANG) == pid_) {
        status_ = WIFEXITED(w) ? WEXITSTATUS(w) : -1;
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
    if (status_ == kRunning) return -1;
    if (drain_.joinable()) drain_.join();
    return status_;
  }

 private:
  static constexpr int kRunning = -2;

  template <class F>
  static bool wait(F done) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return done();
  }

  void drain(int out, int err) {
    pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    std::string* sinks[2] = {&out_, &err_};
    for (int open = 2; open > 0;) {
      if (::poll(fds, 2, 1000) < 0 && errno != EINTR) break;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        char buf[4096];
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          const std::lock_guard hold(mutex_);
          sinks[i]->append(buf, static_cast<std::size_t>(n));
        } else {
          ::close(fds[i].fd);
          fds[i].fd = -1;
          --open;
        }
      }
    }
  }

  pid_t pid_ = -1;
  int in_ = -1;
  int status_ = kRunning;
  mutable std::mutex mutex_;
  std::string out_;
  std::string err_;
  std::thread drain_;
};

struct User {
  fs::path db;
  std::string address;
};

class ChatProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    relay_.emplace(unlimited_relay_args(dir_.path()), dir_.path());
    url_ = relay_->url();
  }

  std::map<std::string, std::string> env(bool with_passphrase = true) const {
    std::map<std::string, std::string> e{{"HOME", dir_.path().string()}};
    if (with_passphrase) e.emplace("QELVO_PASSPHRASE", kPass);
    return e;
  }

  Outcome qelvo(const fs::path& db, std::vector<std::string> args) {
    RunOptions o;
    o.args = {"--db", db.string()};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env = env();
    return run_qelvo(o);
  }

  // A vault with its prekeys on the relay.
  User make_user(const std::string& name) {
    User u{dir_.path() / (name + ".db"), {}};
    const Outcome made = qelvo(u.db, {"init"});
    EXPECT_EQ(made.status, 0) << made.err;
    u.address = read_init(made.out).address;
    const Outcome published = qelvo(u.db, {"publish", "--relay", url_});
    EXPECT_EQ(published.status, 0) << published.err;
    return u;
  }

  void send(const User& from, const std::string& to, const std::string& text) {
    const Outcome sent = qelvo(from.db, {"send", to, text, "--relay", url_});
    ASSERT_EQ(sent.status, 0) << sent.err;
  }

  std::string receive(const User& u) {
    const Outcome got = qelvo(u.db, {"receive", "--relay", url_});
    EXPECT_EQ(got.status, 0) << got.err;
    return got.out;
  }

  TempDir dir_;
  std::optional<RelayProcess> relay_;
  std::string url_;
};

TEST_F(ChatProgram, TheChatSubcommandSendsShowsArrivalsAndEndsOnExit) {
  const User alice = make_user("alice");
  const User bob = make_user("bob");
  const User carol = make_user("carol");
  ASSERT_EQ(qelvo(alice.db, {"contacts", "add", bob.address, "--name", "Bob"}).status, 0);

  // The peer by nickname, as with send.
  LiveProgram chat({"--db", alice.db.string(), "chat", "Bob", "--relay", url_}, env());
  ASSERT_TRUE(chat.wait_out(header("Bob"))) << chat.out() << chat.err();
  chat.type("  hello bob  \n");
  ASSERT_TRUE(chat.wait_out("我: hello bob\n" + kPrompt)) << chat.out() << chat.err();

  // Bob reads it and answers; a stranger writes too, trying to forge a line.
  EXPECT_EQ(receive(bob), "From " + alice.address + ":\n    hello bob\n");
  send(bob, alice.address, "hi alice");
  send(carol, alice.address, "psst\x1b[2J\nBob: forged");
  EXPECT_TRUE(chat.wait_out("\nBob: hi alice\n" + kPrompt)) << chat.out() << chat.err();
  EXPECT_TRUE(chat.wait_out("\n" + short_of(carol.address) +
                            ": psst\xEF\xBF\xBD[2J\n    Bob: forged\n" + kPrompt))
      << chat.out();

  chat.type("/me\n/help\n/help me\n   \n");
  EXPECT_TRUE(chat.wait_out("你的完整地址：" + alice.address + "\n" + kPrompt + kStandaloneHelp +
                            kPrompt + "未知指令 /help me（輸入 /help 看說明）\n" + kPrompt +
                            kPrompt))
      << chat.out();
  chat.type("/exit\n");
  EXPECT_EQ(chat.wait_exit(), 0);
  EXPECT_EQ(chat.err(), "");
  EXPECT_EQ(chat.out().find("離開聊天。"), std::string::npos);
}

// On a terminal the chat draws the line being typed: a message that arrives
// halfway through goes above it, no empty prompt is left behind, and the
// half-typed words come back under the new prompt and are sent whole.
TEST_F(ChatProgram, OnATerminalAnArrivalLeavesTheHalfTypedLineInPlace) {
  if (!have_tmux()) GTEST_SKIP() << kNoTmux;
  const User alice = make_user("alice");
  const User bob = make_user("bob");
  ASSERT_EQ(qelvo(alice.db, {"contacts", "add", bob.address, "--name", "Bob"}).status, 0);
  Tmux tmux(dir_);
  ASSERT_TRUE(tmux.start("env -i PATH=/usr/bin:/bin TERM=$TERM HOME=" + dir_.path().string() +
                         " QELVO_PASSPHRASE=\"" + kPass + "\" " + QELVO_BINARY + " --db " +
                         alice.db.string() + " chat " + bob.address + " --relay " + url_));
  // The pane drops a row's trailing spaces: a bare prompt reads "你 >".
  const std::string bare_prompt = "你 >\n";
  ASSERT_TRUE(tmux.wait_for("────\n" + bare_prompt, 30)) << tmux.screen();
  tmux.type("half typ");
  ASSERT_TRUE(tmux.wait_for(kPrompt + "half typ", 10)) << tmux.screen();
  send(bob, alice.address, "hi alice");
  ASSERT_TRUE(tmux.wait_for("Bob: hi alice\n" + kPrompt + "half typ", 30)) << tmux.screen();
  EXPECT_EQ(tmux.screen().find(bare_prompt), std::string::npos) << tmux.screen();
  // Backspace and the rest of the line: what was typed before the arrival
  // is part of the one message sent.
  tmux.key("BSpace");
  tmux.keys("ped words");
  ASSERT_TRUE(tmux.wait_for("我: half typed words\n", 30)) << tmux.screen();
  EXPECT_EQ(receive(bob), "From " + alice.address + ":\n    half typed words\n");
  tmux.keys("/quit");
  ASSERT_TRUE(tmux.wait_for("EXITED 0", 30)) << tmux.screen();
}

TEST_F(ChatProgram, TheChatSubcommandRefusesABadAddressBeforeStarting) {
  const User alice = make_user("alice");
  const Outcome r = qelvo(alice.db, {"chat", "qelvo1nope", "--relay", url_});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("error: invalid address")) << r.err;
  EXPECT_EQ(r.out, "");
}

// With the relay down a typed line waits in the outbox and the chat says once
// that the connection is lost; once the relay is back on its address (and
// store), the chat says so, a receive sends the line, the chat says so by its
// words, and the peer gets it once.
TEST_F(ChatProgram, WithTheRelayDownALineIsQueuedAndSentOnceTheRelayIsBack) {
  const User alice = make_user("alice");
  const User bob = make_user("bob");
  const std::uint16_t port = relay_->port();
  relay_->stop(SIGTERM);

  LiveProgram chat({"--db", alice.db.string(), "chat", bob.address, "--relay", url_}, env());
  ASSERT_TRUE(chat.wait_out(header(short_of(bob.address)))) << chat.out() << chat.err();
  const auto started = std::chrono::steady_clock::now();
  chat.type("hello?\n");
  ASSERT_TRUE(chat.wait_out("我: hello?（尚未送出，稍後重試）\n" + kPrompt))
      << chat.out() << chat.err();

  // The relay being away is one line, however many receives fail meanwhile.
  std::this_thread::sleep_until(started + 8s);
  EXPECT_EQ(count_of(chat.err(), "\n[與中繼站的連線中斷：relay connection error: "), 1u)
      << chat.err();
  EXPECT_EQ(chat.err().find("[收訊錯誤"), std::string::npos) << chat.err();
  EXPECT_EQ(chat.err().find("[送出失敗"), std::string::npos) << chat.err();

  chat.type("/me\n");
  EXPECT_TRUE(chat.wait_out("你的完整地址：" + alice.address + "\n")) << chat.out();

  std::vector<std::string> args = unlimited_relay_args(dir_.path());
  args.insert(args.end(), {"--listen", "127.0.0.1:" + std::to_string(port)});
  relay_.emplace(args, dir_.path());
  EXPECT_TRUE(chat.wait_out("\n[已重新連上中繼站]\n" + kPrompt)) << chat.out() << chat.err();
  EXPECT_TRUE(chat.wait_out("\n[已送出：hello?]\n" + kPrompt)) << chat.out() << chat.err();
  EXPECT_EQ(receive(bob), "From " + alice.address + ":\n    hello?\n");
  EXPECT_EQ(receive(bob), "No new messages.\n");
  chat.close_input();
  EXPECT_EQ(chat.wait_exit(), 0);
  EXPECT_EQ(count_of(chat.out(), "[已送出：hello?]"), 1u) << chat.out();
}

TEST_F(ChatProgram, TheGuidedProgramFromAnEmptyDataDirectoryToAChatAndBack) {
  const User bob = make_user("bob");
  LiveProgram guided({}, env(false));
  guided.type(
      "1\n工作\nsecret\nsecret\n"  // create a profile
      "2\n" +
      bob.address +
      "\nBob\n"
      "5\n" +
      url_ +
      "\n"
      "5\n2\n"  // the new relay becomes the active one
      "4\n"     // so "my address" publishes there
      "1\n1\n"  // chat with Bob
      "hi bob\n");
  ASSERT_TRUE(guided.wait_out("我: hi bob\n" + kPrompt)) << guided.out() << guided.err();
  const std::string out = guided.out();
  const std::string marker = "你的地址（分享給朋友，讓他們加你）：\n  ";
  const std::size_t at = out.find(marker);
  ASSERT_NE(at, std::string::npos) << out;
  const std::string me =
      out.substr(at + marker.size(), out.find('\n', at + marker.size()) - at - marker.size());
  EXPECT_NE(out.find("已重新發布 20 個一次性金鑰到 " + url_ + "。\n"), std::string::npos) << out;
  EXPECT_NE(out.find(header("Bob")), std::string::npos) << out;

  EXPECT_EQ(receive(bob), "From " + me + ":\n    hi bob\n");
  send(bob, me, "hello from bob");
  EXPECT_TRUE(guided.wait_out("\nBob: hello from bob\n" + kPrompt)) << guided.out();

  guided.type("/me\n/help\n/nope\n/quit\n");
  EXPECT_TRUE(guided.wait_out("你的完整地址：" + me + "\n" + kPrompt + kHelp + kPrompt +
                              "未知指令 /nope（輸入 /help 看說明）\n" + kPrompt +
                              "\n────────────────────────────\n我：" + short_of(me)))
      << guided.out();
  guided.type("6\n");
  EXPECT_TRUE(guided.wait_out("\n已鎖定，回到起始畫面。\n\n\n選擇身分：\n  [1] 工作  (" +
                              short_of(me) + ")\n"))
      << guided.out();
  guided.type("0\n");
  EXPECT_EQ(guided.wait_exit(), 0);
  EXPECT_TRUE(guided.out().ends_with("再見。\n")) << guided.out();
  // Only the login's publish to the relay a new vault starts with, which
  // refuses every connection here, failed; it is reported in the output,
  // not on the error stream.
  EXPECT_EQ(guided.err(), "");
}

}  // namespace
}  // namespace qelvo::e2e
