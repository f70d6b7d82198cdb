#include "client/worker.h"

namespace qelvo::client {

boost::asio::thread_pool& workers() {
  static boost::asio::thread_pool pool(2);
  return pool;
}

}  // namespace qelvo::client
