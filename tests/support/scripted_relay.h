// An in-process WebSocket relay on a loopback port that does exactly what a
// test tells it, including what a real relay never does (control frames in
// place of replies, oversize frames, closes mid-request, silence), and
// records everything the client sent. Plain ws, or TLS with certificates from
// a private root made at test time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "proto/packet.h"

namespace qelvo::testing {

// A private certification authority for wss tests. The root is in no store
// but the ones a test adds it to.
class TestPki {
 public:
  struct Leaf {
    std::string cert_pem;  // the leaf, then the root (the chain a server sends)
    std::string key_pem;
  };

  TestPki();  // a fresh root (P-256)
  ~TestPki();
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  const std::string& root_pem() const { return root_pem_; }
  // A server certificate for the given DNS names and IP addresses.
  Leaf issue(const std::vector<std::string>& dns_names, const std::vector<std::string>& ips) const;

 private:
  struct Keys;
  std::unique_ptr<Keys> keys_;
  std::string root_pem_;
};

// WebSocket opcodes, for raw frames.
enum Opcode : std::uint8_t {
  Continuation = 0,
  Text = 1,
  Binary = 2,
  Close = 8,
  Ping = 9,
  Pong = 10
};

// One thing the relay does after a request has arrived.
struct Act {
  enum class Kind { Bytes, CloseTcp };
  Kind kind = Kind::Bytes;
  std::string bytes;

  // One binary message holding the packet's CBOR.
  static Act packet(const proto::RelayPacket& packet);
  // One unmasked frame with the full payload.
  static Act frame(std::uint8_t opcode, std::string_view payload, bool fin = true);
  // Only the header of an unmasked frame announcing `length` payload bytes.
  static Act frame_header(std::uint8_t opcode, std::uint64_t length, bool fin = true);
  static Act raw(std::string bytes);
  // Ends the TCP connection at once (no close frame, no TLS close_notify).
  static Act close_tcp();
};

// What the relay does with the opening handshake.
enum class Handshake {
  Accept,
  Refuse,     // answers 403
  BadAccept,  // answers 101 with a wrong Sec-WebSocket-Accept
  Silent,     // reads the request, never answers
  SilentTcp,  // accepts TCP, never reads or answers (for TLS: never handshakes)
};

struct ReceivedFrame {
  std::uint8_t opcode = 0;
  bool fin = false;
  bool masked = false;
  std::string payload;
};

struct RelayOptions {
  Handshake handshake = Handshake::Accept;
  // Past the end of the script, do its last step again for every request (a
  // relay that never runs dry) instead of falling silent.
  bool repeat_last = false;
  // Set both for wss.
  std::string cert_pem;
  std::string key_pem;
};

class ScriptedRelay {
 public:
  using Options = RelayOptions;

  // replies[i] is what the relay does after the i-th request of a
  // connection (a request is one complete data message); past the end it
  // stays silent. Every connection follows the same script.
  explicit ScriptedRelay(std::vector<std::vector<Act>> replies, Options options = {});
  ~ScriptedRelay();
  ScriptedRelay(const ScriptedRelay&) = delete;
  ScriptedRelay& operator=(const ScriptedRelay&) = delete;

  std::uint16_t port() const { return port_; }
  // "ws://127.0.0.1:PORT/" (or wss), with another host or path when asked.
  std::string url(std::string_view host = "127.0.0.1", std::string_view path = "/") const;

  // Every frame the client sent, in order, over all connections.
  std::vector<ReceivedFrame> frames() const;
  // The client's opening handshake request, as received (the last one).
  std::string handshake_request() const;
  // The TLS server name the client presented ("" when none).
  std::string server_name() const;
  // Whether the last TLS connection ended with the client's close_notify.
  bool close_notify_seen() const;
  // Waits (bounded) until `n` client connections have ended.
  bool wait_for_disconnects(int n,
                            std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  struct Server;
  std::unique_ptr<Server> server_;
  std::uint16_t port_ = 0;
  bool tls_ = false;
};

}  // namespace qelvo::testing
