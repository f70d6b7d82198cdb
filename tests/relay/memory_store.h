// A Store kept in memory, with the same observable rules as the real one,
// so request handling can be tested on its own. It can also be told to fail.
#pragma once

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "relay/store.h"

namespace qelvo::relay::testing {

class MemoryStore final : public Store {
 public:
  bool fail = false;

  // Writes complete inside the submitting call.
  void submit_publish(const proto::Address& address, const proto::PrekeyBundle& bundle,
                      Completion<void> done) noexcept override {
    done(publish_now(address, bundle));
  }
  void submit_take_bundle(const proto::Address& address,
                          Completion<std::optional<TakenBundle>> done) noexcept override {
    done(take_bundle_now(address));
  }
  void submit_enqueue(const EnvelopeId& id, const proto::Envelope& envelope, std::size_t queue_cap,
                      Completion<EnqueueStatus> done) noexcept override {
    done(enqueue_now(id, envelope, queue_cap));
  }
  void submit_acknowledge(const proto::Address& recipient, std::span<const EnvelopeId> ids,
                          Completion<void> done) noexcept override {
    done(acknowledge_now(recipient, ids));
  }

  StoreResult<void> publish_now(const proto::Address& address, const proto::PrekeyBundle& bundle) {
    std::lock_guard lock(mutex_);
    if (fail) return std::unexpected(StoreError{"disk on fire"});
    auto& a = accounts_[address];
    a.bundle = bundle;
    a.bundle->one_time_prekeys.clear();
    for (const auto& k : bundle.one_time_prekeys) {
      if (a.seen.insert(k.key).second) a.pool.push_back(k);
    }
    return {};
  }

  StoreResult<std::optional<TakenBundle>> take_bundle_now(const proto::Address& address) {
    std::lock_guard lock(mutex_);
    if (fail) return std::unexpected(StoreError{"disk on fire"});
    auto it = accounts_.find(address);
    if (it == accounts_.end() || !it->second.bundle) return std::optional<TakenBundle>{};
    TakenBundle t{*it->second.bundle, std::nullopt};
    if (!it->second.pool.empty()) {
      t.one_time_prekey = it->second.pool.front();
      it->second.pool.erase(it->second.pool.begin());
    }
    return std::optional<TakenBundle>{std::move(t)};
  }

  StoreResult<EnqueueStatus> enqueue_now(const EnvelopeId& id, const proto::Envelope& envelope,
                                         std::size_t queue_cap) {
    std::lock_guard lock(mutex_);
    if (fail) return std::unexpected(StoreError{"disk on fire"});
    auto& q = queues_[envelope.recipient];
    for (const auto& e : q) {
      if (e.id == id) return EnqueueStatus::Duplicate;
    }
    if (q.size() >= queue_cap) return EnqueueStatus::Full;
    q.push_back({++cursor_, id, envelope});
    return EnqueueStatus::Queued;
  }

  StoreResult<std::vector<Queued>> fetch(const proto::Address& recipient, std::uint64_t since,
                                         std::size_t max) override {
    std::lock_guard lock(mutex_);
    if (fail) return std::unexpected(StoreError{"disk on fire"});
    std::vector<Queued> out;
    for (const auto& e : queues_[recipient]) {
      if (out.size() >= max) break;
      if (e.cursor > since) out.push_back({e.cursor, e.envelope});
    }
    return out;
  }

  StoreResult<void> acknowledge_now(const proto::Address& recipient,
                                    std::span<const EnvelopeId> ids) {
    std::lock_guard lock(mutex_);
    if (fail) return std::unexpected(StoreError{"disk on fire"});
    auto& q = queues_[recipient];
    std::erase_if(q, [&](const Entry& e) { return std::ranges::find(ids, e.id) != ids.end(); });
    return {};
  }

  std::size_t queued(const proto::Address& recipient) {
    std::lock_guard lock(mutex_);
    return queues_[recipient].size();
  }

 private:
  struct Account {
    std::optional<proto::PrekeyBundle> bundle;
    std::vector<proto::OneTimePrekey> pool;
    std::set<proto::Key32> seen;
  };
  struct Entry {
    std::uint64_t cursor;
    EnvelopeId id;
    proto::Envelope envelope;
  };
  std::mutex mutex_;
  std::map<proto::Address, Account> accounts_;
  std::map<proto::Address, std::vector<Entry>> queues_;
  std::uint64_t cursor_ = 0;
};

}  // namespace qelvo::relay::testing
