// The terminal under the full-screen interface: the guard that owns raw mode
// and the alternate screen, the ncurses backend that shows a Frame by writing
// only the cells that changed, and the key input read as raw bytes.
#pragma once

#include <unistd.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "app/tui/frame.h"
#include "app/tui/keys.h"
#include "client/error.h"

namespace qelvo::app::tui {

struct TerminalOptions {
  int in_fd = STDIN_FILENO;
  int out_fd = STDOUT_FILENO;
  // The terminal type for the terminfo lookup; absent means $TERM.
  const char* type = nullptr;
};

struct Size {
  int width = 0;
  int height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// Key input from the terminal: the bytes as they arrive, decoded. Waiting is
// done on readiness, never on a read, so a wait that loses a race with
// another source consumes nothing.
class TerminalInput {
 public:
  TerminalInput(boost::asio::any_io_executor ex, int in_fd);
  TerminalInput(const TerminalInput&) = delete;
  TerminalInput& operator=(const TerminalInput&) = delete;

  // The next decoded event, without waiting.
  std::optional<Event> take();
  // False when the descriptor cannot be waited on (a regular file): then
  // `read` is called without waiting, since such a read never blocks.
  bool waitable() const noexcept { return waitable_; }
  boost::asio::posix::stream_descriptor& descriptor() noexcept { return descriptor_; }
  // Reads what is there after readiness. False at the end of the input (end
  // of file, or a terminal that hung up); an error for any other failure.
  client::Result<bool> read();
  // When held bytes become keys if nothing else arrives.
  std::optional<std::chrono::steady_clock::time_point> quiet_deadline() const;
  // Turns held bytes into keys once their deadline has passed.
  void flush_if_quiet(std::chrono::steady_clock::time_point now);
  // A resize is reported as an event of its own.
  void push(Event event) { queue_.push_back(std::move(event)); }

 private:
  int fd_;
  boost::asio::posix::stream_descriptor descriptor_;
  bool waitable_ = true;
  KeyDecoder decoder_;
  std::deque<Event> queue_;
  std::chrono::steady_clock::time_point last_read_{};
};

// The ncurses screen: pushes frames, writing only the cells that differ from
// the frame pushed before.
class Terminal {
 public:
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // The terminal's current size; ncurses is told when it changed.
  Size size();
  client::Result<void> push(const Frame& frame);
  // The next push writes every cell again, over whatever the terminal shows
  // (Ctrl-L: another program wrote over the screen).
  void repaint();
  // The terminal's audible (or visible) bell.
  void bell();

 private:
  friend class Tui;
  Terminal();
  struct Screen;
  std::unique_ptr<Screen> screen_;
  Frame previous_;
  bool drawn_ = false;
};

// The terminal guard: raw mode and the alternate screen from `enter` until it
// is released, on every path. Releasing it leaves raw mode, leaves the
// alternate screen and shows the cursor, each step ignoring its own failure.
class Tui {
 public:
  static client::Result<std::unique_ptr<Tui>> enter(boost::asio::any_io_executor ex,
                                                    TerminalOptions options = {});
  ~Tui();
  Tui(const Tui&) = delete;
  Tui& operator=(const Tui&) = delete;

  Terminal& terminal() noexcept { return terminal_; }
  TerminalInput& input() noexcept { return *input_; }
  boost::asio::signal_set& resizes() noexcept { return *resizes_; }

 private:
  explicit Tui(TerminalOptions options);
  void restore() noexcept;

  TerminalOptions options_;
  // Set up before ncurses, which then leaves the resize signal to us.
  std::unique_ptr<boost::asio::signal_set> resizes_;
  std::unique_ptr<TerminalInput> input_;
  Terminal terminal_;
  struct Saved;
  std::unique_ptr<Saved> saved_;
};

// Makes a fatal error leave raw mode and the alternate screen before its
// report is written, so the report lands on the normal screen. Once per
// process; later calls do nothing.
void install_panic_hook();

}  // namespace qelvo::app::tui
