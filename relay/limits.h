// Rate limits and connection caps. Both are keyed by the peer's IP address
// text and shared by every connection, so they are thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

#include "relay/config.h"

namespace qelvo::relay {

using Clock = std::chrono::steady_clock;

// Starts full; each request takes one token.
class TokenBucket {
 public:
  TokenBucket() = default;
  TokenBucket(RateLimit limit, Clock::time_point now)
      : limit_(limit), tokens_(limit.burst), last_(now) {}

  bool take(Clock::time_point now);
  // True when the bucket has refilled completely and so remembers nothing.
  bool full(Clock::time_point now) const;

 private:
  double level(Clock::time_point now) const;

  RateLimit limit_;
  double tokens_ = 0;
  Clock::time_point last_{};
};

// One bucket per source address. Buckets outlive connections (otherwise a
// reconnect would refill them); full ones carry no state and are pruned.
class SourceLimiter {
 public:
  explicit SourceLimiter(RateLimit limit) : limit_(limit) {}
  bool take(const std::string& source, Clock::time_point now);

 private:
  static constexpr std::size_t kPruneAbove = 4096;
  RateLimit limit_;
  std::mutex mutex_;
  std::unordered_map<std::string, TokenBucket> buckets_;
};

// Caps connections in total and per source address.
class ConnectionGate {
 public:
  ConnectionGate(std::size_t total, std::size_t per_source) : total_(total), per_(per_source) {}
  enum class Verdict { Admitted, TooMany, TooManyFromSource };
  Verdict enter(const std::string& source);
  void leave(const std::string& source);
  std::size_t open() const;

 private:
  std::size_t total_, per_;
  mutable std::mutex mutex_;
  std::size_t open_ = 0;
  std::unordered_map<std::string, std::size_t> by_source_;
};

}  // namespace qelvo::relay
