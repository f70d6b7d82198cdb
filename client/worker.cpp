/*
 * Keeps one pool of two threads, made at first use, and a count of jobs whose completion is still
 * to be posted. on_worker raises the count before posting a job and lowers it after posting the
 * completion, so zero means every completion is on its way.
 */
#include "client/worker.h"

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

namespace qelvo::client {

namespace {

struct Outstanding {
  std::mutex mutex;
  std::condition_variable idle;
  std::size_t count = 0;
};

Outstanding& outstanding() {
  static Outstanding o;
  return o;
}

}  // namespace

namespace {

struct Pool {
  std::mutex mutex;
  std::unique_ptr<boost::asio::thread_pool> pool;
};

Pool& shared_pool() {
  static Pool p;
  return p;
}

}  // namespace

boost::asio::thread_pool& workers() {
  auto& p = shared_pool();
  const std::lock_guard lock(p.mutex);
  if (!p.pool) p.pool = std::make_unique<boost::asio::thread_pool>(2);
  return *p.pool;
}

void stop_workers() noexcept {
  // The pool is taken out under the lock but joined after it is released; otherwise a job calling
  // workers() would wait for a lock whose holder is waiting for that job.
  std::unique_ptr<boost::asio::thread_pool> pool;
  {
    auto& p = shared_pool();
    const std::lock_guard lock(p.mutex);
    pool = std::move(p.pool);
  }
  if (pool) pool->join();
}

void worker_job_started() noexcept {
  auto& o = outstanding();
  const std::lock_guard lock(o.mutex);
  ++o.count;
}

void worker_job_handed_back() noexcept {
  auto& o = outstanding();
  const std::lock_guard lock(o.mutex);
  // Only the drop to zero matters to a waiter, so earlier ones wake nobody.
  if (--o.count == 0) o.idle.notify_all();
}

void wait_for_workers() noexcept {
  auto& o = outstanding();
  std::unique_lock lock(o.mutex);
  o.idle.wait(lock, [&] { return o.count == 0; });
}

}  // namespace qelvo::client
