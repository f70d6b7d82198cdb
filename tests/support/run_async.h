// Runs one asynchronous operation to its end on a fresh runtime, with an
// outer bound so a fault can fail a test but never hang it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>

#include "client/worker.h"

namespace qelvo::testing {

namespace detail {
template <class T>
boost::asio::awaitable<void> store_result(boost::asio::awaitable<T> work, std::optional<T>* out) {
  out->emplace(co_await std::move(work));
}
}  // namespace detail

template <class T>
T run_bounded(boost::asio::awaitable<T> work,
              std::chrono::steady_clock::duration limit = std::chrono::seconds(120)) {
  boost::asio::io_context ioc;
  std::optional<T> out;
  boost::asio::co_spawn(ioc, detail::store_result(std::move(work), &out),
                        [](const std::exception_ptr& e) {
                          if (e) std::rethrow_exception(e);
                        });
  ioc.run_for(limit);
  // A worker thread may still be inside its hand-back to this runtime.
  client::wait_for_workers();
  if (!out) throw std::runtime_error("operation did not finish in time");
  return std::move(*out);
}

}  // namespace qelvo::testing
