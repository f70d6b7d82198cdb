// Awaiting a coroutine that runs on another strand (a connection's, a
// link's), with the awaiting side's cancellation passed on to it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <utility>

namespace qelvo::client {

namespace detail {

// The cancellations of one call, emitted on the strand of the operation,
// where its completion also clears what they reach: the two never overlap.
struct StrandCancel {
  boost::asio::cancellation_signal signal;
};

template <class T>
boost::asio::awaitable<T> cancellable_here(std::shared_ptr<StrandCancel> cancel,
                                           boost::asio::awaitable<T> op) {
  namespace asio = boost::asio;
  // Spawned on the strand this runs on, so its completion comes back here.
  const auto strand = co_await asio::this_coro::executor;
  co_return co_await asio::co_spawn(
      strand, std::move(op),
      asio::bind_cancellation_slot(cancel->signal.slot(), asio::use_awaitable));
}

}  // namespace detail

// Runs `op` on `strand` and waits for it. Asio's own passing on of a
// cancellation to a coroutine spawned elsewhere leaves a pointer into the
// awaiting side's frame with the other strand, which a cancellation coming
// just as `op` completes uses after it is freed. Here the awaiting side only
// posts to `strand`, and the signal it posts about is shared.
template <class T, class Strand>
boost::asio::awaitable<T> run_on(const Strand& strand, boost::asio::awaitable<T> op) {
  namespace asio = boost::asio;
  auto cancel = std::make_shared<detail::StrandCancel>();
  auto state = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot slot = state.slot();
  if (slot.is_connected()) {
    slot.assign([cancel, strand](asio::cancellation_type type) {
      asio::post(strand, [cancel, type] { cancel->signal.emit(type); });
    });
  }
  struct Clear {
    asio::cancellation_slot slot;
    ~Clear() {
      if (slot.is_connected()) slot.clear();
    }
  } clear{slot};
  // Named first (GCC 12; see client/worker.h). An unconnected slot keeps Asio
  // from passing the cancellation on itself.
  auto here = detail::cancellable_here(cancel, std::move(op));
  co_return co_await asio::co_spawn(
      strand, std::move(here),
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

}  // namespace qelvo::client
