// What the full-screen interface does with a key: the screens' key tables,
// loading the vault's lists, and republishing from the address page. The
// conversation screen's keys and reports live with that screen.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "app/tui/background.h"
#include "app/tui/keys.h"
#include "app/tui/model.h"
#include "client/error.h"

namespace qelvo::app::tui {

// Vault work (Argon2id, SQLite) runs off the interface's executor; these
// suspend the interface until it is done but never block its thread. The
// loaded App has its conversation engine running on the first relay.
boost::asio::awaitable<client::Result<App>> load_app(const VaultAccess& vault);
boost::asio::awaitable<client::Result<void>> reload_contacts(App& app, const VaultAccess& vault);
// What reports left for the vault: unread marks to store, and the contacts
// again when a stranger wrote.
boost::asio::awaitable<client::Result<void>> after_reports(App& app, const VaultAccess& vault);

// Publishes fresh prekeys to the active relay under `net_lock` and returns
// the notice for the address page. Once the lock is held the publish gets
// `limit`: the interface waits for it and must not wait on a silent relay.
boost::asio::awaitable<std::string> republish_status(
    const App& app, const VaultAccess& vault,
    std::chrono::milliseconds limit = std::chrono::seconds(30));

// One terminal event on the current screen. An error ends the interface.
boost::asio::awaitable<client::Result<void>> handle_event(const Event& event, App& app,
                                                          Screen& screen, const VaultAccess& vault);

}  // namespace qelvo::app::tui
