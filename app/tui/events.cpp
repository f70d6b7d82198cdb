#include "app/tui/events.h"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>
#include <variant>

#include "app/error_text.h"
#include "app/tui/chat_view.h"
#include "app/tui/text_edit.h"
#include "base/text.h"
#include "base/utf8.h"
#include "client/commands.h"
#include "client/display.h"
#include "client/messaging.h"
#include "client/relay_url.h"
#include "client/worker.h"

namespace qelvo::app::tui {

namespace asio = boost::asio;
using client::Result;

// ---------------------------------------------------------------- loading

asio::awaitable<Result<App>> load_app(const VaultAccess& vault) {
  const auto ex = runtime_executor(co_await asio::this_coro::executor);
  auto app = co_await client::on_worker([&]() -> Result<App> {
    App out;
    auto me = client::whoami(*vault);
    if (!me) return std::unexpected(std::move(me.error()));
    out.me = *me;
    auto relays = client::relay_urls_get(*vault);
    if (!relays) return std::unexpected(std::move(relays.error()));
    out.relays = std::move(*relays);
    auto contacts = client::contacts_list(*vault);
    if (!contacts) return std::unexpected(std::move(contacts.error()));
    out.contacts = std::move(*contacts);
    for (const auto& c : out.contacts) {
      auto lines = client::history(*vault, c.address);
      if (!lines) return std::unexpected(std::move(lines.error()));
      if (lines->empty()) continue;
      const auto& last = lines->back();
      out.news[c.address] = FriendNews{0, last.sent_at, first_words(base::utf8_lossy(last.body))};
    }
    return out;
  });
  if (!app) co_return app;
  app->net_lock = std::make_shared<NetLock>(ex);
  co_await start_conversation(*app, vault);
  co_return app;
}

asio::awaitable<Result<void>> reload_contacts(App& app, const VaultAccess& vault) {
  auto contacts = co_await client::on_worker([&] { return client::contacts_list(*vault); });
  if (!contacts) co_return std::unexpected(std::move(contacts.error()));
  app.contacts = std::move(*contacts);
  co_return Result<void>{};
}

asio::awaitable<std::string> republish_status(const App& app, const VaultAccess& vault,
                                              std::chrono::milliseconds limit) {
  if (app.relays.empty()) co_return "（尚未設定 relay，略過發布。）";
  const std::string relay = app.relays.front();
  // The operation keeps its own hold on the key while it runs.
  const std::shared_ptr<const client::Unlocked> held_vault = vault.unlocked;
  // Worded like the connection's own time limits.
  const std::string after = limit.count() % 1000 == 0 ? std::to_string(limit.count() / 1000) + " s"
                                                      : std::to_string(limit.count()) + " ms";
  Result<client::PublishOutcome> published =
      std::unexpected(client::CliError::relay("publishing timed out after " + after));
  {
    co_await app.net_lock->lock();
    LockHeld held(*app.net_lock);
    auto done = co_await within_limit(
        client::publish(*held_vault, relay, client::kDefaultOneTimePrekeys), limit);
    if (done) published = std::move(*done);
  }
  // The address page shows the status a line per line feed: outside text
  // stays on its own line.
  if (!published) {
    co_return "重新發布失敗：" + explained(published.error());
  }
  std::string status = "已重新發布 " + std::to_string(published->published) + " 個一次性金鑰到 " +
                       base::neutralize(relay, base::Lines::Single) + "。";
  if (published->replaced_other_device) {
    status += "\n另一台裝置先前已為此身分發布；現在改由本機接收訊息。";
  }
  co_return status;
}

// ---------------------------------------------------------------- keys

namespace {

// The plain letter: the same letter with Control or Alt is another key.
bool is_char(const Key& key, char32_t ch) {
  return key.code == KeyCode::Char && key.ch == ch && !key.ctrl && !key.alt;
}

asio::awaitable<Result<void>> handle_menu(const Key& key, App& app, Screen& screen,
                                          const VaultAccess& vault) {
  auto& menu = std::get<screen::Menu>(screen);
  const std::size_t n = app.contacts.size();
  if (key.code == KeyCode::Up || is_char(key, 'k')) {
    menu.selected = menu.selected > 0 ? menu.selected - 1 : 0;
    menu.status.reset();
  } else if (key.code == KeyCode::Down || is_char(key, 'j')) {
    menu.selected = n == 0 ? 0 : std::min(menu.selected + 1, n - 1);
    menu.status.reset();
  } else if (key.code == KeyCode::Enter) {
    co_return co_await enter_chat(app, screen, menu.selected, vault);
  } else if (is_char(key, 'a')) {
    screen = screen::AddFriend{};
  } else if (is_char(key, 'r')) {
    if (n == 0) {
      menu.status = "尚無好友可改暱稱。";
    } else {
      const auto& c = app.contacts[std::min(menu.selected, n - 1)];
      screen = screen::Rename{client::display_name(c.address, c.nickname),
                              c.nickname.value_or(std::string()), c.address};
    }
  } else if (is_char(key, 'm')) {
    auto status = co_await republish_status(app, vault);
    screen = screen::MyAddress{std::move(status)};
  } else if (is_char(key, 's')) {
    screen = screen::RelayList{app.relays, {}, 0};
  } else if (is_char(key, 'l')) {
    app.exit = false;
  } else if (is_char(key, 'q') || key.code == KeyCode::Esc) {
    app.exit = true;
  }
  co_return Result<void>{};
}

// Both contact forms end alike: the vault takes the change on the worker (a
// blank nickname meaning none), the list follows the vault, and the menu
// comes back.
template <typename Change>
asio::awaitable<Result<void>> save_contact(App& app, Screen& screen, const VaultAccess& vault,
                                           std::string nickname, Change change) {
  auto saved = co_await client::on_worker([&] {
    return change(nickname.empty() ? std::nullopt : std::optional<std::string_view>(nickname));
  });
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  auto reloaded = co_await reload_contacts(app, vault);
  if (!reloaded) co_return reloaded;
  screen = screen::Menu{};
  co_return Result<void>{};
}

asio::awaitable<Result<void>> handle_add_friend(const Key& key, App& app, Screen& screen,
                                                const VaultAccess& vault) {
  auto& form = std::get<screen::AddFriend>(screen);
  std::string& field = form.on_nickname ? form.nickname : form.address;
  std::size_t& back = form.on_nickname ? form.nickname_back : form.address_back;
  if (edit_key(field, back, key)) co_return Result<void>{};
  switch (key.code) {
    case KeyCode::Tab:
      form.on_nickname = !form.on_nickname;
      break;
    case KeyCode::Esc:
      screen = screen::Menu{};
      break;
    case KeyCode::Enter: {
      if (!form.on_nickname) {
        form.on_nickname = true;
        break;
      }
      const std::string address = base::trimmed(form.address);
      if (auto parsed = proto::parse_address(address); !parsed) {
        form.error = "地址格式錯誤：" + client::CliError(parsed.error()).message();
        break;
      }
      // Named first (GCC 12; see client/worker.h).
      auto save = save_contact(app, screen, vault, base::trimmed(form.nickname),
                               [&](std::optional<std::string_view> nickname) {
                                 return client::contacts_add(*vault, address, nickname);
                               });
      co_return co_await std::move(save);
    }
    default:
      break;
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> handle_rename(const Key& key, App& app, Screen& screen,
                                            const VaultAccess& vault) {
  auto& form = std::get<screen::Rename>(screen);
  if (edit_key(form.input, form.input_back, key)) co_return Result<void>{};
  switch (key.code) {
    case KeyCode::Esc:
      screen = screen::Menu{};
      break;
    case KeyCode::Enter: {
      const proto::Address address = form.address;
      auto save = save_contact(app, screen, vault, base::trimmed(form.input),
                               [&](std::optional<std::string_view> nickname) {
                                 return client::contacts_rename(*vault, address, nickname);
                               });
      co_return co_await std::move(save);
    }
    default:
      break;
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> store_relays(App& app, const screen::RelayList& list,
                                           const VaultAccess& vault) {
  auto stored =
      co_await client::on_worker([&] { return client::relay_urls_set(*vault, list.urls); });
  if (!stored) co_return stored;
  app.relays = list.urls;
  // The engine follows the active relay.
  co_await start_conversation(app, vault);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> handle_relay(const Key& key, App& app, Screen& screen,
                                           const VaultAccess& vault) {
  auto& list = std::get<screen::RelayList>(screen);
  const std::size_t n = list.urls.size();
  // A complaint is about the text as it was; any further key moves on.
  list.error.reset();
  if (edit_key(list.input, list.input_back, key)) co_return Result<void>{};
  switch (key.code) {
    case KeyCode::Enter: {
      std::string url = base::trimmed(list.input);
      if (url.empty()) {
        screen = screen::Menu{};
        break;
      }
      // Refused where it is typed, and left in the field to be corrected.
      if (auto parsed = client::parse_relay_url(url); !parsed) {
        list.error = "relay 位址格式錯誤：" + parsed.error();
        break;
      }
      list.urls.push_back(std::move(url));
      list.input.clear();
      list.input_back = 0;
      co_return co_await store_relays(app, list, vault);
    }
    case KeyCode::Up:
      list.selected = list.selected > 0 ? list.selected - 1 : 0;
      break;
    case KeyCode::Down:
      if (n > 0) list.selected = std::min(list.selected + 1, n - 1);
      break;
    case KeyCode::Tab:
      if (list.selected < n) {
        std::rotate(list.urls.begin(),
                    list.urls.begin() + static_cast<std::ptrdiff_t>(list.selected),
                    list.urls.begin() + static_cast<std::ptrdiff_t>(list.selected) + 1);
        list.selected = 0;
        co_return co_await store_relays(app, list, vault);
      }
      break;
    case KeyCode::Delete:
      if (n > 0) {
        const std::size_t at = std::min(list.selected, n - 1);
        list.urls.erase(list.urls.begin() + static_cast<std::ptrdiff_t>(at));
        list.selected = list.urls.empty() ? 0 : std::min(list.selected, list.urls.size() - 1);
        co_return co_await store_relays(app, list, vault);
      }
      break;
    case KeyCode::Esc:
      screen = screen::Menu{};
      break;
    default:
      break;
  }
  co_return Result<void>{};
}

}  // namespace

namespace {

// A paste goes into the input in focus as typed text. Only the chat's input
// keeps line breaks (the message keeps them); a form's field is one line.
void paste_into(Screen& screen, std::string text) {
  const auto one_line = [&] {
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
  };
  if (auto* chat = std::get_if<screen::Chat>(&screen)) {
    insert_text(chat->input, chat->input_back, text);
    chat->palette = 0;
  } else if (auto* form = std::get_if<screen::AddFriend>(&screen)) {
    if (form->on_nickname) {
      insert_text(form->nickname, form->nickname_back, one_line());
    } else {
      insert_text(form->address, form->address_back, one_line());
    }
  } else if (auto* rename = std::get_if<screen::Rename>(&screen)) {
    insert_text(rename->input, rename->input_back, one_line());
  } else if (auto* list = std::get_if<screen::RelayList>(&screen)) {
    insert_text(list->input, list->input_back, one_line());
  }
}

}  // namespace

asio::awaitable<Result<void>> handle_event(const Event& event, App& app, Screen& screen,
                                           const VaultAccess& vault) {
  if (const auto* paste = std::get_if<Paste>(&event)) {
    paste_into(screen, paste->text);
    co_return Result<void>{};
  }
  const auto* key = std::get_if<Key>(&event);
  if (key == nullptr || key->kind == KeyKind::Release) co_return Result<void>{};
  if (key->code == KeyCode::Char && key->ctrl && key->ch == U'c') {
    app.exit = true;
    co_return Result<void>{};
  }
  if (key->code == KeyCode::Char && key->ctrl && key->ch == U'l') {
    app.repaint = true;
    co_return Result<void>{};
  }
  if (std::holds_alternative<screen::Menu>(screen)) {
    co_return co_await handle_menu(*key, app, screen, vault);
  }
  if (std::holds_alternative<screen::AddFriend>(screen)) {
    co_return co_await handle_add_friend(*key, app, screen, vault);
  }
  if (std::holds_alternative<screen::Rename>(screen)) {
    co_return co_await handle_rename(*key, app, screen, vault);
  }
  if (std::holds_alternative<screen::MyAddress>(screen)) {
    screen = screen::Menu{};
    co_return Result<void>{};
  }
  if (std::holds_alternative<screen::RelayList>(screen)) {
    co_return co_await handle_relay(*key, app, screen, vault);
  }
  handle_chat_key(*key, app, screen);
  co_return Result<void>{};
}

}  // namespace qelvo::app::tui
