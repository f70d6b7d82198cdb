/*
 * Carries the guided program's relay operations to the client functions and the line chat, and
 * hands each result, error or value, back unchanged. Each call is a coroutine that holds the vault
 * by reference and the relay address as a view, so the caller must keep both alive until it
 * finishes.
 */
#include "app/network.h"

#include <string>
#include <vector>

#include "app/chat.h"
#include "client/messaging.h"

namespace qelvo::app {

namespace asio = boost::asio;
using client::Result;

asio::awaitable<Result<client::PublishOutcome>> RelayNetwork::publish(const client::Unlocked& vault,
                                                                      std::string_view relay_url,
                                                                      std::uint64_t one_time) {
  // Copies the address out of the borrowed view, so that the call gets a string of its own to move
  // from.
  std::string url(relay_url);
  auto published = co_await client::publish(vault, std::move(url), one_time);
  co_return published;
}

asio::awaitable<Result<std::vector<client::OutboxReport>>> RelayNetwork::flush_outbox(
    const client::Unlocked& vault, std::string_view relay_url) {
  std::string url(relay_url);
  auto flushed = co_await client::flush_outbox(vault, std::move(url));
  co_return flushed;
}

asio::awaitable<Result<bool>> RelayNetwork::chat(const client::Unlocked& vault,
                                                 const proto::Address& peer,
                                                 std::string_view relay_url, LineReader& lines) {
  // Lives in this coroutine's frame, so it outlasts every suspension of the chat loop.
  const ChatSettings settings{.console = console_};
  auto leave = co_await chat_loop(vault, peer, relay_url, lines, settings);
  co_return leave;
}

}  // namespace qelvo::app
