#include "relay/pg_store.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/text.h"
#include "proto/codec.h"
#include "relay/pg.h"
#include "relay/pg_schema.h"

namespace qelvo::relay {
namespace {

using pg::Clock;
using pg::Deadline;

// The statements every connection prepares. Writes that need several steps
// are functions of the layout, so each is one statement in a pipeline.
const pg::Prepared kEnqueue{
    "enqueue",
    "SELECT qelvo.enqueue($1, $2, $3, $4, $5)",
    {pg::kByteaArray, pg::kByteaArray, pg::kByteaArray, pg::kInt8Array, pg::kText}};
const pg::Prepared kLockQueues{"lock_queues", "SELECT qelvo.lock_queues($1)", {pg::kByteaArray}};
const pg::Prepared kAcknowledge{
    "acknowledge", "SELECT qelvo.acknowledge($1, $2)", {pg::kBytea, pg::kByteaArray}};
const pg::Prepared kPublish{"publish",
                            "SELECT qelvo.publish($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11)"
                            "::bigint",
                            {pg::kBytea, pg::kBytea, pg::kBytea, pg::kBytea, pg::kInt8, pg::kInt8,
                             pg::kBytea, pg::kBool, pg::kByteaArray, pg::kInt8Array, pg::kInt8}};
// The oldest pooled key that no other transaction is taking right now:
// two nodes taking at once get two different keys, never the same one.
const pg::Prepared kTake{
    "take",
    "WITH taken AS ("
    "  DELETE FROM qelvo.prekey_pool WHERE seq = ("
    "    SELECT seq FROM qelvo.prekey_pool WHERE address = $1 ORDER BY seq LIMIT 1"
    "    FOR UPDATE SKIP LOCKED)"
    "  RETURNING key_id, key),"
    " recorded AS ("
    "  INSERT INTO qelvo.handed_out_prekeys (address, key) SELECT $1, key FROM taken"
    "  ON CONFLICT DO NOTHING)"
    "SELECT b.identity_key, b.signed_prekey, b.signed_prekey_sig, b.signed_prekey_id,"
    " b.fallback_key_id, b.fallback_key, t.key_id, t.key"
    " FROM qelvo.bundles b LEFT JOIN taken t ON true WHERE b.address = $1",
    {pg::kBytea}};
const pg::Prepared kSweep{"sweep",
                          "SELECT expired, more FROM qelvo.expire($1, $2, $3)",
                          {pg::kInt8, pg::kInt8, pg::kInt8}};
const pg::Prepared kReadBundle{"read_bundle",
                               "SELECT identity_key, signed_prekey, signed_prekey_sig, "
                               "signed_prekey_id, fallback_key_id, fallback_key "
                               "FROM qelvo.bundles WHERE address = $1",
                               {pg::kBytea}};
// A page ends at `max` envelopes or at the byte budget, but always holds
// the first. The sizes come from the stored lengths, so an envelope past
// the budget is never read.
const pg::Prepared kFetch{
    "fetch",
    "SELECT cursor, envelope FROM ("
    "  SELECT cursor, envelope,"
    "   sum(octet_length(envelope)) OVER (ORDER BY cursor ROWS UNBOUNDED PRECEDING) AS running,"
    "   row_number() OVER (ORDER BY cursor) AS n"
    "  FROM qelvo.queue WHERE recipient = $1 AND cursor > $2 ORDER BY cursor LIMIT $3) page"
    " WHERE n = 1 OR running <= $4 ORDER BY cursor",
    {pg::kBytea, pg::kInt8, pg::kInt8, pg::kInt8}};

const pg::Prepared* const kWriteStatements[] = {&kEnqueue, &kLockQueues, &kAcknowledge,
                                                &kPublish, &kTake,       &kSweep};
const pg::Prepared* const kReadStatements[] = {&kReadBundle, &kFetch};

// The most envelopes one step of a sweep drops: a large backlog going at
// once would hold its recipients' writers behind one long transaction.
constexpr int kExpireChunk = 4096;
// A conflict between transactions is tried again this often.
constexpr int kRetries = 3;

const StoreError kClosed{"relay store is closed"};

std::span<const std::uint8_t> bytes_of(const proto::Address& a) {
  return a.bytes;
}

StoreError store_error(const pg::Error& e) {
  return StoreError{e.sqlstate.empty() ? e.message : e.message + " (SQLSTATE " + e.sqlstate + ")"};
}

std::int64_t clamp64(std::uint64_t v) {
  return static_cast<std::int64_t>(
      std::min<std::uint64_t>(v, std::numeric_limits<std::int64_t>::max()));
}

// A stored key id: the protocol's ids are unsigned 32-bit.
StoreResult<std::uint32_t> key_id(const pg::Result<std::int64_t>& id, const char* what) {
  if (!id) return std::unexpected(store_error(id.error()));
  if (*id < 0 || *id > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(StoreError{std::string("stored ") + what + " out of range"});
  }
  return static_cast<std::uint32_t>(*id);
}

struct StoredBundle {
  proto::PrekeyBundle bundle;
  std::optional<proto::OneTimePrekey> fallback;
};

// Columns 0..5 of `rows`' first row: identity key, signed prekey, its
// signature and id, the fallback prekey's id and key.
StoreResult<StoredBundle> read_bundle_columns(const pg::Rows& rows) {
  auto identity = rows.fixed<32>(0, 0);
  auto signed_prekey = rows.fixed<32>(0, 1);
  auto sig = rows.fixed<64>(0, 2);
  auto id = key_id(rows.int64(0, 3), "signed_prekey_id");
  if (!identity) return std::unexpected(store_error(identity.error()));
  if (!signed_prekey) return std::unexpected(store_error(signed_prekey.error()));
  if (!sig) return std::unexpected(store_error(sig.error()));
  if (!id) return std::unexpected(id.error());
  StoredBundle out;
  out.bundle.identity_key = *identity;
  out.bundle.signed_prekey = *signed_prekey;
  out.bundle.signed_prekey_sig = *sig;
  out.bundle.signed_prekey_id = *id;
  if (!rows.is_null(0, 4) || !rows.is_null(0, 5)) {
    auto fallback_id = key_id(rows.int64(0, 4), "fallback prekey id");
    auto fallback_key = rows.fixed<32>(0, 5);
    if (!fallback_id) return std::unexpected(fallback_id.error());
    if (!fallback_key) return std::unexpected(store_error(fallback_key.error()));
    out.fallback = proto::OneTimePrekey{*fallback_id, *fallback_key};
  }
  return out;
}

std::optional<proto::Address> address_from_hex(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  proto::Address a;
  for (std::size_t i = 0; i < 32; ++i) {
    const int hi = digit(text[2 * i]);
    const int lo = digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    a.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return a;
}

// What one step of the expiry sweep did.
struct Swept {
  std::uint64_t expired = 0;
  bool more = false;
};

// What a write hears back: its statement's rows, or for an envelope its
// status among the batch's.
struct Answer {
  pg::Rows rows;
  std::int64_t status = 0;
};

// One submitted write: its statement, what orders it among a batch's
// writes (the address whose row it locks), and what to do with its result.
// Envelopes carry no statement of their own: a batch's envelopes travel in
// one call.
struct Write {
  pg::Call call;
  struct Envelope {
    EnvelopeId id;
    std::vector<std::uint8_t> bytes;
    std::int64_t cap = 0;
  };
  std::optional<Envelope> envelope;
  bool acknowledges = false;  // locks its recipient's queue row
  proto::Address key;
  // Runs in a transaction with nobody else's writes: a publish (which
  // locks rows of several tables) and a sweep.
  bool alone = false;
  Deadline given_up_at;
  // Called exactly once, through complete(), with the result (only after
  // the commit) or the failure.
  std::move_only_function<void(StoreResult<Answer>)> finish;

  // A caller's completion that cannot hand its result on (out of memory)
  // must not take the writer down with it: everyone else still waits.
  void complete(StoreResult<Answer> outcome) noexcept {
    try {
      finish(std::move(outcome));
    } catch (...) {
    }
  }
};

// A batch as statements: which call carries each write, and for an
// envelope its place in that call's arrays.
struct Plan {
  std::vector<pg::Call> calls;
  std::vector<std::size_t> call_of;
  std::vector<std::size_t> element_of;
  std::optional<std::size_t> lock_call;
  std::optional<std::size_t> enqueue_call;
};

constexpr std::size_t kNoCall = std::numeric_limits<std::size_t>::max();

// The batch must be in address order already: the locks are taken in it.
Plan plan(std::span<const std::unique_ptr<Write>> batch, const std::string& node) {
  Plan p;
  p.call_of.assign(batch.size(), kNoCall);
  p.element_of.assign(batch.size(), 0);
  std::vector<std::span<const std::uint8_t>> recipients, ids, bytes, locked;
  std::vector<std::int64_t> caps;
  bool acks = false;
  for (const auto& w : batch) {
    if (w->envelope) {
      recipients.emplace_back(w->key.bytes);
      ids.emplace_back(w->envelope->id);
      bytes.emplace_back(w->envelope->bytes);
      caps.push_back(w->envelope->cap);
    }
    if (w->acknowledges) acks = true;
    if (w->envelope || w->acknowledges) {
      if (locked.empty() || !std::ranges::equal(locked.back(), w->key.bytes)) {
        locked.emplace_back(w->key.bytes);
      }
    }
  }
  // Adding and acknowledging together: every queue row first, in order,
  // or two such batches could each hold the row the other waits for.
  if (acks && !recipients.empty()) {
    p.lock_call = p.calls.size();
    pg::Params params;
    params.bytes_array(locked);
    p.calls.push_back(pg::Call{&kLockQueues, std::move(params)});
  }
  // Acknowledgements before the envelopes, so that a queue at its cap
  // takes what the same batch made room for.
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (batch[i]->envelope) continue;
    p.call_of[i] = p.calls.size();
    p.calls.push_back(batch[i]->call);
  }
  if (!recipients.empty()) {
    p.enqueue_call = p.calls.size();
    pg::Params params;
    params.bytes_array(recipients).bytes_array(ids).bytes_array(bytes).int64_array(caps).text(node);
    p.calls.push_back(pg::Call{&kEnqueue, std::move(params)});
  }
  std::size_t element = 0;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (!batch[i]->envelope) continue;
    p.call_of[i] = *p.enqueue_call;
    p.element_of[i] = element++;
  }
  return p;
}

}  // namespace

struct PgStore::Impl {
  std::string uri;
  Options options;
  // Tells this node's notifications from the others'.
  std::string node;
  AcceptedSignal accepted;

  std::mutex mu;
  std::condition_variable wake;
  std::deque<std::unique_ptr<Write>> pending;
  // Recipients whose queue rows a batch of this node is holding.
  std::set<proto::Address> locked;
  bool closing = false;
  // Once the database failed to answer, one connection attempt at a time
  // finds out whether it is back; the writes and reads that would need
  // another meanwhile fail at once instead of each waiting out the time
  // limit. The first that connects, commits or reads ends it.
  std::atomic<bool> down{false};
  bool probing = false;  // guarded by `mu`, like the reason
  std::string down_reason;
  std::vector<std::thread> writers;

  std::mutex readers_mu;
  std::condition_variable readers_cv;
  std::vector<pg::Connection> idle_readers;
  unsigned open_readers = 0;  // idle and in use
  unsigned readers_busy = 0;
  bool readers_closed = false;

  std::thread listener;
  int wake_pipe[2] = {-1, -1};
  std::atomic<bool> stopping{false};
  std::atomic<bool> sweeping{false};
  std::uint64_t sweep_carry = 0;  // touched by one sweep chain at a time
  std::chrono::milliseconds sweep_interval{60'000};
  std::mutex close_mu;
  bool closed = false;

  std::atomic<std::uint64_t> writes_submitted{0}, transactions_committed{0}, writes_committed{0},
      notifications_heard{0}, reconnects{0};

  std::int64_t now_unix() const {
    if (options.now) return options.now();
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  Deadline deadline() const { return Clock::now() + options.timeout; }

  void log(std::string_view event, std::string_view detail) const {
    if (!options.log) return;
    try {
      options.log(event, detail);
    } catch (...) {
    }
  }

  // ------------------------------------------------------------ connecting

  // A new connection, or the reason there is none. While the database was
  // just found unreachable, says so at once.
  pg::Result<pg::Connection> connect(std::span<const pg::Prepared* const> statements) {
    bool probe = false;
    if (down.load(std::memory_order_acquire)) {
      std::lock_guard lock(mu);
      if (down.load(std::memory_order_relaxed)) {
        if (probing) {
          return std::unexpected(pg::Error{"database unavailable: " + down_reason});
        }
        probing = probe = true;
      }
    }
    auto c = pg::Connection::open(uri, statements, options.timeout, deadline());
    if (probe) {
      std::lock_guard lock(mu);
      probing = false;
    }
    if (c) {
      mark_up();
    } else {
      mark_down(c.error().message);
    }
    return c;
  }

  // ------------------------------------------------------------ writes

  void submit(std::unique_ptr<Write> w) noexcept {
    {
      std::unique_lock lock(mu);
      if (!closing) {
        w->given_up_at = Clock::now() + options.queue_timeout;
        try {
          pending.push_back(std::move(w));
        } catch (...) {
          lock.unlock();
          // `w` is still ours: push_back did not take it.
          w->complete(std::unexpected(StoreError{"out of memory queueing a write"}));
          return;
        }
        writes_submitted.fetch_add(1, std::memory_order_relaxed);
        lock.unlock();
        wake.notify_one();
        return;
      }
    }
    w->complete(std::unexpected(kClosed));
  }

  // The next transaction's writes: one that must run alone, or up to
  // max_batch of those that may share one, oldest first. A write whose
  // recipient's queue row a batch of this node already holds would only
  // wait for that batch's commit: it stays pending and rides in the next
  // batch, which so grows instead of splitting. Empty when every pending
  // write waits so. Called with `mu` held; the rows the batch will hold
  // are added to `held`.
  std::vector<std::unique_ptr<Write>> take_batch(std::vector<proto::Address>& held) {
    std::vector<std::unique_ptr<Write>> batch;
    std::deque<std::unique_ptr<Write>> rest;
    for (auto& w : pending) {
      const bool full =
          batch.size() >= options.max_batch || (!batch.empty() && batch.front()->alone);
      const bool waits = locks_queue(*w) && locked.contains(w->key);
      if (full || waits || (w->alone && !batch.empty())) {
        rest.push_back(std::move(w));
      } else {
        batch.push_back(std::move(w));
      }
    }
    pending.swap(rest);
    for (const auto& w : batch) {
      if (locks_queue(*w) && locked.insert(w->key).second) held.push_back(w->key);
    }
    return batch;
  }

  static bool locks_queue(const Write& w) { return w.envelope || w.acknowledges; }

  static void fail_all(std::vector<std::unique_ptr<Write>>& batch, const StoreError& e) {
    for (auto& w : batch) {
      if (w) w->complete(std::unexpected(e));
    }
    batch.clear();
  }

  void run_writer_with(pg::Connection db) {
    for (;;) {
      std::vector<std::unique_ptr<Write>> batch;
      std::vector<proto::Address> held;
      {
        std::unique_lock lock(mu);
        for (;;) {
          if (pending.empty()) {
            if (closing) return;  // everything is done
          } else {
            batch = take_batch(held);
            if (!batch.empty()) break;
          }
          wake.wait(lock);
        }
      }
      try {
        run_batch(db, batch);
      } catch (...) {
        // Out of memory building the batch's statements: its writes fail,
        // and the writer goes on with the next.
        db.close();
        fail_all(batch, StoreError{"out of memory running a write"});
      }
      if (!held.empty()) {
        std::lock_guard lock(mu);
        for (const auto& a : held) locked.erase(a);
      }
      // Writes that waited for this batch may go now.
      wake.notify_all();
    }
  }

  void run_batch(pg::Connection& db, std::vector<std::unique_ptr<Write>>& batch) {
    // A write whose requester has given up is not started: it could only
    // succeed unseen.
    const auto now = Clock::now();
    for (auto& w : batch) {
      if (w->given_up_at < now) {
        w->complete(std::unexpected(StoreError{"the write waited too long for the database"}));
        w.reset();
      }
    }
    std::erase(batch, nullptr);
    if (batch.empty()) return;
    // Rows are locked in the order of the writes: address order everywhere.
    std::ranges::stable_sort(batch, [](const auto& a, const auto& b) {
      return std::ranges::lexicographical_compare(a->key.bytes, b->key.bytes);
    });

    for (int attempt = 0;; ++attempt) {
      if (!db || !db.alive()) {
        reconnects.fetch_add(1, std::memory_order_relaxed);
        auto c = connect(kWriteStatements);
        if (!c) return fail_all(batch, store_error(c.error()));
        db = std::move(*c);
      }
      Plan p = plan(batch, node);
      auto out = db.pipeline(p.calls, deadline());
      if (out) {
        mark_up();
        transactions_committed.fetch_add(1, std::memory_order_relaxed);
        writes_committed.fetch_add(batch.size(), std::memory_order_relaxed);
        return answer(batch, p, *out);
      }
      const pg::PipelineError& e = out.error();
      if (!e.failed_at) {
        // The connection went: whether the transaction committed is not
        // known, so nobody is told it did. A sender sends again and is
        // recognised as a duplicate.
        if (e.error.timed_out) mark_down(e.error.message);
        return fail_all(batch, store_error(e.error));
      }
      if (e.error.retryable() && attempt < kRetries) continue;
      // The whole transaction rolled back for the sake of one statement:
      // the writes it carried fail, and the others run again without them.
      const std::size_t failed = *e.failed_at;
      for (std::size_t i = 0; i < batch.size(); ++i) {
        const bool locked_by_it =
            failed == p.lock_call && (batch[i]->envelope || batch[i]->acknowledges);
        if (p.call_of[i] == failed || locked_by_it) {
          batch[i]->complete(std::unexpected(store_error(e.error)));
          batch[i].reset();
        }
      }
      std::erase(batch, nullptr);
      if (batch.empty()) return;
      attempt = -1;
    }
  }

  void answer(std::vector<std::unique_ptr<Write>>& batch, const Plan& p,
              std::vector<pg::Rows>& rows) {
    std::vector<std::int64_t> statuses;
    std::optional<StoreError> unreadable;
    if (p.enqueue_call) {
      auto s = rows[*p.enqueue_call].int64_array(0, 0);
      if (s) {
        statuses = std::move(*s);
      } else {
        unreadable = store_error(s.error());
      }
    }
    for (std::size_t i = 0; i < batch.size(); ++i) {
      Write& w = *batch[i];
      if (!w.envelope) {
        w.complete(Answer{std::move(rows[p.call_of[i]]), 0});
      } else if (p.element_of[i] < statuses.size()) {
        w.complete(Answer{pg::Rows{}, statuses[p.element_of[i]]});
      } else {
        // Committed, but the statuses cannot be read: the sender hears of
        // a failure and sends again, which finds the envelope held.
        w.complete(
            std::unexpected(unreadable.value_or(StoreError{"the database gave too few statuses"})));
      }
    }
  }

  void mark_down(const std::string& why) {
    std::lock_guard lock(mu);
    down_reason = why;
    down.store(true, std::memory_order_release);
  }

  void mark_up() {
    if (!down.load(std::memory_order_acquire)) return;
    std::lock_guard lock(mu);
    down.store(false, std::memory_order_release);
  }

  // ------------------------------------------------------------ reads

  pg::Result<pg::Connection> acquire_reader() {
    std::unique_lock lock(readers_mu);
    const Deadline until = deadline();
    for (;;) {
      if (readers_closed) return std::unexpected(pg::Error{kClosed.message});
      if (!idle_readers.empty()) {
        pg::Connection c = std::move(idle_readers.back());
        idle_readers.pop_back();
        if (!c.alive()) {
          // Ended by the server while it waited here (a restart): a new
          // one takes its place below.
          --open_readers;
          continue;
        }
        ++readers_busy;
        return c;
      }
      if (open_readers < options.read_connections) {
        ++open_readers;
        ++readers_busy;
        lock.unlock();
        auto c = connect(kReadStatements);
        if (!c) {
          lock.lock();
          --open_readers;
          --readers_busy;
          readers_cv.notify_all();
        }
        return c;
      }
      if (readers_cv.wait_until(lock, until) == std::cv_status::timeout) {
        return std::unexpected(pg::Error{"every database connection for reads is busy"});
      }
    }
  }

  void release_reader(pg::Connection c) {
    std::lock_guard lock(readers_mu);
    --readers_busy;
    if (c && !c.broken() && !readers_closed) {
      idle_readers.push_back(std::move(c));
    } else {
      --open_readers;
    }
    readers_cv.notify_all();
  }

  template <class F>
  auto with_reader(F&& f) -> decltype(f(std::declval<pg::Connection&>())) {
    auto c = acquire_reader();
    if (!c) return std::unexpected(store_error(c.error()));
    auto result = f(*c);
    if (result) mark_up();
    release_reader(std::move(*c));
    return result;
  }

  // ------------------------------------------------------------ sweeps

  std::unique_ptr<Write> make_sweep(std::move_only_function<void(StoreResult<Swept>)> done) {
    auto w = std::make_unique<Write>();
    w->call.statement = &kSweep;
    w->call.params.int64(now_unix()).int64(options.queue_max_age.count()).int64(kExpireChunk);
    w->alone = true;
    w->finish = [done = std::move(done)](StoreResult<Answer> answer) mutable {
      if (!answer) return done(std::unexpected(answer.error()));
      const pg::Rows& rows = answer->rows;
      if (rows.count() != 1) return done(std::unexpected(StoreError{"the sweep returned no row"}));
      auto expired = rows.int64(0, 0);
      auto more = rows.boolean(0, 1);
      if (!expired) return done(std::unexpected(store_error(expired.error())));
      if (!more) return done(std::unexpected(store_error(more.error())));
      done(Swept{static_cast<std::uint64_t>(std::max<std::int64_t>(*expired, 0)), *more});
    };
    return w;
  }

  // This node's own sweep: one chain of steps at a time, reported once it
  // has ended.
  void start_sweep() {
    if (sweeping.exchange(true)) return;
    step_sweep();
  }

  void step_sweep() {
    std::unique_ptr<Write> w;
    try {
      w = make_sweep([this](StoreResult<Swept> r) {
        if (r && r->more) {
          sweep_carry += r->expired;
          return step_sweep();
        }
        if (r) sweep_carry += r->expired;
        const std::uint64_t report = std::exchange(sweep_carry, 0);
        sweeping.store(false);
        if (report > 0 && options.expired) options.expired(report);
      });
    } catch (...) {
      sweeping.store(false);
      return;
    }
    submit(std::move(w));
  }

  // ------------------------------------------------------------ listening

  pg::Result<pg::Connection> connect_listener() {
    auto c = pg::Connection::open(uri, {}, options.timeout, deadline());
    if (!c) return c;
    const std::string listen = fmt::format("LISTEN {}", pg_schema::kChannel);
    if (auto r = c->exec(listen, deadline()); !r) return std::unexpected(r.error());
    return c;
  }

  void heard(const std::string& payload) {
    const std::string_view text(payload);
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return;
    if (text.substr(0, colon) == node) return;  // announced at our commit
    notifications_heard.fetch_add(1, std::memory_order_relaxed);
    for (std::size_t at = colon + 1; at <= text.size();) {
      const auto comma = std::min(text.find(',', at), text.size());
      if (const auto who = address_from_hex(text.substr(at, comma - at))) accepted.announce(*who);
      at = comma + 1;
    }
  }

  // Hears the other nodes' commits, checks now and then that the database
  // still answers, and starts this node's sweeps. While the database is
  // gone it tries again, more slowly each time; once back, every waiter
  // looks again, since what was committed meanwhile was not heard.
  void run_listener(pg::Connection db) {
    while (!stopping.load()) {
      try {
        listen_until_stopped(db);
      } catch (...) {
        // Out of memory taking a notification: start over on a new
        // connection, and tell every waiter to look.
        db.close();
      }
    }
  }

  void listen_until_stopped(pg::Connection& db) {
    const auto ping_every = std::clamp(options.timeout / 2, std::chrono::milliseconds(1000),
                                       std::chrono::milliseconds(10'000));
    auto next_ping = Clock::now() + ping_every;
    auto next_sweep = Clock::now() + sweep_interval;
    auto retry_in = std::chrono::milliseconds(200);
    bool lost = false;
    while (!stopping.load()) {
      const auto now = Clock::now();
      if (now >= next_sweep) {
        start_sweep();
        next_sweep = now + sweep_interval;
      }
      if (!db || db.broken()) {
        auto c = connect_listener();
        if (!c) {
          if (!lost) log("database_lost", c.error().message);
          lost = true;
          wait_for_wake(std::min<Deadline>(Clock::now() + retry_in, next_sweep));
          retry_in = std::min(retry_in * 2, std::chrono::milliseconds(5000));
          continue;
        }
        db = std::move(*c);
        mark_up();
        retry_in = std::chrono::milliseconds(200);
        reconnects.fetch_add(1, std::memory_order_relaxed);
        if (lost) log("database_back", "");
        lost = false;
        accepted.announce_everyone();
        next_ping = Clock::now() + ping_every;
      }
      auto got = db.wait_notifications(std::min(next_ping, next_sweep), wake_pipe[0]);
      if (!got) {
        log("database_lost", got.error().message);
        lost = true;
        continue;
      }
      for (const auto& [channel, payload] : *got) heard(payload);
      if (Clock::now() >= next_ping) {
        if (auto r = db.exec("SELECT 1", deadline()); !r) {
          log("database_lost", r.error().message);
          lost = true;
          continue;
        }
        next_ping = Clock::now() + ping_every;
      }
    }
  }

  void wait_for_wake(Deadline until) const {
    pollfd fd{wake_pipe[0], POLLIN, 0};
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (ms.count() > 0) (void)::poll(&fd, 1, static_cast<int>(ms.count()));
  }

  // ------------------------------------------------------------ closing

  void close() {
    std::lock_guard closing_lock(close_mu);
    if (closed) return;
    closed = true;
    stopping.store(true);
    if (wake_pipe[1] >= 0) {
      const char byte = 1;
      (void)!::write(wake_pipe[1], &byte, 1);
    }
    if (listener.joinable()) listener.join();
    {
      std::lock_guard lock(mu);
      closing = true;
    }
    wake.notify_all();
    for (auto& t : writers) {
      if (t.joinable()) t.join();
    }
    {
      std::unique_lock lock(readers_mu);
      readers_closed = true;
      readers_cv.wait(lock, [&] { return readers_busy == 0; });
      idle_readers.clear();
      open_readers = 0;
    }
    for (int& fd : wake_pipe) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }
};

bool PgStore::is_uri(std::string_view text) {
  return text.starts_with("postgresql://") || text.starts_with("postgres://");
}

PgStore::PgStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PgStore::~PgStore() {
  close();
}

void PgStore::close() {
  impl_->close();
}

StoreResult<std::unique_ptr<PgStore>> PgStore::open(const std::string& uri, Options options) {
  options.write_connections = std::max(options.write_connections, 1u);
  options.read_connections = std::max(options.read_connections, 1u);
  options.max_batch = std::max<std::size_t>(options.max_batch, 1);
  options.timeout = std::max(options.timeout, std::chrono::milliseconds(100));
  options.queue_max_age = std::max(options.queue_max_age, std::chrono::seconds(1));
  auto fail = [&](const std::string& why) {
    return std::unexpected(StoreError{"cannot open relay store " + pg::describe(uri) + ": " + why});
  };

  auto impl = std::make_unique<Impl>();
  impl->uri = uri;
  impl->options = std::move(options);
  std::array<std::uint8_t, 8> id{};
  base::random_bytes(id);
  impl->node = base::hex(id);
  impl->sweep_interval = sweep_interval_for(impl->options.queue_max_age);

  // The layout first, on the connection that will listen: a store that
  // cannot be reached, or holds another program's data, is refused here.
  auto listener = pg::Connection::open(uri, {}, impl->options.timeout, impl->deadline());
  if (!listener) return fail(listener.error().message);
  if (auto r = pg_schema::create_or_check(*listener, impl->deadline()); !r) {
    return fail(r.error().message);
  }
  {
    const std::string listen = fmt::format("LISTEN {}", pg_schema::kChannel);
    if (auto r = listener->exec(listen, impl->deadline()); !r) return fail(r.error().message);
  }
  // One write connection now, so that a database refusing the statements
  // is found at once; the rest come when needed.
  auto first_writer =
      pg::Connection::open(uri, kWriteStatements, impl->options.timeout, impl->deadline());
  if (!first_writer) return fail(first_writer.error().message);

  if (::pipe2(impl->wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    return fail("cannot create a pipe");
  }
  Impl* p = impl.get();
  try {
    p->writers.emplace_back(
        [p, db = std::move(*first_writer)]() mutable { p->run_writer_with(std::move(db)); });
  } catch (...) {
    return fail("cannot start a thread");
  }
  for (unsigned i = 1; i < p->options.write_connections; ++i) {
    try {
      p->writers.emplace_back([p] { p->run_writer_with(pg::Connection{}); });
    } catch (...) {
      p->close();
      return fail("cannot start a thread");
    }
  }
  try {
    p->listener =
        std::thread([p, db = std::move(*listener)]() mutable { p->run_listener(std::move(db)); });
  } catch (...) {
    p->close();
    return fail("cannot start a thread");
  }
  return std::unique_ptr<PgStore>(new PgStore(std::move(impl)));
}

PgStore::Stats PgStore::stats() const {
  const Impl& i = *impl_;
  return Stats{i.writes_submitted.load(), i.transactions_committed.load(),
               i.writes_committed.load(), i.notifications_heard.load(), i.reconnects.load()};
}

StoreResult<std::uint64_t> PgStore::expire() {
  std::uint64_t total = 0;
  for (;;) {
    std::promise<StoreResult<Swept>> promise;
    auto result = promise.get_future();
    std::unique_ptr<Write> w;
    try {
      w = impl_->make_sweep(
          [p = std::move(promise)](StoreResult<Swept> r) mutable { p.set_value(std::move(r)); });
    } catch (...) {
      return std::unexpected(StoreError{"out of memory queueing a write"});
    }
    impl_->submit(std::move(w));
    auto swept = result.get();
    if (!swept) return std::unexpected(swept.error());
    total += swept->expired;
    if (!swept->more) return total;
  }
}

void PgStore::submit_publish(const proto::Address& address, const proto::PrekeyBundle& bundle,
                             PublishTerms terms, Completion<PublishStatus> done) noexcept {
  std::unique_ptr<Write> w;
  try {
    w = std::make_unique<Write>();
    std::vector<std::span<const std::uint8_t>> keys;
    std::vector<std::int64_t> ids;
    keys.reserve(bundle.one_time_prekeys.size());
    ids.reserve(bundle.one_time_prekeys.size());
    for (const auto& k : bundle.one_time_prekeys) {
      keys.emplace_back(k.key);
      ids.push_back(k.id);
    }
    auto& p = w->call.params;
    p.bytes(bytes_of(address))
        .bytes(bundle.identity_key)
        .bytes(bundle.signed_prekey)
        .bytes(bundle.signed_prekey_sig)
        .int64(bundle.signed_prekey_id);
    if (bundle.fallback_prekey) {
      p.int64(bundle.fallback_prekey->id).bytes(bundle.fallback_prekey->key);
    } else {
      p.null().null();
    }
    p.boolean(terms.by_owner).bytes_array(keys).int64_array(ids).int64(clamp64(terms.pool_cap));
    w->call.statement = &kPublish;
    w->key = address;
    w->alone = true;
  } catch (...) {
    return done(std::unexpected(StoreError{"out of memory queueing a write"}));
  }
  w->finish = [done = std::move(done)](StoreResult<Answer> answer) mutable {
    if (!answer) return done(std::unexpected(answer.error()));
    auto status = answer->rows.int64(0, 0);
    if (!status) return done(std::unexpected(store_error(status.error())));
    done(*status == 0 ? PublishStatus::Stored : PublishStatus::NeedsLogin);
  };
  impl_->submit(std::move(w));
}

void PgStore::submit_take_bundle(const proto::Address& address,
                                 Completion<std::optional<TakenBundle>> done) noexcept {
  std::unique_ptr<Write> w;
  try {
    w = std::make_unique<Write>();
    w->call.statement = &kTake;
    w->call.params.bytes(bytes_of(address));
    w->key = address;
  } catch (...) {
    return done(std::unexpected(StoreError{"out of memory queueing a write"}));
  }
  w->finish = [done = std::move(done)](StoreResult<Answer> answer) mutable {
    using Taken = std::optional<TakenBundle>;
    if (!answer) return done(std::unexpected(answer.error()));
    const pg::Rows* rows = &answer->rows;
    if (rows->count() == 0) return done(Taken{});
    auto stored = read_bundle_columns(*rows);
    if (!stored) return done(std::unexpected(stored.error()));
    TakenBundle out{std::move(stored->bundle), std::nullopt};
    if (!rows->is_null(0, 6)) {
      auto id = key_id(rows->int64(0, 6), "one-time prekey id");
      auto key = rows->fixed<32>(0, 7);
      if (!id) return done(std::unexpected(id.error()));
      if (!key) return done(std::unexpected(store_error(key.error())));
      out.one_time_prekey = proto::OneTimePrekey{*id, *key};
    } else {
      // The pool is empty: the device's fallback stands in, and stays.
      out.one_time_prekey = stored->fallback;
    }
    done(Taken{std::move(out)});
  };
  impl_->submit(std::move(w));
}

StoreResult<std::optional<proto::PrekeyBundle>> PgStore::read_bundle(
    const proto::Address& address) {
  using R = StoreResult<std::optional<proto::PrekeyBundle>>;
  return impl_->with_reader([&](pg::Connection& db) -> R {
    pg::Params params;
    params.bytes(bytes_of(address));
    auto rows = db.run(kReadBundle, params, impl_->deadline());
    if (!rows) return std::unexpected(store_error(rows.error()));
    if (rows->count() == 0) return std::optional<proto::PrekeyBundle>{};
    auto stored = read_bundle_columns(*rows);
    if (!stored) return std::unexpected(stored.error());
    return std::optional<proto::PrekeyBundle>{std::move(stored->bundle)};
  });
}

void PgStore::submit_enqueue(const EnvelopeId& id, const proto::Envelope& envelope,
                             std::size_t queue_cap, Completion<EnqueueStatus> done) noexcept {
  std::unique_ptr<Write> w;
  try {
    auto encoded = proto::to_cbor(envelope);
    if (!encoded) return done(std::unexpected(StoreError{encoded.error().message()}));
    w = std::make_unique<Write>();
    w->envelope = Write::Envelope{id, std::move(*encoded), clamp64(queue_cap)};
    w->key = envelope.recipient;
  } catch (...) {
    return done(std::unexpected(StoreError{"out of memory queueing a write"}));
  }
  // The sender is answered first, then whoever waits for the recipient on
  // this node; the other nodes hear of it through the notification.
  w->finish = [done = std::move(done), recipient = envelope.recipient,
               impl = impl_.get()](StoreResult<Answer> answer) mutable {
    if (!answer) return done(std::unexpected(answer.error()));
    const EnqueueStatus s = answer->status == 0   ? EnqueueStatus::Queued
                            : answer->status == 1 ? EnqueueStatus::Duplicate
                                                  : EnqueueStatus::Full;
    try {
      done(s);
    } catch (...) {
    }
    if (s == EnqueueStatus::Queued) impl->accepted.announce(recipient);
  };
  impl_->submit(std::move(w));
}

void PgStore::submit_acknowledge(const proto::Address& recipient, std::span<const EnvelopeId> ids,
                                 Completion<void> done) noexcept {
  if (ids.empty()) return done(StoreResult<void>{});
  std::unique_ptr<Write> w;
  try {
    std::vector<std::span<const std::uint8_t>> list(ids.begin(), ids.end());
    w = std::make_unique<Write>();
    w->call.statement = &kAcknowledge;
    w->call.params.bytes(bytes_of(recipient)).bytes_array(list);
    w->key = recipient;
    w->acknowledges = true;
  } catch (...) {
    return done(std::unexpected(StoreError{"out of memory queueing a write"}));
  }
  w->finish = [done = std::move(done)](StoreResult<Answer> answer) mutable {
    if (!answer) return done(std::unexpected(answer.error()));
    done(StoreResult<void>{});
  };
  impl_->submit(std::move(w));
}

StoreResult<std::vector<Queued>> PgStore::fetch(const proto::Address& recipient,
                                                std::uint64_t since, std::size_t max,
                                                std::size_t max_bytes) {
  constexpr auto kMaxCursor = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (max == 0 || since >= kMaxCursor) return std::vector<Queued>{};
  using R = StoreResult<std::vector<Queued>>;
  return impl_->with_reader([&](pg::Connection& db) -> R {
    pg::Params params;
    params.bytes(bytes_of(recipient))
        .int64(static_cast<std::int64_t>(since))
        .int64(clamp64(max))
        .int64(clamp64(max_bytes));
    auto rows = db.run(kFetch, params, impl_->deadline());
    if (!rows) return std::unexpected(store_error(rows.error()));
    std::vector<Queued> out;
    out.reserve(static_cast<std::size_t>(rows->count()));
    for (int i = 0; i < rows->count(); ++i) {
      auto cursor = rows->int64(i, 0);
      if (!cursor) return std::unexpected(store_error(cursor.error()));
      auto envelope = proto::from_cbor<proto::Envelope>(rows->bytes(i, 1));
      if (!envelope) {
        return std::unexpected(StoreError{"stored envelope at cursor " + std::to_string(*cursor) +
                                          " does not decode: " + envelope.error().message()});
      }
      out.push_back(Queued{static_cast<std::uint64_t>(*cursor), std::move(*envelope)});
    }
    return out;
  });
}

void PgStore::listen_accepted(AcceptedListener listener) {
  impl_->accepted.set(std::move(listener));
}

}  // namespace qelvo::relay
