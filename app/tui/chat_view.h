// The conversation screen's moving parts: opening and leaving it, the typed
// line and the slash commands, and what the background sends and polls report
// back over the conversation's channel.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <optional>

#include "app/tui/background.h"
#include "app/tui/keys.h"
#include "app/tui/model.h"
#include "client/error.h"

namespace qelvo::app::tui {

// Enter on the friend list. Only a failed history load is an error.
boost::asio::awaitable<client::Result<void>> enter_chat(App& app, Screen& screen,
                                                        std::optional<Bg>& bg, std::size_t selected,
                                                        const VaultAccess& vault);
void leave_chat(Screen& screen, std::optional<Bg>& bg);
void send_current_input(const boost::asio::any_io_executor& ex, screen::Chat& chat,
                        std::optional<Bg>& bg, const App& app, const VaultAccess& vault);
// Runs the command chosen in the input; `screen` holds a Chat.
void run_slash_command(App& app, Screen& screen, std::optional<Bg>& bg);
// One key on the chat screen; `screen` holds a Chat.
void handle_chat_key(const boost::asio::any_io_executor& ex, const Key& key, App& app,
                     Screen& screen, std::optional<Bg>& bg, const VaultAccess& vault);

// One report from a background task; `app` names the senders of notices.
void on_incoming(const App& app, Screen& screen, const Incoming& incoming);

}  // namespace qelvo::app::tui
