// Standard input as one shared asynchronous line reader, and the hidden-echo
// passphrase read that shares the terminal with it.
//
// Every blocking read happens on one input thread of the reader's own, so a
// terminal, a pipe, a regular file and /dev/null all work alike (epoll refuses
// regular files) and nothing that waits for the user holds a runtime thread.
// The input thread reads only when asked, and a terminal in line mode hands
// over at most one line per read, so no byte typed for a later passphrase is
// ever taken in advance by the line reader.
#pragma once

#include <unistd.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "app/input.h"
#include "app/live_line.h"
#include "base/secret.h"
#include "client/error.h"

namespace qelvo::app {

// One line without its line end ("\n", or "\r\n" as a pair), or nothing at
// end of input. Lines may hold a mnemonic, so they live in wiping buffers.
using Line = std::optional<base::Secret>;

class LineReader {
 public:
  struct Options {
    int in_fd = STDIN_FILENO;
    // Where the passphrase prompt goes when there is no terminal to ask.
    int prompt_fd = STDOUT_FILENO;
    std::size_t max_line = kMaxSecretLine;
    // The controlling terminal is asked for passphrases when there is one;
    // tests turn this off so a developer's terminal is never touched.
    bool use_terminal = true;
    // The terminal asked; tests give one of their own.
    const char* terminal = "/dev/tty";
  };

  LineReader(boost::asio::any_io_executor executor, Options options);
  explicit LineReader(boost::asio::any_io_executor executor)
      : LineReader(std::move(executor), Options{}) {}
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line. A read whose waiter was cancelled is not lost: its line is
  // what the next call returns. A line longer than the limit fails with
  // line_too_long.
  boost::asio::awaitable<client::Result<Line>> read_line();

  // Runs `work` on the input thread with a passphrase reader: echo off on the
  // controlling terminal when there is one, otherwise the next line of input
  // after the prompt. End of input there is the input_ended error.
  boost::asio::awaitable<client::Result<base::Secret>> with_hidden(
      std::function<client::Result<base::Secret>(const HiddenReader&)> work);
  boost::asio::awaitable<client::Result<base::Secret>> read_hidden(std::string_view prompt);

  // From now on lines are typed into `live` (none: the terminal's own line
  // editing again). A read already waiting switches at its next byte.
  void draw_lines_with(std::shared_ptr<LiveLine> live);
  int input_fd() const;

 private:
  struct State;
  struct Channel;
  std::shared_ptr<State> state_;
  // Owned here, not by the shared state: a detached input thread may outlive
  // the runtime, and a channel must not.
  std::unique_ptr<Channel> channel_;
  bool pending_ = false;  // a line was asked for and not yet handed out
};

}  // namespace qelvo::app
