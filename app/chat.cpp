#include "app/chat.h"

#include <signal.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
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
#include <variant>
#include <vector>

#include "app/error_text.h"
#include "app/live_line.h"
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

namespace {

const std::string kPrompt = "你 > ";
constexpr std::string_view kSendTimedOut = "送出逾時";
// Later lines of a peer's body start here, so no body can pass for a line of
// its own (another sender's message, a prompt, an error).
constexpr std::string_view kBodyIndent = "    ";

using Nicknames = std::map<proto::Address, std::optional<std::string>>;

// Whole pieces of output, written and flushed one writer at a time, so the
// engine's reports never land inside the input loop's lines and the other way round.
class Terminal {
 public:
  explicit Terminal(Console console) : console_(console) {}

  std::FILE* out_file() const { return console_.out; }
  std::FILE* err_file() const { return console_.err; }

  // On a terminal the typed line is drawn by `live`, the prompt with it.
  void draw_lines_with(std::shared_ptr<LiveLine> live) {
    const std::lock_guard hold(mutex_);
    live_ = std::move(live);
  }

  void out(std::string_view text) { write({{console_.out, std::string(text)}}); }
  void err_then_prompt(std::string_view text) {
    write({{console_.err, std::string(text)}, {console_.out, kPrompt}});
  }
  void write(std::vector<std::pair<std::FILE*, std::string>> pieces) {
    const std::lock_guard hold(mutex_);
    if (!live_) {
      put(pieces);
      return;
    }
    // The live line draws the prompt itself, below what is printed here.
    bool prompt_after = false;
    if (!pieces.empty() && pieces.back().first == console_.out &&
        pieces.back().second.ends_with(kPrompt)) {
      pieces.back().second.resize(pieces.back().second.size() - kPrompt.size());
      prompt_after = true;
    }
    live_->print(
        [&](bool erased) {
          // The line feed that would have ended the typed line is not due:
          // that line is gone, and the output takes its place.
          if (erased && !pieces.empty() && pieces.front().second.starts_with('\n')) {
            pieces.front().second.erase(0, 1);
          }
          put(pieces);
        },
        prompt_after);
  }

 private:
  static void put(const std::vector<std::pair<std::FILE*, std::string>>& pieces) {
    for (const auto& [file, text] : pieces) {
      std::fwrite(text.data(), 1, text.size(), file);
      // A failed flush leaves nothing to do: the chat goes on.
      (void)std::fflush(file);
    }
  }

  Console console_;
  std::mutex mutex_;
  std::shared_ptr<LiveLine> live_;
};

// What one conversation holds; the chat's tasks and the engine's reports all
// run on one strand, so they touch it one at a time, and it outlives them.
struct ChatState {
  explicit ChatState(Console console) : screen(console) {}
  std::string peer_text;
  std::string own_text;
  Nicknames nicknames;
  // Lines typed in this chat that are queued, by message id, so that their
  // later delivery can be reported by their own words.
  std::map<std::int64_t, std::string> queued;
  client::Conversation* engine = nullptr;
  // The line whose outcome the input loop waits for (0: none), and its words.
  std::uint64_t awaited = 0;
  std::string awaited_text;
  bool awaited_done = false;
  std::optional<asio::steady_timer> outcome_in;  // woken by that outcome
  // The connection was reported lost, so its return is worth a line.
  bool told_lost = false;
  std::string told_reason;  // of the line that said so
  // Set once the chat is over: reports still on their way are dropped, and
  // messages among them stay unshown for the next chat.
  bool left = false;
  bool input_started = false;
  bool watch_started = false;
  bool waiting_for_line = false;
  bool standalone = false;
  Terminal screen;
};

std::string shown_name(const Nicknames& nicknames, const proto::Address& address) {
  std::optional<std::string_view> nickname;
  if (const auto it = nicknames.find(address); it != nicknames.end() && it->second) {
    nickname = *it->second;
  }
  return base::neutralize(client::display_name(address, nickname), base::Lines::Single);
}

std::string error_text(const CliError& error) {
  return explained(error);
}

// The commands the line chat knows, from the chats' one table.
std::vector<client::ChatCommand> line_commands() {
  std::vector<client::ChatCommand> out;
  for (const auto& c : client::kChatCommands) {
    if (!c.line_text.empty()) out.push_back(c);
  }
  return out;
}

std::string help_text(bool standalone) {
  std::size_t widest = 0;
  for (const auto& c : line_commands()) widest = std::max(widest, c.name.size());
  std::string text = "可用指令：\n";
  for (const auto& c : line_commands()) {
    // Without a menu to go back to, both ways out end the chat and the program.
    std::string_view says = c.line_text;
    if (standalone && (c.name == "/quit" || c.name == "/exit")) says = "結束聊天";
    text += "  " + std::string(c.name) + std::string(widest - c.name.size(), ' ') + "  " +
            std::string(says) + "\n";
  }
  return text;
}

std::string command_names() {
  std::string names;
  for (const auto& c : line_commands()) names += (names.empty() ? "" : "  ") + std::string(c.name);
  return names;
}

using Pieces = std::vector<std::pair<std::FILE*, std::string>>;

// An older queued message a send or a receive delivered or gave up on, a line
// of its own. One typed in this chat is named by its words. Reported during
// our own send it comes before that send's echo; otherwise it interrupts the
// typing like a message and brings the prompt back.
void print_outbox(ChatState& s, const client::OutboxReport& r) {
  const bool in_send = s.awaited != 0;
  const std::string lead = in_send ? "" : "\n";
  Pieces out;
  std::optional<std::string> words;
  if (const auto it = s.queued.find(r.message_id); it != s.queued.end()) {
    words = std::move(it->second);
    s.queued.erase(it);
  }
  if (r.delivery == client::Delivery::Sent) {
    const std::string line =
        words ? "[已送出：" + *words + "]"
              : "[先前未送出的訊息已送出給 " + shown_name(s.nicknames, r.peer) + "]";
    out.emplace_back(s.screen.out_file(), lead + line + "\n");
  } else {
    const std::string reason = r.error ? error_text(*r.error) : std::string();
    out.emplace_back(s.screen.err_file(), lead + "[送出失敗：" + (words ? *words : "先前的訊息") +
                                              "：" + reason + "]\n");
  }
  if (!in_send) out.emplace_back(s.screen.out_file(), kPrompt);
  s.screen.write(out);
}

std::string notice_text(ChatState& s, const client::Notice& n) {
  switch (n.kind) {
    case client::Notice::Kind::OtherDevice:
      break;
    case client::Notice::Kind::Unverified: {
      const std::string who = n.sender ? shown_name(s.nicknames, *n.sender) : "?";
      return "來自 " + who + " 的 " + std::to_string(n.count) +
             " 則訊息無法驗證（對方的裝置已更換），已捨棄。";
    }
    case client::Notice::Kind::Unopenable:
      return "有 " + std::to_string(n.count) + " 則訊息無法解密，已捨棄。";
  }
  return "此身分現在改由另一台裝置接收訊息；寄給你的新訊息會在那台裝置上讀取。";
}

// The user's own line is printed once, when its outcome is known: sent, kept
// for a later attempt, or refused.
void print_outcome(ChatState& s, const client::talk::SendReport& r) {
  using Stage = client::talk::SendReport::Stage;
  switch (r.stage) {
    case Stage::Kept:
      return;
    case Stage::Sent:
      s.screen.out("我: " + s.awaited_text + "\n" + kPrompt);
      break;
    case Stage::Queued:
      s.queued[r.message_id] = s.awaited_text;
      s.screen.out("我: " + s.awaited_text + "（尚未送出，稍後重試）\n" + kPrompt);
      break;
    case Stage::Failed:
      s.screen.err_then_prompt(
          "[送出失敗：" + (r.error ? error_text(*r.error) : std::string(kSendTimedOut)) + "]\n");
      break;
  }
  s.awaited_done = true;
  if (s.outcome_in) s.outcome_in->cancel();
}

void print_state(ChatState& s, const client::LinkState& state) {
  using Kind = client::LinkState::Kind;
  if (state.kind == Kind::Waiting) {
    // Each attempt while the relay stays away says the same: one line.
    if (s.told_lost && s.told_reason == state.reason) return;
    const auto left =
        std::chrono::ceil<std::chrono::seconds>(state.retry_at - std::chrono::steady_clock::now());
    s.told_lost = true;
    s.told_reason = state.reason;
    s.screen.err_then_prompt(
        "\n[與中繼站的連線中斷：" + base::neutralize(state.reason, base::Lines::Single) + "；" +
        std::to_string(std::max<std::int64_t>(left.count(), 0)) + " 秒後重試]\n");
  } else if (state.kind == Kind::Connected && s.told_lost) {
    s.told_lost = false;
    s.screen.out("\n[已重新連上中繼站]\n" + kPrompt);
  }
}

// One report of the engine, on the chat's strand. A message is printed, then
// passed back as shown; nothing suspends in between, so leaving cannot cut in
// where it would be shown twice or not at all.
void on_report(ChatState& s, client::ConversationEvent& event) {
  if (s.left) return;
  std::visit(
      [&](auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, client::talk::Message>) {
          const std::string body =
              base::neutralize(base::utf8_lossy(e.body), base::Lines::Multi, kBodyIndent);
          s.screen.out("\n" + shown_name(s.nicknames, e.from) + ": " + body + "\n" + kPrompt);
          s.engine->shown({e.message_id});
        } else if constexpr (std::is_same_v<T, client::talk::Outbox>) {
          print_outbox(s, e.report);
        } else if constexpr (std::is_same_v<T, client::talk::Noticed>) {
          s.screen.write({{s.screen.err_file(), "\n[" + notice_text(s, e.notice) + "]\n"},
                          {s.screen.out_file(), kPrompt}});
        } else if constexpr (std::is_same_v<T, client::talk::ReceiveFailed>) {
          s.screen.err_then_prompt("\n[收訊錯誤：" + error_text(e.error) + "]\n");
        } else if constexpr (std::is_same_v<T, client::talk::SendReport>) {
          if (e.token == s.awaited) print_outcome(s, e);
        } else if constexpr (std::is_same_v<T, client::talk::StateChanged>) {
          print_state(s, e.state);
        }
      },
      event);
}

// Sends one line and waits until its outcome is printed, so the prompt comes
// back after it and the next line is read only then.
asio::awaitable<void> send_line(ChatState& s, std::string_view text) {
  s.awaited_text = std::string(text);
  s.awaited_done = false;
  s.awaited = s.engine->send(s.peer_text, std::string(text));
  while (!s.awaited_done) {
    s.outcome_in->expires_at(asio::steady_timer::time_point::max());
    co_await s.outcome_in->async_wait(asio::as_tuple(asio::use_awaitable));
  }
  s.awaited = 0;
}

// The chat's two tasks (input loop, Ctrl-C watch) run as one group that ends
// when the first of them ends and stops the other. A task stopped before it
// has suspended once makes the runtime's own hand-back of its outcome throw
// past every handler (Asio 1.81), so each task marks itself started and
// suspends once first, and no task ends before both have started.
template <class T>
asio::awaitable<T> started(bool& flag, asio::awaitable<T> inner) {
  co_await asio::this_coro::throw_if_cancelled(false);
  flag = true;
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_await asio::this_coro::throw_if_cancelled(true);
  co_return co_await std::move(inner);
}

asio::awaitable<void> all_started(const ChatState& s) {
  while (!(s.input_started && s.watch_started)) {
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
      s.screen.out(help_text(s.standalone) + kPrompt);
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

}  // namespace

asio::awaitable<Result<bool>> chat_loop(const client::Unlocked& vault, const proto::Address& peer,
                                        std::string_view relay_url, LineReader& lines,
                                        const ChatSettings& settings) {
  const auto executor = co_await asio::this_coro::executor;
  // One strand for the chat's tasks and the engine's reports: the state they
  // share is touched by one at a time.
  const asio::any_io_executor strand = asio::make_strand(executor);
  ChatState s(settings.console);
  s.peer_text = proto::to_bech32(peer);
  s.standalone = settings.standalone;
  s.outcome_in.emplace(strand);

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

  // On a terminal the chat draws the line being typed, so a message that
  // arrives meanwhile goes above it and leaves no empty prompt behind.
  const auto live =
      LiveLine::open(lines.input_fd(), ::fileno(settings.console.out), kPrompt, kMaxSecretLine);
  if (live) {
    s.screen.draw_lines_with(live);
    lines.draw_lines_with(live);
  }
  struct GiveBack {
    LineReader& lines;
    const std::shared_ptr<LiveLine>& live;
    ~GiveBack() {
      if (!live) return;
      lines.draw_lines_with(nullptr);
      live->release();
    }
  } give_back{lines, live};

  s.screen.out("\n════════ 與 " + shown_name(s.nicknames, peer) + " 聊天 ════════\n" +
               "輸入訊息後按 Enter 送出。指令：" + command_names() + "\n" +
               "────────────────────────────\n" + kPrompt);

  // The engine holds its own copy of the key for as long as it runs.
  auto relay = settings.relay;
  if (!relay) relay = std::make_shared<client::LinkRelay>(executor, std::string(relay_url));
  client::Conversation engine(
      executor, std::make_shared<const client::Unlocked>(vault.clone()), relay,
      [&s, strand](client::ConversationEvent event) {
        asio::post(strand, [&s, event = std::move(event)]() mutable { on_report(s, event); });
      },
      {.poll_every = settings.poll_interval, .send_limit = settings.send_limit});
  s.engine = &engine;
  engine.start();

  // The group ends with the first task to end, cancels the other, and waits
  // until it has stopped. Named first (GCC 12; see client/worker.h).
  asio::signal_set* watched = ctrl_c ? &*ctrl_c : nullptr;
  auto input_task =
      asio::co_spawn(strand, started(s.input_started, input_loop(s, lines)), asio::deferred);
  auto watch_task =
      asio::co_spawn(strand, started(s.watch_started, watch_ctrl_c(s, watched)), asio::deferred);
  auto group =
      asio::experimental::make_parallel_group(std::move(input_task), std::move(watch_task));
  auto [order, input_failure, leave, watch_failure] =
      co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);

  // Reports still on their way find the chat left and are dropped: their
  // messages stay unshown for the next chat. Once the engine has stopped it
  // hands over nothing more, and one more turn of the strand lets what it
  // handed over run before the chat's state goes.
  asio::post(strand, [&s] { s.left = true; });
  co_await engine.stop();
  co_await asio::post(strand, asio::use_awaitable);

  if (order[0] == 0) {
    if (input_failure) std::rethrow_exception(input_failure);
    co_return leave;
  }
  if (watch_failure) std::rethrow_exception(watch_failure);
  co_return false;
}

}  // namespace qelvo::app
