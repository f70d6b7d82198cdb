#include "tests/support/fault_proxy.h"

#include <boost/asio.hpp>
#include <boost/asio/as_tuple.hpp>

#include <algorithm>
#include <deque>
#include <future>
#include <mutex>
#include <random>
#include <set>
#include <thread>

namespace qelvo::testing {

// ---- framing ----

std::size_t FrameTracker::header_size() const {
  if (head_len_ < 2) return 2;
  const auto len7 = head_[1] & 0x7f;
  const std::size_t ext = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
  const std::size_t mask = (head_[1] & 0x80) != 0 ? 4 : 0;
  return 2 + ext + mask;
}

bool FrameTracker::start_frame() {
  const bool fin = (head_[0] & 0x80) != 0;
  const auto opcode = head_[0] & 0x0f;
  std::uint64_t length = head_[1] & 0x7f;
  if (length >= 126) {
    const std::size_t bytes = length == 126 ? 2 : 8;
    length = 0;
    for (std::size_t i = 0; i < bytes; ++i) length = (length << 8) | head_[2 + i];
  }
  // Control frames (opcode 8 and up) may come between the fragments of a
  // message and are no message of their own.
  const bool data = opcode < 8;
  const bool first = data && opcode != 0;
  if (first) in_message_ = true;
  ends_message_ = data && fin && in_message_;
  phase_ = Phase::Payload;
  payload_left_ = length;
  mid_left_.reset();
  if (first && cut_ && cut_->mid && messages_ + 1 == cut_->message) {
    if (length == 0) return true;
    mid_left_ = length / 2;
  }
  return false;
}

void FrameTracker::end_frame() {
  phase_ = Phase::Header;
  head_len_ = 0;
  if (!ends_message_) return;
  in_message_ = false;
  ++messages_;
  if (cut_ && !cut_->mid && messages_ == cut_->message) reached_ = true;
}

std::size_t FrameTracker::feed(std::span<const std::uint8_t> data) {
  std::size_t used = 0;
  while (used < data.size() && !reached_) {
    switch (phase_) {
      case Phase::Http: {
        static constexpr char kBlankLine[] = "\r\n\r\n";
        const auto b = data[used++];
        http_matched_ = b == kBlankLine[http_matched_] ? http_matched_ + 1 : (b == '\r' ? 1 : 0);
        if (http_matched_ == 4) phase_ = Phase::Header;
        break;
      }
      case Phase::Header:
        head_[head_len_++] = data[used++];
        if (head_len_ == header_size()) {
          if (start_frame()) {
            // The header's last byte came in this call: keep it back.
            reached_ = true;
            return used - 1;
          }
          if (mid_left_ == 0u) reached_ = true;
          if (payload_left_ == 0) end_frame();
        }
        break;
      case Phase::Payload: {
        auto step = std::min<std::uint64_t>(data.size() - used, payload_left_);
        if (mid_left_) {
          step = std::min(step, *mid_left_);
          *mid_left_ -= step;
        }
        used += static_cast<std::size_t>(step);
        payload_left_ -= step;
        if (mid_left_ == 0u) {
          reached_ = true;
        } else if (payload_left_ == 0) {
          end_frame();
        }
        break;
      }
    }
  }
  return used;
}

std::string describe(const CutPlan& plan) {
  static constexpr std::array<const char*, kFaultKinds> kNames = {"Pass",
                                                                  "AfterClientMessages",
                                                                  "AfterRelayMessages",
                                                                  "MidClientMessage",
                                                                  "MidRelayMessage",
                                                                  "RefuseConnect"};
  std::string name = kNames[static_cast<std::size_t>(plan.fault)];
  if (plan.fault == Fault::Pass || plan.fault == Fault::RefuseConnect) return name;
  return name + "{" + std::to_string(plan.n) + "}";
}

// ---- the proxy ----

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// How long a cut after the client's message waits for the relay's reply
// before it closes anyway (a relay that was killed meanwhile never replies).
constexpr auto kReplyLimit = std::chrono::seconds(10);

enum Side : std::size_t { kClient = 0, kRelay = 1 };

struct Conn {
  Conn(asio::io_context& ioc, CutPlan p) : client(ioc), relay(ioc), timer(ioc), plan(p) {}

  tcp::socket client, relay;
  asio::steady_timer timer;
  CutPlan plan;
  std::array<FrameTracker, 2> trackers;  // by the side the bytes come from
  bool triggered = false;                // the planned fault happened
  bool cutting = false;                  // nothing more is forwarded either way
  bool swallowing = false;               // the relay's reply is read and dropped
  int ended = 0;                         // directions that ended with a clean EOF
  bool closed = false;
};

}  // namespace

struct FaultProxy::Impl {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::uint16_t port = 0;                // the proxy's own, fixed for its life
  std::set<std::shared_ptr<Conn>> live;  // the proxy thread's alone
  std::thread thread;

  mutable std::mutex mutex;  // guards what the test's thread also touches
  std::uint16_t target = 0;
  std::deque<CutPlan> queued;
  std::optional<RandomFaults> random;
  std::mt19937 rng;
  bool paused = false;
  ProxyCounters counters;
  std::vector<CutPlan> history;

  template <class F>
  void count(F&& f) {
    std::lock_guard lock(mutex);
    f(counters);
  }

  // The plan of a new connection; none when paused.
  std::optional<CutPlan> next_plan() {
    std::lock_guard lock(mutex);
    ++counters.connections;
    if (paused) {
      ++counters.refused_while_paused;
      return std::nullopt;
    }
    CutPlan plan;
    if (!queued.empty()) {
      plan = queued.front();
      queued.pop_front();
    } else if (random && !random->kinds.empty()) {
      // Always three draws, so that one connection's plan never shifts the
      // next one's.
      const bool faulty = std::bernoulli_distribution(random->probability)(rng);
      const auto kind =
          std::uniform_int_distribution<std::size_t>(0, random->kinds.size() - 1)(rng);
      const auto n =
          std::uniform_int_distribution<std::uint64_t>(random->min_n, random->max_n)(rng);
      if (faulty) plan = {random->kinds[kind], n};
    }
    history.push_back(plan);
    return plan;
  }

  void trigger(Conn& c) {
    c.triggered = true;
    count([&](auto& k) { ++k.cuts[static_cast<std::size_t>(c.plan.fault)]; });
  }

  // Closes both legs; a fault that never happened is counted as such.
  void finish(const std::shared_ptr<Conn>& c) {
    if (c->closed) return;
    c->closed = true;
    error_code ignored;
    c->client.close(ignored);
    c->relay.close(ignored);
    c->timer.cancel();
    live.erase(c);
    count([&](auto& k) {
      --k.open;
      if (c->plan.fault != Fault::Pass && !c->triggered) ++k.untriggered;
    });
  }

  void close_all() {
    for (const auto& c : std::set(live)) finish(c);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      if (!acceptor.is_open()) co_return;
      if (ec) continue;
      const auto plan = next_plan();
      if (!plan || plan->fault == Fault::RefuseConnect) {
        if (plan) count([](auto& k) { ++k.cuts[static_cast<std::size_t>(Fault::RefuseConnect)]; });
        error_code ignored;
        socket.close(ignored);
        continue;
      }
      auto c = std::make_shared<Conn>(ioc, *plan);
      c->client = std::move(socket);
      live.insert(c);
      count([](auto& k) { ++k.open; });
      asio::co_spawn(ioc, serve(c), asio::detached);
    }
  }

  asio::awaitable<void> serve(std::shared_ptr<Conn> c) {
    std::uint16_t port = 0;
    {
      std::lock_guard lock(mutex);
      port = target;
    }
    auto [ec] = co_await c->relay.async_connect({asio::ip::address_v4::loopback(), port}, kTuple);
    if (c->closed) co_return;
    if (ec) {
      count([](auto& k) { ++k.relay_unreachable; });
      finish(c);
      co_return;
    }
    const auto n = std::max<std::uint64_t>(c->plan.n, 1);
    switch (c->plan.fault) {
      case Fault::AfterClientMessages:
        c->trackers[kClient].set_cut({{n, false}});
        break;
      case Fault::MidClientMessage:
        c->trackers[kClient].set_cut({{n, true}});
        break;
      case Fault::AfterRelayMessages:
        c->trackers[kRelay].set_cut({{n, false}});
        break;
      case Fault::MidRelayMessage:
        c->trackers[kRelay].set_cut({{n, true}});
        break;
      case Fault::Pass:
      case Fault::RefuseConnect:
        break;
    }
    asio::co_spawn(ioc, pump(c, kClient), asio::detached);
    asio::co_spawn(ioc, pump(c, kRelay), asio::detached);
  }

  // Forwards one direction until the connection ends or its cut point.
  asio::awaitable<void> pump(std::shared_ptr<Conn> c, Side from) {
    auto& src = from == kClient ? c->client : c->relay;
    auto& dst = from == kClient ? c->relay : c->client;
    auto& tracker = c->trackers[from];
    std::vector<std::uint8_t> buf(64 * 1024);
    for (;;) {
      auto [ec, got] = co_await src.async_read_some(asio::buffer(buf), kTuple);
      if (c->closed || c->cutting) co_return;
      if (ec == asio::error::eof && !c->swallowing) {
        // Pass the half-close on; the connection is over when both
        // directions have ended.
        error_code ignored;
        dst.shutdown(tcp::socket::shutdown_send, ignored);
        if (++c->ended == 2) finish(c);
        co_return;
      }
      if (ec) {
        finish(c);
        co_return;
      }
      const std::size_t pass = tracker.feed({buf.data(), got});
      if (c->swallowing) {
        // Only the relay's side still reads: its reply goes nowhere, and once
        // it is whole the relay has done all it would for the request.
        if (tracker.reached()) finish(c);
        continue;
      }
      if (tracker.reached()) {
        // Decided before the last bytes leave, so that nothing the other
        // side answers to them can slip through.
        if (c->plan.fault == Fault::AfterClientMessages) {
          c->swallowing = true;
          auto& reply = c->trackers[kRelay];
          reply.set_cut({{reply.messages() + 1, false}});
          c->timer.expires_after(kReplyLimit);
          c->timer.async_wait([this, c](error_code e) {
            if (!e) finish(c);
          });
        } else {
          c->cutting = true;
        }
      }
      auto [wec, sent] = co_await asio::async_write(dst, asio::buffer(buf.data(), pass), kTuple);
      if (c->closed) co_return;
      if (wec) {
        finish(c);
        co_return;
      }
      if (tracker.reached()) {
        trigger(*c);
        // A cut after the client's message closes once the relay has
        // replied, so that when the client sees the break the relay has
        // already done its part; the other cuts close now.
        if (!c->swallowing) finish(c);
        co_return;
      }
    }
  }

  // Runs `f` on the proxy's thread and waits for it.
  template <class F>
  void on_thread(F&& f) {
    std::promise<void> done;
    asio::post(ioc, [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }
};

FaultProxy::FaultProxy(std::uint16_t target_port) : impl_(std::make_unique<Impl>()) {
  impl_->target = target_port;
  const tcp::endpoint any_port(asio::ip::address_v4::loopback(), 0);
  impl_->acceptor.open(any_port.protocol());
  impl_->acceptor.bind(any_port);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->ioc, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->ioc.run(); });
}

FaultProxy::~FaultProxy() {
  // With the acceptor and every socket closed, every operation ends and the
  // thread runs out of work.
  asio::post(impl_->ioc, [this] {
    error_code ignored;
    impl_->acceptor.close(ignored);
    impl_->close_all();
  });
  impl_->thread.join();
}

std::uint16_t FaultProxy::port() const {
  return impl_->port;
}

void FaultProxy::set_target(std::uint16_t port) {
  std::lock_guard lock(impl_->mutex);
  impl_->target = port;
}

void FaultProxy::queue(std::vector<CutPlan> plans) {
  std::lock_guard lock(impl_->mutex);
  impl_->queued.insert(impl_->queued.end(), plans.begin(), plans.end());
}

void FaultProxy::randomize(std::optional<RandomFaults> config) {
  std::lock_guard lock(impl_->mutex);
  impl_->random = std::move(config);
  if (impl_->random) impl_->rng.seed(impl_->random->seed);
}

void FaultProxy::pause() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->paused = true;
  }
  impl_->on_thread([this] {
    impl_->count([&](auto& k) { k.cut_by_pause += impl_->live.size(); });
    impl_->close_all();
  });
}

void FaultProxy::resume() {
  std::lock_guard lock(impl_->mutex);
  impl_->paused = false;
}

ProxyCounters FaultProxy::counters() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->counters;
}

std::vector<CutPlan> FaultProxy::history() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->history;
}

}  // namespace qelvo::testing
