#include "app/tui/chat_view.h"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "app/tui/text_edit.h"
#include "base/clock.h"
#include "base/utf8.h"
#include "client/commands.h"
#include "client/display.h"
#include "client/messaging.h"
#include "client/worker.h"
#include "proto/address.h"

namespace qelvo::app::tui {
namespace {

namespace asio = boost::asio;

// A line the reader has not scrolled away from brings the view to it; while
// scrolled up the view stays, and the line is counted as not yet seen.
void append_line(screen::Chat& chat, std::string text, LineKind kind) {
  chat.lines.push_back({std::move(text), kind});
  chat.lines.back().at = base::now_unix();
  if (chat.scroll == 0 && chat.unseen == 0) return;
  ++chat.unseen;
  if (kind == LineKind::Peer) ++chat.unread;
}

// Back at the newest row: nothing is left unseen.
void to_bottom(screen::Chat& chat) {
  chat.scroll = 0;
  chat.unseen = 0;
  chat.unread = 0;
}

}  // namespace

asio::awaitable<client::Result<void>> enter_chat(App& app, Screen& screen,
                                                 const proto::Address& peer,
                                                 const VaultAccess& vault) {
  if (app.relays.empty()) {
    constexpr const char* kNoRelay = "尚未設定 relay，按 s 設定。";
    if (auto* menu = std::get_if<screen::Menu>(&screen)) menu->status = kNoRelay;
    if (auto* list = std::get_if<screen::Requests>(&screen)) list->status = kNoRelay;
    co_return client::Result<void>{};
  }
  screen::Chat chat;
  chat.title = name_of(app, peer);
  chat.relay = app.relays.front();
  chat.peer = peer;
  chat.stranger = is_request(app, peer);

  // What was unread is read once the conversation is open.
  auto history =
      co_await client::on_worker([&]() -> client::Result<std::vector<client::HistoryLine>> {
        if (auto r = client::mark_read(*vault, peer); !r)
          return std::unexpected(std::move(r.error()));
        return client::history(*vault, peer);
      });
  if (!history) co_return std::unexpected(std::move(history.error()));
  app.news[peer].unread = 0;
  chat.lines.reserve(history->size());
  for (const auto& line : *history) {
    ChatLine shown{base::utf8_lossy(line.body), line.outgoing ? LineKind::Own : LineKind::Peer};
    shown.message_id = line.message_id;
    shown.at = line.sent_at;
    if (line.outgoing) {
      shown.delivery = line.status == client::MessageStatus::Queued   ? Delivery::Queued
                       : line.status == client::MessageStatus::Failed ? Delivery::Failed
                                                                      : Delivery::Sent;
    }
    chat.lines.push_back(std::move(shown));
  }

  // The engine normally runs since the unlock; this starts it if it does not.
  co_await start_conversation(app, vault);
  screen = std::move(chat);
  co_return client::Result<void>{};
}

// The engine runs on, receiving for the friend list, where the friend just
// left stays selected (a stranger's conversation goes back to the requests).
void leave_chat(const App& app, Screen& screen) {
  const auto* chat = std::get_if<screen::Chat>(&screen);
  if (chat != nullptr && chat->stranger) {
    screen::Requests list;
    for (std::size_t i = 0; i < app.requests.size(); ++i) {
      if (app.requests[i] == chat->peer) list.selected = i;
    }
    screen = std::move(list);
    return;
  }
  screen::Menu menu;
  if (chat != nullptr) {
    const auto shown = friends(app);
    for (std::size_t i = 0; i < shown.size(); ++i) {
      if (shown[i]->address == chat->peer) menu.selected = i;
    }
  }
  screen = std::move(menu);
}

std::string first_words(std::string_view text) {
  constexpr std::size_t kMost = 80;  // bytes; the list cuts it to its width
  std::string out;
  for (std::size_t i = 0; i < text.size() && out.size() < kMost; ++i) {
    const char c = text[i];
    out.push_back(c == '\n' || c == '\r' || c == '\t' ? ' ' : c);
  }
  // Not in the middle of a character.
  while (!out.empty() && !base::is_valid_utf8(out)) out.pop_back();
  return out;
}

void send_current_input(screen::Chat& chat, App& app) {
  std::string text = base::trimmed(chat.input);
  if (text.empty()) return;
  // "//" is how a message starting with "/" is typed.
  if (text.starts_with("//")) text.erase(0, 1);
  chat.input.clear();
  // What we say ourselves is always shown.
  to_bottom(chat);
  append_line(chat, text, LineKind::Own);
  chat.lines.back().delivery = Delivery::Sending;
  app.news[chat.peer] = FriendNews{0, chat.lines.back().at, first_words(text)};
  // The engine's token names the line in its reports; without an engine the
  // line only gets one of its own.
  chat.last_token = app.conversation
                        ? app.conversation->send(proto::to_bech32(chat.peer), std::move(text))
                        : chat.last_token + 1;
  chat.lines.back().token = chat.last_token;
}

void run_slash_command(App& app, Screen& screen) {
  auto& chat = std::get<screen::Chat>(screen);
  // A command's answer is shown where the reader is looking: at the bottom.
  to_bottom(chat);
  const auto matches = filter_slash(chat.input);
  const std::string typed = base::trimmed(chat.input);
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
    leave_chat(app, screen);
  } else if (command == "/exit") {
    app.exit = true;
  } else if (command == "/clear") {
    chat.input.clear();
    chat.lines.clear();
  }
}

void handle_chat_key(const Key& key, App& app, Screen& screen) {
  auto& chat = std::get<screen::Chat>(screen);
  const bool slash = in_slash_mode(chat.input);
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  const auto up_by = [&](std::size_t n) {
    chat.scroll = chat.scroll > kMax - n ? kMax : chat.scroll + n;
  };
  const auto down_by = [&](std::size_t n) {
    if (chat.scroll > n) {
      chat.scroll -= n;
    } else {
      to_bottom(chat);
    }
  };
  // A page keeps one row of the last one in view.
  const std::size_t page = app.page > 1 ? app.page - 1 : 1;

  if (key.code == KeyCode::Backspace || key.code == KeyCode::Char) {
    if (!edit_key(chat.input, chat.input_back, key)) return;
    if (key.code == KeyCode::Char && !key.ctrl) {
      chat.palette = 0;
    } else {
      const std::size_t n = filter_slash(chat.input).size();
      chat.palette = n == 0 ? 0 : std::min(chat.palette, n - 1);
    }
    return;
  }
  if (edit_key(chat.input, chat.input_back, key)) return;
  switch (key.code) {
    case KeyCode::Enter:
      if (slash) {
        run_slash_command(app, screen);
      } else {
        send_current_input(chat, app);
      }
      break;
    case KeyCode::Esc:
      if (slash) {
        chat.input.clear();
      } else {
        leave_chat(app, screen);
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
      up_by(page);
      break;
    case KeyCode::PageDown:
      down_by(page);
      break;
    case KeyCode::Tab:
      if (slash) {
        const auto matches = filter_slash(chat.input);
        if (chat.palette < matches.size()) {
          chat.input = std::string(matches[chat.palette].name);
          chat.input_back = 0;
        }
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

void take_incoming(App& app, Screen& screen, const Incoming& value) {
  if (const auto* changed = std::get_if<incoming::LinkChanged>(&value)) {
    app.link = changed->state;
    return;
  }
  on_incoming(app, screen, value);
  if (const auto* m = std::get_if<incoming::Message>(&value)) {
    FriendNews& news = app.news[m->from];
    news.at = base::now_unix();
    news.last = first_words(base::utf8_lossy(m->body));
    const auto* chat = std::get_if<screen::Chat>(&screen);
    if (chat == nullptr || chat->peer != m->from) {
      // Counted until its conversation is opened, across restarts too.
      ++news.unread;
      if (m->message_id != 0) app.unread_to_store.push_back(m->message_id);
      if (chat != nullptr) app.latest_elsewhere = m->from;
    }
    // The receive made a stranger a contact with a request of their own.
    const bool known = std::any_of(app.contacts.begin(), app.contacts.end(),
                                   [&](const client::Contact& c) { return c.address == m->from; });
    if (!known) app.contacts_stale = true;
    if (app.bell) app.ring = true;
  }
  // A message from anybody is shown now, or kept in its sender's history for
  // when that conversation is opened: either way it has been delivered.
  if (const auto* m = std::get_if<incoming::Message>(&value); m && app.conversation) {
    app.conversation->shown({m->message_id});
  }
}

std::string connection_text(const client::LinkState& state,
                            std::chrono::steady_clock::time_point now) {
  switch (state.kind) {
    case client::LinkState::Kind::Idle:
      break;
    case client::LinkState::Kind::Connected:
      return state.pushed ? "已連線（即時）" : "已連線";
    case client::LinkState::Kind::Waiting: {
      const auto left = std::chrono::ceil<std::chrono::seconds>(state.retry_at - now).count();
      return "連線中斷，" + std::to_string(std::max<std::int64_t>(left, 0)) + " 秒後重試：" +
             state.reason;
    }
  }
  return {};
}

}  // namespace qelvo::app::tui
