// The whole interface on a pseudo-terminal the test opens itself: it types
// bytes and watches how the interface ends.
#include "app/tui/event_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "client/commands.h"
#include "client/worker.h"
#include "tests/support/fs.h"
#include "tests/support/named_rows.h"

namespace qelvo::app::tui {
namespace {

using qelvo::testing::PrintTo;

using namespace std::chrono_literals;
constexpr const char* kPass = "loop passphrase";

struct Ending {
  const char* name;
  std::string typed;
  // The keys come from a pipe that closes after them, as input that ends
  // does; otherwise from the terminal itself.
  bool then_end;
  bool leave;  // true: leave the program; false: lock
};

class Loop : public ::testing::TestWithParam<Ending> {};

TEST_P(Loop, EndsAsTheKeysSay) {
  const Ending& ending = GetParam();
  qelvo::testing::TempDir dir;
  const auto vault = dir / "v.db";
  ASSERT_TRUE(client::init(vault, kPass));

  winsize size{};
  size.ws_col = 80;
  size.ws_row = 24;
  int master = -1;
  int slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, &size), 0);
  std::thread drain([master] {
    char buf[4096];
    for (;;) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 100) < 0 || (p.revents & (POLLHUP | POLLNVAL)) != 0) return;
      if ((p.revents & POLLIN) != 0 && ::read(master, buf, sizeof buf) <= 0) return;
    }
  });

  int input[2] = {slave, master};
  if (ending.then_end) {
    ASSERT_EQ(::pipe(input), 0);
  }

  auto unlocked = client::Unlocked::unlock(vault, kPass);
  ASSERT_TRUE(unlocked);
  boost::asio::io_context io(2);
  auto work = boost::asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
  auto done = boost::asio::co_spawn(io, run(*unlocked, {input[0], slave, "xterm-256color"}),
                                    boost::asio::use_future);

  // Typing starts once the interface has the terminal in raw mode. Setting
  // up ncurses passes through cbreak mode first (no line editing, but Ctrl-C
  // still a signal that discards what was typed), so raw mode is known only
  // once signals are off too.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  termios t{};
  while (::tcgetattr(slave, &t) == 0 && (t.c_lflag & (ICANON | ISIG)) != 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(t.c_lflag & (ICANON | ISIG), 0u);
  // One write, as a terminal sends one key's bytes together.
  ASSERT_EQ(::write(input[1], ending.typed.data(), ending.typed.size()),
            static_cast<ssize_t>(ending.typed.size()));
  if (ending.then_end) ::close(input[1]);

  ASSERT_EQ(done.wait_for(20s), std::future_status::ready) << ending.name;
  const auto result = done.get();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(*result, ending.leave) << ending.name;

  work.reset();
  for (auto& th : threads) th.join();
  // A worker thread may still be inside its hand-back to this runtime.
  client::wait_for_workers();
  if (ending.then_end) ::close(input[0]);
  ::close(slave);
  drain.join();
  ::close(master);
}

INSTANTIATE_TEST_SUITE_P(
    Interface, Loop,
    ::testing::Values(Ending{"q_leaves", "q", false, true},
                      // No byte follows the Esc: it must still arrive as a key.
                      Ending{"lone_esc_leaves", "\x1b", false, true},
                      Ending{"l_locks", "l", false, false},
                      Ending{"ctrl_c_in_a_form_with_text", "axyz\x03", false, true},
                      Ending{"arrow_keys_are_not_esc", "\x1b[B\x1b[Al", false, false},
                      Ending{"end_of_input_leaves", "", true, true},
                      Ending{"keys_before_the_end_count", "l", true, false}),
    qelvo::testing::RowName{});

}  // namespace
}  // namespace qelvo::app::tui
