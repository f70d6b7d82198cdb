// Everything an operator can tune on the relay, with the defaults it starts
// with. The limits exist so that no single client, address or message can
// hold the relay or grow its memory without bound.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace qelvo::relay {

// A token bucket's refill rate and burst. A rate of 0 switches the limit off.
struct RateLimit {
  double per_second = 0;
  double burst = 0;
};

struct Config {
  std::string listen_host = "127.0.0.1";
  std::uint16_t listen_port = 9001;  // 0: any free port (read it back from the server)
  std::filesystem::path db_path;

  // Both or neither: with them the relay speaks wss only.
  std::optional<std::filesystem::path> tls_cert;
  std::optional<std::filesystem::path> tls_key;

  // Clients solve their proofs at 18; the relay may ask more, never less.
  static constexpr std::uint8_t kMinDifficultyFloor = 18;
  std::uint8_t min_difficulty = kMinDifficultyFloor;

  std::size_t max_olm_message = 64 * 1024;
  // Whole WebSocket message (one request). Must leave room for a Send with
  // an Olm message of the maximum size and its envelope around it.
  std::size_t max_ws_message = 256 * 1024;
  // A publish may not carry more one-time prekeys than this.
  std::size_t max_prekeys_per_publish = 1000;
  // One-time prekeys pooled per address: the most a device holds, so keys
  // beyond it are ones the device has already dropped.
  std::size_t max_pool_prekeys = 100;

  std::size_t queue_cap = 10000;  // envelopes queued per recipient
  // A queued envelope older than this is dropped: its recipient is not
  // coming back for it, and it holds a place under the queue cap.
  std::chrono::seconds queue_max_age = std::chrono::days(30);
  std::size_t fetch_page_cap = 500;
  // Encoded envelopes in one Messages reply (one is always sent, whatever its
  // size), so that a page of large envelopes cannot grow the relay's memory
  // by the page cap times the largest envelope for each reader.
  std::size_t fetch_reply_bytes = 4 * 1024 * 1024;

  RateLimit per_connection{20, 100};
  RateLimit per_source{100, 500};

  std::size_t max_connections = 1024;
  std::size_t max_connections_per_source = 32;
  // Offer push-1. Without it the relay answers Subscribe as one that never
  // heard of it, and clients poll.
  bool push = true;

  // Waiting for the next request (its first to its last byte included), and
  // the TLS and WebSocket handshakes.
  std::chrono::milliseconds idle_timeout{60'000};
  std::chrono::milliseconds handshake_timeout{10'000};
  // From a complete request to its reply written.
  std::chrono::milliseconds request_timeout{15'000};

  unsigned io_threads = 2;
  // Threads that run the store's blocking reads (Fetch). Writes hold no
  // thread while they wait for their commit.
  unsigned store_threads = 16;
};

// Envelope bytes around an Olm message of the maximum size, generously.
inline constexpr std::size_t kEnvelopeOverhead = 4096;

// The largest message a client reads: every reply must fit.
inline constexpr std::size_t kClientMessageMax = 64 * 1024 * 1024;

// Empty when the configuration is sound, otherwise the reason it is not.
std::string check(const Config& config);

}  // namespace qelvo::relay
