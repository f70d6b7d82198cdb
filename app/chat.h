// The line chat: each typed line goes to one peer, and a poller prints every
// message that arrives, from anyone, while the user types.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>

#include "app/line_reader.h"
#include "app/menus.h"
#include "client/error.h"
#include "client/messaging.h"
#include "proto/address.h"

namespace qelvo::app {

inline constexpr std::chrono::milliseconds kChatPollInterval = std::chrono::seconds(3);

// The relay traffic of a chat. The program uses the real operations; tests
// put a scripted relay here to drive the chat without a network.
class ChatRelay {
 public:
  virtual ~ChatRelay() = default;
  virtual boost::asio::awaitable<client::Result<client::SendOutcome>> send(
      const client::Unlocked& vault, std::string_view recipient, std::string_view text,
      std::string_view relay_url) = 0;
  virtual boost::asio::awaitable<client::Result<client::ReceiveOutcome>> receive(
      const client::Unlocked& vault, std::string_view relay_url) = 0;
  // Called once the messages of a receive are printed: until then every
  // receive returns them again.
  virtual boost::asio::awaitable<client::Result<void>> mark_shown(
      const client::Unlocked& vault, std::span<const std::int64_t> message_ids) = 0;
};

// client::send, client::receive and client::mark_shown over the built-in
// roots of trust, all through one connection kept open for the chat.
class LiveChatRelay final : public ChatRelay {
 public:
  boost::asio::awaitable<client::Result<client::SendOutcome>> send(
      const client::Unlocked& vault, std::string_view recipient, std::string_view text,
      std::string_view relay_url) override;
  boost::asio::awaitable<client::Result<client::ReceiveOutcome>> receive(
      const client::Unlocked& vault, std::string_view relay_url) override;
  boost::asio::awaitable<client::Result<void>> mark_shown(
      const client::Unlocked& vault, std::span<const std::int64_t> message_ids) override;

 private:
  // Opened by the first use, for that use's relay.
  boost::asio::awaitable<client::Link*> link(std::string_view relay_url);
  std::unique_ptr<client::Link> link_;
};

struct ChatSettings {
  Console console;
  ChatRelay* relay = nullptr;  // none: LiveChatRelay
  std::chrono::milliseconds poll_interval = kChatPollInterval;
  // Ctrl-C leaves the chat while it waits for a line.
  bool watch_interrupt = true;
};

// Runs one conversation until "/quit", "/exit", Ctrl-C or the end of input.
// True only after "/exit": the caller should end the whole program. The only
// error is a failure to load the own address or the contacts at the start,
// before anything is printed.
boost::asio::awaitable<client::Result<bool>> chat_loop(const client::Unlocked& vault,
                                                       const proto::Address& peer,
                                                       std::string_view relay_url,
                                                       LineReader& lines,
                                                       const ChatSettings& settings = {});

}  // namespace qelvo::app
