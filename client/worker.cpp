#include "client/worker.h"

#include <condition_variable>
#include <cstddef>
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

boost::asio::thread_pool& workers() {
  static boost::asio::thread_pool pool(2);
  return pool;
}

void worker_job_started() noexcept {
  auto& o = outstanding();
  const std::lock_guard lock(o.mutex);
  ++o.count;
}

void worker_job_handed_back() noexcept {
  auto& o = outstanding();
  const std::lock_guard lock(o.mutex);
  if (--o.count == 0) o.idle.notify_all();
}

void wait_for_workers() noexcept {
  auto& o = outstanding();
  std::unique_lock lock(o.mutex);
  o.idle.wait(lock, [&] { return o.count == 0; });
}

}  // namespace qelvo::client
