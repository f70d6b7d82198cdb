// The guided program driven in-process: answers from a pipe, output to a
// file, and a recording stand-in for the relay traffic and the line chat.
#include "app/menus.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "client/commands.h"
#include "client/display.h"
#include "client/profiles.h"
#include "client/worker.h"
#include "tests/support/fs.h"

namespace qelvo::app {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using qelvo::testing::ScopedEnv;
using qelvo::testing::TempDir;

struct Call {
  std::string what;  // "publish", "flush" or "chat"
  fs::path vault;
  bool opens = false;  // the vault handed over opens with its key
  std::string relay;
  std::string peer;   // chat only
  std::string typed;  // chat only: the line the chat read from the shared reader
};

client::PublishOutcome published(bool replaced_other_device = false) {
  client::PublishOutcome p;
  p.published = 20;
  p.replaced_other_device = replaced_other_device;
  return p;
}

class RecordingNetwork final : public Network {
  static bool opens(const client::Unlocked& vault) { return client::whoami(vault).has_value(); }

 public:
  std::vector<Call> calls;
  client::Result<client::PublishOutcome> publish_result = published();
  client::Result<std::vector<client::OutboxReport>> flush_result =
      std::vector<client::OutboxReport>{};
  // One answer a chat, in turn.
  std::deque<client::Result<bool>> chat_results;

  asio::awaitable<client::Result<client::PublishOutcome>> publish(const client::Unlocked& vault,
                                                                  std::string_view relay_url,
                                                                  std::uint64_t one_time) override {
    EXPECT_EQ(one_time, 20u);
    calls.push_back({"publish", vault.path(), opens(vault), std::string(relay_url), {}, {}});
    co_return publish_result;
  }

  asio::awaitable<client::Result<std::vector<client::OutboxReport>>> flush_outbox(
      const client::Unlocked& vault, std::string_view relay_url) override {
    calls.push_back({"flush", vault.path(), opens(vault), std::string(relay_url), {}, {}});
    co_return flush_result;
  }

  asio::awaitable<client::Result<bool>> chat(const client::Unlocked& vault,
                                             const proto::Address& peer, std::string_view relay_url,
                                             LineReader& lines) override {
    auto line = co_await lines.read_line();
    calls.push_back({"chat", vault.path(), opens(vault), std::string(relay_url),
                     proto::to_bech32(peer),
                     line && *line ? std::string((*line)->view()) : "<none>"});
    const client::Result<bool> leave = chat_results.front();
    chat_results.pop_front();
    co_return leave;
  }
};

struct Outcome {
  client::Result<void> result;
  std::string out;
  std::string err;
};

// Runs the guided program over `input` with --db `db` (or the profiles when
// none is given).
Outcome guided(const std::string& input, const std::optional<fs::path>& db, Network& network) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  EXPECT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(fds[1]);
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  Outcome run{std::unexpected(client::CliError::no_home()), {}, {}};
  {
    asio::io_context io;
    LineReader lines(io.get_executor(), {.in_fd = fds[0],
                                         .prompt_fd = ::fileno(out),
                                         .max_line = kMaxSecretLine,
                                         .use_terminal = false});
    asio::co_spawn(io, interactive(db, Console{out, err}, lines, network),
                   [&](std::exception_ptr e, client::Result<void> r) {
                     EXPECT_FALSE(e);
                     run.result = std::move(r);
                   });
    io.run();
    // A worker thread may still be inside its hand-back to this runtime.
    client::wait_for_workers();
  }
  ::close(fds[0]);
  for (auto [f, s] : {std::pair{out, &run.out}, std::pair{err, &run.err}}) {
    std::fflush(f);
    std::rewind(f);
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s->append(buf, n);
    std::fclose(f);
  }
  return run;
}

class GuidedProgram : public ::testing::Test {
 protected:
  TempDir dir;
  ScopedEnv no_pass{"QELVO_PASSPHRASE", std::nullopt};
  ScopedEnv no_words{"QELVO_MNEMONIC", std::nullopt};
  ScopedEnv home{"HOME", dir.path().string()};
  RecordingNetwork net;
  fs::path db = dir / "v.db";

  std::string make_vault(const fs::path& path, const std::string& pass) {
    auto made = client::init(path, pass);
    EXPECT_TRUE(made);
    return made ? proto::to_bech32(made->address) : std::string();
  }
};

TEST_F(GuidedProgram, PublishesAfterLoginAndFromMyAddressToTheActiveRelay) {
  make_vault(db, "pw");
  ASSERT_TRUE(client::relay_urls_set(
      db, "pw", std::vector<std::string>{"ws://127.0.0.1:7", "ws://127.0.0.1:8"}));
  const Outcome ok = guided("pw\n4\n0\n", db, net);
  ASSERT_TRUE(ok.result) << ok.result.error().message();
  EXPECT_NE(ok.out.find("密碼（直接按 Enter 離開）: \n已向 relay 發布預備金鑰。\n"),
            std::string::npos)
      << ok.out;
  EXPECT_NE(ok.out.find("已重新發布 20 個一次性金鑰到 ws://127.0.0.1:7。\n"), std::string::npos);
  ASSERT_EQ(net.calls.size(), 3u);
  for (const Call& c : net.calls) {
    EXPECT_EQ(c.vault, db);
    EXPECT_TRUE(c.opens);
    EXPECT_EQ(c.relay, "ws://127.0.0.1:7");
  }
  EXPECT_EQ(net.calls[0].what, "publish");
  EXPECT_EQ(net.calls[1].what, "flush");
  EXPECT_EQ(net.calls[2].what, "publish");

  // Failures are only reported, with the error's text kept on its line.
  net.calls.clear();
  net.publish_result = std::unexpected(client::CliError::relay("refused\x1b[2J"));
  const Outcome failed = guided("pw\n4\n0\n", db, net);
  ASSERT_TRUE(failed.result);
  EXPECT_NE(
      failed.out.find(
          "（發布預備金鑰失敗：無法與中繼站通訊：relay connection error: refused\xEF\xBF\xBD[2J，"
          "可稍後在選單重試。）\n"),
      std::string::npos)
      << failed.out;
  EXPECT_NE(failed.out.find(
                "重新發布失敗：無法與中繼站通訊：relay connection error: refused\xEF\xBF\xBD[2J\n"),
            std::string::npos);
}

// Right after the login's publish, what an earlier run left in the outbox
// goes out to the active relay, and the user is told what became of it;
// an empty outbox says nothing.
TEST_F(GuidedProgram, AfterUnlockingTheOutboxIsSentAndReported) {
  make_vault(db, "pw");
  ASSERT_TRUE(client::relay_urls_set(db, "pw", std::vector<std::string>{"ws://127.0.0.1:7"}));
  const proto::Address peer{};
  const auto report = [&](client::Delivery d, std::optional<client::CliError> e = std::nullopt) {
    return client::OutboxReport{1, peer, d, std::nullopt, std::move(e)};
  };
  const std::string done = "已向 relay 發布預備金鑰。\n";
  const std::string replaced = "（另一台裝置先前為此身分發布了預備金鑰；現在改由本機接收訊息。）\n";
  const struct {
    const char* name;
    client::Result<client::PublishOutcome> publish;
    client::Result<std::vector<client::OutboxReport>> flush;
    std::string said;  // after the passphrase prompt, up to the main menu
  } cases[] = {
      {"nothing queued", published(), std::vector<client::OutboxReport>{}, done},
      {"another device had published", published(true), std::vector<client::OutboxReport>{},
       done + replaced},
      {"sent, given up and still waiting", published(),
       std::vector<client::OutboxReport>{
           report(client::Delivery::Sent),
           report(client::Delivery::Failed, client::CliError::relay("too\nbig")),
           report(client::Delivery::Sent),
           report(client::Delivery::Failed, client::CliError::relay("too\nbig")),
           report(client::Delivery::Failed, client::CliError::relay("gone")),
           report(client::Delivery::Queued, client::CliError::relay("slow down"))},
       done + "已送出 2 則先前未送出的訊息。\n" +
           "有 2 則先前的訊息無法送出：無法與中繼站通訊：relay connection error: too\xEF\xBF\xBD" +
           "big\n" + "有 1 則先前的訊息無法送出：無法與中繼站通訊：relay connection error: gone\n" +
           "（先前未送出的訊息稍後再試：無法與中繼站通訊：relay connection error: slow down）\n"},
      {"relay unreachable", std::unexpected(client::CliError::relay("down")),
       std::unexpected(client::CliError::relay("down")),
       "（發布預備金鑰失敗：無法與中繼站通訊：relay connection error: down，可稍後在選單重試。）\n"
       "（先前未送出的訊息稍後再試：無法與中繼站通訊：relay connection error: down）\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net.calls.clear();
    net.publish_result = c.publish;
    net.flush_result = c.flush;
    const Outcome run = guided("pw\n0\n", db, net);
    ASSERT_TRUE(run.result) << run.result.error().message();
    EXPECT_NE(run.out.find("密碼（直接按 Enter 離開）: \n" + c.said + "\n────"), std::string::npos)
        << run.out;
    ASSERT_EQ(net.calls.size(), 2u);
    EXPECT_EQ(net.calls[1].what, "flush");
    EXPECT_EQ(net.calls[1].relay, "ws://127.0.0.1:7");
  }
}

// The chat gets the chosen friend, the active relay and the same reader the
// menus use; its answer decides between the menu and leaving.
TEST_F(GuidedProgram, ChatWithAFriendSharesTheReaderAndDecidesWhetherToLeave) {
  make_vault(db, "pw");
  const std::string a = make_vault(dir / "a.db", "x");
  const std::string b = make_vault(dir / "b.db", "x");
  ASSERT_TRUE(client::contacts_add(db, "pw", a, "Ann"));
  ASSERT_TRUE(client::contacts_add(db, "pw", b, std::nullopt));
  ASSERT_TRUE(client::relay_urls_set(db, "pw", std::vector<std::string>{"ws://127.0.0.1:5"}));
  net.chat_results = {false, true};
  const Outcome run = guided("pw\n1\n2\nhello there\n1\n01\n/exit\n0\n", db, net);
  ASSERT_TRUE(run.result) << run.result.error().message();
  ASSERT_EQ(net.calls.size(), 4u);  // one publish, one flush, two chats
  EXPECT_EQ(net.calls[2].peer, b);
  EXPECT_EQ(net.calls[2].typed, "hello there");
  EXPECT_EQ(net.calls[2].relay, "ws://127.0.0.1:5");
  EXPECT_EQ(net.calls[3].peer, a);
  EXPECT_EQ(net.calls[3].typed, "/exit");
  // After the chat that asked to leave, the program says goodbye without
  // reading the last "0".
  EXPECT_TRUE(run.out.ends_with("選擇好友編號（Enter 取消）: 再見。\n")) << run.out;
  EXPECT_NE(run.out.find("  [1] Ann  (" + client::short_address(a) + ")\n  [2] " +
                         client::short_address(b) + "\n"),
            std::string::npos);
}

TEST_F(GuidedProgram, AnErrorOfTheChatEndsTheProgramWithIt) {
  make_vault(db, "pw");
  ASSERT_TRUE(client::contacts_add(db, "pw", make_vault(dir / "a.db", "x"), std::nullopt));
  net.chat_results = {
      std::unexpected(client::CliError::relay("the line chat is not available in this build yet"))};
  const Outcome run = guided("pw\n1\n1\n0\n", db, net);
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error().message(),
            "relay connection error: the line chat is not available in this build yet");
}

// Labels, file names and nicknames come from files and other people; none of
// them may move the cursor or break its line.
TEST_F(GuidedProgram, OutsideTextIsShownNeutralised) {
  const fs::path profiles = dir / ".qelvo";
  ASSERT_TRUE(client::create_private_dirs(profiles));
  const std::string a = make_vault(profiles / "a.db", "pw");
  ASSERT_TRUE(client::set_label(profiles / "a.db", "pw", "work\x1b]0;owned\x07\nline"));
  ASSERT_TRUE(client::contacts_add(profiles / "a.db", "pw", a, "Eve\x1b[1A"));
  ASSERT_TRUE(
      client::relay_urls_set(profiles / "a.db", "pw", std::vector<std::string>{"ws://x\r/evil"}));
  const Outcome run = guided("1\npw\n1\n\n5\n\n0\n", std::nullopt, net);
  ASSERT_TRUE(run.result) << run.result.error().message();
  EXPECT_EQ(run.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(run.out.find('\r'), std::string::npos);
  EXPECT_NE(run.out.find("  [1] work\xEF\xBF\xBD]0;owned\xEF\xBF\xBD\xEF\xBF\xBDline  ("),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("  [1] Eve\xEF\xBF\xBD[1A  ("), std::string::npos);
  EXPECT_NE(run.out.find("  [1] ws://x\xEF\xBF\xBD/evil  ← 使用中\n"), std::string::npos);
}

// A data directory that does not exist yet is made owner-only before any
// vault is put in it.
TEST_F(GuidedProgram, DataDirectoryIsMadePrivateBeforeTheFirstProfile) {
  const Outcome run = guided("0\n", std::nullopt, net);
  ASSERT_TRUE(run.result);
  EXPECT_EQ(qelvo::testing::mode_of(dir / ".qelvo"), 0700u);
  EXPECT_TRUE(fs::is_empty(dir / ".qelvo"));
}

TEST(MenuNumber, AcceptsOnlyAnOptionalPlusAndDigitsThatFit) {
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"0", 0},
      {"02", 2},
      {"+7", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {"1x", std::nullopt},
      {" 1", std::nullopt},  // trimming is the caller's
      {"１", std::nullopt},  // full-width digits are not ASCII digits
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_menu_number(text), want) << text;
}

}  // namespace
}  // namespace qelvo::app
