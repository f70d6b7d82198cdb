// Blocking work (Argon2id, SQLite, the proof of work, waits on another
// process's vault lock) takes tens of milliseconds to seconds; it runs on a
// small shared pool so the threads that drive sockets, timers and the faces'
// input stay free. The awaiting coroutine resumes on its own executor.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace qelvo::client {

boost::asio::thread_pool& workers();

// Jobs handed to the pool whose completion has not been passed back yet. A
// program ending its runtime first waits for them (wait_for_workers), since
// each still has to post its completion to that runtime.
void worker_job_started() noexcept;
void worker_job_handed_back() noexcept;
void wait_for_workers() noexcept;
// Ends the pool's threads once it is idle, so that what they keep per thread
// (the crypto library's error state, for one) is released before the process
// exits; the next job starts a new pool.
void stop_workers() noexcept;

// Runs `f` on the pool and hands its result back to the awaiting coroutine.
//
// GCC 12 may destroy a temporary that lives across a co_await twice: once at
// the end of the full expression and again when the frame unwinds. So
// wherever the tree awaits, an argument or awaitable with a destructor is
// built as a named value first and the co_await takes that name; the places
// that do it on purpose say "named first".
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> on_worker(F f) {
  namespace asio = boost::asio;
  using R = std::invoke_result_t<F&>;
  std::optional<R> out;
  std::exception_ptr failure;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&](auto handler) {
        auto guard = asio::make_work_guard(asio::get_associated_executor(handler));
        worker_job_started();
        asio::post(workers(), [&, handler = std::move(handler),
                               guard = std::move(guard)]() mutable {
          try {
            out.emplace(f());
          } catch (...) {
            failure = std::current_exception();
          }
          // The work guard travels with the completion: once the caller
          // resumes, the program may end and its runtime go away, so this
          // thread must not touch it after the hand-over.
          auto executor = guard.get_executor();
          asio::post(executor, [handler = std::move(handler), guard = std::move(guard)]() mutable {
            guard.reset();
            std::move(handler)();
          });
          worker_job_handed_back();
        });
      },
      asio::use_awaitable);
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*out);
}

}  // namespace qelvo::client
