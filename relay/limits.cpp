/*
 * Token buckets refilled by elapsed time limit request rates, and a gate counts open connections
 * overall and per source; a bucket takes no lock itself, so the source limiter holds its own
 * around each take.
 */
#include "relay/limits.h"

#include <algorithm>

namespace qelvo::relay {

double TokenBucket::level(Clock::time_point now) const {
  const double elapsed = std::chrono::duration<double>(now - last_).count();
  // With 2 tokens, 5 per second and 0.4 s elapsed, the level is 4, if the burst allows it.
  return std::min(limit_.burst, tokens_ + std::max(0.0, elapsed) * limit_.per_second);
}

bool TokenBucket::take(Clock::time_point now) {
  if (limit_.per_second <= 0) return true;
  tokens_ = level(now);
  // Moving back to an earlier `now` would credit the same interval twice.
  last_ = std::max(last_, now);
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

bool TokenBucket::full(Clock::time_point now) const {
  return limit_.per_second <= 0 || level(now) >= limit_.burst;
}

bool SourceLimiter::take(const std::string& source, Clock::time_point now) {
  if (limit_.per_second <= 0) return true;
  std::lock_guard lock(mutex_);
  if (buckets_.size() > kPruneAbove) {
    // A source still below its burst keeps its bucket, so pruning forgives no spending.
    std::erase_if(buckets_, [&](const auto& entry) { return entry.second.full(now); });
  }
  auto [it, inserted] = buckets_.try_emplace(source, limit_, now);
  return it->second.take(now);
}

ConnectionGate::Verdict ConnectionGate::enter(const std::string& source) {
  std::lock_guard lock(mutex_);
  if (open_ >= total_) return Verdict::TooMany;
  auto& mine = by_source_[source];
  if (mine >= per_) {
    // With a cap of zero, the lookup above has just inserted this entry.
    if (mine == 0) by_source_.erase(source);
    return Verdict::TooManyFromSource;
  }
  ++mine;
  ++open_;
  return Verdict::Admitted;
}

void ConnectionGate::leave(const std::string& source) {
  std::lock_guard lock(mutex_);
  auto it = by_source_.find(source);
  // An uncounted source must not lower the total.
  if (it == by_source_.end()) return;
  --open_;
  if (--it->second == 0) by_source_.erase(it);
}

std::size_t ConnectionGate::open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

}  // namespace qelvo::relay
