#include "app/chat.h"

#include <signal.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/secret.h"
#include "base/text.h"
#include "base/utf8.h"
#include "client/commands.h"
#include "client/display.h"
#include "client/worker.h"

namespace qelvo::app {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using client::CliError;
using client::Result;

asio::awaitable<Result<client::SendOutcome>> LiveChatRelay::send(const client::Unlocked& vault,
                                                                 std::string_view recipient,
                                                                 std::string_view text,
                                                                 std::string_view relay_url) {
  client::Link* through = co_await link(relay_url);
  auto sent = co_await client::send(vault, *through, recipient, text);
  co_return sent;
}

asio::awaitable<Result<client::ReceiveOutcome>> LiveChatRelay::receive(
    const client::Unlocked& vault, std::string_view relay_url) {
  client::Link* through = co_await link(relay_url);
  auto got = co_await client::receive(vault, *through);
  co_return got;
}

asio::awaitable<client::Link*> LiveChatRelay::link(std::string_view relay_url) {
  if (!link_ || link_->url() != relay_url) {
    link_ =
        std::make_unique<client::Link>(co_await asio::this_coro::executor, std::string(relay_url));
  }
  co_return link_.get();
}

asio::awaitable<Result<void>> LiveChatRelay::mark_shown(const client::Unlocked& vault,
                                                        std::span<const std::int64_t> message_ids) {
  auto marked = co_await client::on_worker([&] { return client::mark_shown(vault, message_ids); });
  co_return marked;
}

namespace {

const std::string kPrompt = "你 > ";
// Later lines of a peer's body start here, so no body can pass for a line of
// its own (another sender's message, a prompt, an error).
constexpr std::string_view kBodyIndent = "    ";

using Nicknames = std::map<proto::Address, std::optional<std::string>>;

// Whole pieces of output, written and flushed one writer at a time, so the
// poller's lines never land inside the input loop's and the other way round.
class Terminal {
 public:
  explicit Terminal(Console console) : console_(console) {}

  std::FILE* out_file() const { return console_.out; }
  std::FILE* err_file() const { return console_.err; }

  void out(std::string_view text) { write({{console_.out, std::string(text)}}); }
  void err_then_prompt(std::string_view text) {
    write({{console_.err, std::string(text)}, {console_.out, kPrompt}});
  }
  void write(const std::vector<std::pair<std::FILE*, std::string>>& pieces) {
    const std::lock_guard hold(mutex_);
    for (const auto& [file, text] : pieces) {
      std::fwrite(text.data(), 1, text.size(), file);
      // A failed flush leaves nothing to do: the chat goes on.
      (void)std::fflush(file);
    }
  }

 private:
  Console console_;
  std::mutex mutex_;
};

// An asynchronous mutual-exclusion lock: a channel with room for one token.
// Taking the lock puts the token in (waiting while another holder's token is
// there); releasing takes it out, which lets the next waiter in.
class ChatLock {
 public:
  explicit ChatLock(const asio::any_io_executor& executor) : slot_(executor, 1) {}

  class Held {
   public:
    explicit Held(ChatLock& lock) : lock_(&lock) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() {
      lock_->slot_.try_receive([](boost::system::error_code) {});
    }

   private:
    ChatLock* lock_;
  };

  // A cancelled wait never took the lock and leaves nothing to release.
  asio::awaitable<void> acquire() {
    co_await slot_.async_send(boost::system::error_code{}, asio::use_awaitable);
  }

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code)> slot_;
};

// What one conversation holds; both tasks use it and it outlives them.
struct ChatState {
  ChatState(Console console, const asio::any_io_executor& executor)
      : screen(console), lock(executor) {}
  const client::Unlocked* vault = nullptr;
  std::string relay_url;
  std::string peer_text;
  std::string own_text;
  Nicknames nicknames;
  // Lines typed in this chat that are queued, by message id, so that their
  // later delivery can be reported by their own words.
  std::map<std::int64_t, std::string> queued;
  // Another device receives for this identity: said once, not at every poll,
  // and again only after a poll without it.
  bool told_other_device = false;
  ChatRelay* relay = nullptr;
  std::chrono::milliseconds interval{};
  bool input_started = false;
  bool watch_started = false;
  bool poller_started = false;
  bool waiting_for_line = false;
  Terminal screen;
  ChatLock lock;
};

std::string shown_name(const Nicknames& nicknames, const proto::Address& address) {
  std::optional<std::string_view> nickname;
  if (const auto it = nicknames.find(address); it != nicknames.end() && it->second) {
    nickname = *it->second;
  }
  return base::neutralize(client::display_name(address, nickname), base::Lines::Single);
}

std::string error_text(const CliError& error) {
  return base::neutralize(error.message(), base::Lines::Single);
}

void print_help(Terminal& screen) {
  screen.out(
      "可用指令：\n"
      "  /help  顯示這份說明\n"
      "  /me    顯示自己的完整地址\n"
      "  /quit  離開聊天，回到主選單\n"
      "  /exit  離開整個程式\n" +
      kPrompt);
}

using Pieces = std::vector<std::pair<std::FILE*, std::string>>;

// Older queued messages a send or a poll delivered or gave up on, each a line
// of its own after `lead`. Those typed in this chat are named by their words.
void add_outbox_reports(ChatState& s, const std::vector<client::OutboxReport>& reports,
                        std::string_view lead, bool prompt_after_each, Pieces& out) {
  for (const client::OutboxReport& r : reports) {
    if (r.delivery == client::Delivery::Queued) continue;
    std::optional<std::string> words;
    if (const auto it = s.queued.find(r.message_id); it != s.queued.end()) {
      words = std::move(it->second);
      s.queued.erase(it);
    }
    if (r.delivery == client::Delivery::Sent) {
      const std::string line =
          words ? "[已送出：" + *words + "]"
                : "[先前未送出的訊息已送出給 " + shown_name(s.nicknames, r.peer) + "]";
      out.emplace_back(s.screen.out_file(), std::string(lead) + line + "\n");
    } else {
      const std::string reason = r.error ? error_text(*r.error) : std::string();
      out.emplace_back(s.screen.err_file(), std::string(lead) + "[送出失敗：" +
                                                (words ? *words : "先前的訊息") + "：" + reason +
                                                "]\n");
    }
    if (prompt_after_each) out.emplace_back(s.screen.out_file(), kPrompt);
  }
}

std::optional<std::string> notice_text(ChatState& s, const client::Notice& n) {
  switch (n.kind) {
    case client::Notice::Kind::OtherDevice:
      if (s.told_other_device) return std::nullopt;
      s.told_other_device = true;
      return "此身分現在改由另一台裝置接收訊息；寄給你的新訊息會在那台裝置上讀取。";
    case client::Notice::Kind::Unverified: {
      const std::string who = n.sender ? shown_name(s.nicknames, *n.sender) : "?";
      return "來自 " + who + " 的 " + std::to_string(n.count) +
             " 則訊息無法驗證（對方的裝置已更換），已捨棄。";
    }
    case client::Notice::Kind::Unopenable:
      return "有 " + std::to_string(n.count) + " 則訊息無法解密，已捨棄。";
  }
  return std::nullopt;
}

asio::awaitable<void> send_line(ChatState& s, std::string_view text) {
  co_await s.lock.acquire();
  const ChatLock::Held held(s.lock);
  auto sent = co_await s.relay->send(*s.vault, s.peer_text, text, s.relay_url);
  if (!sent) {
    s.screen.err_then_prompt("[送出失敗：" + error_text(sent.error()) + "]\n");
    co_return;
  }
  // The older messages went out first, so they are reported first.
  Pieces out;
  add_outbox_reports(s, sent->earlier, "", false, out);
  // The user's own words are shown as typed.
  if (sent->delivery == client::Delivery::Sent) {
    out.emplace_back(s.screen.out_file(), "我: " + std::string(text) + "\n" + kPrompt);
  } else {
    s.queued[sent->message_id] = std::string(text);
    out.emplace_back(s.screen.out_file(),
                     "我: " + std::string(text) + "（尚未送出，稍後重試）\n" + kPrompt);
  }
  s.screen.write(out);
}

// The chat's three tasks (input loop, Ctrl-C watch, poller) run as one group
// that ends when the first of them ends and stops the others. A task stopped
// before it has suspended once makes the runtime's own hand-back of its
// outcome throw past every handler (Asio 1.81), so each task marks itself
// started and suspends once first, and no task ends before all have started.
template <class T>
asio::awaitable<T> started(bool& flag, asio::awaitable<T> inner) {
  co_await asio::this_coro::throw_if_cancelled(false);
  flag = true;
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_await asio::this_coro::throw_if_cancelled(true);
  co_return co_await std::move(inner);
}

asio::awaitable<void> all_started(const ChatState& s) {
  while (!(s.input_started && s.watch_started && s.poller_started)) {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
}

// Ends on the first Ctrl-C that comes while the input loop waits for a line;
// one during a send is let go, so a send is never cut off.
asio::awaitable<void> watch_ctrl_c(ChatState& s, asio::signal_set* ctrl_c) {
  if (ctrl_c == nullptr) {
    asio::steady_timer never(co_await asio::this_coro::executor,
                             asio::steady_timer::time_point::max());
    co_await never.async_wait(asio::use_awaitable);
  }
  for (;;) {
    co_await ctrl_c->async_wait(asio::use_awaitable);
    if (s.waiting_for_line) break;
  }
  co_await all_started(s);
  s.screen.out("\n離開聊天。\n");
}

// True after "/exit"; false after "/quit", the end of input or a read error.
asio::awaitable<bool> talk(ChatState& s, LineReader& lines) {
  for (;;) {
    s.waiting_for_line = true;
    auto next = co_await lines.read_line();
    s.waiting_for_line = false;
    // A read error ends the chat as quietly as the end of input.
    if (!next || !*next) co_return false;
    const base::Secret& line = **next;
    const std::string text(base::trim_unicode_space(line.view()));
    if (text.empty()) {
      s.screen.out(kPrompt);
    } else if (text == "/help") {
      print_help(s.screen);
    } else if (text == "/me") {
      s.screen.out("你的完整地址：" + s.own_text + "\n" + kPrompt);
    } else if (text == "/quit") {
      co_return false;
    } else if (text == "/exit") {
      co_return true;
    } else if (text.starts_with('/')) {
      s.screen.out("未知指令 /" + text.substr(1) + "（輸入 /help 看說明）\n" + kPrompt);
    } else {
      co_await send_line(s, text);
    }
  }
}

asio::awaitable<bool> input_loop(ChatState& s, LineReader& lines) {
  const bool leave = co_await talk(s, lines);
  co_await all_started(s);
  co_return leave;
}

// Shows what one receive brought, in the order it happened: our older
// messages delivered or given up, the notices, then the messages, which are
// marked shown only once printed. A failed acknowledgement or marking comes
// last: the messages are on the screen already.
asio::awaitable<void> show(ChatState& s, client::ReceiveOutcome& got) {
  Pieces out;
  add_outbox_reports(s, got.outbox, "\n", true, out);
  bool other_device = false;
  for (const client::Notice& n : got.notices) {
    other_device = other_device || n.kind == client::Notice::Kind::OtherDevice;
    if (auto text = notice_text(s, n)) {
      out.emplace_back(s.screen.err_file(), "\n[" + *text + "]\n");
      out.emplace_back(s.screen.out_file(), kPrompt);
    }
  }
  if (!other_device) s.told_other_device = false;
  std::vector<std::int64_t> shown;
  for (const auto& m : got.messages) {
    const std::string body =
        base::neutralize(base::utf8_lossy(m.body), base::Lines::Multi, kBodyIndent);
    out.emplace_back(s.screen.out_file(),
                     "\n" + shown_name(s.nicknames, m.from) + ": " + body + "\n" + kPrompt);
    shown.push_back(m.message_id);
  }
  s.screen.write(out);
  if (!shown.empty()) {
    auto marked = co_await s.relay->mark_shown(*s.vault, shown);
    if (!marked) s.screen.err_then_prompt("\n[收訊錯誤：" + error_text(marked.error()) + "]\n");
  }
  if (got.ack_error) {
    s.screen.err_then_prompt("\n[收訊錯誤：" + error_text(*got.ack_error) + "]\n");
  }
}

// Runs until it is cancelled; a cancel also lands in the middle of a receive,
// which then stores nothing of its run.
asio::awaitable<void> poll_forever(ChatState& s) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(s.interval);
    co_await timer.async_wait(asio::use_awaitable);
    Result<client::ReceiveOutcome> got;
    {
      co_await s.lock.acquire();
      const ChatLock::Held held(s.lock);
      got = co_await s.relay->receive(*s.vault, s.relay_url);
    }
    // A receive cut short by leaving may come back as a failure of its own,
    // or with messages: the chat is over by then and shows nothing more, so
    // those stay unshown for the next receive.
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
    if (!got) {
      s.screen.err_then_prompt("\n[收訊錯誤：" + error_text(got.error()) + "]\n");
      continue;
    }
    // Printing and marking are one step: leaving now does not cut in between,
    // where the messages would come back and be shown twice.
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await show(s, *got);
    co_await asio::this_coro::throw_if_cancelled(true);
  }
}

}  // namespace

asio::awaitable<Result<bool>> chat_loop(const client::Unlocked& vault, const proto::Address& peer,
                                        std::string_view relay_url, LineReader& lines,
                                        const ChatSettings& settings) {
  const auto executor = co_await asio::this_coro::executor;
  // One strand for both tasks: the state they share is touched by one at a time.
  const asio::any_io_executor strand = asio::make_strand(executor);
  ChatState s(settings.console, strand);
  s.vault = &vault;
  s.relay_url = std::string(relay_url);
  s.peer_text = proto::to_bech32(peer);
  s.interval = settings.poll_interval;
  LiveChatRelay live;
  s.relay = settings.relay != nullptr ? settings.relay : &live;

  // SQLite waits run on the workers, never on a thread that serves input.
  {
    auto me = co_await client::on_worker([&] { return client::whoami(vault); });
    if (!me) co_return std::unexpected(std::move(me.error()));
    s.own_text = proto::to_bech32(*me);
    auto contacts = co_await client::on_worker([&] { return client::contacts_list(vault); });
    if (!contacts) co_return std::unexpected(std::move(contacts.error()));
    for (auto& c : *contacts) s.nicknames[c.address] = std::move(c.nickname);
  }

  // Watched from before the first prompt, so Ctrl-C at that prompt already
  // leaves the chat. Releasing the set gives the signal back its default
  // action, so Ctrl-C outside a chat behaves as before it.
  std::optional<asio::signal_set> ctrl_c;
  if (settings.watch_interrupt) {
    ctrl_c.emplace(strand);
    boost::system::error_code added;
    ctrl_c->add(SIGINT, added);
    if (added) ctrl_c.reset();
  }

  s.screen.out("\n════════ 與 " + shown_name(s.nicknames, peer) + " 聊天 ════════\n" +
               "輸入訊息後按 Enter 送出。指令：/help  /me  /quit  /exit\n" +
               "────────────────────────────\n" + kPrompt);

  // The group ends with the first task to end (the poller never does on its
  // own), cancels the others, and waits until they have stopped.
  // Named first (GCC 12; see client/worker.h).
  asio::signal_set* watched = ctrl_c ? &*ctrl_c : nullptr;
  auto input_task =
      asio::co_spawn(strand, started(s.input_started, input_loop(s, lines)), asio::deferred);
  auto watch_task =
      asio::co_spawn(strand, started(s.watch_started, watch_ctrl_c(s, watched)), asio::deferred);
  auto poll_task =
      asio::co_spawn(strand, started(s.poller_started, poll_forever(s)), asio::deferred);
  auto group = asio::experimental::make_parallel_group(std::move(input_task), std::move(watch_task),
                                                       std::move(poll_task));
  auto [order, input_failure, leave, watch_failure, poller_failure] =
      co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  switch (order[0]) {
    case 0:
      if (input_failure) std::rethrow_exception(input_failure);
      break;
    case 1:
      if (watch_failure) std::rethrow_exception(watch_failure);
      co_return false;
    default:
      if (poller_failure) std::rethrow_exception(poller_failure);
      co_return false;
  }
  co_return leave;
}

}  // namespace qelvo::app
