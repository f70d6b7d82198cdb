/*
 * Implements the relay lock as a one-slot channel whose stored element means the lock is held, and
 * finds the executor beneath a strand so that background work can be started outside it.
 */
#include "client/time_limit.h"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

namespace qelvo::client {

namespace asio = boost::asio;

struct RelayLock::State {
  explicit State(const asio::any_io_executor& ex) : token(ex, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> token;
};

RelayLock::RelayLock(asio::any_io_executor ex) : state_(std::make_shared<State>(ex)) {}

asio::awaitable<void> RelayLock::lock() {
  // The state outlives a lock object released while a waiter still waits.
  auto state = state_;
  co_await state->token.async_send(boost::system::error_code{}, asio::use_awaitable);
}

void RelayLock::unlock() noexcept {
  // Taking the element out frees the slot, which lets one waiting send complete; on an empty
  // channel this does nothing.
  state_->token.try_receive([](boost::system::error_code) {});
}

asio::any_io_executor runtime_executor(const asio::any_io_executor& ex) {
  if (const auto* s = ex.target<asio::strand<asio::any_io_executor>>()) {
    return s->get_inner_executor();
  }
  if (const auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) {
    return s->get_inner_executor();
  }
  return ex;
}

}  // namespace qelvo::client
