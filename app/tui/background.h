// The interface's side of the conversation engine: starting it on the active
// relay when the vault is unlocked, turning its reports into `Incoming`
// values on the interface's channel, and stopping it on lock and exit.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string_view>

#include "app/tui/model.h"
#include "client/conversation.h"
#include "client/time_limit.h"
#include "client/vault.h"

namespace qelvo::app::tui {

using client::kPollEvery;
using client::kSendLimit;
using client::runtime_executor;
using client::within_limit;
using LockHeld = client::RelayLockHeld;

inline constexpr std::string_view kSendTimedOut = "送出逾時";

// What every handler needs to reach the vault.
struct VaultAccess {
  // Shared by the interface and its engine: the key is wiped when the last
  // of them lets go.
  std::shared_ptr<const client::Unlocked> unlocked;
  const client::Unlocked& operator*() const noexcept { return *unlocked; }
};

// One report of the engine as the interface takes it.
Incoming to_incoming(client::ConversationEvent event);

// Starts the engine on the first relay, unless it already runs there; with
// no relay there is none. Tests pass a relay of their own and shorter times.
boost::asio::awaitable<void> start_conversation(
    App& app, const VaultAccess& vault, std::shared_ptr<client::ConversationRelay> relay = nullptr,
    client::ConversationOptions options = {});
// Stops the engine (a receive under way is cut short) and closes its channel;
// sends under way finish, and their outcome is dropped.
boost::asio::awaitable<void> stop_conversation(App& app);

}  // namespace qelvo::app::tui
