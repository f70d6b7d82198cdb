#include "app/tui/background.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <utility>
#include <vector>

#include "client/messaging.h"
#include "client/worker.h"

namespace qelvo::app::tui {

namespace asio = boost::asio;

// The lock is a token in a channel with room for one: taking it is a send
// (which waits while the token is out), giving it back is a receive. Channel
// operations are thread-safe and their waits cancellable, and a cancelled
// wait completes with an error, never with the token.
struct NetLock::State {
  explicit State(const asio::any_io_executor& ex) : token(ex, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> token;
};

NetLock::NetLock(asio::any_io_executor ex) : state_(std::make_shared<State>(ex)) {}

asio::awaitable<void> NetLock::lock() {
  auto state = state_;
  co_await state->token.async_send(boost::system::error_code{}, asio::use_awaitable);
}

void NetLock::unlock() noexcept {
  state_->token.try_receive([](boost::system::error_code) {});
}

void Bg::stop() noexcept {
  if (task) task->abort();
  // One channel serves both ends.
  if (rx) rx->close();
  if (tx) tx->close();
  task.reset();
  rx.reset();
  tx.reset();
}

namespace {

using Ms = std::chrono::milliseconds;

// Delivery never waits: the channel has no practical bound, so a failed
// try_send means the conversation was left and the value is dropped.
bool deliver(IncomingChannel& tx, Incoming value) {
  return tx.try_send(boost::system::error_code{}, std::move(value));
}

Delivery delivery_of(client::Delivery d) {
  switch (d) {
    case client::Delivery::Sent:
      return Delivery::Sent;
    case client::Delivery::Queued:
      return Delivery::Queued;
    case client::Delivery::Failed:
      break;
  }
  return Delivery::Failed;
}

incoming::OutboxReport report_of(const client::OutboxReport& r) {
  return {r.message_id, delivery_of(r.delivery),
          r.error ? std::optional<std::string>(r.error->message()) : std::nullopt};
}

// Delivers what one receive brought, in the order it happened: our older
// messages delivered or given up, the notices, the messages. Those messages
// are then marked shown, whoever sent them: the interface shows the open
// peer's and the others are in their own histories. False once the channel
// is closed.
asio::awaitable<bool> deliver_receipt(TaskInputs& in, client::ReceiveOutcome& got,
                                      bool& told_other_device) {
  for (const auto& r : got.outbox) {
    if (r.delivery == client::Delivery::Queued) continue;
    if (!deliver(*in.tx, report_of(r))) co_return false;
  }
  // Another device keeps receiving for this identity until this one
  // publishes again; that is said once, not at every poll.
  bool other_device = false;
  for (const auto& n : got.notices) {
    if (n.kind == client::Notice::Kind::OtherDevice) {
      other_device = true;
      if (told_other_device) continue;
    }
    if (!deliver(*in.tx, incoming::Notice{n})) co_return false;
  }
  told_other_device = other_device;
  std::vector<std::int64_t> ids;
  for (auto& m : got.messages) {
    ids.push_back(m.message_id);
    if (!deliver(*in.tx, incoming::Message{m.from, std::move(m.body), m.message_id})) {
      co_return false;
    }
  }
  if (!ids.empty()) {
    auto marked = co_await client::on_worker([&] { return client::mark_shown(*in.vault, ids); });
    if (!marked && !deliver(*in.tx, incoming::ReceiveError{marked.error().message()})) {
      co_return false;
    }
  }
  if (got.ack_error && !deliver(*in.tx, incoming::ReceiveError{got.ack_error->message()})) {
    co_return false;
  }
  co_return true;
}

asio::awaitable<void> poll_loop(std::shared_ptr<PollerHandle> handle, TaskInputs in, Ms every) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer pause(ex);
  bool told_other_device = false;
  for (;;) {
    if (handle->aborted() || !in.tx->is_open()) co_return;
    std::optional<client::Result<client::ReceiveOutcome>> got;
    {
      co_await in.net_lock->lock();
      LockHeld held(*in.net_lock);
      got.emplace(co_await client::receive(*in.vault, *in.link));
    }
    // Messages of a receive cut short stay unshown and come with the next one.
    if (handle->aborted()) co_return;
    if (!*got) {
      if (!deliver(*in.tx, incoming::ReceiveError{got->error().message()})) co_return;
    } else if (!co_await deliver_receipt(in, **got, told_other_device)) {
      co_return;
    }
    pause.expires_after(every);
    co_await pause.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<void> send_task(TaskInputs in, std::string peer, std::string text,
                                std::uint64_t token, Ms limit) {
  // The message's id once it is kept in the outbox; from then on it goes out
  // whatever becomes of this task, and the line learns it at once.
  auto kept = std::make_shared<std::atomic<std::int64_t>>(0);
  client::SendHooks hooks{[kept, tx = in.tx, token](std::int64_t id) {
    kept->store(id);
    deliver(*tx, incoming::SendOutcome{token, id, Delivery::Sending});
  }};
  std::vector<incoming::OutboxReport> earlier;
  incoming::SendOutcome outcome{token, 0, Delivery::Failed, std::string(kSendTimedOut)};
  try {
    co_await in.net_lock->lock();
    LockHeld held(*in.net_lock);
    auto sending = client::send(*in.vault, *in.link, peer, text, std::move(hooks));
    auto sent = co_await within_limit(std::move(sending), limit);
    if (sent && *sent) {
      for (const auto& r : (*sent)->earlier) {
        if (r.delivery != client::Delivery::Queued) earlier.push_back(report_of(r));
      }
      outcome = {token, (*sent)->message_id, delivery_of((*sent)->delivery)};
    } else if (sent) {
      outcome = {token, kept->load(), Delivery::Failed, sent->error().message()};
    } else if (kept->load() != 0) {
      // Out of time, but kept: the outbox sends it with a later send or poll.
      outcome = {token, kept->load(), Delivery::Queued};
    }
  } catch (const std::exception& e) {
    outcome = {token, kept->load(), Delivery::Failed, e.what()};
  }
  // The lock is already released here: delivery comes after it.
  for (auto& r : earlier) deliver(*in.tx, std::move(r));
  deliver(*in.tx, std::move(outcome));
}

}  // namespace

asio::any_io_executor runtime_executor(const asio::any_io_executor& ex) {
  if (const auto* s = ex.target<asio::strand<asio::any_io_executor>>()) {
    return s->get_inner_executor();
  }
  if (const auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) {
    return s->get_inner_executor();
  }
  return ex;
}

PollerHandle::PollerHandle(const asio::any_io_executor& ex) : strand(asio::make_strand(ex)) {}

void PollerHandle::abort() noexcept {
  if (stop_.exchange(true)) return;
  try {
    // The signal belongs to the task's strand; emitting it anywhere else
    // would race the operation it cancels.
    asio::post(strand, [self = shared_from_this()] {
      self->signal.emit(asio::cancellation_type::terminal);
    });
  } catch (...) {
    // Without memory for the hand-over the flag still ends the task after
    // its current step.
  }
}

std::shared_ptr<PollerHandle> spawn_poller(const asio::any_io_executor& ex, TaskInputs inputs,
                                           Ms every) {
  auto handle = std::make_shared<PollerHandle>(runtime_executor(ex));
  asio::co_spawn(
      handle->strand, poll_loop(handle, std::move(inputs), every),
      asio::bind_cancellation_slot(handle->signal.slot(),
                                   // Holding the handle keeps the bound signal alive until
                                   // the task is done with it.
                                   [handle](std::exception_ptr) { handle->mark_finished(); }));
  return handle;
}

void spawn_send(const asio::any_io_executor& ex, TaskInputs inputs, std::string peer,
                std::string text, std::uint64_t token, Ms limit) {
  // A strand of its own: the send and its timer race each other.
  asio::co_spawn(asio::make_strand(runtime_executor(ex)),
                 send_task(std::move(inputs), std::move(peer), std::move(text), token, limit),
                 asio::detached);
}

}  // namespace qelvo::app::tui
