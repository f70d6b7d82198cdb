// The conversation screen's moving parts: opening and leaving it, the typed
// line and the slash commands, and what the conversation engine reports back
// over the interface's channel.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "app/tui/background.h"
#include "app/tui/keys.h"
#include "app/tui/model.h"
#include "client/error.h"

namespace qelvo::app::tui {

// Opens the conversation with `peer` from the friend list or the message
// requests (without a relay, that screen says so instead). Only a failed
// vault read is an error.
boost::asio::awaitable<client::Result<void>> enter_chat(App& app, Screen& screen,
                                                        const proto::Address& peer,
                                                        const VaultAccess& vault);
void leave_chat(const App& app, Screen& screen);
// A message's first words on one line, for the friend list.
std::string first_words(std::string_view text);
void send_current_input(screen::Chat& chat, App& app);
// Runs the command chosen in the input; `screen` holds a Chat.
void run_slash_command(App& app, Screen& screen);
// One key on the chat screen; `screen` holds a Chat.
void handle_chat_key(const Key& key, App& app, Screen& screen);

// One report of the engine on the screen; `app` names the senders of notices.
void on_incoming(const App& app, Screen& screen, const Incoming& incoming);
// One report as the event loop takes it: the connection's state goes to
// `app`, the rest to the screen, and a message, once it is on the screen or
// in the history it belongs to, is passed back to the engine as shown.
void take_incoming(App& app, Screen& screen, const Incoming& incoming);
// The connection as drawn: empty before the first attempt.
std::string connection_text(const client::LinkState& state,
                            std::chrono::steady_clock::time_point now);

}  // namespace qelvo::app::tui
