// A Store kept in memory, with the same observable rules as the real one,
// so request handling can be tested on its own. It can also be told to fail.
#pragma once

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "proto/codec.h"
#include "relay/store.h"

namespace qelvo::relay::testing {

// Keeps relay state in maps behind one mutex and finishes each submitted request before the call
// returns. A submit method runs its matching _now method, which takes the lock, checks the failure
// switch, changes the maps and returns a result; the completion gets that result only after the
// lock is released, so it may call back into the store. Prekeys are held per address and envelopes
// per recipient, with cursors drawn from one counter shared by all queues.
class MemoryStore final : public Store {
 public:
  // Read under the mutex but set from outside without it, so set it while no other thread is using
  // the store. A failing call returns before it touches the maps.
  bool fail = false;

  // Writes complete inside the submitting call.
  void submit_publish(const proto::Address& address, const proto::PrekeyBundle& bundle,
                      PublishTerms terms, Completion<PublishStatus> done) noexcept override {
    done(publish_now(address, bundle, terms));
  }
  void submit_take_bundle(const proto::Address& address,
                          Completion<std::optional<TakenBundle>> done) noexcept override {
    done(take_bundle_now(address));
  }
  // Announced after the completion, as the real store does.
  void submit_enqueue(const EnvelopeId& id, const proto::Envelope& envelope, std::size_t queue_cap,
                      Completion<EnqueueStatus> done) noexcept override {
    auto status = enqueue_now(id, envelope, queue_cap);
    // Read before status is moved into the completion. Errors, duplicates and full queues are not
    // announced.
    const bool queued = status && *status == EnqueueStatus::Queued;
    done(std::move(status));
    if (queued) accepted.announce(envelope.recipient);
  }
  void listen_accepted(AcceptedListener listener) override { accepted.set(std::move(listener)); }
  void submit_acknowledge(const proto::Address& recipient, std::span<const EnvelopeId> ids,
                          Completion<void> done) noexcept override {
    done(acknowledge_now(recipient, ids));
  }

  StoreResult<PublishStatus> publish_now(const proto::Address& address,
                                         const proto::PrekeyBundle& bundle, PublishTerms terms) {
    std::lock_guard lock(mutex_);
    if (fail) return std::unexpected(StoreError{"disk on fire"});
    auto& a = accounts_[address];
    // The first publish for an address needs no login; replacing a bundle does, and a refusal
    // leaves the stored one unchanged.
    if (a.bundle && !terms.by_owner) return PublishStatus::NeedsLogin;
    // A new signed prekey drops the pooled keys, but handed_out stays, so a key already given out
    // cannot return to the pool.
    if (a.bundle && a.bundle->signed_prekey != bundle.signed_prekey) a.pool.clear();
    a.bundle = bundle;
    a.bundle->one_time_prekeys.clear();
    for (const auto& k : bundle.one_time_prekeys) {
      // The pool grows during this loop, so a key repeated within one bundle is caught as well.
      const bool pooled =
          std::ranges::any_of(a.pool, [&](const auto& p) { return p.key == k.key; });
      if (!pooled && !a.handed_out.contains(k.key)) a.pool.push_back(k);
    }
    if (a.pool.size() > terms.pool_cap) {
      // The oldest keys go first: with a cap of 3 and 5 pooled, the front 2 are erased. They are
      // not marked as handed out, so a later publish may add them again.
      a.pool.erase(a.pool.begin(),
                   a.pool.begin() + static_cast<std::ptrdiff_t>(a.pool.size() - terms.pool_cap));
    }
    return PublishStatus::Stored;
  }

  StoreResult<std::optional<TakenBundle>> take_bundle_now(const proto::Address& address) {
    std::lock_guard lock(mutex_);
    if (fail) return std::unexpected(StoreError{"disk on fire"});
    auto it = accounts_.find(address);
    if (it == accounts_.end() || !it->second.bundle) return std::optional<TakenBundle>{};
    auto& a = it->second;
    TakenBundle t{*a.bundle, std::nullopt};
    t.bundle.fallback_prekey.reset();
    if (!a.pool.empty()) {
      t.one_time_prekey = a.pool.front();
      a.handed_out.insert(a.pool.front().key);
      a.pool.erase(a.pool.begin());
    } else if (a.bundle->fallback_prekey) {
      // The fallback is not used up: every take on an empty pool returns the same key until the
      // bundle is replaced.
      t.one_time_prekey = *a.bundle->fallback_prekey;
    }
    return std::optional<TakenBundle>{std::move(t)};
  }

  StoreResult<std::optional<proto::PrekeyBundle>> read_bundle(
      const proto::Address& address) override {
    std::lock_guard lock(mutex_);
    if (fail) return std::unexpected(StoreError{"disk on fire"});
    auto it = accounts_.find(address);
    if (it == accounts_.end() || !it->second.bundle) return std::optional<proto::PrekeyBundle>{};
    auto b = *it->second.bundle;
    b.fallback_prekey.reset();
    return std::optional<proto::PrekeyBundle>{std::move(b)};
  }

  StoreResult<EnqueueStatus> enqueue_now(const EnvelopeId& id, const proto::Envelope& envelope,
                                         std::size_t queue_cap) {
    std::lock_guard lock(mutex_);
    if (fail) return std::unexpected(StoreError{"disk on fire"});
    auto& q = queues_[envelope.recipient];
    for (const auto& e : q) {
      // Checked before the cap, so resending a queued envelope to a full queue gives Duplicate,
      // not Full. Once acknowledged, an id can be queued again.
      if (e.id == id) return EnqueueStatus::Duplicate;
    }
    if (q.size() >= queue_cap) return EnqueueStatus::Full;
    // Cursors start at 1, so fetching since 0 skips nothing, and appending keeps each queue in
    // cursor order.
    q.push_back({++cursor_, id, envelope});
    return EnqueueStatus::Queued;
  }

  StoreResult<std::vector<Queued>> fetch(const proto::Address& recipient, std::uint64_t since,
                                         std::size_t max, std::size_t max_bytes) override {
    std::lock_guard lock(mutex_);
    if (fail) return std::unexpected(StoreError{"disk on fire"});
    std::vector<Queued> out;
    std::size_t bytes = 0;
    for (const auto& e : queues_[recipient]) {
      if (out.size() >= max) break;
      if (e.cursor <= since) continue;
      const std::size_t size = proto::to_cbor(e.envelope).value().size();
      // The first envelope goes out whatever its size, so a reader cannot get stuck on a large
      // one. With 100-byte envelopes and a limit of 250, a page holds two.
      if (!out.empty() && bytes + size > max_bytes) break;
      bytes += size;
      out.push_back({e.cursor, e.envelope});
    }
    return out;
  }

  StoreResult<void> acknowledge_now(const proto::Address& recipient,
                                    std::span<const EnvelopeId> ids) {
    std::lock_guard lock(mutex_);
    if (fail) return std::unexpected(StoreError{"disk on fire"});
    auto& q = queues_[recipient];
    // Ids not in the queue are ignored, so acknowledging twice succeeds.
    std::erase_if(q, [&](const Entry& e) { return std::ranges::find(ids, e.id) != ids.end(); });
    return {};
  }

  AcceptedSignal accepted;

  std::size_t queued(const proto::Address& recipient) {
    std::lock_guard lock(mutex_);
    return queues_[recipient].size();
  }

 private:
  struct Account {
    std::optional<proto::PrekeyBundle> bundle;  // with its fallback prekey
    std::vector<proto::OneTimePrekey> pool;     // oldest first
    std::set<proto::Key32> handed_out;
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
