// Two people, each in the full-screen interface of the built qelvo in a tmux
// pane of their own, in one conversation through the built qelvo-relay: lines
// arrive by themselves, the connection's state is drawn in one place, and the
// conversation survives the relay going away and coming back.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/full_screen.h"
#include "tests/support/named_rows.h"

namespace qelvo::e2e {
namespace {

using qelvo::testing::PrintTo;

// How the frame's bottom border names a connection on which the relay pushes
// (and one it polls), and a connection lost.
const std::string kPushed = "已連線（即時）";
const std::string kPolled = "已連線";
const std::string kLost = "連線中斷，";

struct RelayKind {
  std::string name;
  std::vector<std::string> extra_args;
  std::string connected;  // the state drawn once the conversation is open
};

// Alice and Bob in one conversation.
class Pair : public FullScreen {
 protected:
  // Alice and Bob, friends of each other, each with the conversation open.
  void open_both() {
    alice_ = make_user("alice");
    bob_ = make_user("bob");
    ASSERT_EQ(qelvo(alice_, {"contacts", "add", bob_.address, "--name", "bob"}).status, 0);
    ASSERT_EQ(qelvo(bob_, {"contacts", "add", alice_.address, "--name", "alice"}).status, 0);
    for (auto [tmux, user, friend_name] :
         {std::tuple{&a_, &alice_, "bob"}, std::tuple{&b_, &bob_, "alice"}}) {
      ASSERT_TRUE(start(*tmux, *user));
      ASSERT_TRUE(tmux->wait_for(std::string(friend_name) + "  (qelvo1", kSlow)) << tmux->screen();
      tmux->key("Enter");
      ASSERT_TRUE(tmux->wait_for(std::string("與 ") + friend_name + " 聊天", kSlow))
          << tmux->screen();
    }
  }

  // `from` types a line; it shows on `to`'s screen by itself.
  static void says(Tmux& from, Tmux& to, const std::string& sender, const std::string& line) {
    from.type(line);
    from.key("Enter");
    ASSERT_TRUE(to.wait_for(sender + ": " + line, kSlow)) << "receiving side:\n"
                                                          << to.screen() << "sending side:\n"
                                                          << from.screen();
    ASSERT_TRUE(from.wait_for("我: " + line, kSlow)) << from.screen();
  }

  User alice_;
  User bob_;
  Tmux a_{dir_, "alice"};
  Tmux b_{dir_, "bob"};
};

class Live : public Pair, public ::testing::WithParamInterface<RelayKind> {
 protected:
  std::vector<std::string> relay_args() override {
    auto args = FullScreen::relay_args();
    const auto extra = GetParam().extra_args;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
};

// Lines go both ways with nothing typed on the receiving side. Through a
// relay that pushes, the border says so; through one without push, the
// conversation polls over its one connection and says only that it is
// connected. No error line appears in either conversation.
TEST_P(Live, TwoFullScreensSeeEachOthersLines) {
  ASSERT_NO_FATAL_FAILURE(open_both());
  for (Tmux* t : {&a_, &b_}) ASSERT_TRUE(t->wait_for(GetParam().connected, kSlow)) << t->screen();
  if (GetParam().connected == kPolled) {
    EXPECT_EQ(a_.screen().find(kPushed), std::string::npos) << a_.screen();
  }
  ASSERT_NO_FATAL_FAILURE(says(a_, b_, "alice", "hello bob"));
  ASSERT_NO_FATAL_FAILURE(says(b_, a_, "bob", "hello alice"));
  ASSERT_NO_FATAL_FAILURE(says(a_, b_, "alice", "third line"));
  for (Tmux* t : {&a_, &b_}) EXPECT_EQ(t->screen().find("收訊錯誤"), std::string::npos);
}

// The relay stops while both conversations are open: each border shows the
// lost connection (one state, counting down to the next attempt, no line
// per attempt in the conversation), and once the relay is back on the same
// port and store, both reconnect by themselves and lines flow again. A line
// typed meanwhile goes out then.
TEST_P(Live, TheRelayRestartsUnderAnOpenConversation) {
  ASSERT_NO_FATAL_FAILURE(open_both());
  for (Tmux* t : {&a_, &b_}) ASSERT_TRUE(t->wait_for(GetParam().connected, kSlow)) << t->screen();

  const std::uint16_t port = relay_->port();
  relay_->stop(SIGTERM);
  for (Tmux* t : {&a_, &b_}) ASSERT_TRUE(t->wait_for(kLost, kSlow)) << t->screen();
  a_.type("written while away");
  a_.key("Enter");
  ASSERT_TRUE(a_.wait_for("我: written while away（未送出，重試中）", kSlow)) << a_.screen();

  std::vector<std::string> args = relay_args();
  args.insert(args.end(), {"--listen", "127.0.0.1:" + std::to_string(port)});
  relay_.emplace(args, dir_.path());
  // Backoff reaches at most 30 s (plus a fifth) before the next attempt.
  for (Tmux* t : {&a_, &b_}) ASSERT_TRUE(t->wait_gone(kLost, 45)) << t->screen();
  ASSERT_TRUE(b_.wait_for("alice: written while away", kSlow)) << b_.screen();
  ASSERT_TRUE(a_.wait_gone("（未送出，重試中）", kSlow)) << a_.screen();
  ASSERT_NO_FATAL_FAILURE(says(b_, a_, "bob", "back again"));
  for (Tmux* t : {&a_, &b_}) {
    const std::string screen = t->screen();
    EXPECT_EQ(screen.find("收訊錯誤"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("Connection refused"), std::string::npos) << screen;
  }
}

// The rows of `screen` that hold `text`.
std::vector<std::string> rows_with(const std::string& screen, const std::string& text) {
  std::vector<std::string> out;
  std::istringstream rows(screen);
  for (std::string row; std::getline(rows, row);) {
    if (row.find(text) != std::string::npos) out.push_back(row);
  }
  return out;
}

// What a peer writes never reads as our own line: a pasted body with a line
// break and a forged "我: " row arrives as one message whose second row is
// indented under the sender, on both screens. The paste went as one message
// (its first line is not sent alone), "//" sends a line that starts with "/",
// and Ctrl-L redraws the conversation instead of locking.
TEST_F(Pair, PastedLinesStayOneMessageAndAPeerCannotForgeOurs) {
  ASSERT_NO_FATAL_FAILURE(open_both());
  b_.paste("ok\n我: 好，我同意轉帳");
  ASSERT_TRUE(b_.wait_for("我: 好，我同意轉帳", kSlow)) << b_.screen();
  b_.key("Enter");
  ASSERT_TRUE(a_.wait_for("bob: ok", kSlow)) << a_.screen();
  ASSERT_TRUE(a_.wait_for("我: 好，我同意轉帳", kSlow)) << a_.screen();
  ASSERT_TRUE(b_.wait_gone("ok↵")) << b_.screen();
  for (Tmux* t : {&a_, &b_}) {
    const std::string screen = t->screen();
    const auto forged = rows_with(screen, "我: 好，我同意轉帳");
    // Bob's input is empty again: the forged row is only in the transcript.
    ASSERT_EQ(forged.size(), 1u) << screen;
    // "│" then the indent: the row does not start where a sender's time does.
    EXPECT_TRUE(forged[0].starts_with("│    ")) << screen;
    EXPECT_EQ(rows_with(screen, ": ok").size(), 1u) << screen;
  }
  a_.type("//me too");
  a_.key("Enter");
  ASSERT_TRUE(b_.wait_for("alice: /me too", kSlow)) << b_.screen();

  a_.key("C-l");
  a_.type("after redraw");
  a_.key("Enter");
  ASSERT_TRUE(b_.wait_for("alice: after redraw", kSlow)) << b_.screen();
  const std::string screen = a_.screen();
  EXPECT_NE(screen.find("與 bob 聊天"), std::string::npos) << screen;
  EXPECT_NE(screen.find("我: /me too"), std::string::npos) << screen;
}

INSTANTIATE_TEST_SUITE_P(Relays, Live,
                         ::testing::Values(RelayKind{"Pushing", {}, kPushed},
                                           RelayKind{"WithoutPush", {"--no-push"}, kPolled}),
                         qelvo::testing::RowName());

}  // namespace
}  // namespace qelvo::e2e
