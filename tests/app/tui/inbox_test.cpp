// The engine's reports reach the interface through the inbox whatever the
// event loop's wait is doing when they come: none is lost, and a wait in
// progress ends for them.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <thread>

#include "app/tui/model.h"

namespace qelvo::app::tui {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

Incoming notice(std::string text) {
  return incoming::ReceiveError{std::move(text)};
}

std::string text_of(const std::optional<Incoming>& got) {
  if (!got) return "(none)";
  const auto* e = std::get_if<incoming::ReceiveError>(&*got);
  return e != nullptr ? e->text : "(other)";
}

// Waits as the event loop does: on the bell and a timer, whichever is first.
// True when the bell ended the wait.
asio::awaitable<bool> wait_once(Inbox& inbox, std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto [order, bell_ec, timer_ec] =
      co_await asio::experimental::make_parallel_group(inbox.bell().async_wait(asio::deferred),
                                                       timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)bell_ec;
  (void)timer_ec;
  co_return order[0] == 0;
}

class InboxTest : public ::testing::Test {
 protected:
  void TearDown() override {
    io.stop();
    for (auto& t : threads) t.join();
  }
  void run_threads() {
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  bool wait(std::chrono::milliseconds limit) {
    return asio::co_spawn(strand, wait_once(*inbox, limit), asio::use_future).get();
  }

  asio::io_context io{2};
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  asio::strand<asio::io_context::executor_type> strand{io.get_executor()};
  std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>(strand);
  std::vector<std::thread> threads;
};

// The loop's redraw tick ends its wait every quarter second; what the engine
// reports right after is kept, in order.
TEST_F(InboxTest, ReportsAfterAWaitTheTimerEndedAreKeptInOrder) {
  run_threads();
  EXPECT_FALSE(wait(1ms));
  ASSERT_TRUE(inbox->push(notice("first")));
  ASSERT_TRUE(inbox->push(notice("second")));
  EXPECT_EQ(text_of(inbox->pop()), "first");
  EXPECT_EQ(text_of(inbox->pop()), "second");
  EXPECT_EQ(text_of(inbox->pop()), "(none)");
}

TEST_F(InboxTest, AReportFromAnotherThreadEndsAWaitInProgress) {
  run_threads();
  std::thread engine([this] {
    std::this_thread::sleep_for(50ms);
    inbox->push(notice("news"));
  });
  EXPECT_TRUE(wait(30s));
  engine.join();
  EXPECT_EQ(text_of(inbox->pop()), "news");
}

TEST_F(InboxTest, AClosedInboxTakesNothing) {
  ASSERT_TRUE(inbox->push(notice("left behind")));
  inbox->close();
  EXPECT_FALSE(inbox->push(notice("too late")));
  EXPECT_EQ(text_of(inbox->pop()), "(none)");
}

}  // namespace
}  // namespace qelvo::app::tui
