// A runtime like the program's, two threads, for tests that drive
// coroutines from the test's own thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "client/worker.h"

namespace qelvo::testing {

class Runtime {
 public:
  Runtime() {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Runtime() {
    // Work still out (a send finishing on the worker pool after its
    // conversation was left) is handed back before the runtime goes away; a
    // wait that would never end is cut short.
    guard_.reset();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!io_.stopped() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    io_.stop();
    for (auto& t : threads_) t.join();
    // A worker thread may still be inside its hand-back to this runtime.
    client::wait_for_workers();
  }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::any_io_executor executor() { return io_.get_executor(); }

  // Runs `task` on the runtime and waits for it, at most `limit`.
  template <class T>
  T await(boost::asio::awaitable<T> task,
          std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    auto done = boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future);
    if (done.wait_for(limit) != std::future_status::ready) {
      throw std::runtime_error("the coroutine did not finish in time");
    }
    return done.get();
  }

 private:
  boost::asio::io_context io_{2};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_{
      io_.get_executor()};
  std::vector<std::thread> threads_;
};

}  // namespace qelvo::testing
