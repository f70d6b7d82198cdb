#include "client/conversation.h"
#include "client/strand_call.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <set>
#include <utility>

#include "client/worker.h"

namespace qelvo::client {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

// ------------------------------------------------------------------ the relay seam

asio::awaitable<Result<void>> ConversationRelay::mark_shown(const Unlocked& vault,
                                                            std::span<const std::int64_t> ids) {
  auto marked = co_await on_worker([&] { return client::mark_shown(vault, ids); });
  co_return marked;
}

asio::awaitable<LinkState> ConversationRelay::state() {
  LinkState connected;
  connected.kind = LinkState::Kind::Connected;
  co_return connected;
}

asio::awaitable<void> ConversationRelay::wait_for_news(Ms most) {
  asio::steady_timer pause(co_await asio::this_coro::executor, most);
  co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<Result<SendOutcome>> LinkRelay::send(const Unlocked& vault,
                                                     std::string_view recipient,
                                                     std::string_view text, SendHooks hooks) {
  auto sent = co_await client::send(vault, link_, recipient, text, std::move(hooks));
  co_return sent;
}

asio::awaitable<Result<ReceiveOutcome>> LinkRelay::receive(const Unlocked& vault) {
  auto got = co_await client::receive(vault, link_);
  co_return got;
}

asio::awaitable<void> LinkRelay::wait_for_news(Ms most) {
  co_await link_.wait_for_news(most);
}

asio::awaitable<LinkState> LinkRelay::state() {
  // A wait for news may drop a dead connection on the link's strand at any
  // time, so its state is read there.
  auto read = [](Link& link) -> asio::awaitable<LinkState> { co_return link.state(); };
  auto reading = read(link_);
  co_return co_await run_on(link_.strand(), std::move(reading));
}

// ------------------------------------------------------------------ the engine

// Everything the engine's tasks share; they hold it, so it outlives the
// Conversation object until the last of them ends. Fields marked "strand"
// are touched on `strand` only.
struct Conversation::State {
  State(const asio::any_io_executor& ex, std::shared_ptr<const Unlocked> v,
        std::shared_ptr<ConversationRelay> r, Sink s, ConversationOptions o)
      : runtime(runtime_executor(ex)),
        strand(asio::make_strand(runtime)),
        vault(std::move(v)),
        relay(std::move(r)),
        lock(o.lock ? o.lock : std::make_shared<RelayLock>(runtime)),
        options(std::move(o)),
        sink(std::move(s)),
        idle(strand, Clock::time_point::max()) {}

  asio::any_io_executor runtime;
  asio::strand<asio::any_io_executor> strand;
  std::shared_ptr<const Unlocked> vault;
  std::shared_ptr<ConversationRelay> relay;
  std::shared_ptr<RelayLock> lock;
  ConversationOptions options;
  std::atomic<std::uint64_t> last_token{0};
  std::atomic<bool> stopping{false};

  // strand
  Sink sink;
  asio::cancellation_signal loop_cancel;
  bool loop_running = false;
  bool marking = false;
  std::vector<std::int64_t> to_mark;
  // Every message handed to the face in this conversation: a receive that
  // runs before the face's marking is done brings it again, and the face
  // must not get it twice.
  std::set<std::int64_t> delivered;
  LinkState told;  // the state the face was last told of
  bool told_other_device = false;
  asio::steady_timer idle;  // woken when a task ends, for stop()

  void emit(ConversationEvent event) {
    if (sink) sink(std::move(event));
  }
  // From any thread; the event keeps its place behind those posted before it.
  static void post(const std::shared_ptr<State>& s, ConversationEvent event) {
    asio::post(s->strand, [s, event = std::move(event)]() mutable { s->emit(std::move(event)); });
  }

  void tell_state(const LinkState& now) {
    if (now.kind == LinkState::Kind::Idle) return;
    // A new attempt's time is news too: a face counting down to the next
    // attempt would otherwise count down to one that has passed.
    if (now.kind == told.kind && now.pushed == told.pushed && now.reason == told.reason &&
        (now.kind != LinkState::Kind::Waiting || now.retry_at == told.retry_at)) {
      return;
    }
    told = now;
    emit(talk::StateChanged{now});
  }
};

namespace {

using State = Conversation::State;

// A failure of the connection itself is the state's to show: one change of
// state, not a line per attempt.
bool connection_failure(const CliError& error, const LinkState& state) {
  return state.kind == LinkState::Kind::Waiting || error.kind() == CliError::Kind::Relay;
}

// Hands one receive's outcome to the face in the order it happened: our older
// messages delivered or given up, the notices, the messages not yet handed
// over, then a failed acknowledgement. On the strand.
void deliver_receipt(State& s, ReceiveOutcome& got, const LinkState& state) {
  for (auto& r : got.outbox) {
    if (r.delivery == Delivery::Queued) continue;
    s.emit(talk::Outbox{std::move(r)});
  }
  // Another device keeps receiving for this identity until this one
  // publishes again; that is said once while it lasts, not at every receive.
  bool other_device = false;
  for (auto& n : got.notices) {
    if (n.kind == Notice::Kind::OtherDevice) {
      other_device = true;
      if (s.told_other_device) continue;
    }
    s.emit(talk::Noticed{std::move(n)});
  }
  s.told_other_device = other_device;
  for (auto& m : got.messages) {
    if (!s.delivered.insert(m.message_id).second) continue;
    s.emit(talk::Message{m.from, std::move(m.body), m.message_id});
  }
  if (got.ack_error && !connection_failure(*got.ack_error, state)) {
    s.emit(talk::ReceiveFailed{std::move(*got.ack_error)});
  }
}

asio::awaitable<void> receive_loop(std::shared_ptr<State> s) {
  for (;;) {
    std::optional<Result<ReceiveOutcome>> got;
    LinkState state;
    {
      co_await s->lock->lock();
      RelayLockHeld held(*s->lock);
      got.emplace(co_await s->relay->receive(*s->vault));
      state = co_await s->relay->state();
    }
    // A receive that ended after the face left brings messages nobody will
    // see: they stay unshown for the next receive.
    if (s->stopping) co_return;
    s->tell_state(state);
    if (!*got) {
      if (!connection_failure(got->error(), state)) {
        s->emit(talk::ReceiveFailed{std::move(got->error())});
      }
    } else {
      deliver_receipt(*s, **got, state);
    }
    Ms wait = s->options.poll_every;
    if (state.kind == LinkState::Kind::Waiting) {
      // The next attempt is due at retry_at; a little later rather than a
      // spin on a clock that is already past it.
      wait = std::max(Ms(50), std::chrono::duration_cast<Ms>(state.retry_at - Clock::now()));
    }
    co_await s->relay->wait_for_news(wait);
  }
}

// Marks what the face has shown, one batch at a time, until nothing is left.
// Not cut short by stop(): a message the face showed must not come again.
asio::awaitable<void> mark_loop(std::shared_ptr<State> s) {
  while (!s->to_mark.empty()) {
    std::vector<std::int64_t> ids = std::move(s->to_mark);
    s->to_mark.clear();
    auto marked = co_await s->relay->mark_shown(*s->vault, ids);
    if (!marked) s->emit(talk::ReceiveFailed{std::move(marked.error())});
  }
  // In the same step as the last look at the queue: ids added after it
  // start a new loop.
  s->marking = false;
}

talk::SendReport::Stage stage_of(Delivery d) {
  switch (d) {
    case Delivery::Sent:
      return talk::SendReport::Stage::Sent;
    case Delivery::Queued:
      return talk::SendReport::Stage::Queued;
    case Delivery::Failed:
      break;
  }
  return talk::SendReport::Stage::Failed;
}

asio::awaitable<void> send_task(std::shared_ptr<State> s, std::uint64_t token,
                                std::string recipient, std::string text) {
  using Stage = talk::SendReport::Stage;
  // The message's id once it is kept in the outbox; from then on it goes out
  // whatever becomes of this task, and the face learns it at once.
  auto kept = std::make_shared<std::atomic<std::int64_t>>(0);
  SendHooks hooks{[s, kept, token](std::int64_t id) {
    kept->store(id);
    State::post(s, talk::SendReport{token, id, Stage::Kept});
  }};
  std::vector<OutboxReport> earlier;
  talk::SendReport outcome{token, 0, Stage::Failed, std::nullopt, true};
  std::optional<LinkState> state;
  try {
    co_await s->lock->lock();
    RelayLockHeld held(*s->lock);
    auto sending = s->relay->send(*s->vault, recipient, text, std::move(hooks));
    auto sent = co_await within_limit(std::move(sending), s->options.send_limit);
    state = co_await s->relay->state();
    if (sent && *sent) {
      for (auto& r : (*sent)->earlier) {
        if (r.delivery != Delivery::Queued) earlier.push_back(std::move(r));
      }
      outcome = {token, (*sent)->message_id, stage_of((*sent)->delivery)};
    } else if (sent) {
      outcome = {token, kept->load(), Stage::Failed, std::move(sent->error())};
    } else if (kept->load() != 0) {
      // Out of time, but kept: the outbox sends it with a later send or receive.
      outcome = {token, kept->load(), Stage::Queued};
    }
  } catch (const std::exception& e) {
    outcome = {token, kept->load(), Stage::Failed, CliError::relay(e.what())};
  }
  // The lock is released here already: the face hears after it.
  asio::post(s->strand,
             [s, state, earlier = std::move(earlier), outcome = std::move(outcome)]() mutable {
               if (state) s->tell_state(*state);
               for (auto& r : earlier) s->emit(talk::Outbox{std::move(r)});
               s->emit(std::move(outcome));
             });
}

// Runs on the strand from start to end, so every wait resumes there.
asio::awaitable<void> stop_on_strand(std::shared_ptr<State> s) {
  s->stopping = true;
  s->sink = nullptr;
  s->loop_cancel.emit(asio::cancellation_type::terminal);
  while (s->loop_running || s->marking) {
    s->idle.expires_at(Clock::time_point::max());
    co_await s->idle.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace

Conversation::Conversation(const asio::any_io_executor& executor,
                           std::shared_ptr<const Unlocked> vault,
                           std::shared_ptr<ConversationRelay> relay, Sink sink,
                           ConversationOptions options)
    : state_(std::make_shared<State>(executor, std::move(vault), std::move(relay), std::move(sink),
                                     std::move(options))) {}

Conversation::~Conversation() {
  if (state_->stopping.exchange(true)) return;
  try {
    asio::post(state_->strand, [s = state_] {
      s->sink = nullptr;
      s->loop_cancel.emit(asio::cancellation_type::terminal);
    });
  } catch (...) {
    // Without memory for the hand-over the flag still ends the loop after
    // its current step.
  }
}

void Conversation::start() {
  auto s = state_;
  asio::post(s->strand, [s] {
    if (s->stopping || s->loop_running) return;
    s->loop_running = true;
    asio::co_spawn(s->strand, receive_loop(s),
                   asio::bind_cancellation_slot(s->loop_cancel.slot(), [s](std::exception_ptr) {
                     s->loop_running = false;
                     s->idle.cancel();
                   }));
  });
}

std::uint64_t Conversation::send(std::string recipient, std::string text) {
  const std::uint64_t token = ++state_->last_token;
  // A strand of its own: the send and its time limit race each other.
  asio::co_spawn(asio::make_strand(state_->runtime),
                 send_task(state_, token, std::move(recipient), std::move(text)), asio::detached);
  return token;
}

void Conversation::shown(std::vector<std::int64_t> message_ids) {
  if (message_ids.empty()) return;
  auto s = state_;
  asio::post(s->strand, [s, ids = std::move(message_ids)] {
    s->to_mark.insert(s->to_mark.end(), ids.begin(), ids.end());
    if (s->marking) return;
    s->marking = true;
    asio::co_spawn(s->strand, mark_loop(s), [s](std::exception_ptr) {
      s->marking = false;
      s->idle.cancel();
    });
  });
}

asio::awaitable<void> Conversation::stop() {
  auto s = state_;
  // Named first (GCC 12; see client/worker.h).
  auto stopping = asio::co_spawn(s->strand, stop_on_strand(s), asio::use_awaitable);
  co_await std::move(stopping);
}

const std::shared_ptr<RelayLock>& Conversation::lock() const {
  return state_->lock;
}

}  // namespace qelvo::client
