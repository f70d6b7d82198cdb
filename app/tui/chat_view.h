// The conversation screen's moving parts: opening and leaving it, the typed
// line and the slash commands, and the background sends and polls that report
// back only over the conversation's channel. Tests reach the background tasks
// here with shorter limits than the interface uses.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/tui/events.h"
#include "app/tui/model.h"
#include "base/secret.h"
#include "client/error.h"

namespace qelvo::app::tui {

// A send that has the relay to itself gets this long before it is abandoned.
inline constexpr std::chrono::milliseconds kSendLimit{8000};
// The pause between the end of one poll and the start of the next.
inline constexpr std::chrono::milliseconds kPollEvery{2000};

inline constexpr std::string_view kSendTimedOut = "送出逾時";

// The runtime's own executor behind `ex`: background tasks run on the whole
// runtime, never on a strand the interface may be confined to.
boost::asio::any_io_executor runtime_executor(const boost::asio::any_io_executor& ex);

// What every background task receives as its own copy.
struct TaskInputs {
  std::filesystem::path path;
  base::Secret passphrase;  // wiped when the task ends
  std::string relay;
  std::shared_ptr<NetLock> net_lock;
  std::shared_ptr<IncomingChannel> tx;
};

struct PollerHandle : std::enable_shared_from_this<PollerHandle> {
  explicit PollerHandle(const boost::asio::any_io_executor& ex);

  // Ends the task from any thread, also in the middle of a receive; the task
  // then releases the lock if it holds it.
  void abort() noexcept;
  bool aborted() const noexcept { return stop_.load(); }
  // True once the task has ended and let go of everything it held.
  bool finished() const noexcept { return finished_.load(); }

  boost::asio::strand<boost::asio::any_io_executor> strand;
  // Emitted only on `strand`, the only place the task runs.
  boost::asio::cancellation_signal signal;
  std::atomic<bool> stop_{false};
  std::atomic<bool> finished_{false};
};

// Starts the polling task: receive under the lock, deliver, pause, again; the
// first poll runs at once. It ends when aborted or when its channel is closed.
std::shared_ptr<PollerHandle> spawn_poller(const boost::asio::any_io_executor& ex,
                                           TaskInputs inputs,
                                           std::chrono::milliseconds every = kPollEvery);

// Starts one send task: take the lock, send within `limit` of holding it,
// release, deliver Sent or SendError. Nobody keeps its handle.
void spawn_send(const boost::asio::any_io_executor& ex, TaskInputs inputs, std::string peer,
                std::string text, std::chrono::milliseconds limit = kSendLimit);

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

}  // namespace qelvo::app::tui
