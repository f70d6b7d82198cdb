// The guided program that runs when no subcommand is given: choosing,
// creating or importing an identity, unlocking it, and the numbered
// line-mode main menu, all in Traditional Chinese.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "app/line_reader.h"
#include "client/error.h"
#include "client/messaging.h"
#include "proto/address.h"

namespace qelvo::app {

// The relay traffic and the line chat the menus start. The program wires in
// the real operations; tests pass a stand-in.
class Network {
 public:
  virtual ~Network() = default;
  // Publishes this device's prekeys with `one_time` one-time prekeys.
  virtual boost::asio::awaitable<client::Result<client::PublishOutcome>> publish(
      const client::Unlocked& vault, std::string_view relay_url, std::uint64_t one_time) = 0;
  // Sends what the outbox holds for the relay: messages an earlier run could
  // not deliver.
  virtual boost::asio::awaitable<client::Result<std::vector<client::OutboxReport>>> flush_outbox(
      const client::Unlocked& vault, std::string_view relay_url) = 0;
  // The line chat with `peer`; true when the user asked to leave the whole
  // program, false when only the chat ended.
  virtual boost::asio::awaitable<client::Result<bool>> chat(const client::Unlocked& vault,
                                                            const proto::Address& peer,
                                                            std::string_view relay_url,
                                                            LineReader& lines) = 0;
};

struct Console {
  std::FILE* out = stdout;
  std::FILE* err = stderr;
};

// Runs login, relay defaults, prekey publishing and the main menu, cycle
// after cycle, until the user leaves or the input ends. `db` is the command
// line's --db value, unresolved: with it the menus work on that one file,
// without it on the profiles in the data directory.
boost::asio::awaitable<client::Result<void>> interactive(
    const std::optional<std::filesystem::path>& db, Console console, LineReader& lines,
    Network& network);

// A menu number: an optional "+" and at least one ASCII digit whose value
// fits 64 bits, nothing else.
std::optional<std::uint64_t> parse_menu_number(std::string_view text);

}  // namespace qelvo::app
