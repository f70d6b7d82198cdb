#include "app/tui/chat_view.h"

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

asio::awaitable<void> poll_loop(std::shared_ptr<PollerHandle> handle, TaskInputs in, Ms every) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer pause(ex);
  for (;;) {
    if (handle->aborted() || !in.tx->is_open()) co_return;
    std::optional<client::Result<client::ReceiveOutcome>> got;
    {
      co_await in.net_lock->lock();
      LockHeld held(*in.net_lock);
      got.emplace(co_await client::receive(in.path, in.passphrase.view(), in.relay));
    }
    if (handle->aborted()) co_return;
    if (!*got) {
      if (!deliver(*in.tx, incoming::ReceiveError{got->error().message()})) co_return;
    } else {
      std::vector<std::int64_t> ids;
      for (auto& m : (*got)->messages) {
        ids.push_back(m.message_id);
        if (!deliver(*in.tx, incoming::Message{m.from, std::move(m.body)})) co_return;
      }
      (void)co_await client::on_worker(
          [&] { return client::mark_shown(in.path, in.passphrase.view(), ids); });
    }
    pause.expires_after(every);
    co_await pause.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<void> send_task(TaskInputs in, std::string peer, std::string text, Ms limit) {
  Incoming outcome = incoming::SendError{std::string(kSendTimedOut)};
  try {
    co_await in.net_lock->lock();
    LockHeld held(*in.net_lock);
    auto sent = co_await within_limit(
        client::send(in.path, in.passphrase.view(), peer, text, in.relay), limit);
    if (sent && *sent) {
      outcome = incoming::Sent{};
    } else if (sent) {
      outcome = incoming::SendError{sent->error().message()};
    }
  } catch (const std::exception& e) {
    outcome = incoming::SendError{e.what()};
  }
  // The lock is already released here: delivery comes after it.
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
                std::string text, Ms limit) {
  // A strand of its own: the send and its timer race each other.
  asio::co_spawn(asio::make_strand(runtime_executor(ex)),
                 send_task(std::move(inputs), std::move(peer), std::move(text), limit),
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
    chat.lines.push_back(
        {base::utf8_lossy(line.body), line.outgoing ? LineKind::Own : LineKind::Peer});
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
  if (!bg || !bg->tx) return;
  spawn_send(ex, inputs_for(app, vault, chat.relay, bg->tx), proto::to_bech32(chat.peer),
             std::move(text));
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

void on_incoming(Screen& screen, const Incoming& value) {
  auto* chat = std::get_if<screen::Chat>(&screen);
  if (chat == nullptr) return;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, incoming::Message>) {
          if (v.from == chat->peer) append_line(*chat, base::utf8_lossy(v.body), LineKind::Peer);
        } else if constexpr (std::is_same_v<T, incoming::ReceiveError>) {
          append_line(*chat, "收訊錯誤：" + v.text, LineKind::System);
        } else if constexpr (std::is_same_v<T, incoming::SendError>) {
          append_line(*chat, "送出失敗：" + v.text, LineKind::System);
        }
      },
      value);
}

}  // namespace qelvo::app::tui
