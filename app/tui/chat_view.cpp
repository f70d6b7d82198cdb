#include "app/tui/chat_view.h"

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <limits>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "app/tui/text_edit.h"
#include "base/utf8.h"
#include "client/commands.h"
#include "client/display.h"
#include "client/messaging.h"
#include "client/worker.h"
#include "proto/address.h"

namespace qelvo::app::tui {
namespace {

namespace asio = boost::asio;
using Ms = std::chrono::milliseconds;

// Delivery never waits: the channel has no practical bound, so a failed
// try_send means the conversation was left and the value is dropped.
bool deliver(IncomingChannel& tx, Incoming value) {
  return tx.try_send(boost::system::error_code{}, std::move(value));
}

void append_line(screen::Chat& chat, std::string text, LineKind kind) {
  chat.lines.push_back({std::move(text), kind});
  chat.scroll = 0;
}

Delivery delivery_of(client::Delivery d) {
  switch (d) {
    case client::Delivery::Sent:
      return Delivery::Sent;
    case client::Delivery::Queued:
      return Delivery::Queued;
    case client::Delivery::Failed:
      break;
  }
  return Delivery::Failed;
}

incoming::OutboxReport report_of(const client::OutboxReport& r) {
  return {r.message_id, delivery_of(r.delivery),
          r.error ? std::optional<std::string>(r.error->message()) : std::nullopt};
}

// Delivers what one receive brought, in the order it happened: our older
// messages delivered or given up, the notices, the messages. Those messages
// are then marked shown, whoever sent them: the interface shows the open
// peer's and the others are in their own histories. False once the channel
// is closed.
asio::awaitable<bool> deliver_receipt(TaskInputs& in, client::ReceiveOutcome& got,
                                      bool& told_other_device) {
  for (const auto& r : got.outbox) {
    if (r.delivery == client::Delivery::Queued) continue;
    if (!deliver(*in.tx, report_of(r))) co_return false;
  }
  // Another device keeps receiving for this identity until this one
  // publishes again; that is said once, not at every poll.
  bool other_device = false;
  for (const auto& n : got.notices) {
    if (n.kind == client::Notice::Kind::OtherDevice) {
      other_device = true;
      if (told_other_device) continue;
    }
    if (!deliver(*in.tx, incoming::Notice{n})) co_return false;
  }
  told_other_device = other_device;
  std::vector<std::int64_t> ids;
  for (auto& m : got.messages) {
    ids.push_back(m.message_id);
    if (!deliver(*in.tx, incoming::Message{m.from, std::move(m.body), m.message_id})) {
      co_return false;
    }
  }
  if (!ids.empty()) {
    auto marked = co_await client::on_worker(
        [&] { return client::mark_shown(in.path, in.passphrase.view(), ids); });
    if (!marked && !deliver(*in.tx, incoming::ReceiveError{marked.error().message()})) {
      co_return false;
    }
  }
  if (got.ack_error && !deliver(*in.tx, incoming::ReceiveError{got.ack_error->message()})) {
    co_return false;
  }
  co_return true;
}

asio::awaitable<void> poll_loop(std::shared_ptr<PollerHandle> handle, TaskInputs in, Ms every) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer pause(ex);
  bool told_other_device = false;
  for (;;) {
    if (handle->aborted() || !in.tx->is_open()) co_return;
    std::optional<client::Result<client::ReceiveOutcome>> got;
    {
      co_await in.net_lock->lock();
      LockHeld held(*in.net_lock);
      got.emplace(co_await client::receive(in.path, in.passphrase.view(), in.relay));
    }
    // Messages of a receive cut short stay unshown and come with the next one.
    if (handle->aborted()) co_return;
    if (!*got) {
      if (!deliver(*in.tx, incoming::ReceiveError{got->error().message()})) co_return;
    } else if (!co_await deliver_receipt(in, **got, told_other_device)) {
      co_return;
    }
    pause.expires_after(every);
    co_await pause.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<void> send_task(TaskInputs in, std::string peer, std::string text,
                                std::uint64_t token, Ms limit) {
  // The message's id once it is kept in the outbox; from then on it goes out
  // whatever becomes of this task, and the line learns it at once.
  auto kept = std::make_shared<std::atomic<std::int64_t>>(0);
  client::SendHooks hooks{[kept, tx = in.tx, token](std::int64_t id) {
    kept->store(id);
    deliver(*tx, incoming::SendOutcome{token, id, Delivery::Sending});
  }};
  std::vector<incoming::OutboxReport> earlier;
  incoming::SendOutcome outcome{token, 0, Delivery::Failed, std::string(kSendTimedOut)};
  try {
    co_await in.net_lock->lock();
    LockHeld held(*in.net_lock);
    auto sending = client::send(in.path, in.passphrase.view(), peer, text, in.relay,
                                client::TrustStore::builtin(), std::move(hooks));
    auto sent = co_await within_limit(std::move(sending), limit);
    if (sent && *sent) {
      for (const auto& r : (*sent)->earlier) {
        if (r.delivery != client::Delivery::Queued) earlier.push_back(report_of(r));
      }
      outcome = {token, (*sent)->message_id, delivery_of((*sent)->delivery)};
    } else if (sent) {
      outcome = {token, kept->load(), Delivery::Failed, sent->error().message()};
    } else if (kept->load() != 0) {
      // Out of time, but kept: the outbox sends it with a later send or poll.
      outcome = {token, kept->load(), Delivery::Queued};
    }
  } catch (const std::exception& e) {
    outcome = {token, kept->load(), Delivery::Failed, e.what()};
  }
  // The lock is already released here: delivery comes after it.
  for (auto& r : earlier) deliver(*in.tx, std::move(r));
  deliver(*in.tx, std::move(outcome));
}

TaskInputs inputs_for(const App& app, const VaultAccess& vault, const std::string& relay,
                      const std::shared_ptr<IncomingChannel>& tx) {
  return {vault.path, base::Secret::from_text(vault.passphrase), relay, app.net_lock, tx};
}

}  // namespace

asio::any_io_executor runtime_executor(const asio::any_io_executor& ex) {
  if (const auto* s = ex.target<asio::strand<asio::any_io_executor>>()) {
    return s->get_inner_executor();
  }
  if (const auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) {
    return s->get_inner_executor();
  }
  return ex;
}

PollerHandle::PollerHandle(const asio::any_io_executor& ex) : strand(asio::make_strand(ex)) {}

void PollerHandle::abort() noexcept {
  if (stop_.exchange(true)) return;
  try {
    // The signal belongs to the task's strand; emitting it anywhere else
    // would race the operation it cancels.
    asio::post(strand, [self = shared_from_this()] {
      self->signal.emit(asio::cancellation_type::terminal);
    });
  } catch (...) {
    // Without memory for the hand-over the flag still ends the task after
    // its current step.
  }
}

std::shared_ptr<PollerHandle> spawn_poller(const asio::any_io_executor& ex, TaskInputs inputs,
                                           Ms every) {
  auto handle = std::make_shared<PollerHandle>(runtime_executor(ex));
  asio::co_spawn(
      handle->strand, poll_loop(handle, std::move(inputs), every),
      asio::bind_cancellation_slot(handle->signal.slot(),
                                   // Holding the handle keeps the bound signal alive until
                                   // the task is done with it.
                                   [handle](std::exception_ptr) { handle->mark_finished(); }));
  return handle;
}

void spawn_send(const asio::any_io_executor& ex, TaskInputs inputs, std::string peer,
                std::string text, std::uint64_t token, Ms limit) {
  // A strand of its own: the send and its timer race each other.
  asio::co_spawn(asio::make_strand(runtime_executor(ex)),
                 send_task(std::move(inputs), std::move(peer), std::move(text), token, limit),
                 asio::detached);
}

asio::awaitable<client::Result<void>> enter_chat(App& app, Screen& screen, std::optional<Bg>& bg,
                                                 std::size_t selected, const VaultAccess& vault) {
  if (app.contacts.empty()) {
    screen = screen::Menu{"尚無好友，按 a 新增。", selected};
    co_return client::Result<void>{};
  }
  if (app.relays.empty()) {
    screen = screen::Menu{"尚未設定 relay，按 s 設定。", selected};
    co_return client::Result<void>{};
  }
  const client::Contact contact = app.contacts[std::min(selected, app.contacts.size() - 1)];
  screen::Chat chat;
  chat.title = client::display_name(contact.address, contact.nickname);
  chat.relay = app.relays.front();
  chat.peer = contact.address;

  auto history = co_await client::on_worker(
      [&] { return client::history(vault.path, vault.passphrase, contact.address); });
  if (!history) co_return std::unexpected(std::move(history.error()));
  chat.lines.reserve(history->size());
  for (const auto& line : *history) {
    ChatLine shown{base::utf8_lossy(line.body), line.outgoing ? LineKind::Own : LineKind::Peer};
    shown.message_id = line.message_id;
    if (line.outgoing) {
      shown.delivery = line.status == client::MessageStatus::Queued   ? Delivery::Queued
                       : line.status == client::MessageStatus::Failed ? Delivery::Failed
                                                                      : Delivery::Sent;
    }
    chat.lines.push_back(std::move(shown));
  }

  const auto ex = runtime_executor(co_await asio::this_coro::executor);
  auto channel = std::make_shared<IncomingChannel>(ex, std::numeric_limits<std::size_t>::max());
  if (bg) bg->stop();
  bg.emplace();
  bg->rx = channel;
  bg->tx = channel;
  bg->task = spawn_poller(ex, inputs_for(app, vault, chat.relay, channel));
  screen = std::move(chat);
  co_return client::Result<void>{};
}

void leave_chat(Screen& screen, std::optional<Bg>& bg) {
  if (bg) {
    bg->stop();
    bg.reset();
  }
  screen = screen::Menu{};
}

void send_current_input(const asio::any_io_executor& ex, screen::Chat& chat, std::optional<Bg>& bg,
                        const App& app, const VaultAccess& vault) {
  std::string text = trimmed(chat.input);
  if (text.empty()) return;
  chat.input.clear();
  append_line(chat, text, LineKind::Own);
  chat.lines.back().delivery = Delivery::Sending;
  chat.lines.back().token = ++chat.last_token;
  if (!bg || !bg->tx) return;
  spawn_send(ex, inputs_for(app, vault, chat.relay, bg->tx), proto::to_bech32(chat.peer),
             std::move(text), chat.last_token);
}

void run_slash_command(App& app, Screen& screen, std::optional<Bg>& bg) {
  auto& chat = std::get<screen::Chat>(screen);
  const auto matches = filter_slash(chat.input);
  const std::string typed = trimmed(chat.input);
  std::string_view command;
  if (chat.palette < matches.size()) {
    command = matches[chat.palette].name;
  } else {
    for (const auto& c : kSlashCommands) {
      if (c.name == typed) command = c.name;
    }
  }

  if (command.empty()) {
    chat.input.clear();
    append_line(chat, "未知指令：" + typed, LineKind::System);
  } else if (command == "/me") {
    chat.input.clear();
    append_line(chat, "你的地址：" + proto::to_bech32(app.me), LineKind::System);
  } else if (command == "/help") {
    chat.input.clear();
    append_line(chat, "可用指令：", LineKind::System);
    for (const auto& c : kSlashCommands) {
      append_line(chat, "  " + std::string(c.name) + "  " + std::string(c.description),
                  LineKind::System);
    }
  } else if (command == "/quit") {
    leave_chat(screen, bg);
  } else if (command == "/exit") {
    if (bg) {
      bg->stop();
      bg.reset();
    }
    app.exit = true;
  } else if (command == "/clear") {
    chat.input.clear();
    chat.lines.clear();
  }
}

void handle_chat_key(const asio::any_io_executor& ex, const Key& key, App& app, Screen& screen,
                     std::optional<Bg>& bg, const VaultAccess& vault) {
  auto& chat = std::get<screen::Chat>(screen);
  const bool slash = in_slash_mode(chat.input);
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  const auto up_by = [&](std::size_t n) {
    chat.scroll = chat.scroll > kMax - n ? kMax : chat.scroll + n;
  };
  const auto down_by = [&](std::size_t n) { chat.scroll = chat.scroll > n ? chat.scroll - n : 0; };

  switch (key.code) {
    case KeyCode::Char:
      append_char(chat.input, key.ch);
      chat.palette = 0;
      break;
    case KeyCode::Backspace: {
      pop_char(chat.input);
      const std::size_t n = filter_slash(chat.input).size();
      chat.palette = n == 0 ? 0 : std::min(chat.palette, n - 1);
      break;
    }
    case KeyCode::Enter:
      if (slash) {
        run_slash_command(app, screen, bg);
      } else {
        send_current_input(ex, chat, bg, app, vault);
      }
      break;
    case KeyCode::Esc:
      if (slash) {
        chat.input.clear();
      } else {
        leave_chat(screen, bg);
      }
      break;
    case KeyCode::Up:
      if (slash) {
        chat.palette = chat.palette > 0 ? chat.palette - 1 : 0;
      } else {
        up_by(1);
      }
      break;
    case KeyCode::Down:
      if (slash) {
        const std::size_t n = filter_slash(chat.input).size();
        if (n > 0) chat.palette = std::min(chat.palette + 1, n - 1);
      } else {
        down_by(1);
      }
      break;
    case KeyCode::PageUp:
      up_by(5);
      break;
    case KeyCode::PageDown:
      down_by(5);
      break;
    case KeyCode::Tab:
      if (slash) {
        const auto matches = filter_slash(chat.input);
        if (chat.palette < matches.size()) chat.input = std::string(matches[chat.palette].name);
      }
      break;
    default:
      break;
  }
}

namespace {

std::string notice_text(const App& app, const client::Notice& n) {
  switch (n.kind) {
    case client::Notice::Kind::OtherDevice:
      break;
    case client::Notice::Kind::Unverified: {
      std::optional<std::string_view> nickname;
      for (const auto& c : app.contacts) {
        if (n.sender && c.address == *n.sender && c.nickname) nickname = *c.nickname;
      }
      const std::string who = n.sender ? client::display_name(*n.sender, nickname) : "?";
      return "來自 " + who + " 的 " + std::to_string(n.count) +
             " 則訊息無法驗證（對方的裝置已更換），已捨棄。";
    }
    case client::Notice::Kind::Unopenable:
      return "有 " + std::to_string(n.count) + " 則訊息無法解密，已捨棄。";
  }
  return "此身分現在改由另一台裝置接收訊息；寄給你的新訊息會在那台裝置上讀取。";
}

// Sent and failed are where a line ends; a late or repeated report never
// takes it back to waiting.
void settle(ChatLine& line, Delivery delivery) {
  if (line.delivery == Delivery::Sent || line.delivery == Delivery::Failed) return;
  line.delivery = delivery;
}

}  // namespace

void on_incoming(const App& app, Screen& screen, const Incoming& value) {
  auto* chat = std::get_if<screen::Chat>(&screen);
  if (chat == nullptr) return;
  const auto own_line = [&](auto matches) -> ChatLine* {
    for (auto it = chat->lines.rbegin(); it != chat->lines.rend(); ++it) {
      if (it->kind == LineKind::Own && matches(*it)) return &*it;
    }
    return nullptr;
  };
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, incoming::Message>) {
          if (v.from != chat->peer) return;
          // A message the history already showed, brought again by a poll
          // that could not mark it shown.
          for (const auto& line : chat->lines) {
            if (v.message_id != 0 && line.message_id == v.message_id) return;
          }
          append_line(*chat, base::utf8_lossy(v.body), LineKind::Peer);
          chat->lines.back().message_id = v.message_id;
        } else if constexpr (std::is_same_v<T, incoming::ReceiveError>) {
          append_line(*chat, "收訊錯誤：" + v.text, LineKind::System);
        } else if constexpr (std::is_same_v<T, incoming::SendOutcome>) {
          if (ChatLine* line = own_line([&](const ChatLine& l) { return l.token == v.token; })) {
            if (v.message_id != 0) line->message_id = v.message_id;
            settle(*line, v.delivery);
          }
          if (v.error) append_line(*chat, "送出失敗：" + *v.error, LineKind::System);
        } else if constexpr (std::is_same_v<T, incoming::OutboxReport>) {
          ChatLine* line =
              own_line([&](const ChatLine& l) { return l.message_id == v.message_id; });
          if (line == nullptr) return;
          settle(*line, v.delivery);
          if (v.delivery == Delivery::Failed && v.error) {
            append_line(*chat, "送出失敗：" + *v.error, LineKind::System);
          }
        } else if constexpr (std::is_same_v<T, incoming::Notice>) {
          append_line(*chat, notice_text(app, v.notice), LineKind::System);
        }
      },
      value);
}

}  // namespace qelvo::app::tui
