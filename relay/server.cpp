#include "relay/server.h"

#include <boost/asio.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "base/tls_suites.h"
#include "relay/handler.h"
#include "relay/limits.h"
#include "relay/log.h"

namespace qelvo::relay {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr auto kNever = Clock::time_point::max();

// What a subscribed connection has been sent, and the flag that tells it
// more has arrived. Everything but `poked` is touched only on the
// connection's strand; `poke` is called from the store's threads, through
// the registry.
struct Subscription : std::enable_shared_from_this<Subscription> {
  Subscription(asio::any_io_executor executor, const proto::Address& who)
      : ex(std::move(executor)), address(who), wake(ex) {
    wake.expires_at(kNever);
  }

  // A burst of commits for one address costs one wakeup, not one each: the
  // flag stays set until the pusher takes it, just before it reads, so an
  // envelope committed before that read is in it and one committed after
  // sets the flag again.
  void poke() {
    if (poked.exchange(true, std::memory_order_acq_rel)) return;
    asio::post(ex, [self = shared_from_this()] { self->wake.cancel(); });
  }

  asio::any_io_executor ex;  // the connection's strand
  proto::Address address;    // changes only under the registry's lock
  std::atomic<bool> poked{true};
  asio::steady_timer wake;       // never expires: cancelled to wake the pusher
  std::uint64_t cursor = 0;      // every envelope up to here has been pushed
  std::uint64_t generation = 0;  // a new Subscribe discards pages read for the old one
  std::uint64_t pushed = 0;      // envelopes, for the log
};

// One connection's timing, writing and stop state. Touched only on the
// connection's strand: by its session, its pusher and its watchdog.
struct Connection {
  // `longest_sleep` is the shortest of the phase timeouts: see watchdog.
  Connection(asio::any_io_executor executor, std::chrono::milliseconds longest_sleep)
      : ex(executor),
        timer(executor),
        write_free(executor),
        pusher_done(executor),
        longest_sleep(longest_sleep) {
    write_free.expires_at(kNever);
    pusher_done.expires_at(kNever);
  }

  // Every phase (handshake, waiting for a request, handling it) gets its own
  // deadline, and so does every push write; past one the watchdog closes the
  // socket, which ends whatever operation is waiting. A client that trickles
  // bytes cannot stretch it. Moving a deadline never touches the timer (that
  // would cost two handler runs per request), so every timeout must be at
  // least `longest_sleep`.
  void set_deadline(std::chrono::milliseconds d) { deadline = Clock::now() + d; }

  asio::any_io_executor ex;
  asio::steady_timer timer;
  // Beast allows one write at a time beside the read: a reply, a push or the
  // closing handshake. The one writing holds `writing`; the others wait on
  // `write_free`, which never expires and is cancelled on release.
  asio::steady_timer write_free;
  asio::steady_timer pusher_done;  // never expires: cancelled when the pusher ends
  std::chrono::milliseconds longest_sleep;
  Clock::time_point deadline = kNever;       // the session's phase
  Clock::time_point push_deadline = kNever;  // the push write in progress
  // A request is being handled: a stop lets it finish.
  bool busy = false;
  bool stop_requested = false;
  bool finished = false;
  bool timed_out = false;  // the phase deadline passed
  bool writing = false;
  bool closing = false;  // the closing handshake has begun: nothing more is written
  bool ending = false;   // the session is over: the pusher stops
  bool pusher_running = false;
  // Why the connection ends when the pusher (or its deadline) ended it.
  std::string_view ended_by;
  std::function<void()> close_socket;  // set while the stream exists
  std::shared_ptr<Subscription> subscription;
};

// Sleeps until the nearer deadline or for `longest_sleep`, whichever comes
// first, and looks again. A deadline set after the timer was armed lies at
// least `longest_sleep` after that moment, so the timer never wakes after it:
// timeouts are exact without anyone ever cancelling the timer.
asio::awaitable<void> watchdog(std::shared_ptr<Connection> conn) {
  while (!conn->finished) {
    const auto now = Clock::now();
    const auto due = std::min(conn->deadline, conn->push_deadline);
    conn->timer.expires_at(due - now > conn->longest_sleep ? now + conn->longest_sleep : due);
    co_await conn->timer.async_wait(kTuple);
    if (conn->finished) break;
    const auto woke = Clock::now();
    bool expired = false;
    if (woke >= conn->push_deadline) {
      if (conn->ended_by.empty()) conn->ended_by = "push_timeout";
      conn->push_deadline = kNever;
      expired = true;
    }
    if (woke >= conn->deadline) {
      conn->timed_out = true;
      conn->deadline = kNever;
      expired = true;
    }
    if (expired && conn->close_socket) conn->close_socket();
  }
}

asio::awaitable<void> acquire_write(Connection& conn) {
  while (conn.writing) co_await conn.write_free.async_wait(kTuple);
  conn.writing = true;
}

void release_write(Connection& conn) {
  conn.writing = false;
  conn.write_free.cancel();
}

// The closing handshake, once per connection, in turn with the other writes.
// It ends the read in progress too, once the peer answers or the deadline
// passes.
template <class Ws>
asio::awaitable<void> close_stream(Ws& ws, Connection& conn, websocket::close_reason why,
                                   std::chrono::milliseconds limit) {
  if (conn.closing) co_return;
  conn.closing = true;
  co_await acquire_write(conn);
  conn.set_deadline(limit);
  co_await ws.async_close(why, kTuple);
  release_write(conn);
}

struct Stats {
  std::uint64_t requests = 0;
  std::uint64_t refused = 0;
};

}  // namespace

struct Server::Impl {
  Impl(Config c, Store& s)
      : config(std::move(c)),
        store(s),
        handler(config, store),
        pool(config.store_threads),
        control(asio::make_strand(ioc)),
        acceptor(control),
        signals(control),
        gate(config.max_connections, config.max_connections_per_source) {}

  Config config;
  Store& store;
  Handler handler;
  asio::io_context ioc;
  asio::thread_pool pool;
  std::optional<asio::ssl::context> tls;
  asio::strand<asio::io_context::executor_type> control;  // acceptor, signals, stop
  tcp::acceptor acceptor;
  asio::signal_set signals;
  ConnectionGate gate;
  std::atomic<bool> stopping{false};
  std::mutex registry_mutex;
  std::unordered_set<std::shared_ptr<Connection>> live;
  std::vector<std::thread> threads;
  std::uint16_t bound_port = 0;
  // Requests whose completion has not finished handing its reply over.
  std::mutex in_flight_mutex;
  std::condition_variable in_flight_done;
  std::size_t in_flight = 0;
  // Replies handed over by other threads and not yet taken up by the
  // io_context (guarded by in_flight_mutex). A commit answers many
  // connections at once; they travel together in one posted handler
  // instead of one cross-thread wakeup each.
  using Resume = std::move_only_function<void()>;
  std::vector<Resume> outbox;
  // Subscribed connections by address, for the store's announcements.
  std::mutex subscribers_mutex;
  std::unordered_map<proto::Address, std::vector<std::shared_ptr<Subscription>>> subscribers;
  bool listening = false;  // to the store's announcements

  ~Impl() {
    // Before anything the listener reaches goes; no call is running once
    // this returns.
    if (listening) store.listen_accepted({});
  }

  void deliver(Resume resume);
  void drain_outbox();

  asio::awaitable<Outcome> handle(ConnectionState& state, std::span<const std::uint8_t> bytes);
  asio::awaitable<StoreResult<std::vector<Queued>>> read_queue(const proto::Address& address,
                                                               std::uint64_t since);
  void accepted(const proto::Address* address);
  void enrol(const std::shared_ptr<Subscription>& sub);
  void withdraw(const std::shared_ptr<Subscription>& sub);
  template <class Ws>
  void subscribe(Ws& ws, Connection& conn, const proto::Address& address, std::uint64_t since,
                 const std::string& peer);
  template <class Ws>
  asio::awaitable<void> push(Ws& ws, Connection& conn, Subscription& sub, const std::string& peer);
  asio::awaitable<void> stop_pushing(Connection& conn);
  template <class Ws>
  asio::awaitable<std::string> serve(Ws& ws, Connection& conn, ConnectionState& state,
                                     const std::string& peer, Stats& stats);
  template <class Ws>
  asio::awaitable<std::string> serve_requests(Ws& ws, Connection& conn, ConnectionState& state,
                                              const std::string& peer, Stats& stats);
  asio::awaitable<void> session(tcp::socket socket, std::string source, std::string peer);
  asio::awaitable<void> accept_loop();
  void begin_stop();
};

// Reads block, so a Fetch is handled on the pool. Everything else is
// handled here on the connection's strand: a write is handed to the store
// and the connection waits for its commit without holding any thread, so one
// commit can carry the writes of every connection that sent one meanwhile.
// The reply comes back as a completion posted to the strand; the work guard
// travels inside it, because once it has run the server may stop and its
// io_context go away, and the thread that delivered it must not touch
// either afterwards (it only reports, through `in_flight`, that it is done).
asio::awaitable<Outcome> Server::Impl::handle(ConnectionState& state,
                                              std::span<const std::uint8_t> bytes) {
  auto initiate = [this, &state, bytes](auto resume) {
    auto packet = Handler::decode(bytes);
    auto guard = asio::make_work_guard(asio::get_associated_executor(resume));
    {
      std::lock_guard lock(in_flight_mutex);
      ++in_flight;
    }
    Handler::Reply finish = [this, resume = std::move(resume),
                             guard = std::move(guard)](Outcome out) mutable {
      deliver(
          [resume = std::move(resume), guard = std::move(guard), out = std::move(out)]() mutable {
            auto ex = guard.get_executor();
            // Usually run from drain_outbox on an io thread while the
            // connection's strand is idle, so the coroutine resumes right here.
            asio::dispatch(ex, [resume = std::move(resume), guard = std::move(guard),
                                out = std::move(out)]() mutable {
              guard.reset();
              std::move(resume)(std::move(out));
            });
          });
    };
    if (packet && Handler::blocks(*packet)) {
      asio::post(pool,
                 [this, &state, packet = std::move(*packet), finish = std::move(finish)]() mutable {
                   handler.handle(state, packet, std::move(finish));
                 });
    } else if (packet) {
      handler.handle(state, *packet, std::move(finish));
    } else {
      handler.handle(state, bytes, std::move(finish));
    }
  };
  // Named first (GCC 12; see client/worker.h).
  auto op = asio::async_initiate<decltype(asio::use_awaitable), void(Outcome)>(initiate,
                                                                               asio::use_awaitable);
  Outcome out = co_await std::move(op);
  co_return out;
}

// The first reply into an empty outbox posts the handler that takes them
// all; the ones after it ride along. Each reply's work guard keeps the
// io_context running until that handler has run it. Counting the request
// done under the same lock is the last thing this thread does with the
// server, so `wait` may destroy it as soon as the count reaches zero.
void Server::Impl::deliver(Resume resume) {
  {
    std::lock_guard lock(in_flight_mutex);
    const bool first = outbox.empty();
    outbox.push_back(std::move(resume));
    if (!first) {
      // The handler already posted takes this one too; the io_context is
      // not touched again.
      if (--in_flight == 0) in_flight_done.notify_all();
      return;
    }
  }
  asio::post(ioc, [this] { drain_outbox(); });
  std::lock_guard lock(in_flight_mutex);
  if (--in_flight == 0) in_flight_done.notify_all();
}

void Server::Impl::drain_outbox() {
  std::vector<Resume> ready;
  {
    std::lock_guard lock(in_flight_mutex);
    ready.swap(outbox);
  }
  for (auto& r : ready) r();
}

// A page of the queue beyond a subscriber's cursor, read on the pool (reads
// block) and handed back to the connection's strand. As for a request, the
// work guard keeps the io_context running until the page is back.
asio::awaitable<StoreResult<std::vector<Queued>>> Server::Impl::read_queue(
    const proto::Address& address, std::uint64_t since) {
  using Page = StoreResult<std::vector<Queued>>;
  auto initiate = [this, address, since](auto resume) {
    auto guard = asio::make_work_guard(asio::get_associated_executor(resume));
    asio::post(pool, [this, address, since, resume = std::move(resume),
                      guard = std::move(guard)]() mutable {
      Page page = [&]() -> Page {
        try {
          return store.fetch(address, since, config.fetch_page_cap, config.fetch_reply_bytes);
        } catch (const std::exception& e) {
          return std::unexpected(StoreError{e.what()});
        }
      }();
      auto ex = guard.get_executor();
      asio::dispatch(ex, [resume = std::move(resume), guard = std::move(guard),
                          page = std::move(page)]() mutable {
        guard.reset();
        std::move(resume)(std::move(page));
      });
    });
  };
  auto op = asio::async_initiate<decltype(asio::use_awaitable), void(Page)>(initiate,
                                                                            asio::use_awaitable);
  Page page = co_await std::move(op);
  co_return page;
}

// The store's announcement: with no subscriber for the address this is one
// hash lookup. Without an address the store may have missed some, so every
// subscriber reads its queue again.
void Server::Impl::accepted(const proto::Address* address) {
  std::lock_guard lock(subscribers_mutex);
  if (address == nullptr) {
    for (const auto& [who, subs] : subscribers) {
      for (const auto& sub : subs) sub->poke();
    }
    return;
  }
  const auto it = subscribers.find(*address);
  if (it == subscribers.end()) return;
  for (const auto& sub : it->second) sub->poke();
}

void Server::Impl::enrol(const std::shared_ptr<Subscription>& sub) {
  std::lock_guard lock(subscribers_mutex);
  subscribers[sub->address].push_back(sub);
}

void Server::Impl::withdraw(const std::shared_ptr<Subscription>& sub) {
  std::lock_guard lock(subscribers_mutex);
  const auto it = subscribers.find(sub->address);
  if (it == subscribers.end()) return;
  std::erase(it->second, sub);
  if (it->second.empty()) subscribers.erase(it);
}

// Runs on the strand once the Ok has been written, while this connection
// still holds the write turn, so no page read for an earlier subscription
// can follow that Ok. A subscription belongs to the address logged in when it
// was made; a later one, after logging in as another, moves it.
template <class Ws>
void Server::Impl::subscribe(Ws& ws, Connection& conn, const proto::Address& address,
                             std::uint64_t since, const std::string& peer) {
  if (!conn.subscription) {
    conn.subscription = std::make_shared<Subscription>(conn.ex, address);
    enrol(conn.subscription);
    conn.pusher_running = true;
    asio::co_spawn(conn.ex, push(ws, conn, *conn.subscription, peer),
                   asio::bind_executor(conn.ex, [&conn](const std::exception_ptr& failed) {
                     // Out of memory: a subscriber left without its pusher
                     // would wait for nothing, so the connection ends.
                     if (failed && !conn.ending) {
                       if (conn.ended_by.empty()) conn.ended_by = "internal_error";
                       if (conn.close_socket) conn.close_socket();
                     }
                     conn.pusher_running = false;
                     conn.pusher_done.cancel();
                   }));
  } else if (conn.subscription->address != address) {
    withdraw(conn.subscription);
    {
      std::lock_guard lock(subscribers_mutex);
      conn.subscription->address = address;
    }
    enrol(conn.subscription);
  }
  Subscription& sub = *conn.subscription;
  sub.cursor = since;
  ++sub.generation;
  sub.poked.store(true, std::memory_order_release);
  sub.wake.cancel();
}

// The connection's pusher: reads the queue beyond its cursor whenever poked,
// and writes what it found as one Pushed at a time, each only after the one
// before has been written, so a peer that does not read holds one page at
// most. It reads again after every page, until the queue has nothing more.
template <class Ws>
asio::awaitable<void> Server::Impl::push(Ws& ws, Connection& conn, Subscription& sub,
                                         const std::string& peer) {
  for (;;) {
    if (conn.ending || conn.closing) co_return;
    if (conn.stop_requested) {
      // A request in progress finishes first, and its session closes.
      if (!conn.busy) {
        const websocket::close_reason why(websocket::close_code::going_away);
        co_await close_stream(ws, conn, why, config.handshake_timeout);
      }
      co_return;
    }
    if (!sub.poked.exchange(false, std::memory_order_acq_rel)) {
      co_await sub.wake.async_wait(kTuple);
      continue;
    }
    const std::uint64_t generation = sub.generation;
    auto page = co_await read_queue(sub.address, sub.cursor);
    if (conn.ending) co_return;
    if (!page) {
      log::Line("store_error")
          .kv("peer", peer)
          .kv("request", "Push")
          .kv("error", page.error().message);
      if (conn.ended_by.empty()) conn.ended_by = "store_error";
      if (conn.close_socket) conn.close_socket();
      co_return;
    }
    // A new Subscribe meanwhile has set the flag again: it reads anew.
    if (page->empty() || generation != sub.generation) continue;
    const std::uint64_t next_cursor = page->back().cursor;
    proto::relay_packet::Pushed pushed;
    pushed.next_cursor = next_cursor;
    pushed.list.reserve(page->size());
    for (auto& q : *page) pushed.list.push_back(std::move(q.envelope));
    page->clear();
    const std::size_t count = pushed.list.size();
    auto encoded = proto::to_cbor(proto::RelayPacket{std::move(pushed)});
    if (!encoded) {
      if (conn.ended_by.empty()) conn.ended_by = "encode_error";
      if (conn.close_socket) conn.close_socket();
      co_return;
    }
    co_await acquire_write(conn);
    if (conn.ending || conn.closing || conn.stop_requested || generation != sub.generation) {
      release_write(conn);
      continue;
    }
    conn.push_deadline = Clock::now() + config.request_timeout;
    auto [ec, n] = co_await ws.async_write(asio::buffer(*encoded), kTuple);
    conn.push_deadline = kNever;
    release_write(conn);
    if (ec) {
      // Like any failed write: the connection ends.
      if (conn.ended_by.empty()) conn.ended_by = "push_error";
      if (conn.close_socket) conn.close_socket();
      co_return;
    }
    sub.cursor = next_cursor;
    sub.pushed += count;
    // The page may have stopped at its length or byte limit.
    sub.poked.store(true, std::memory_order_release);
  }
}

// Ends the pusher before the stream it writes to goes: its write in
// progress fails on the closed socket, its wait is cut short, and a read of
// the store it is in finishes on the pool.
asio::awaitable<void> Server::Impl::stop_pushing(Connection& conn) {
  if (!conn.subscription) co_return;
  withdraw(conn.subscription);
  conn.ending = true;
  if (conn.close_socket) conn.close_socket();
  conn.subscription->wake.cancel();
  while (conn.pusher_running) co_await conn.pusher_done.async_wait(kTuple);
}

template <class Ws>
asio::awaitable<std::string> Server::Impl::serve(Ws& ws, Connection& conn, ConnectionState& state,
                                                 const std::string& peer, Stats& stats) {
  std::string end = "internal_error";
  try {
    auto served = serve_requests(ws, conn, state, peer, stats);
    end = co_await std::move(served);
  } catch (const std::exception&) {
    // Out of memory: the connection ends, and the pusher with it.
  }
  co_await stop_pushing(conn);
  co_return end;
}

template <class Ws>
asio::awaitable<std::string> Server::Impl::serve_requests(Ws& ws, Connection& conn,
                                                          ConnectionState& state,
                                                          const std::string& peer, Stats& stats) {
  using websocket::stream_base;
  ws.set_option(stream_base::timeout{stream_base::none(), stream_base::none(), false});
  ws.set_option(stream_base::decorator(
      [](websocket::response_type& res) { res.set(beast::http::field::server, "qelvo-relay"); }));
  ws.read_message_max(config.max_ws_message);
  ws.auto_fragment(false);
  ws.binary(true);
  // A subscriber waits for pushes, not to send requests, so any sign of
  // life, a ping above all, keeps it; anyone else must send a request
  // within the idle timeout. Called only while the session waits for a
  // request (the read in progress sees the frame).
  ws.control_callback([this, &conn](websocket::frame_type kind, beast::string_view) {
    if (conn.subscription && !conn.closing && kind != websocket::frame_type::close) {
      conn.set_deadline(config.idle_timeout);
    }
  });

  if (conn.stop_requested) co_return "server_stopping";
  conn.set_deadline(config.handshake_timeout);
  if (auto [ec] = co_await ws.async_accept(kTuple); ec) {
    co_return conn.timed_out ? "handshake_timeout" : "handshake_failed";
  }

  beast::flat_buffer buffer;
  for (;;) {
    conn.busy = false;
    if (conn.stop_requested) {
      const websocket::close_reason why(websocket::close_code::going_away);
      co_await close_stream(ws, conn, why, config.handshake_timeout);
      co_return "server_stopping";
    }
    conn.set_deadline(config.idle_timeout);
    buffer.clear();
    auto [rec, n] = co_await ws.async_read(buffer, kTuple);
    if (rec) {
      if (!conn.ended_by.empty()) co_return std::string(conn.ended_by);
      if (conn.stop_requested) co_return "server_stopping";
      if (conn.timed_out) co_return "idle_timeout";
      if (rec == websocket::error::closed || rec == asio::error::eof ||
          rec == asio::error::connection_reset) {
        co_return "closed_by_peer";
      }
      if (rec == websocket::error::message_too_big) {
        ++stats.refused;
        log::Line("refused").kv("peer", peer).kv("why", "message_too_big");
        co_return "message_too_big";
      }
      co_return "read_error";
    }
    if (!ws.got_binary()) {
      // A text message means the peer does not speak this protocol at all;
      // no reply could mean anything to it, so the connection ends.
      ++stats.refused;
      log::Line("refused").kv("peer", peer).kv("why", "text_message");
      const websocket::close_reason why(websocket::close_code::unknown_data,
                                        "binary messages only");
      co_await close_stream(ws, conn, why, config.handshake_timeout);
      co_return "text_message";
    }

    conn.busy = true;
    conn.set_deadline(config.request_timeout);
    ++stats.requests;
    const auto data = buffer.data();
    const std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(data.data()),
                                              data.size());
    auto handled = handle(state, bytes);
    Outcome out = co_await std::move(handled);
    if (!out.reply) {
      log::Line("store_error")
          .kv("peer", peer)
          .kv("request", out.request)
          .kv("error", out.store_error);
      co_return "store_error";
    }
    if (const auto* e = std::get_if<proto::relay_packet::Error>(&*out.reply)) {
      ++stats.refused;
      log::Line("refused")
          .kv("peer", peer)
          .kv("request", out.request)
          .kv("code", proto::kErrorCodeNames[static_cast<std::size_t>(e->code)]);
    }
    auto encoded = proto::to_cbor(*out.reply);
    if (!encoded) co_return "encode_error";
    // From here on only the encoded reply is held: the decoded one (a page of
    // envelopes, possibly megabytes) goes now, not after the write. A peer
    // that never reads holds that one reply until the request timeout closes
    // the connection, and sends no second request meanwhile.
    out.reply.reset();
    buffer.clear();
    co_await acquire_write(conn);
    auto [wec, wn] = co_await ws.async_write(asio::buffer(*encoded), kTuple);
    if (!wec && out.subscribe_since && state.authenticated) {
      subscribe(ws, conn, *state.authenticated, *out.subscribe_since, peer);
    }
    release_write(conn);
    if (wec) {
      if (!conn.ended_by.empty()) co_return std::string(conn.ended_by);
      co_return conn.timed_out ? "request_timeout" : "write_error";
    }
  }
}

asio::awaitable<void> Server::Impl::session(tcp::socket socket, std::string source,
                                            std::string peer) {
  // At least a millisecond, so that a zero timeout cannot make it spin.
  const auto shortest_timeout =
      std::max(std::chrono::milliseconds(1),
               std::min({config.handshake_timeout, config.idle_timeout, config.request_timeout}));
  auto conn = std::make_shared<Connection>(socket.get_executor(), shortest_timeout);
  {
    std::lock_guard lock(registry_mutex);
    live.insert(conn);
  }
  if (stopping) conn->stop_requested = true;
  asio::co_spawn(conn->ex, watchdog(conn), asio::detached);

  const auto started = Clock::now();
  ConnectionState state(source, config, handler.now());
  Stats stats;
  std::string end = "internal_error";
  try {
    tcp::socket tcp(std::move(socket));
    if (tls) {
      websocket::stream<beast::ssl_stream<tcp::socket>> ws(std::move(tcp), *tls);
      conn->close_socket = [&ws] {
        beast::error_code ec;
        beast::get_lowest_layer(ws).close(ec);
      };
      conn->set_deadline(config.handshake_timeout);
      auto [ec] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server, kTuple);
      if (ec) {
        end = conn->timed_out ? "handshake_timeout" : "tls_handshake_failed";
      } else {
        auto served = serve(ws, *conn, state, peer, stats);
        end = co_await std::move(served);
      }
      conn->close_socket = nullptr;
    } else {
      websocket::stream<tcp::socket> ws(std::move(tcp));
      conn->close_socket = [&ws] {
        beast::error_code ec;
        beast::get_lowest_layer(ws).close(ec);
      };
      auto served = serve(ws, *conn, state, peer, stats);
      end = co_await std::move(served);
      conn->close_socket = nullptr;
    }
  } catch (const std::exception&) {
    conn->close_socket = nullptr;
  }

  conn->finished = true;
  conn->timer.cancel();
  {
    std::lock_guard lock(registry_mutex);
    live.erase(conn);
  }
  gate.leave(source);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  log::Line line("connection");
  line.kv("peer", peer)
      .kv("tls", tls ? 1 : 0)
      .kv("requests", stats.requests)
      .kv("refused", stats.refused);
  if (conn->subscription) line.kv("subscribed", 1).kv("pushed", conn->subscription->pushed);
  line.kv("duration_ms", static_cast<std::int64_t>(ms)).kv("end", end);
}

asio::awaitable<void> Server::Impl::accept_loop() {
  asio::steady_timer backoff(control);
  for (;;) {
    // A named strand: see handle about temporaries in co_await.
    auto strand = asio::make_strand(ioc);
    auto [ec, socket] = co_await acceptor.async_accept(strand, kTuple);
    if (stopping) co_return;
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      // Out of descriptors or memory: wait a little instead of spinning.
      log::Line("accept_error").kv("error", ec.message());
      backoff.expires_after(std::chrono::milliseconds(100));
      co_await backoff.async_wait(kTuple);
      continue;
    }
    beast::error_code eec;
    const auto remote = socket.remote_endpoint(eec);
    if (eec) continue;
    std::string source = remote.address().to_string();
    std::string peer = fmt::format("{}:{}", source, remote.port());
    const auto verdict = gate.enter(source);
    if (verdict != ConnectionGate::Verdict::Admitted) {
      // Refused before any handshake: costs one accept and one close.
      socket.close(eec);
      log::Line("connection_refused")
          .kv("peer", peer)
          .kv("why", verdict == ConnectionGate::Verdict::TooMany ? "connection_cap"
                                                                 : "source_connection_cap");
      continue;
    }
    auto ex = socket.get_executor();
    asio::co_spawn(ex, session(std::move(socket), std::move(source), std::move(peer)),
                   asio::detached);
  }
}

void Server::Impl::begin_stop() {
  if (stopping.exchange(true)) return;
  beast::error_code ec;
  acceptor.close(ec);
  signals.cancel(ec);
  std::vector<std::shared_ptr<Connection>> conns;
  {
    std::lock_guard lock(registry_mutex);
    conns.assign(live.begin(), live.end());
  }
  for (auto& c : conns) {
    asio::post(c->ex, [c] {
      c->stop_requested = true;
      if (c->busy) return;
      // A subscriber has nothing in progress to finish either, but hears
      // why it goes: its pusher closes with going-away.
      if (c->subscription) {
        c->subscription->wake.cancel();
      } else if (c->close_socket) {
        c->close_socket();
      }
    });
  }
  log::Line("stopping").kv("connections", static_cast<std::uint64_t>(conns.size()));
}

Server::Server(Config config, Store& store)
    : impl_(std::make_unique<Impl>(std::move(config), store)) {}

Server::~Server() {
  stop();
  wait();
}

std::expected<void, std::string> Server::start() {
  auto& s = *impl_;
  try {
    if (s.config.tls_cert && s.config.tls_key) {
      s.tls.emplace(asio::ssl::context::tls_server);
      s.tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                         asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                         asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use);
      // The relay's order of suites decides, so a client listing a weaker
      // one first still gets the strongest both speak.
      SSL_CTX* native = s.tls->native_handle();
      SSL_CTX_set_options(native, SSL_OP_CIPHER_SERVER_PREFERENCE);
      if (SSL_CTX_set_cipher_list(native, base::kTls12Ciphers) != 1) {
        return std::unexpected(std::string("cannot set the TLS 1.2 cipher suites"));
      }
      s.tls->use_certificate_chain_file(s.config.tls_cert->string());
      s.tls->use_private_key_file(s.config.tls_key->string(), asio::ssl::context::pem);
    }
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("cannot load the TLS certificate or key: {}", e.what()));
  }
  try {
    tcp::resolver resolver(s.ioc);
    auto results = resolver.resolve(s.config.listen_host, std::to_string(s.config.listen_port),
                                    tcp::resolver::passive);
    if (results.empty()) return std::unexpected("cannot resolve the listening address");
    const tcp::endpoint endpoint = results.begin()->endpoint();
    s.acceptor.open(endpoint.protocol());
    s.acceptor.set_option(asio::socket_base::reuse_address(true));
    s.acceptor.bind(endpoint);
    s.acceptor.listen(asio::socket_base::max_listen_connections);
    s.bound_port = s.acceptor.local_endpoint().port();
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("cannot listen on {}:{}: {}", s.config.listen_host,
                                       s.config.listen_port, e.what()));
  }
  s.store.listen_accepted([&s](const proto::Address* address) { s.accepted(address); });
  s.listening = true;
  asio::co_spawn(s.control, s.accept_loop(), asio::detached);
  for (unsigned i = 0; i < s.config.io_threads; ++i) {
    s.threads.emplace_back([&s] { s.ioc.run(); });
  }
  log::Line("listening")
      .kv("host", s.config.listen_host)
      .kv("port", static_cast<unsigned>(s.bound_port))
      .kv("tls", s.tls ? 1 : 0);
  return {};
}

std::uint16_t Server::port() const {
  return impl_->bound_port;
}

void Server::stop_on_signals() {
  auto& s = *impl_;
  // Installed at once, on the caller's thread, so that a signal arriving
  // right after this returns is already caught.
  s.signals.add(SIGINT);
  s.signals.add(SIGTERM);
  s.signals.async_wait([&s](const beast::error_code& ec, int signal) {
    if (ec) return;
    log::Line("signal").kv("signal", signal);
    s.begin_stop();
  });
}

void Server::stop() {
  auto& s = *impl_;
  asio::post(s.control, [&s] { s.begin_stop(); });
}

void Server::wait() {
  auto& s = *impl_;
  for (auto& t : s.threads) {
    if (t.joinable()) t.join();
  }
  s.threads.clear();
  s.pool.join();
  // A store thread may still be returning from handing over the last reply.
  std::unique_lock lock(s.in_flight_mutex);
  s.in_flight_done.wait(lock, [&s] { return s.in_flight == 0; });
}

}  // namespace qelvo::relay
