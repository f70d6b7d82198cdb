// The line chat: a face over the conversation engine that prints. Each typed
// line goes to one peer, and every message that arrives, from anyone, is
// printed while the user types.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "app/line_reader.h"
#include "app/menus.h"
#include "client/conversation.h"
#include "client/error.h"
#include "proto/address.h"

namespace qelvo::app {

struct ChatSettings {
  Console console;
  // The chat's relay traffic; none: one kept connection to the chat's relay.
  std::shared_ptr<client::ConversationRelay> relay = nullptr;
  std::chrono::milliseconds poll_interval = client::kPollEvery;
  std::chrono::milliseconds send_limit = client::kSendLimit;
  // Ctrl-C leaves the chat while it waits for a line.
  bool watch_interrupt = true;
  // Started on its own (`qelvo chat`), not from the guided menu: leaving the
  // chat ends the program, and /help says so.
  bool standalone = false;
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
