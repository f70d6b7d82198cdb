// A loopback TCP proxy for tests that break client-relay connections at
// chosen or random points, so that a test can show that no message is lost
// or shown twice whatever connection drops when.
//
// It sits between a real client and a real relay, passes the HTTP upgrade
// and every WebSocket frame through byte for byte, and counts whole messages
// in each direction so that it can cut a connection right after a given
// message or in the middle of one. A cut is a plain TCP close of both legs:
// neither side ever sees a WebSocket close frame.
//
//   FaultProxy proxy(relay.port());
//   proxy.queue({{Fault::AfterClientMessages, 1}, {Fault::Pass}});
//   run the client against proxy.url() ...
//   EXPECT_EQ(proxy.counters().cut(Fault::AfterClientMessages), 1u);
//
// Each accepted connection takes the next queued plan; with the queue empty
// it draws one from the random mode if that is on, else it passes untouched.
// After a SIGKILL the relay comes back on a new port: set_target() sends new
// connections there while the proxy keeps its own port. pause() plays a relay
// that is down without touching it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

namespace qelvo::testing {

enum class Fault : std::uint8_t {
  Pass,                 // no fault
  AfterClientMessages,  // the relay gets the client's n-th message; nothing more reaches the client
  AfterRelayMessages,   // the client gets the relay's n-th message; nothing more reaches the relay
  MidClientMessage,     // the relay gets only part of the client's n-th message
  MidRelayMessage,      // the client gets only part of the relay's n-th message
  RefuseConnect,        // accepted and closed at once
};
inline constexpr std::size_t kFaultKinds = 6;
// Every cut closes both legs once its last forwarded byte has been written,
// except AfterClientMessages: it first reads (and drops) the relay's next
// whole message, or waits for the relay to close, at most 10 seconds. So by
// the time the client sees the break, the relay has finished the request, and
// a test can look at the relay's state without a race.

// What happens to one connection. `n` counts whole WebSocket messages in the
// direction the fault names, from 1 (the upgrade request and response are
// not messages).
struct CutPlan {
  Fault fault = Fault::Pass;
  std::uint64_t n = 1;
  friend bool operator==(const CutPlan&, const CutPlan&) = default;
};
std::string describe(const CutPlan& plan);  // "AfterClientMessages{2}"
inline std::ostream& operator<<(std::ostream& os, const CutPlan& plan) {
  return os << describe(plan);
}

// Each connection is faulty with `probability`; its fault is drawn uniformly
// from `kinds` and its n uniformly from [min_n, max_n]. One seed gives the
// same sequence of plans for the same sequence of connections.
struct RandomFaults {
  std::uint32_t seed = 1;
  double probability = 0.5;
  std::vector<Fault> kinds = {Fault::AfterClientMessages, Fault::AfterRelayMessages,
                              Fault::MidClientMessage, Fault::MidRelayMessage,
                              Fault::RefuseConnect};
  std::uint64_t min_n = 1;
  std::uint64_t max_n = 3;
};

struct ProxyCounters {
  std::uint64_t connections = 0;                  // accepted, refused ones included
  std::array<std::uint64_t, kFaultKinds> cuts{};  // faults that happened, by kind
  std::uint64_t untriggered = 0;  // faulty plans whose connection ended before the cut point
  std::uint64_t refused_while_paused = 0;
  std::uint64_t cut_by_pause = 0;
  std::uint64_t relay_unreachable = 0;  // the target port did not take the connection
  std::uint64_t open = 0;               // connections not yet closed

  std::uint64_t cut(Fault f) const { return cuts[static_cast<std::size_t>(f)]; }
};

class FaultProxy {
 public:
  // Listens on a free loopback port and forwards to 127.0.0.1:`target_port`.
  explicit FaultProxy(std::uint16_t target_port);
  ~FaultProxy();  // closes every connection and joins its thread
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  std::uint16_t port() const;
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port()); }

  // New connections go to this port; open ones stay where they are.
  void set_target(std::uint16_t port);
  // Plans for the next connections, in order, after any still queued.
  void queue(std::vector<CutPlan> plans);
  // Plans for connections the queue has none for; nullopt turns it off.
  void randomize(std::optional<RandomFaults> config);
  // Cuts every open connection and refuses new ones until resume(); refused
  // connections take no plan. Returns once the open ones are closed.
  void pause();
  void resume();

  // Safe to call from any thread at any time.
  ProxyCounters counters() const;
  std::vector<CutPlan> history() const;  // the plan of every served connection, in accept order

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Follows the WebSocket framing of one direction of a connection without
// keeping or changing bytes: first the HTTP head up to its blank line, then
// frames (masked or not; 7, 16 or 64-bit lengths; fragmented messages with
// control frames between their fragments). The proxy uses it to find its
// cut points; it is here so that its own test can feed it bytes.
class FrameTracker {
 public:
  // Where to stop: after message `message` ends, or (mid) inside its first
  // frame after the header and half the payload (an empty frame stops one
  // byte short of its header's end), so that the message stays incomplete.
  struct Cut {
    std::uint64_t message = 1;
    bool mid = false;
  };

  void set_cut(std::optional<Cut> cut) { cut_ = cut; }
  // Takes `data` as the next bytes of the stream and returns how many of them
  // come before the cut point: all of them unless the cut point is among them.
  std::size_t feed(std::span<const std::uint8_t> data);
  bool reached() const { return reached_; }
  std::uint64_t messages() const { return messages_; }  // whole data messages so far

 private:
  enum class Phase { Http, Header, Payload };

  std::size_t header_size() const;
  bool start_frame();  // true when a mid cut falls inside this frame's header
  void end_frame();

  Phase phase_ = Phase::Http;
  int http_matched_ = 0;  // bytes of "\r\n\r\n" seen in a row
  std::array<std::uint8_t, 14> head_{};
  std::size_t head_len_ = 0;
  std::uint64_t payload_left_ = 0;
  std::optional<std::uint64_t> mid_left_;  // payload bytes before a mid cut in this frame
  bool ends_message_ = false;              // this frame is the last of a data message
  bool in_message_ = false;
  std::uint64_t messages_ = 0;
  std::optional<Cut> cut_;
  bool reached_ = false;
};

}  // namespace qelvo::testing
