// What the full-screen interface does with a key or with what a background
// send or poll reports: the screens' key tables, opening and leaving a
// conversation, and the background tasks of an open conversation.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/tui/keys.h"
#include "app/tui/model.h"
#include "client/error.h"

namespace qelvo::app::tui {

// An asynchronous mutual-exclusion lock that protects no data: it keeps the
// interface's relay operations (poll, sends, republish) from overlapping.
class NetLock {
 public:
  explicit NetLock(boost::asio::any_io_executor ex);
  // Resolves once the lock is held; cancellable while waiting.
  boost::asio::awaitable<void> lock();
  void unlock() noexcept;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The polling task's abort handle.
struct PollerHandle;

// The unbounded channel the background tasks report on.
using IncomingChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Incoming)>;

// The background work of the open conversation; exists exactly while a Chat
// screen is open.
struct Bg {
  std::shared_ptr<IncomingChannel> rx;  // the interface's end
  std::shared_ptr<IncomingChannel> tx;  // cloned into each send task
  // Aborts the polling task; set by spawn_poller.
  std::shared_ptr<PollerHandle> task;

  // Aborts the polling task and closes the channel; running sends finish
  // and their outcome is dropped.
  void stop() noexcept;
};

// What every handler needs to reach the vault.
struct VaultAccess {
  std::filesystem::path path;
  std::string_view passphrase;
};

// Vault work (Argon2id, SQLite) runs off the interface's executor; these
// suspend the interface until it is done but never block its thread.
boost::asio::awaitable<client::Result<App>> load_app(const VaultAccess& vault);
boost::asio::awaitable<client::Result<void>> reload_contacts(App& app, const VaultAccess& vault);

// Publishes fresh prekeys to the active relay under `net_lock` and returns
// the notice for the address page. Once the lock is held the publish gets
// `limit`: the interface waits for it and must not wait on a silent relay.
boost::asio::awaitable<std::string> republish_status(
    const App& app, const VaultAccess& vault,
    std::chrono::milliseconds limit = std::chrono::seconds(30));

// One terminal event on the current screen. An error ends the interface.
boost::asio::awaitable<client::Result<void>> handle_event(const Event& event, App& app,
                                                          Screen& screen, std::optional<Bg>& bg,
                                                          const VaultAccess& vault);

// One report from a background task; `app` names the senders of notices.
void on_incoming(const App& app, Screen& screen, const Incoming& incoming);

}  // namespace qelvo::app::tui
