// The line chat driven in-process: typed lines through a pipe (written on a
// schedule, so the poller gets its turns), output to files, and a scripted
// relay in place of the network.
#include "app/chat.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <deque>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "client/commands.h"
#include "client/worker.h"
#include "tests/support/chat_texts.h"
#include "tests/support/fs.h"

namespace qelvo::app {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using client::CliError;
using client::ReceivedMessage;
using client::Result;
using qelvo::testing::TempDir;

using namespace qelvo::testing::chat_texts;

proto::Address address_of(std::uint8_t fill) {
  proto::Address a;
  a.bytes.fill(fill);
  return a;
}

ReceivedMessage message(const proto::Address& from, std::string_view body, std::int64_t id = 0) {
  return {from, std::vector<std::uint8_t>(body.begin(), body.end()), id};
}

client::ReceiveOutcome messages(std::vector<ReceivedMessage> list) {
  return {std::move(list), {}, {}, std::nullopt};
}

client::SendOutcome outcome(std::int64_t id, client::Delivery delivery = client::Delivery::Sent,
                            std::vector<client::OutboxReport> earlier = {}) {
  client::SendOutcome o;
  o.message_id = id;
  o.delivery = delivery;
  if (delivery == client::Delivery::Queued) o.queued_because = CliError::relay("down");
  o.earlier = std::move(earlier);
  return o;
}

client::OutboxReport report(std::int64_t id, const proto::Address& peer, client::Delivery d,
                            std::optional<CliError> error = std::nullopt) {
  return {id, peer, d, std::nullopt, std::move(error)};
}

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

std::string contents(std::FILE* f);

// Sends and receives as scripted, and notices when two of them overlap or
// when a receive is cut short.
class ScriptedRelay final : public client::ConversationRelay {
 public:
  std::vector<std::string> sent;
  std::deque<Result<client::SendOutcome>> send_results;  // empty: sent
  std::deque<Result<client::ReceiveOutcome>> receipts;   // empty: nothing new
  std::deque<Result<void>> mark_results;                 // empty: marked
  std::chrono::milliseconds busy_for{0};
  // A send keeps its message (as the outbox does) before it goes busy.
  bool keep_before_busy = false;
  // The connection's state after each receive, in turn; empty: connected.
  std::deque<client::LinkState> states;
  client::LinkState state_now = connected();
  bool hang_in_receive = false;
  // The receive runs on past a cancel (as its vault work does) and then
  // returns its messages all the same.
  bool finish_receive_after_leaving = false;
  int receives = 0;
  bool overlapped = false;
  bool receive_cut_short = false;
  std::vector<std::int64_t> marked;
  std::FILE* screen = nullptr;      // standard output of the chat
  std::string printed_when_marked;  // what `screen` held at the last mark

  static client::LinkState connected() {
    client::LinkState s;
    s.kind = client::LinkState::Kind::Connected;
    return s;
  }

  asio::awaitable<client::LinkState> state() override { co_return state_now; }

  asio::awaitable<Result<client::SendOutcome>> send(const client::Unlocked& vault,
                                                    std::string_view recipient,
                                                    std::string_view text,
                                                    client::SendHooks hooks) override {
    EXPECT_TRUE(client::whoami(vault));
    EXPECT_TRUE(recipient.starts_with("qelvo1"));
    if (keep_before_busy) hooks.on_queued(last_id_ + 1);
    co_await occupy(busy_for);
    sent.emplace_back(text);
    if (send_results.empty()) co_return outcome(++last_id_);
    auto r = std::move(send_results.front());
    send_results.pop_front();
    co_return r;
  }

  asio::awaitable<Result<client::ReceiveOutcome>> receive(const client::Unlocked& vault) override {
    EXPECT_TRUE(client::whoami(vault));
    ++receives;
    if (!states.empty()) {
      state_now = states.front();
      states.pop_front();
    } else {
      state_now = connected();
    }
    if (hang_in_receive) {
      try {
        co_await occupy(std::chrono::minutes(5));
      } catch (const boost::system::system_error&) {
        receive_cut_short = true;
        throw;
      }
    }
    if (finish_receive_after_leaving) {
      co_await asio::this_coro::throw_if_cancelled(false);
      co_await client::on_worker([] {
        std::this_thread::sleep_for(600ms);
        return 0;
      });
    }
    co_await occupy(busy_for);
    if (receipts.empty()) co_return client::ReceiveOutcome{};
    auto r = std::move(receipts.front());
    receipts.pop_front();
    co_return r;
  }

  asio::awaitable<Result<void>> mark_shown(const client::Unlocked& vault,
                                           std::span<const std::int64_t> ids) override {
    EXPECT_TRUE(client::whoami(vault));
    marked.insert(marked.end(), ids.begin(), ids.end());
    if (screen != nullptr) printed_when_marked = contents(screen);
    if (mark_results.empty()) co_return Result<void>{};
    auto r = std::move(mark_results.front());
    mark_results.pop_front();
    co_return r;
  }

 private:
  bool busy_ = false;
  std::int64_t last_id_ = 100;
  asio::awaitable<void> occupy(std::chrono::milliseconds d) {
    if (busy_) overlapped = true;
    busy_ = true;
    struct Free {
      bool& b;
      ~Free() { b = false; }
    } free{busy_};
    co_await pause(d);
  }
};

// One typed step: wait, then write the text (none: close the input).
struct Keys {
  std::chrono::milliseconds after;
  std::optional<std::string> text;
};

struct ChatRun {
  Result<bool> result = false;
  std::string out;
  std::string err;
};

std::string contents(std::FILE* f) {
  std::string s;
  std::fflush(f);
  char buf[4096];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(::fileno(f), buf, sizeof buf, at);
    if (n <= 0) break;
    s.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  return s;
}

class Chat : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path db = dir / "v.db";
  std::string own;
  proto::Address bob = address_of(7);
  proto::Address carol = address_of(9);
  std::shared_ptr<ScriptedRelay> scripted = std::make_shared<ScriptedRelay>();
  ScriptedRelay& relay = *scripted;
  std::shared_ptr<client::ConversationRelay> via = scripted;  // none: the real relay client
  std::chrono::milliseconds send_limit = client::kSendLimit;
  std::string url = "ws://127.0.0.1:9";

  void SetUp() override {
    auto made = client::init(db, "pw");
    ASSERT_TRUE(made);
    own = proto::to_bech32(made->address);
    ASSERT_TRUE(client::contacts_add(db, "pw", proto::to_bech32(bob), "Bob"));
  }

  // Runs one chat with Bob. A schedule with pauses starts once the first
  // prompt is on the screen (the vault's key derivation takes a while), and
  // so does the SIGINT of `interrupt_at_prompt`. A watchdog bounds it all.
  // With `one_stream` both streams go to one file, in the order written, and
  // `out` holds it.
  ChatRun chat(std::vector<Keys> keys, std::chrono::milliseconds poll = std::chrono::hours(1),
               std::string_view passphrase = "pw", bool interrupt_at_prompt = false,
               bool one_stream = false) {
    // The chat takes an unlocked vault; a wrong passphrase ends the start
    // before anything is printed, as the program's own unlock does.
    auto unlocked = client::Unlocked::unlock(db, passphrase);
    if (!unlocked) {
      ChatRun refused;
      refused.result = std::unexpected(std::move(unlocked.error()));
      return refused;
    }
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    std::FILE* out = std::tmpfile();
    std::FILE* err = one_stream ? out : std::tmpfile();
    relay.screen = out;
    ChatRun run;
    bool finished = false;
    {
      asio::io_context io;
      LineReader lines(io.get_executor(), {.in_fd = fds[0],
                                           .prompt_fd = ::fileno(out),
                                           .max_line = kMaxSecretLine,
                                           .use_terminal = false});
      const ChatSettings settings{.console = {out, err},
                                  .relay = via,
                                  .poll_interval = poll,
                                  .send_limit = send_limit,
                                  .watch_interrupt = interrupt_at_prompt};
      asio::co_spawn(io, chat_loop(*unlocked, bob, url, lines, settings),
                     [&](std::exception_ptr e, Result<bool> r) {
                       EXPECT_FALSE(e);
                       run.result = std::move(r);
                       finished = true;
                       io.stop();
                     });
      int writer = fds[1];
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            bool paced = interrupt_at_prompt;
            for (const Keys& k : keys) paced = paced || k.after.count() > 0;
            for (int i = 0; paced && i < 500 && contents(out).find(kPrompt) == std::string::npos;
                 ++i) {
              co_await pause(20ms);
            }
            if (interrupt_at_prompt) ::kill(::getpid(), SIGINT);
            for (const Keys& k : keys) {
              co_await pause(k.after);
              if (!k.text) {
                ::close(writer);
                writer = -1;
                continue;
              }
              EXPECT_EQ(::write(writer, k.text->data(), k.text->size()),
                        static_cast<ssize_t>(k.text->size()));
            }
          },
          asio::detached);
      asio::steady_timer watchdog(io, std::chrono::seconds(20));
      watchdog.async_wait([&](boost::system::error_code ec) {
        if (!ec) io.stop();
      });
      io.run();
      // A worker thread may still be inside its hand-back to this runtime.
      client::wait_for_workers();
      if (writer >= 0) ::close(writer);
    }
    EXPECT_TRUE(finished) << "the chat did not end in time";
    ::close(fds[0]);
    run.out = contents(out);
    run.err = one_stream ? std::string() : contents(err);
    relay.screen = nullptr;
    std::fclose(out);
    if (!one_stream) std::fclose(err);
    return run;
  }
};

std::vector<Keys> typed(const std::string& text) {
  return {{0ms, text}, {0ms, std::nullopt}};
}

TEST_F(Chat, TypedLinesAndCommands) {
  const struct {
    std::string input;
    std::string shown;  // after the header
    std::vector<std::string> sent;
    bool leave;
  } cases[] = {
      {"  hello there  \n/quit\n", "我: hello there\n" + kPrompt, {"hello there"}, false},
      {"   \n\t\n/exit\nnever read\n", kPrompt + kPrompt, {}, true},
      {"/help\n", kHelp + kPrompt, {}, false},
      {"/me\n/quit\n", "你的完整地址：<own>\n" + kPrompt, {}, false},
      {"/help me\n/HELP\n/\n/quit please\n",
       "未知指令 /help me（輸入 /help 看說明）\n" + kPrompt +
           "未知指令 /HELP（輸入 /help 看說明）\n" + kPrompt + "未知指令 /（輸入 /help 看說明）\n" +
           kPrompt + "未知指令 /quit please（輸入 /help 看說明）\n" + kPrompt,
       {},
       false},
      {"one\r\ntwo\n", "我: one\n" + kPrompt + "我: two\n" + kPrompt, {"one", "two"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    relay.sent.clear();
    const ChatRun r = chat(typed(c.input));
    ASSERT_TRUE(r.result) << r.result.error().message();
    EXPECT_EQ(*r.result, c.leave);
    std::string shown = c.shown;
    if (const auto at = shown.find("<own>"); at != std::string::npos) shown.replace(at, 5, own);
    EXPECT_EQ(r.out, header("Bob") + shown);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(relay.sent, c.sent);
  }
}

TEST_F(Chat, HeaderNamesThePeerByNicknameOrShortAddress) {
  ASSERT_TRUE(client::contacts_add(db, "pw", proto::to_bech32(bob), "B\x1b]0;x\ab"));
  EXPECT_EQ(chat(typed("")).out, header("B\xEF\xBF\xBD]0;x\xEF\xBF\xBD"
                                        "b"));
  bob = address_of(42);  // no contact at all
  EXPECT_EQ(chat(typed("")).out, header(short_of(proto::to_bech32(bob))));
}

TEST_F(Chat, AFailedSendIsReportedAndTheChatGoesOn) {
  relay.send_results.push_back(std::unexpected(CliError::relay("refused \x1b[31mred\nline")));
  const ChatRun r = chat(typed("first\nsecond\n"));
  ASSERT_TRUE(r.result);
  EXPECT_EQ(r.err,
            "[送出失敗：無法與中繼站通訊：relay connection error: refused "
            "\xEF\xBF\xBD[31mred\xEF\xBF\xBDline]\n");
  EXPECT_EQ(r.out, header("Bob") + kPrompt + "我: second\n" + kPrompt);
  EXPECT_EQ(relay.sent, (std::vector<std::string>{"first", "second"}));
}

TEST_F(Chat, AStartThatCannotOpenTheVaultPrintsNothing) {
  const ChatRun r = chat(typed("hello\n"), std::chrono::hours(1), "wrong");
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error().message(), CliError::bad_passphrase().message());
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(relay.sent.size(), 0u);
}

TEST_F(Chat, ThePollerShowsEverySenderFilteredAndReportsFailures) {
  relay.receipts.push_back(messages({
      message(bob, "hello", 1),
      message(carol, "from a stranger", 2),
      message(bob, "bad \xff\xfe bytes", 3),
      message(bob, "a\nBob: forged\r\x1b[2J", 4),
  }));
  relay.receipts.push_back(std::unexpected(CliError::unexpected_reply("no messages")));
  const ChatRun r = chat({{600ms, "/quit\n"}}, 100ms);
  ASSERT_TRUE(r.result);
  const std::string carol_name = short_of(proto::to_bech32(carol));
  EXPECT_EQ(r.out,
            header("Bob") + "\nBob: hello\n" + kPrompt + "\n" + carol_name + ": from a stranger\n" +
                kPrompt + "\nBob: bad \xEF\xBF\xBD\xEF\xBF\xBD bytes\n" + kPrompt +
                "\nBob: a\n    Bob: forged\xEF\xBF\xBD\xEF\xBF\xBD[2J\n" + kPrompt + kPrompt);
  EXPECT_EQ(r.err, "\n[收訊錯誤：中繼站的回覆無法辨識：" +
                       CliError::unexpected_reply("no messages").message() + "]\n");
  EXPECT_GE(relay.receives, 3);
  EXPECT_EQ(relay.marked, (std::vector<std::int64_t>{1, 2, 3, 4}));
}

TEST_F(Chat, SendAndReceiveNeverOverlap) {
  relay.busy_for = 30ms;
  std::vector<Keys> keys;
  for (int i = 0; i < 6; ++i) keys.push_back({25ms, "line " + std::to_string(i) + "\n"});
  keys.push_back({100ms, "/quit\n"});
  const ChatRun r = chat(keys, 10ms);
  ASSERT_TRUE(r.result);
  EXPECT_EQ(relay.sent.size(), 6u);
  EXPECT_GE(relay.receives, 2);
  EXPECT_FALSE(relay.overlapped);
}

TEST_F(Chat, LeavingCancelsAReceiveInProgress) {
  relay.hang_in_receive = true;
  for (const std::string way : {"/quit\n", "/exit\n", ""}) {
    SCOPED_TRACE(way);
    relay.receive_cut_short = false;
    std::vector<Keys> keys{{300ms, way}};
    if (way.empty()) keys = {{300ms, std::nullopt}};
    // The watchdog would fail the run long before the scripted receive ends.
    const ChatRun r = chat(keys, 10ms);
    ASSERT_TRUE(r.result);
    EXPECT_EQ(*r.result, way == "/exit\n");
    EXPECT_TRUE(relay.receive_cut_short);
  }
}

// The real receive, stuck on a relay that takes the connection and never
// answers, is cut short by leaving: nothing is reported, and the vault is
// left open to the next user.
TEST_F(Chat, LeavingCutsShortARealReceiveThatWaitsOnTheRelay) {
  asio::io_context listener_io;
  asio::ip::tcp::acceptor silent(listener_io, {asio::ip::address_v4::loopback(), 0});
  url = "ws://127.0.0.1:" + std::to_string(silent.local_endpoint().port());
  via = nullptr;
  const ChatRun r = chat({{1500ms, "/quit\n"}}, 10ms);
  ASSERT_TRUE(r.result);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(client::contacts_add(db, "pw", proto::to_bech32(carol), "Carol"));
}

TEST_F(Chat, CtrlCWhileWaitingLeavesAndRestoresTheDefaultAction) {
  const ChatRun r = chat({}, std::chrono::hours(1), "pw", true);
  ASSERT_TRUE(r.result);
  EXPECT_FALSE(*r.result);
  EXPECT_EQ(r.out, header("Bob") + "\n離開聊天。\n");
  struct sigaction now {};
  ASSERT_EQ(::sigaction(SIGINT, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

// A line kept in the outbox says so; once a later send or poll delivers it
// or gives it up, the chat tells by the line's own words, and names the
// recipient of one it did not type.
TEST_F(Chat, QueuedLinesAreReportedWhenDeliveredOrGivenUp) {
  relay.send_results.push_back(outcome(11, client::Delivery::Queued));
  relay.send_results.push_back(
      outcome(12, client::Delivery::Sent, {report(11, bob, client::Delivery::Sent)}));
  relay.send_results.push_back(outcome(13, client::Delivery::Queued));
  relay.send_results.push_back(outcome(14, client::Delivery::Queued));
  client::ReceiveOutcome polled;
  polled.outbox = {report(13, bob, client::Delivery::Failed, CliError::relay("refused")),
                   report(14, bob, client::Delivery::Queued, CliError::relay("down")),
                   report(77, carol, client::Delivery::Sent),
                   report(78, bob, client::Delivery::Failed, CliError::relay("gone"))};
  // The first receive, at once, brings nothing; the next one the reports.
  relay.receipts.push_back(client::ReceiveOutcome{});
  relay.receipts.push_back(std::move(polled));
  const ChatRun r = chat({{0ms, "first\nsecond\nthird\nfourth\n"}, {1500ms, "/quit\n"}}, 700ms,
                         "pw", false, true);
  ASSERT_TRUE(r.result);
  const std::string carol_name = short_of(proto::to_bech32(carol));
  EXPECT_EQ(r.out,
            header("Bob") + "我: first（尚未送出，稍後重試）\n" + kPrompt +
                "[已送出：first]\n我: second\n" + kPrompt + "我: third（尚未送出，稍後重試）\n" +
                kPrompt + "我: fourth（尚未送出，稍後重試）\n" + kPrompt +
                "\n[送出失敗：third：無法與中繼站通訊：relay connection error: refused]\n" +
                kPrompt + "\n[先前未送出的訊息已送出給 " + carol_name + "]\n" + kPrompt +
                "\n[送出失敗：先前的訊息：無法與中繼站通訊：relay connection error: gone]\n" +
                kPrompt);
}

// One poll shows what happened in order: our older messages, the notices,
// then the messages, which are marked shown once printed; a failed
// acknowledgement and then a failed marking come after them. Another device taking over is said
// once while it lasts.
TEST_F(Chat, APollShowsReportsNoticesMessagesThenMarksThem) {
  client::ReceiveOutcome first;
  first.outbox = {report(5, bob, client::Delivery::Sent)};
  first.notices = {{client::Notice::Kind::OtherDevice, std::nullopt, 0},
                   {client::Notice::Kind::Unverified, carol, 2},
                   {client::Notice::Kind::Unopenable, std::nullopt, 3}};
  first.messages = {message(bob, "hello", 41), message(carol, "hi", 42)};
  first.ack_error = CliError::unexpected_reply("ack lost");
  relay.receipts.push_back(std::move(first));
  relay.mark_results.push_back(std::unexpected(CliError::relay("busy")));
  client::ReceiveOutcome other_device;
  other_device.notices = {{client::Notice::Kind::OtherDevice, std::nullopt, 0}};
  relay.receipts.push_back(other_device);
  relay.receipts.push_back(client::ReceiveOutcome{});
  relay.receipts.push_back(other_device);

  const ChatRun r = chat({{1200ms, "/quit\n"}}, 100ms, "pw", false, true);
  ASSERT_TRUE(r.result);
  EXPECT_GE(relay.receives, 4);
  const std::string carol_name = short_of(proto::to_bech32(carol));
  const std::string elsewhere =
      "\n[此身分現在改由另一台裝置接收訊息；寄給你的新訊息會在那台裝置上讀取。]\n" + kPrompt;
  const std::string shown = header("Bob") + "\n[先前未送出的訊息已送出給 Bob]\n" + kPrompt +
                            elsewhere + "\n[來自 " + carol_name +
                            " 的 2 則訊息無法驗證（對方的裝置已更換），已捨棄。]\n" + kPrompt +
                            "\n[有 3 則訊息無法解密，已捨棄。]\n" + kPrompt + "\nBob: hello\n" +
                            kPrompt + "\n" + carol_name + ": hi\n" + kPrompt;
  // The acknowledgement belongs to the receive; the marking follows the
  // printing, so its failure comes after.
  EXPECT_EQ(r.out, shown + "\n[收訊錯誤：中繼站的回覆無法辨識：" +
                       CliError::unexpected_reply("ack lost").message() + "]\n" + kPrompt +
                       "\n[收訊錯誤：無法與中繼站通訊：relay connection error: busy]\n" + kPrompt +
                       elsewhere);
  EXPECT_EQ(relay.marked, (std::vector<std::int64_t>{41, 42}));
  EXPECT_TRUE(relay.printed_when_marked.starts_with(shown)) << relay.printed_when_marked;
}

// A receive that ends after the chat was left brings messages nobody saw:
// they stay unshown for the next receive.
TEST_F(Chat, MessagesOfAReceiveThatEndsAfterLeavingAreNotMarked) {
  relay.finish_receive_after_leaving = true;
  relay.receipts.push_back(messages({message(bob, "late", 7)}));
  const ChatRun r = chat({{200ms, "/quit\n"}}, 10ms);
  ASSERT_TRUE(r.result);
  EXPECT_EQ(relay.receives, 1);
  EXPECT_EQ(r.out, header("Bob"));
  EXPECT_TRUE(relay.marked.empty());
}

// Both chats give a send the same time, counted once it has the relay to
// itself: a line kept by then is reported waiting and goes out later, one
// not kept is reported out of time.
TEST_F(Chat, ASendOutOfTimeIsQueuedWhenKeptAndFailedOtherwise) {
  send_limit = 200ms;
  relay.busy_for = 1500ms;
  for (const bool kept : {true, false}) {
    SCOPED_TRACE(kept);
    relay.keep_before_busy = kept;
    const ChatRun r = chat(typed("slow\n"));
    ASSERT_TRUE(r.result);
    if (kept) {
      EXPECT_EQ(r.out, header("Bob") + "我: slow（尚未送出，稍後重試）\n" + kPrompt);
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.out, header("Bob") + kPrompt);
      EXPECT_EQ(r.err, "[送出失敗：送出逾時]\n");
    }
  }
}

// A relay that cannot be reached is one line when it goes and one when it
// is back, not a line per failed receive; other failures still get theirs.
TEST_F(Chat, TheConnectionIsALineWhenLostAndOneWhenBack) {
  client::LinkState down;
  down.kind = client::LinkState::Kind::Waiting;
  down.reason = "relay connection error: refused";
  down.retry_at = std::chrono::steady_clock::now() + 1500ms;
  client::LinkState soon = down;
  soon.retry_at = std::chrono::steady_clock::now();
  relay.states = {down, soon, soon};
  for (int i = 0; i < 3; ++i) {
    relay.receipts.push_back(std::unexpected(CliError::relay("refused")));
  }
  relay.receipts.push_back(messages({message(bob, "back", 5)}));
  const ChatRun r = chat({{2500ms, "/quit\n"}}, 100ms, "pw", false, true);
  ASSERT_TRUE(r.result);
  EXPECT_EQ(r.out, header("Bob") +
                       "\n[與中繼站的連線中斷：relay connection error: refused；2 秒後重試]\n" +
                       kPrompt + "\n[已重新連上中繼站]\n" + kPrompt + "\nBob: back\n" + kPrompt);
}

}  // namespace
}  // namespace qelvo::app
