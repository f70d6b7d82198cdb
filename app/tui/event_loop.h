// The full-screen interface's entry and its event loop: one task that owns the
// state, draws it, and waits for a key, a background report or the redraw
// timer, whichever comes first.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <string_view>

#include "app/tui/events.h"
#include "app/tui/model.h"
#include "app/tui/terminal.h"
#include "client/error.h"

namespace qelvo::app::tui {

// The longest the screen goes without a redraw.
inline constexpr std::chrono::milliseconds kRedrawInterval{250};

// Loads the state (which starts the conversation engine), takes the terminal
// and runs the loop; the terminal is put back and the engine stopped whatever
// happens. True: leave the program; false: lock.
boost::asio::awaitable<client::Result<bool>> run(const client::Unlocked& vault,
                                                 TerminalOptions options = {});

// Runs until `app.exit` is set, the terminal's input ends (leave) or an
// error, taking the engine's reports as they come.
boost::asio::awaitable<client::Result<bool>> event_loop(Tui& tui, App& app,
                                                        const VaultAccess& vault);

}  // namespace qelvo::app::tui
