/*
 * Loads the interface's state from the vault and turns each terminal event into a change of that
 * state, of the vault or of the current screen. Vault calls run through client::on_worker while
 * the calling coroutine waits, so the shared App and Screen are changed before or after such a
 * wait, not during it. handle_event picks the handler from the alternative that Screen holds, and
 * handlers move between screens by assigning a new one, which destroys the old form and any
 * reference into it. Changes go to the vault first and to App afterwards. A returned error ends
 * the event loop, so a malformed address or relay URL is reported in the form's own error field
 * instead.
 */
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
  // All the reads share one trip to the worker, and the first that fails ends the load with its
  // error. The lambda may capture by reference because this coroutine's frame outlives the wait.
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
    auto requests = client::requests_list(*vault);
    if (!requests) return std::unexpected(std::move(requests.error()));
    out.requests = std::move(*requests);
    auto bell = client::bell_get(*vault);
    if (!bell) return std::unexpected(std::move(bell.error()));
    out.bell = *bell;
    // Only each peer's newest message is unsealed, whatever the history's size.
    auto summaries = client::peer_summaries(*vault);
    if (!summaries) return std::unexpected(std::move(summaries.error()));
    // Indexing creates the peer's entry. A peer whose summary has no last message still gets its
    // unread count, while time and preview keep their initial values.
    for (const auto& s : *summaries) {
      FriendNews& news = out.news[s.peer];
      news.unread = s.unread;
      if (s.last) {
        news.at = s.last->sent_at;
        news.last = first_words(base::utf8_lossy(s.last->body));
      }
    }
    return out;
  });
  // A failed load returns here, before there is an App to dereference and before the engine is
  // started.
  if (!app) co_return app;
  // Set before anything can publish: republish_status dereferences this pointer without testing
  // it.
  app->net_lock = std::make_shared<NetLock>(ex);
  co_await start_conversation(*app, vault);
  co_return app;
}

// Brings both lists in line with the vault. They are read as a pair and assigned only when both
// reads succeeded, so a failure leaves the old lists and the stale flag as they were. Pointers
// obtained earlier from friends() and references into app.requests must not be used after this
// call.
asio::awaitable<Result<void>> reload_contacts(App& app, const VaultAccess& vault) {
  using Both = std::pair<std::vector<client::Contact>, std::vector<proto::Address>>;
  auto both = co_await client::on_worker([&]() -> Result<Both> {
    auto contacts = client::contacts_list(*vault);
    if (!contacts) return std::unexpected(std::move(contacts.error()));
    auto requests = client::requests_list(*vault);
    if (!requests) return std::unexpected(std::move(requests.error()));
    return Both{std::move(*contacts), std::move(*requests)};
  });
  if (!both) co_return std::unexpected(std::move(both.error()));
  app.contacts = std::move(both->first);
  app.requests = std::move(both->second);
  app.contacts_stale = false;
  co_return Result<void>{};
}

// Does the vault work that take_incoming, which cannot wait, leaves behind: message ids to mark
// unread and a contact list that lacks a new sender. The event loop calls it after each report,
// and with nothing pending it returns without visiting the worker.
asio::awaitable<Result<void>> after_reports(App& app, const VaultAccess& vault) {
  if (!app.unread_to_store.empty()) {
    // Exchanging empties the pending list before the wait, so the same ids are not stored again by
    // the next call; the worker reads the local vector.
    const std::vector<std::int64_t> ids = std::exchange(app.unread_to_store, {});
    auto stored = co_await client::on_worker([&] { return client::mark_unread(*vault, ids); });
    if (!stored) co_return stored;
  }
  if (app.contacts_stale) {
    auto reloaded = co_await reload_contacts(app, vault);
    if (!reloaded) co_return reloaded;
  }
  co_return Result<void>{};
}

// Gives back text for the address page whatever happens: no relay, a failed publish and a timeout
// all become a status line, so none of them ends the event loop.
asio::awaitable<std::string> republish_status(const App& app, const VaultAccess& vault,
                                              std::chrono::milliseconds limit) {
  if (app.relays.empty()) co_return "（尚未設定 relay，略過發布。）";
  // Copied, so the name used for publishing and in the final status does not depend on app.relays
  // staying unchanged across the waits below.
  const std::string relay = app.relays.front();
  // The operation keeps its own hold on the key while it runs.
  const std::shared_ptr<const client::Unlocked> held_vault = vault.unlocked;
  // Worded like the connection's own time limits.
  const std::string after = limit.count() % 1000 == 0 ? std::to_string(limit.count() / 1000) + " s"
                                                      : std::to_string(limit.count()) + " ms";
  // Starts out as the timeout error and is overwritten only if within_limit hands back an outcome,
  // so running out of time needs no branch of its own. A limit of 2000 ms reads "2 s" in the
  // message, and 1500 ms reads "1500 ms".
  Result<client::PublishOutcome> published =
      std::unexpected(client::CliError::relay("publishing timed out after " + after));
  {
    // The lock is awaited first and then handed to LockHeld, whose scope is this block, so it is
    // not held while the status is worded. The limit covers the publish alone, not the wait for
    // the lock.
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
  // The comparison is exact about case, which is why the removal prompt tests "y" and "Y"
  // separately.
  return key.code == KeyCode::Char && key.ch == ch && !key.ctrl && !key.alt;
}

// Removing a friend and ignoring a stranger end alike: the contact goes from
// the vault (history and session stay), the lists follow, and so does its row's news.
asio::awaitable<Result<void>> forget_contact(App& app, const VaultAccess& vault,
                                             const proto::Address& address) {
  // Vault, lists, news, in that order: if a step fails, the later ones are not reached and the
  // row's news stays. The address must not be a reference into app.contacts or app.requests, since
  // the reload replaces both before the address is used for the last time.
  auto removed =
      co_await client::on_worker([&] { return client::contacts_remove(*vault, address); });
  if (!removed) co_return removed;
  auto reloaded = co_await reload_contacts(app, vault);
  if (!reloaded) co_return reloaded;
  app.news.erase(address);
  co_return Result<void>{};
}

// A removal asked for on the menu: "y" removes, any other key keeps the friend.
asio::awaitable<Result<void>> confirm_removal(const Key& key, App& app, Screen& screen,
                                              const VaultAccess& vault) {
  auto& menu = std::get<screen::Menu>(screen);
  // Requires a pending question, which handle_menu has checked. Clearing it before looking at the
  // key means that whichever key comes, the question is answered once and the next key is an
  // ordinary menu key.
  const proto::Address address = *std::exchange(menu.confirm_remove, std::nullopt);
  // Looked up before the removal, because the nickname goes with the contact and the final status
  // still needs it.
  const std::string name = name_of(app, address);
  if (!is_char(key, 'y') && !is_char(key, 'Y')) {
    menu.status = "沒有刪除 " + name + "。";
    co_return Result<void>{};
  }
  if (auto gone = co_await forget_contact(app, vault, address); !gone) co_return gone;
  auto& after = std::get<screen::Menu>(screen);
  // Counted again after the reload. With three friends and the last one (index 2) removed, two
  // remain and the selection becomes 1; with none left it is 0, which also keeps n - 1 from
  // wrapping around.
  const std::size_t n = friends(app).size();
  after.selected = n == 0 ? 0 : std::min(after.selected, n - 1);
  after.status = "已刪除好友 " + name + "（聊天紀錄仍保留）。";
  co_return Result<void>{};
}

asio::awaitable<Result<void>> handle_menu(const Key& key, App& app, Screen& screen,
                                          const VaultAccess& vault) {
  auto& menu = std::get<screen::Menu>(screen);
  // While a removal is pending, its answer takes precedence over all the menu's keys, so "q" or
  // Enter then only cancels.
  if (menu.confirm_remove) co_return co_await confirm_removal(key, app, screen, vault);
  const auto shown = friends(app);
  const std::size_t n = shown.size();
  // The message requests' row follows the friends while anybody waits.
  const std::size_t rows = n + (app.requests.empty() ? 0 : 1);
  // The row drawn highlighted, even when the list has shrunk under it.
  if (rows > 0) menu.selected = std::min(menu.selected, rows - 1);
  // Rows 0 to n - 1 are friends and row n is the message requests. With three friends and a
  // request waiting there are four rows, and index 3 is not a friend.
  const bool on_friend = menu.selected < n;
  if (key.code == KeyCode::Up || is_char(key, 'k')) {
    menu.selected = menu.selected > 0 ? menu.selected - 1 : 0;
    menu.status.reset();
  } else if (key.code == KeyCode::Down || is_char(key, 'j')) {
    menu.selected = rows == 0 ? 0 : std::min(menu.selected + 1, rows - 1);
    menu.status.reset();
  } else if (key.code == KeyCode::Enter) {
    if (rows == 0) {
      menu.status = "尚無好友，按 a 新增。";
    } else if (!on_friend && !app.requests.empty() && menu.selected >= n) {
      screen = screen::Requests{};
    } else {
      // Only a friend's row gets here: the empty menu and the requests' row were handled above, so
      // n is at least 1. The address is copied into this frame, where it lives until enter_chat,
      // which takes it by reference, has finished.
      const proto::Address peer = shown[std::min(menu.selected, n - 1)]->address;
      co_return co_await enter_chat(app, screen, peer, vault);
    }
  } else if (is_char(key, 'a')) {
    screen = screen::AddFriend{};
  } else if (is_char(key, 'r')) {
    if (n == 0) {
      menu.status = "尚無好友可改暱稱。";
    } else {
      // The requests' row has an index one past the friends, so it is brought into range: with two
      // friends, index 2 becomes 1, the last friend.
      const auto& c = *shown[std::min(menu.selected, n - 1)];
      screen = screen::Rename{client::display_name(c.address, c.nickname),
                              c.nickname.value_or(std::string()), c.address};
    }
  } else if (is_char(key, 'd') || key.code == KeyCode::Delete) {
    if (!on_friend) {
      menu.status = "請先選取要刪除的好友。";
    } else {
      const proto::Address address = shown[menu.selected]->address;
      // Nothing is removed yet. The address is remembered rather than the row, so a list that
      // changes before the answer cannot redirect the removal to another friend.
      menu.confirm_remove = address;
      menu.status =
          "確定刪除好友 " + name_of(app, address) + "？聊天紀錄會保留。按 y 刪除，其他鍵取消。";
    }
  } else if (is_char(key, 'b')) {
    // The new setting is stored before app.bell changes, so the interface does not show a value
    // the vault failed to take.
    const bool on = !app.bell;
    auto stored = co_await client::on_worker([&] { return client::bell_set(*vault, on); });
    if (!stored) co_return stored;
    app.bell = on;
    menu.status = on ? "新訊息提示音：開。" : "新訊息提示音：關。";
  } else if (is_char(key, 'm')) {
    // The event loop is waiting for this handler, so the menu stays on the screen without redraws
    // until publishing ends or its limit passes.
    auto status = co_await republish_status(app, vault);
    screen = screen::MyAddress{std::move(status)};
  } else if (is_char(key, 's')) {
    // The form works on its own copy of the relay list; store_relays carries each change back to
    // the vault and to App.
    screen = screen::RelayList{app.relays, {}, 0};
  } else if (is_char(key, 'l')) {
    // False ends the loop with a lock, true with leaving the program; an unset value keeps it
    // running.
    app.exit = false;
  } else if (is_char(key, 'q') || key.code == KeyCode::Esc) {
    app.exit = true;
  }
  co_return Result<void>{};
}

// Strangers who wrote: read one (Enter), accept (a: a friend, after a
// nickname), or ignore (x: forgotten until they write again).
asio::awaitable<Result<void>> handle_requests(const Key& key, App& app, Screen& screen,
                                              const VaultAccess& vault) {
  auto& list = std::get<screen::Requests>(screen);
  const std::size_t n = app.requests.size();
  list.status.reset();
  // With no requests only Esc and Enter do anything. Returning here also protects the n - 1 below
  // from wrapping around at zero.
  if (n == 0) {
    if (key.code == KeyCode::Esc || key.code == KeyCode::Enter) screen = screen::Menu{};
    co_return Result<void>{};
  }
  list.selected = std::min(list.selected, n - 1);
  // A copy, since ignoring the stranger reloads app.requests while the address is still needed for
  // the status.
  const proto::Address peer = app.requests[list.selected];
  if (key.code == KeyCode::Up || is_char(key, 'k')) {
    list.selected = list.selected > 0 ? list.selected - 1 : 0;
  } else if (key.code == KeyCode::Down || is_char(key, 'j')) {
    list.selected = std::min(list.selected + 1, n - 1);
  } else if (key.code == KeyCode::Enter) {
    co_return co_await enter_chat(app, screen, peer, vault);
  } else if (is_char(key, 'a')) {
    screen::Rename form{name_of(app, peer), {}, peer};
    // Makes handle_rename accept the request instead of renaming a contact, and makes its Esc
    // return to the requests.
    form.accept = true;
    screen = std::move(form);
  } else if (is_char(key, 'x')) {
    if (auto gone = co_await forget_contact(app, vault, peer); !gone) co_return gone;
    // forget_contact has replaced the list, so n is out of date and the size is read again.
    // Ignoring the last of three moves the selection from 2 to 1.
    if (app.requests.empty()) {
      screen = screen::Menu{"已忽略 " + name_of(app, peer) + " 的訊息。"};
    } else {
      auto& after = std::get<screen::Requests>(screen);
      after.selected = std::min(after.selected, app.requests.size() - 1);
      after.status = "已忽略 " + name_of(app, peer) + " 的訊息。";
    }
  } else if (key.code == KeyCode::Esc) {
    screen = screen::Menu{};
    // Back on the requests' row.
    std::get<screen::Menu>(screen).selected = friends(app).size();
  }
  co_return Result<void>{};
}

// Both contact forms end alike: the vault takes the change on the worker (a
// blank nickname meaning none), the list follows the vault, and the menu
// comes back.
template <typename Change>
asio::awaitable<Result<void>> save_contact(App& app, Screen& screen, const VaultAccess& vault,
                                           std::string nickname, Change change) {
  // The view handed to change points into nickname, which is a by-value parameter and so lives in
  // this coroutine's frame throughout the worker's run.
  auto saved = co_await client::on_worker([&] {
    return change(nickname.empty() ? std::nullopt : std::optional<std::string_view>(nickname));
  });
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  auto reloaded = co_await reload_contacts(app, vault);
  if (!reloaded) co_return reloaded;
  // Destroys the form the caller was working on. Callers therefore copy what they need from it
  // beforehand, and after success they can count on the screen holding a Menu.
  screen = screen::Menu{};
  co_return Result<void>{};
}

asio::awaitable<Result<void>> handle_add_friend(const Key& key, App& app, Screen& screen,
                                                const VaultAccess& vault) {
  auto& form = std::get<screen::AddFriend>(screen);
  // Text and edit position are picked together, so editing one field leaves the other's position
  // alone.
  std::string& field = form.on_nickname ? form.nickname : form.address;
  std::size_t& back = form.on_nickname ? form.nickname_back : form.address_back;
  // Editing comes first: a key that edit_key takes never reaches the switch, so letters are text
  // here and not commands.
  if (edit_key(field, back, key)) co_return Result<void>{};
  switch (key.code) {
    case KeyCode::Tab:
      form.on_nickname = !form.on_nickname;
      break;
    case KeyCode::Esc:
      screen = screen::Menu{};
      break;
    case KeyCode::Enter: {
      // Enter in the address field only moves on to the nickname; the address is checked when
      // Enter is pressed there.
      if (!form.on_nickname) {
        form.on_nickname = true;
        break;
      }
      const std::string address = base::trimmed(form.address);
      // Checked before the worker is involved, so a mistyped address leaves the form open with its
      // text in place.
      if (auto parsed = proto::parse_address(address); !parsed) {
        form.error = "地址格式錯誤：" + client::CliError(parsed.error()).message();
        break;
      }
      // Named first (GCC 12; see client/worker.h).
      auto save = save_contact(app, screen, vault, base::trimmed(form.nickname),
                               [&](std::optional<std::string_view> nickname) {
                                 // Address is captured by reference and stays alive because this
                                 // frame waits for the save below.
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
      if (form.accept) {
        screen = screen::Requests{};
      } else {
        screen = screen::Menu{};
      }
      break;
    case KeyCode::Enter: {
      // Both values are copied out because save_contact replaces the screen, and with it the form,
      // before they are used for the last time.
      const proto::Address address = form.address;
      const bool accept = form.accept;
      auto save = save_contact(app, screen, vault, base::trimmed(form.input),
                               [&](std::optional<std::string_view> nickname) {
                                 return accept ? client::request_accept(*vault, address, nickname)
                                               : client::contacts_rename(*vault, address, nickname);
                               });
      auto saved = co_await std::move(save);
      // Only success guarantees the Menu that std::get expects. The accepted stranger is then
      // found by address in the reloaded friends, so the selection lands on the new row wherever
      // the list puts it.
      if (saved && accept) {
        auto& menu = std::get<screen::Menu>(screen);
        const auto shown = friends(app);
        for (std::size_t i = 0; i < shown.size(); ++i) {
          if (shown[i]->address == address) menu.selected = i;
        }
        menu.status = "已將 " + name_of(app, address) + " 加為好友。";
      }
      co_return saved;
    }
    default:
      break;
  }
  co_return Result<void>{};
}

// Stores the edited list, then makes it the one in use, then restarts the conversation from it; a
// failed store leaves App and the engine on the old relays. The list is a reference into the
// screen, which must not be replaced until this returns.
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
      // Enter on a blank field is the way back to the menu, so a blank entry is never added.
      if (url.empty()) {
        screen = screen::Menu{};
        break;
      }
      // Refused where it is typed, and left in the field to be corrected.
      if (auto parsed = client::parse_relay_url(url); !parsed) {
        list.error = "relay 位址格式錯誤：" + parsed.error();
        break;
      }
      // The first relay is the active one, so an appended relay takes over only if the list was
      // empty; otherwise Tab has to move it forward.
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
        // Moves the selected relay to the front and keeps the others in order: A, B, C, D with
        // index 2 selected becomes C, A, B, D. Selecting index 0 changes nothing in the list, but
        // it is still stored and the conversation started again.
        std::rotate(list.urls.begin(),
                    list.urls.begin() + static_cast<std::ptrdiff_t>(list.selected),
                    list.urls.begin() + static_cast<std::ptrdiff_t>(list.selected) + 1);
        list.selected = 0;
        co_return co_await store_relays(app, list, vault);
      }
      break;
    case KeyCode::Delete:
      if (n > 0) {
        // Deleting the first relay makes the next one active. Of three relays with index 2
        // selected, two remain and the selection becomes 1.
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
  // Changes the text in place and returns it, so "ab", a line feed and "cd" arrive as "ab cd". It
  // is called only in the form branches, which leaves the chat's text untouched.
  const auto one_line = [&] {
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
  };
  if (auto* chat = std::get_if<screen::Chat>(&screen)) {
    insert_text(chat->input, chat->input_back, text);
    // New text changes which slash commands match, so the choice returns to the first, as it does
    // for a typed character.
    chat->palette = 0;
  } else if (auto* form = std::get_if<screen::AddFriend>(&screen)) {
    if (form->on_nickname) {
      insert_text(form->nickname, form->nickname_back, one_line());
    } else {
      insert_text(form->address, form->address_back, one_line());
    }
  } else if (auto* rename = std::get_if<screen::Rename>(&screen)) {
    // Screens without an input, such as the menu and the requests, match no branch, and the paste
    // is dropped.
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
  // A resize has nothing to do here: the loop measures the terminal on its next pass. Releases are
  // dropped so that one key press does not act twice.
  if (key == nullptr || key->kind == KeyKind::Release) co_return Result<void>{};
  // Tested before any screen sees the key, so it leaves the program even from within a text field
  // or a pending removal question.
  if (key->code == KeyCode::Char && key->ctrl && key->ch == U'c') {
    app.exit = true;
    co_return Result<void>{};
  }
  if (key->code == KeyCode::Char && key->ctrl && key->ch == U'l') {
    app.repaint = true;
    co_return Result<void>{};
  }
  // Each branch returns at once because its handler may have replaced the screen. Falling through
  // would let one Enter open the requests from the menu and then act on them as well.
  if (std::holds_alternative<screen::Menu>(screen)) {
    co_return co_await handle_menu(*key, app, screen, vault);
  }
  if (std::holds_alternative<screen::AddFriend>(screen)) {
    co_return co_await handle_add_friend(*key, app, screen, vault);
  }
  if (std::holds_alternative<screen::Rename>(screen)) {
    co_return co_await handle_rename(*key, app, screen, vault);
  }
  // Any key closes the address page, whatever it means elsewhere.
  if (std::holds_alternative<screen::MyAddress>(screen)) {
    screen = screen::Menu{};
    co_return Result<void>{};
  }
  if (std::holds_alternative<screen::RelayList>(screen)) {
    co_return co_await handle_relay(*key, app, screen, vault);
  }
  if (std::holds_alternative<screen::Requests>(screen)) {
    co_return co_await handle_requests(*key, app, screen, vault);
  }
  // The chat comes last and without a test; handle_chat_key requires the screen to hold a Chat, so
  // a screen with its own handler has to be dispatched above.
  handle_chat_key(*key, app, screen);
  co_return Result<void>{};
}

}  // namespace qelvo::app::tui
