// The full-screen interface as a user meets it: the built qelvo in a tmux
// pane, talking through the built qelvo-relay on a free loopback port to a
// second vault driven by the send and receive subcommands.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/commands.h"
#include "tests/e2e/full_screen.h"
#include "tests/support/named_rows.h"

namespace qelvo::e2e {
namespace {

using qelvo::testing::PrintTo;

TEST_F(FullScreen, ConversationWithAnotherVault) {
  const User alice = make_user("alice");
  const User bob = make_user("bob");
  Tmux tmux(dir_);
  ASSERT_TRUE(start(tmux, alice));
  ASSERT_TRUE(tmux.wait_for("（尚無好友，按 a 新增）", kSlow)) << tmux.screen();

  // Add the friend on the form: address, Enter to the nickname, Enter to save.
  tmux.type("a");
  ASSERT_TRUE(tmux.wait_for("1. 對方地址")) << tmux.screen();
  tmux.type(bob.address);
  tmux.key("Enter");
  tmux.type("bob");
  tmux.key("Enter");
  ASSERT_TRUE(tmux.wait_for("bob  (qelvo1", kSlow)) << tmux.screen();

  // Open the conversation and send a line; the other vault receives it.
  tmux.key("Enter");
  ASSERT_TRUE(tmux.wait_for("與 bob 聊天", kSlow)) << tmux.screen();
  tmux.type("hello from the full screen");
  tmux.key("Enter");
  ASSERT_TRUE(tmux.wait_for("我: hello from the full screen")) << tmux.screen();
  std::string received;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kSlow);
  while (received.find("hello from the full screen") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    received += qelvo(bob, {"receive", "--relay", url_}).out;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_NE(received.find("From " + alice.address + ":\n    hello from the full screen\n"),
            std::string::npos)
      << received;

  // A reply shows up by itself: nothing is typed meanwhile.
  const Outcome sent = qelvo(bob, {"send", alice.address, "reply from bob", "--relay", url_});
  ASSERT_EQ(sent.status, 0) << sent.err;
  ASSERT_TRUE(tmux.wait_for("bob: reply from bob", kSlow)) << tmux.screen();

  // "/" lists every command, the descriptions in one column; typing narrows
  // the list and Tab completes.
  tmux.type("/");
  for (const char* row : {"/help   顯示指令說明", "/me     顯示自己的完整地址",
                          "/quit   回到主選單", "/exit   離開程式", "/clear  清空對話畫面"}) {
    ASSERT_TRUE(tmux.wait_for(row)) << row << "\n" << tmux.screen();
  }
  tmux.type("cl");
  ASSERT_TRUE(tmux.wait_gone("/help   顯示指令說明")) << tmux.screen();
  ASSERT_TRUE(tmux.wait_for("│/cl  ")) << tmux.screen();
  tmux.key("Tab");
  ASSERT_TRUE(tmux.wait_for("│/clear  ")) << tmux.screen();

  // Esc first empties the command, then leaves the conversation.
  tmux.key("Escape");
  ASSERT_TRUE(tmux.wait_gone("│/clear  ")) << tmux.screen();
  EXPECT_NE(tmux.screen().find("與 bob 聊天"), std::string::npos) << tmux.screen();
  tmux.key("Escape");
  ASSERT_TRUE(tmux.wait_for("q 離開")) << tmux.screen();
  ASSERT_TRUE(tmux.wait_gone("與 bob 聊天")) << tmux.screen();

  // Back in, the history holds both lines; /exit leaves the program.
  tmux.key("Enter");
  ASSERT_TRUE(tmux.wait_for("bob: reply from bob", kSlow)) << tmux.screen();
  EXPECT_NE(tmux.screen().find("我: hello from the full screen"), std::string::npos)
      << tmux.screen();
  tmux.type("/exit");
  tmux.key("Enter");
  expect_restored(tmux);
}

// A line typed while the relay is stopped waits in the outbox and says so,
// also when the conversation is opened again; once the relay is back on the
// same port and store, a poll sends it, the line shows as sent, and the
// other vault receives it once.
TEST_F(FullScreen, ALineTypedWhileTheRelayIsDownIsQueuedThenSent) {
  const User alice = make_user("alice");
  const User bob = make_user("bob");
  ASSERT_EQ(qelvo(alice, {"contacts", "add", bob.address, "--name", "bob"}).status, 0);
  Tmux tmux(dir_);
  ASSERT_TRUE(start(tmux, alice));
  ASSERT_TRUE(tmux.wait_for("bob  (qelvo1", kSlow)) << tmux.screen();
  tmux.key("Enter");
  ASSERT_TRUE(tmux.wait_for("與 bob 聊天", kSlow)) << tmux.screen();

  const std::uint16_t port = relay_->port();
  relay_->stop(SIGTERM);
  tmux.type("while the relay is down");
  tmux.key("Enter");
  const std::string queued = "我: while the relay is down（未送出，重試中）";
  ASSERT_TRUE(tmux.wait_for(queued, kSlow)) << tmux.screen();

  // The history knows it is still waiting.
  tmux.key("Escape");
  ASSERT_TRUE(tmux.wait_gone("與 bob 聊天")) << tmux.screen();
  tmux.key("Enter");
  ASSERT_TRUE(tmux.wait_for("與 bob 聊天", kSlow)) << tmux.screen();
  ASSERT_TRUE(tmux.wait_for(queued, kSlow)) << tmux.screen();

  std::vector<std::string> args = unlimited_relay_args(dir_.path());
  args.insert(args.end(), {"--listen", "127.0.0.1:" + std::to_string(port)});
  relay_.emplace(args, dir_.path());
  // The next attempt may be up to the longest backoff away (30 s, plus a fifth).
  ASSERT_TRUE(tmux.wait_gone("（未送出，重試中）", 45)) << tmux.screen();
  EXPECT_NE(tmux.screen().find("我: while the relay is down"), std::string::npos) << tmux.screen();
  EXPECT_EQ(qelvo(bob, {"receive", "--relay", url_}).out,
            "From " + alice.address + ":\n    while the relay is down\n");
  EXPECT_EQ(qelvo(bob, {"receive", "--relay", url_}).out, "No new messages.\n");

  // Opened again, the history shows it sent.
  tmux.key("Escape");
  ASSERT_TRUE(tmux.wait_gone("與 bob 聊天")) << tmux.screen();
  tmux.key("Enter");
  ASSERT_TRUE(tmux.wait_for("我: while the relay is down", kSlow)) << tmux.screen();
  EXPECT_EQ(tmux.screen().find("（未送出"), std::string::npos) << tmux.screen();
  tmux.type("/exit");
  tmux.key("Enter");
  expect_restored(tmux);
}

// A new identity's recovery phrase waits on the terminal until the user
// says it is written down; then it is gone from the screen and from the
// scrollback, so neither the full-screen view nor the screen it restores
// on exit shows it again.
TEST_F(FullScreen, TheNewRecoveryPhraseLeavesTheScreenAndItsScrollback) {
  const User fresh{dir_.path() / "fresh.db", {}};
  Tmux tmux(dir_);
  ASSERT_TRUE(start(tmux, fresh));
  ASSERT_TRUE(tmux.wait_for("[1] 建立新身分", kSlow)) << tmux.screen();
  tmux.keys("1");
  ASSERT_TRUE(tmux.wait_for("已抄寫，按 Enter 繼續", kSlow)) << tmux.screen();
  // The words are the line after the warning's empty line.
  const std::string shown = tmux.screen();
  const std::string warning = "只顯示這一次：\n\n  ";
  const std::size_t at = shown.find(warning);
  ASSERT_NE(at, std::string::npos) << shown;
  const std::size_t from = at + warning.size();
  const std::string words = shown.substr(from, shown.find('\n', from) - from);
  ASSERT_GE(std::count(words.begin(), words.end(), ' '), 11) << words;
  // A few seconds to copy them: nothing moves on without Enter.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_NE(tmux.screen().find(words), std::string::npos);

  tmux.key("Enter");
  ASSERT_TRUE(tmux.wait_for("relay 位址", kSlow)) << tmux.screen();
  EXPECT_EQ(tmux.history().find(words), std::string::npos) << tmux.history();
  tmux.key("Enter");
  ASSERT_TRUE(tmux.wait_for("q 離開", kSlow)) << tmux.screen();
  tmux.type("q");
  expect_restored(tmux);
  EXPECT_EQ(tmux.history().find(words), std::string::npos) << tmux.history();
}

// The friend list says what came: unread counts and the last words on each
// row, kept across a restart; a stranger waits under the message requests
// until accepted; a message for another conversation is named in the open
// one; a friend goes after a confirmation, and the bell setting stays.
TEST_F(FullScreen, TheFriendListShowsWhatIsNewAndKeepsIt) {
  const User alice = make_user("alice");
  const User bob = make_user("bob");
  const User carol = make_user("carol");
  ASSERT_EQ(qelvo(alice, {"contacts", "add", bob.address, "--name", "bob"}).status, 0);
  const auto says = [&](const User& from, const std::string& text) {
    const Outcome sent = qelvo(from, {"send", alice.address, text});
    ASSERT_EQ(sent.status, 0) << sent.err;
  };
  Tmux tmux(dir_);
  ASSERT_TRUE(start(tmux, alice));
  ASSERT_TRUE(tmux.wait_for("bob  (qelvo1", kSlow)) << tmux.screen();

  ASSERT_NO_FATAL_FAILURE(says(bob, "hello alice"));
  ASSERT_TRUE(tmux.wait_for("[1 則未讀]", kSlow)) << tmux.screen();
  EXPECT_NE(tmux.screen().find(" hello alice"), std::string::npos) << tmux.screen();
  ASSERT_NO_FATAL_FAILURE(says(carol, "hi from carol"));
  ASSERT_TRUE(tmux.wait_for("陌生人訊息（1 人）  [1 則未讀]", kSlow)) << tmux.screen();

  // In Bob's conversation, Carol's next line is named on the border.
  tmux.key("Enter");
  ASSERT_TRUE(tmux.wait_for("bob: hello alice", kSlow)) << tmux.screen();
  ASSERT_NO_FATAL_FAILURE(says(carol, "second from carol"));
  ASSERT_TRUE(tmux.wait_for("：second from carol", kSlow)) << tmux.screen();
  EXPECT_NE(tmux.screen().find("新訊息 qelvo1"), std::string::npos) << tmux.screen();
  tmux.key("Escape");
  ASSERT_TRUE(tmux.wait_for("陌生人訊息（1 人）  [2 則未讀]", kSlow)) << tmux.screen();
  EXPECT_EQ(tmux.screen().find("[1 則未讀]"), std::string::npos) << tmux.screen();
  tmux.type("q");
  expect_restored(tmux);

  // Unread marks outlive the program.
  Tmux again(dir_, "again");
  ASSERT_TRUE(start(again, alice));
  ASSERT_TRUE(again.wait_for("陌生人訊息（1 人）  [2 則未讀]", kSlow)) << again.screen();
  again.key("Down");
  again.key("Enter");
  ASSERT_TRUE(again.wait_for("a 接受為好友", kSlow)) << again.screen();
  EXPECT_NE(again.screen().find(" second from carol"), std::string::npos) << again.screen();
  again.type("a");
  ASSERT_TRUE(again.wait_for("為好友：暱稱", kSlow)) << again.screen();
  again.type("carol");
  again.key("Enter");
  ASSERT_TRUE(again.wait_for("已將 carol 加為好友。", kSlow)) << again.screen();
  EXPECT_EQ(again.screen().find("陌生人訊息"), std::string::npos) << again.screen();
  EXPECT_NE(again.screen().find("carol  (qelvo1"), std::string::npos) << again.screen();

  // Bob goes only after "y"; when he writes again he is a stranger.
  again.key("Up");
  again.type("d");
  ASSERT_TRUE(again.wait_for("確定刪除好友 bob？", kSlow)) << again.screen();
  again.type("y");
  ASSERT_TRUE(again.wait_for("已刪除好友 bob", kSlow)) << again.screen();
  EXPECT_EQ(again.screen().find("bob  (qelvo1"), std::string::npos) << again.screen();
  ASSERT_NO_FATAL_FAILURE(says(bob, "still there?"));
  ASSERT_TRUE(again.wait_for("陌生人訊息（1 人）  [1 則未讀]", kSlow)) << again.screen();

  again.type("b");
  ASSERT_TRUE(again.wait_for("新訊息提示音：開。", kSlow)) << again.screen();
  EXPECT_NE(again.screen().find("提示音：開"), std::string::npos) << again.screen();
  again.type("q");
  expect_restored(again);
  Tmux third(dir_, "third");
  ASSERT_TRUE(start(third, alice));
  ASSERT_TRUE(third.wait_for("提示音：開", kSlow)) << third.screen();
  third.type("q");
  expect_restored(third);
}

struct Leave {
  const char* name;
  // Literal text to type ("" for none), then a named key.
  std::vector<std::pair<std::string, std::string>> steps;
};

class Leaving : public FullScreen, public ::testing::WithParamInterface<Leave> {};

// Every way out of the interface puts the terminal back.
TEST_P(Leaving, RestoresTheTerminal) {
  const User alice = make_user("alice");
  Tmux tmux(dir_);
  ASSERT_TRUE(start(tmux, alice));
  ASSERT_TRUE(tmux.wait_for("q 離開", kSlow)) << tmux.screen();
  for (const auto& [text, key] : GetParam().steps) {
    if (!text.empty()) tmux.type(text);
    // Keys a moment apart, as typed: a lone Esc stays a key of its own.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    if (!key.empty()) tmux.key(key);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  expect_restored(tmux);
}

INSTANTIATE_TEST_SUITE_P(
    FullScreen, Leaving,
    ::testing::Values(Leave{"q_on_the_menu", {{"q", ""}}},
                      Leave{"esc_on_the_menu", {{"", "Escape"}}},
                      Leave{"ctrl_c_in_a_form_with_text", {{"a", ""}, {"qelvo1abc", "C-c"}}},
                      Leave{"esc_out_of_a_form_then_q", {{"s", "Escape"}, {"q", ""}}}),
    qelvo::testing::RowName{});

}  // namespace
}  // namespace qelvo::e2e
