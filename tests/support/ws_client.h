// A small synchronous WebSocket client for tests of the relay: every
// operation runs on its own io_context with a bounded wait, so a silent
// server fails the test instead of hanging it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proto/packet.h"

namespace qelvo::testing {

class WsClient {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    std::optional<std::string> tls_anchor_pem;  // wss, trusting only this certificate
    std::chrono::milliseconds timeout{10'000};
  };

  // One incoming message, or how the stream ended instead.
  struct Incoming {
    bool binary = false;
    std::vector<std::uint8_t> bytes;
    std::optional<int> close_code;  // the server closed with this code
    std::string error;              // any other failure (empty when a message arrived)
    bool is_message() const { return error.empty() && !close_code; }
  };

  static std::expected<std::unique_ptr<WsClient>, std::string> connect(std::uint16_t port,
                                                                       Options options);
  static std::expected<std::unique_ptr<WsClient>, std::string> connect(std::uint16_t port) {
    return connect(port, Options{});
  }
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  std::expected<void, std::string> send_binary(std::span<const std::uint8_t> bytes);
  std::expected<void, std::string> send_text(std::string_view text);
  // One message in two frames, split after `first` bytes.
  std::expected<void, std::string> send_fragmented(std::span<const std::uint8_t> bytes,
                                                   std::size_t first);
  // Starts a message and never finishes it: a first frame without FIN.
  std::expected<void, std::string> send_unfinished(std::span<const std::uint8_t> bytes);
  // A WebSocket ping, as a client shows life on a connection it keeps open.
  std::expected<void, std::string> ping();
  Incoming read();

  // Sends the packet and decodes the binary reply; anything else is an error.
  std::expected<proto::RelayPacket, std::string> call(const proto::ClientPacket& packet);

  // Drops the TCP connection without any closing handshake.
  void drop();

  struct Impl;

 private:
  explicit WsClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qelvo::testing
