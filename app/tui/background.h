// The background work of an open conversation: the lock that keeps relay
// operations from overlapping, the channel the tasks report on, the time limit
// a relay operation runs under, and the polling and sending tasks themselves.
// Tests reach the tasks here with shorter limits than the interface uses.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/tui/model.h"
#include "base/secret.h"
#include "client/vault.h"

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

// The unbounded channel the background tasks report on.
using IncomingChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Incoming)>;

// A send that has the relay to itself gets this long before it is abandoned.
inline constexpr std::chrono::milliseconds kSendLimit{8000};
// The pause between the end of one poll and the start of the next.
inline constexpr std::chrono::milliseconds kPollEvery{2000};

inline constexpr std::string_view kSendTimedOut = "送出逾時";

// The runtime's own executor behind `ex`: background tasks run on the whole
// runtime, never on a strand the interface may be confined to.
boost::asio::any_io_executor runtime_executor(const boost::asio::any_io_executor& ex);

// Releases the lock on every way out of a relay operation, a cancellation
// included.
class LockHeld {
 public:
  explicit LockHeld(NetLock& lock) : lock_(lock) {}
  ~LockHeld() { lock_.unlock(); }
  LockHeld(const LockHeld&) = delete;
  LockHeld& operator=(const LockHeld&) = delete;

 private:
  NetLock& lock_;
};

namespace detail {

template <class T>
boost::asio::awaitable<T> keeping_vault_writes(boost::asio::awaitable<T> operation) {
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  co_return co_await std::move(operation);
}

// Runs on a strand of its own, so the operation's completion, the timer and
// the cancellations never run at once.
template <class T>
boost::asio::awaitable<std::optional<T>> run_within(boost::asio::awaitable<T> operation,
                                                    std::chrono::milliseconds limit) {
  namespace asio = boost::asio;
  const auto strand = co_await asio::this_coro::executor;
  asio::steady_timer wake(strand, limit);
  asio::cancellation_signal cancel;
  std::optional<T> result;
  std::exception_ptr failure;
  bool done = false;
  asio::co_spawn(strand, keeping_vault_writes(std::move(operation)),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, T value) {
                   if (e) {
                     failure = e;
                   } else {
                     result.emplace(std::move(value));
                   }
                   done = true;
                   wake.cancel();
                 }));
  co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
  const bool in_time = done;
  // A wait the operation starts after a cancellation would not hear of it,
  // so the cancellation is repeated until the operation has ended.
  while (!done) {
    cancel.emit(asio::cancellation_type::terminal);
    wake.expires_after(std::chrono::milliseconds(50));
    co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (!in_time) co_return std::nullopt;
  if (failure) std::rethrow_exception(failure);
  co_return result;
}

}  // namespace detail

// Runs a relay operation for at most `limit`, measured from now; nothing
// when the limit runs out first. The operation is then abandoned, but only
// its waits on the relay are cut short: once the relay has accepted a send or
// a publish, the vault writes that record it still complete, so an abandoned
// operation never leaves the vault behind what the relay holds. Returns only
// once the operation has ended.
template <class T>
boost::asio::awaitable<std::optional<T>> within_limit(boost::asio::awaitable<T> operation,
                                                      std::chrono::milliseconds limit) {
  namespace asio = boost::asio;
  const auto ex = runtime_executor(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(
      asio::make_strand(ex), detail::run_within(std::move(operation), limit), asio::use_awaitable);
}

// What every background task receives as its own copy.
struct TaskInputs {
  // Shared by the interface and its tasks: the key is wiped when the last
  // of them lets go.
  std::shared_ptr<const client::Unlocked> vault;
  std::string relay;
  // The conversation's one relay connection, kept open across polls and
  // sends; the lock below orders its users.
  std::shared_ptr<client::Link> link;
  std::shared_ptr<NetLock> net_lock;
  std::shared_ptr<IncomingChannel> tx;
};

struct PollerHandle : std::enable_shared_from_this<PollerHandle> {
 public:
  explicit PollerHandle(const boost::asio::any_io_executor& ex);

  // Ends the task from any thread, also in the middle of a receive; the task
  // then releases the lock if it holds it.
  void abort() noexcept;
  bool aborted() const noexcept { return stop_.load(); }
  // True once the task has ended and let go of everything it held.
  bool finished() const noexcept { return finished_.load(); }
  void mark_finished() noexcept { finished_.store(true); }

  // The only place the task runs, so the only place its signal is emitted.
  boost::asio::strand<boost::asio::any_io_executor> strand;
  boost::asio::cancellation_signal signal;

 private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> finished_{false};
};

// The background work of the open conversation; exists exactly while a Chat
// screen is open.
struct Bg {
  std::shared_ptr<IncomingChannel> rx;  // the interface's end
  std::shared_ptr<IncomingChannel> tx;  // cloned into each send task
  std::shared_ptr<client::Link> link;   // shared by the poller and the sends
  // Aborts the polling task; set by spawn_poller.
  std::shared_ptr<PollerHandle> task;

  // Aborts the polling task and closes the channel; running sends finish
  // and their outcome is dropped.
  void stop() noexcept;
};

// What every handler needs to reach the vault.
struct VaultAccess {
  std::shared_ptr<const client::Unlocked> unlocked;
  const client::Unlocked& operator*() const noexcept { return *unlocked; }
};

// Starts the polling task: receive under the lock, deliver what it brought
// (reports on our queued messages, notices, messages) and mark those messages
// shown, pause, again; the first poll runs at once. It ends when aborted or
// when its channel is closed.
std::shared_ptr<PollerHandle> spawn_poller(const boost::asio::any_io_executor& ex,
                                           TaskInputs inputs,
                                           std::chrono::milliseconds every = kPollEvery);

// Starts one send task for the line typed with `token`: take the lock, send
// within `limit` of holding it, release, deliver the outcome (and what the
// send did with older queued messages). A send out of time whose message is
// already kept reports it queued: it goes out with a later send or poll.
// Nobody keeps its handle.
void spawn_send(const boost::asio::any_io_executor& ex, TaskInputs inputs, std::string peer,
                std::string text, std::uint64_t token,
                std::chrono::milliseconds limit = kSendLimit);

}  // namespace qelvo::app::tui
