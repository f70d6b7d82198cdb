#include "app/line_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/fs.h"

namespace qelvo::app {
namespace {

namespace asio = boost::asio;
using qelvo::testing::TempDir;

// Runs one coroutine to its end on a fresh context.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) out.emplace(std::move(value));
  });
  io.run();
  io.restart();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

struct Pipe {
  int read = -1, write = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    read = fds[0];
    write = fds[1];
  }
  ~Pipe() {
    if (read >= 0) ::close(read);
    close_write();
  }
  void close_write() {
    if (write >= 0) ::close(write);
    write = -1;
  }
  void put(std::string_view text) {
    ASSERT_EQ(::write(write, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  std::string drain() {
    std::string out;
    ::fcntl(read, F_SETFL, O_NONBLOCK);
    char buf[512];
    for (ssize_t n; (n = ::read(read, buf, sizeof buf)) > 0;) out.append(buf, n);
    return out;
  }
};

// Every line up to the end of input, "<EOF>" marking it, "<ERR>" an error.
asio::awaitable<std::vector<std::string>> read_all(LineReader& reader) {
  std::vector<std::string> lines;
  for (;;) {
    auto line = co_await reader.read_line();
    if (!line) {
      lines.push_back("<ERR>");
      co_return lines;
    }
    if (!*line) {
      lines.push_back("<EOF>");
      co_return lines;
    }
    lines.emplace_back((*line)->view());
  }
}

LineReader::Options offline(int in_fd, int prompt_fd = -1, std::size_t max = kMaxSecretLine) {
  return {.in_fd = in_fd, .prompt_fd = prompt_fd, .max_line = max, .use_terminal = false};
}

struct SplitCase {
  std::string input;
  std::vector<std::string> lines;
};

class LineSplitting : public ::testing::TestWithParam<SplitCase> {};

// The same answers from a pipe and from a regular file: the reader must not
// depend on readiness notification, which regular files do not have.
TEST_P(LineSplitting, PipeAndRegularFileGiveTheSameLines) {
  const SplitCase& c = GetParam();
  {
    Pipe p;
    p.put(c.input);
    p.close_write();
    asio::io_context io;
    LineReader reader(io.get_executor(), offline(p.read));
    EXPECT_EQ(run(io, read_all(reader)), c.lines);
  }
  {
    TempDir dir;
    std::ofstream(dir / "in", std::ios::binary) << c.input;
    const int fd = ::open((dir / "in").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    asio::io_context io;
    {
      LineReader reader(io.get_executor(), offline(fd));
      EXPECT_EQ(run(io, read_all(reader)), c.lines);
    }
    ::close(fd);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Input, LineSplitting,
    ::testing::Values(SplitCase{"", {"<EOF>"}}, SplitCase{"a\nb\r\nc", {"a", "b", "c", "<EOF>"}},
                      SplitCase{"\n\n", {"", "", "<EOF>"}},
                      // Only "\r\n" as a pair is a line end.
                      SplitCase{"x\ry\nz\r", {"x\ry", "z\r", "<EOF>"}},
                      SplitCase{" 1 \n", {" 1 ", "<EOF>"}},
                      // Longer than one buffer fill, but within the line limit.
                      SplitCase{
                          std::string(4000, 'q') + "\n" + std::string(9000, 'r').substr(0, 3000),
                          {std::string(4000, 'q'), std::string(3000, 'r'), "<EOF>"}}));

TEST(LineReader, DevNullIsEndOfInput) {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  asio::io_context io;
  {
    LineReader reader(io.get_executor(), offline(fd));
    EXPECT_EQ(run(io, read_all(reader)), std::vector<std::string>{"<EOF>"});
  }
  ::close(fd);
}

TEST(LineReader, LineLimitCountsBytesBeforeTheLineEnd) {
  Pipe p;
  p.put("abcd\nabcde\n");
  p.close_write();
  asio::io_context io;
  LineReader reader(io.get_executor(), offline(p.read, -1, 4));
  auto lines = run(io, [&]() -> asio::awaitable<std::vector<client::Result<Line>>> {
    std::vector<client::Result<Line>> out;
    out.push_back(co_await reader.read_line());
    out.push_back(co_await reader.read_line());
    co_return out;
  }());
  ASSERT_TRUE(lines[0] && *lines[0]);
  EXPECT_EQ((*lines[0])->view(), "abcd");
  ASSERT_FALSE(lines[1]);
  EXPECT_EQ(lines[1].error().message(), client::CliError(line_too_long(4)).message());
}

// Without a terminal the passphrase is the next line of the same stream, in
// order with the lines around it, and its prompt stands on a line of its own.
TEST(LineReader, HiddenReadWithoutTerminalSharesTheStreamInOrder) {
  Pipe in, prompts;
  in.put("1\nsecret pass \n2\n");
  in.close_write();
  asio::io_context io;
  LineReader reader(io.get_executor(), offline(in.read, prompts.write));
  auto got = run(io, [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto a = co_await reader.read_line();
    out.emplace_back((*a)->view());
    auto pass = co_await reader.read_hidden("Passphrase: ");
    out.emplace_back(pass ? pass->view() : "<ERR>");
    auto b = co_await reader.read_line();
    out.emplace_back((*b)->view());
    auto end = co_await reader.read_hidden("Again: ");
    out.emplace_back(end ? "<value>" : end.error().message());
    co_return out;
  }());
  EXPECT_EQ(got, (std::vector<std::string>{"1", "secret pass ", "2",
                                           client::CliError(input_ended()).message()}));
  EXPECT_EQ(prompts.drain(), "Passphrase: \nAgain: \n");
}

// A read whose waiter gave up (as a chat does on Ctrl-C) keeps its line for
// the next caller instead of dropping it.
TEST(LineReader, CancelledWaitDoesNotLoseTheLine) {
  Pipe p;
  asio::io_context io;
  LineReader reader(io.get_executor(), offline(p.read));
  using namespace asio::experimental::awaitable_operators;
  auto first = run(io, [&]() -> asio::awaitable<bool> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
    auto which = co_await (reader.read_line() || timer.async_wait(asio::use_awaitable));
    co_return which.index() == 1;
  }());
  EXPECT_TRUE(first) << "nothing was typed, so the timer must have won";
  p.put("late line\n");
  p.close_write();
  EXPECT_EQ(run(io, read_all(reader)), (std::vector<std::string>{"late line", "<EOF>"}));
}

// A pseudo-terminal of the test's own: the reader sees a real terminal with
// echo and line editing, and the test types on the other side.
class Pty {
 public:
  Pty() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
      throw std::runtime_error("no pseudo-terminal");
    }
    name_ = ::ptsname(master_);
  }
  ~Pty() { ::close(master_); }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  const char* name() const { return name_.c_str(); }

  // Waits, at most ten seconds, until `prompt` is shown, then types `keys`.
  // Typing earlier would be lost: echo goes off with the typed-ahead input
  // discarded.
  bool answer(std::string_view prompt, std::string_view keys) {
    std::string shown;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (shown.find(prompt) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[256];
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n > 0) shown.append(buf, static_cast<std::size_t>(n));
    }
    return ::write(master_, keys.data(), keys.size()) == static_cast<ssize_t>(keys.size());
  }

 private:
  int master_ = -1;
  std::string name_;
};

// Both hidden entries (the commands' own, and the line reader's that shares
// the terminal with the chat) keep a last line that has no line end, and
// refuse an entry that ended before anything was typed. "\x04" is the
// terminal's end-of-input key: after typed text it hands that text over
// without a line end, at the start of a line it ends the input.
TEST(HiddenEntry, LastLineWithoutLineEndCountsOnEveryReader) {
  struct Case {
    std::string_view typed;
    std::optional<std::string_view> passphrase;  // nothing: input_ended
  };
  const Case cases[] = {
      {"pass word\n", "pass word"},
      {"pass word\x04\x04", "pass word"},
      {"\x04", std::nullopt},
  };
  using Entry = std::function<client::Result<base::Secret>(const char* terminal)>;
  const std::pair<const char*, Entry> readers[] = {
      {"commands",
       [](const char* terminal) -> client::Result<base::Secret> {
         const int fd = ::open(terminal, O_RDWR | O_NOCTTY | O_CLOEXEC);
         auto line = read_hidden_line(fd, "Passphrase: ", PendingInput::Discard);
         ::close(fd);
         return line;
       }},
      {"line reader",
       [](const char* terminal) {
         Pipe in;  // the chat's input, untouched by the entry
         asio::io_context io;
         LineReader reader(io.get_executor(), {.in_fd = in.read, .terminal = terminal});
         return run(io, reader.read_hidden("Passphrase: "));
       }},
  };
  for (const auto& [reader, entry] : readers) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(reader) + ": " + std::string(c.typed));
      Pty pty;
      auto got = std::async(std::launch::async, entry, pty.name());
      ASSERT_TRUE(pty.answer("Passphrase: ", c.typed));
      ASSERT_EQ(got.wait_for(std::chrono::seconds(10)), std::future_status::ready);
      auto pass = got.get();
      if (c.passphrase) {
        ASSERT_TRUE(pass) << pass.error().message();
        EXPECT_EQ(pass->view(), *c.passphrase);
      } else {
        ASSERT_FALSE(pass);
        EXPECT_EQ(pass.error().message(), client::CliError(input_ended()).message());
      }
    }
  }
}

}  // namespace
}  // namespace qelvo::app
