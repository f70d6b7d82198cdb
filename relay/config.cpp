/*
 * Tests a relay configuration rule by rule and returns the reason for the first one broken, or an
 * empty string when all hold.
 */
#include "relay/config.h"

#include <fmt/format.h>

namespace qelvo::relay {

std::string check(const Config& c) {
  // The floor itself passes: 18 is accepted, 17 refused.
  if (c.min_difficulty < Config::kMinDifficultyFloor) {
    return fmt::format("the minimum difficulty may only be raised above {}",
                       Config::kMinDifficultyFloor);
  }
  if (c.tls_cert.has_value() != c.tls_key.has_value()) {
    return "--tls-cert and --tls-key go together";
  }
  // At the default Olm limit this needs 65536 + 4096 = 69632 bytes; the default 262144 passes.
  if (c.max_ws_message < c.max_olm_message + kEnvelopeOverhead) {
    return fmt::format("the WebSocket message limit must be at least the Olm message limit + {}",
                       kEnvelopeOverhead);
  }
  if (c.fetch_page_cap == 0 || c.fetch_page_cap > 500) return "the fetch page cap must be 1 to 500";
  if (c.queue_cap == 0) return "the queue cap must be at least 1";
  if (c.queue_max_age.count() <= 0) return "the queue's maximum age must be at least a second";
  if (c.max_pool_prekeys == 0) return "the prekey pool cap must be at least 1";
  // The ceiling is 67108864 - 4096 = 67104768 bytes, which keeps room for overhead within a
  // client's largest message.
  if (c.fetch_reply_bytes == 0 || c.fetch_reply_bytes > kClientMessageMax - kEnvelopeOverhead) {
    return fmt::format("the fetch reply budget must be 1 to {} bytes",
                       kClientMessageMax - kEnvelopeOverhead);
  }
  if (c.max_connections == 0 || c.max_connections_per_source == 0) {
    return "connection caps must be at least 1";
  }
  // A rate of 0 switches the limit off, so burst matters only at a positive rate, where 0.5 is
  // refused.
  for (const auto* limit : {&c.per_connection, &c.per_source}) {
    if (limit->per_second < 0 || (limit->per_second > 0 && limit->burst < 1)) {
      return "a rate limit needs a non-negative rate and a burst of at least 1";
    }
  }
  if (c.idle_timeout.count() <= 0 || c.handshake_timeout.count() <= 0 ||
      c.request_timeout.count() <= 0) {
    return "timeouts must be positive";
  }
  if (c.io_threads == 0 || c.store_threads == 0) return "thread counts must be at least 1";
  return {};
}

}  // namespace qelvo::relay
