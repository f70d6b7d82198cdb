/*
 * Keeps at most one conversation engine attached to the interface and turns its events into the
 * interface's own values. The engine's callback converts each event and pushes it into an inbox
 * that the app also holds. Starting goes through stopping first, so the engine, inbox, relay
 * address and link state in the app are replaced together.
 */
#include "app/tui/background.h"

#include <boost/asio/this_coro.hpp>
#include <type_traits>
#include <utility>
#include <variant>

#include "app/error_text.h"

namespace qelvo::app::tui {

namespace asio = boost::asio;
namespace talk = client::talk;

namespace {

// Failed leaves the switch for the shared return, so a value outside the enumeration also reads as
// Failed.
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

// Kept becomes Sending, which the other overload never yields.
Delivery delivery_of(talk::SendReport::Stage stage) {
  switch (stage) {
    case talk::SendReport::Stage::Kept:
      return Delivery::Sending;
    case talk::SendReport::Stage::Sent:
      return Delivery::Sent;
    case talk::SendReport::Stage::Queued:
      return Delivery::Queued;
    case talk::SendReport::Stage::Failed:
      break;
  }
  return Delivery::Failed;
}

}  // namespace

Incoming to_incoming(client::ConversationEvent event) {
  return std::visit(
      [](auto& e) -> Incoming {
        using T = std::decay_t<decltype(e)>;
        // The event was taken by value and is visited as non-const, so its body can be moved out
        // rather than copied.
        if constexpr (std::is_same_v<T, talk::Message>) {
          return incoming::Message{e.from, std::move(e.body), e.message_id};
        } else if constexpr (std::is_same_v<T, talk::Outbox>) {
          return incoming::OutboxReport{e.report.message_id, delivery_of(e.report.delivery),
                                        e.report.error
                                            ? std::optional<std::string>(explained(*e.report.error))
                                            : std::nullopt};
        } else if constexpr (std::is_same_v<T, talk::Noticed>) {
          return incoming::Notice{e.notice};
        } else if constexpr (std::is_same_v<T, talk::ReceiveFailed>) {
          return incoming::ReceiveError{explained(e.error)};
        } else if constexpr (std::is_same_v<T, talk::SendReport>) {
          std::optional<std::string> error;
          // Only a failed send carries a text: a failure without an error is shown as a timeout,
          // and an error attached to another stage is dropped.
          if (e.stage == talk::SendReport::Stage::Failed) {
            error = e.error ? explained(*e.error) : std::string(kSendTimedOut);
          }
          return incoming::SendOutcome{e.token, e.message_id, delivery_of(e.stage),
                                       std::move(error)};
        } else {
          return incoming::LinkChanged{e.state};
        }
      },
      event);
}

asio::awaitable<void> start_conversation(App& app, const VaultAccess& vault,
                                         std::shared_ptr<client::ConversationRelay> relay,
                                         client::ConversationOptions options) {
  // Only the first relay counts: going from A, B to A, C keeps the engine, while B, A replaces it.
  if (app.conversation && !app.relays.empty() && app.conversation_relay == app.relays.front()) {
    co_return;
  }
  // Stops before the empty check, so removing the last relay also ends the running engine.
  co_await stop_conversation(app);
  if (app.relays.empty()) co_return;
  // Called on the interface's strand, where the inbox rings.
  const auto ui = co_await asio::this_coro::executor;
  const auto ex = runtime_executor(ui);
  // Made once and left in place by stopping, so successive engines share one lock.
  if (!app.net_lock) app.net_lock = std::make_shared<NetLock>(ex);
  if (!relay) relay = std::make_shared<client::LinkRelay>(ex, app.relays.front());
  auto inbox = std::make_shared<Inbox>(ui);
  options.lock = app.net_lock;
  // Delivery never waits; a closed inbox means the interface has gone and
  // the report is dropped (a message in it stays unshown for next time).
  app.conversation = std::make_shared<client::Conversation>(
      ex, vault.unlocked, std::move(relay),
      [inbox](client::ConversationEvent e) { inbox->push(to_incoming(std::move(e))); },
      std::move(options));
  app.incoming = inbox;
  app.conversation_relay = app.relays.front();
  app.link = {};
  app.connection.clear();
  // Started last, once the app holds the new inbox and a blank link state.
  app.conversation->start();
}

asio::awaitable<void> stop_conversation(App& app) {
  // Moving the pointer out empties the app's field before the wait, so a second stop meanwhile
  // finds no engine, and the local keeps this one alive until it has stopped.
  if (app.conversation) {
    // Named first (GCC 12; see client/worker.h).
    auto conversation = std::move(app.conversation);
    auto stopping = conversation->stop();
    co_await std::move(stopping);
  }
  // Closed explicitly because the engine's callback shares ownership of the inbox; dropping the
  // app's pointer alone would not close it.
  if (app.incoming) app.incoming->close();
  app.incoming.reset();
  app.conversation_relay.clear();
  app.link = {};
  app.connection.clear();
}

}  // namespace qelvo::app::tui
