// The two things every interactive use of a relay shares: one lock, so that
// no two operations load the same sessions from the vault at once, and a time
// limit that abandons a relay operation without undoing what the vault has
// already recorded of it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

namespace qelvo::client {

// An asynchronous mutual-exclusion lock that protects no data: it keeps relay
// operations on one vault (receives, sends, a republish) from overlapping.
// The lock is a token in a channel with room for one: taking it is a send
// (which waits while the token is out), giving it back is a receive. Channel
// operations are thread-safe and their waits cancellable, and a cancelled
// wait completes with an error, never with the token.
class RelayLock {
 public:
  explicit RelayLock(boost::asio::any_io_executor ex);
  // Resolves once the lock is held; cancellable while waiting.
  boost::asio::awaitable<void> lock();
  void unlock() noexcept;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Releases the lock on every way out of a relay operation, a cancellation
// included.
class RelayLockHeld {
 public:
  explicit RelayLockHeld(RelayLock& lock) : lock_(lock) {}
  ~RelayLockHeld() { lock_.unlock(); }
  RelayLockHeld(const RelayLockHeld&) = delete;
  RelayLockHeld& operator=(const RelayLockHeld&) = delete;

 private:
  RelayLock& lock_;
};

// The runtime's own executor behind `ex`: background tasks run on the whole
// runtime, never on a strand a face may be confined to.
boost::asio::any_io_executor runtime_executor(const boost::asio::any_io_executor& ex);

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

}  // namespace qelvo::client
