// The settings the relay's server tests start a server with: loopback, a
// free port, no rate limits (they would trip on the tests, not on what they
// check), and a fixed number of threads.
#pragma once

#include "relay/config.h"

namespace qelvo::relay {

inline Config test_config() {
  Config c;
  c.listen_host = "127.0.0.1";
  c.listen_port = 0;
  c.per_connection = {};
  c.per_source = {};
  c.io_threads = 2;
  c.store_threads = 4;
  return c;
}

}  // namespace qelvo::relay
