// A store for tests of requests in flight (see GatedStore).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "tests/relay/memory_store.h"

namespace qelvo::relay::testing {

// Holds enqueues until the test lets them through, to catch requests in
// flight: their completions are delivered from the test's thread, as an
// asynchronous store delivers them from its own.
class GatedStore final : public Store {
 public:
  void submit_publish(const proto::Address& a, const proto::PrekeyBundle& b, PublishTerms terms,
                      Completion<PublishStatus> done) noexcept override {
    inner.submit_publish(a, b, terms, std::move(done));
  }
  void submit_take_bundle(const proto::Address& a,
                          Completion<std::optional<TakenBundle>> done) noexcept override {
    inner.submit_take_bundle(a, std::move(done));
  }
  StoreResult<std::optional<proto::PrekeyBundle>> read_bundle(const proto::Address& a) override {
    return inner.read_bundle(a);
  }
  void submit_enqueue(const EnvelopeId& id, const proto::Envelope& e, std::size_t cap,
                      Completion<EnqueueStatus> done) noexcept override {
    std::lock_guard lock(mutex_);
    held_.push_back({id, e, cap, std::move(done)});
    changed_.notify_all();
  }
  void submit_acknowledge(const proto::Address& r, std::span<const EnvelopeId> ids,
                          Completion<void> done) noexcept override {
    inner.submit_acknowledge(r, ids, std::move(done));
  }
  StoreResult<std::vector<Queued>> fetch(const proto::Address& r, std::uint64_t since,
                                         std::size_t max, std::size_t max_bytes) override {
    return inner.fetch(r, since, max, max_bytes);
  }

  // Waits until `n` enqueues are held.
  bool wait_held(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return held_.size() >= n; });
  }
  // Lets every held enqueue through, as one batch that commits, or fails.
  void release(bool fail = false) {
    std::vector<Held> batch;
    {
      std::lock_guard lock(mutex_);
      batch.swap(held_);
    }
    for (auto& h : batch) {
      if (fail) {
        h.done(std::unexpected(StoreError{"disk on fire"}));
      } else {
        auto status = inner.enqueue_now(h.id, h.envelope, h.cap);
        const bool queued = status && *status == EnqueueStatus::Queued;
        h.done(std::move(status));
        if (queued) accepted_.announce(h.envelope.recipient);
      }
    }
  }
  void listen_accepted(AcceptedListener listener) override { accepted_.set(std::move(listener)); }

  MemoryStore inner;

 private:
  struct Held {
    EnvelopeId id;
    proto::Envelope envelope;
    std::size_t cap;
    Completion<EnqueueStatus> done;
  };
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Held> held_;
  AcceptedSignal accepted_;
};

}  // namespace qelvo::relay::testing
