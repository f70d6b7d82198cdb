#include "client/link.h"
#include "client/strand_call.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qelvo::client {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

asio::awaitable<Result<Connected>> FreshConnection::get(const core::Identity* identity) {
  if (!conn_) {
    auto conn = co_await RelayConn::connect(url_, trust_);
    if (!conn) co_return std::unexpected(std::move(conn.error()));
    conn_.emplace(std::move(*conn));
    connected_ = Connected{&*conn_, {}};
  }
  if (identity != nullptr) {
    auto offered = co_await authenticate(*conn_, *identity);
    if (!offered) {
      conn_.reset();
      co_return std::unexpected(std::move(offered.error()));
    }
    connected_.offered = *offered;
  }
  co_return connected_;
}

Link::Link(const asio::any_io_executor& executor, std::string url, const TrustStore& trust,
           LinkOptions options)
    : strand_(asio::make_strand(executor)),
      url_(std::move(url)),
      trust_(trust),
      options_(options),
      jitter_(std::random_device{}()) {}

void Link::failed(const CliError& why) {
  // Doubling from `first`, capped, then spread by up to a fifth either way.
  const auto base = std::min<std::int64_t>(
      options_.backoff.longest.count(), options_.backoff.first.count() << std::min(failures_, 16));
  const auto spread = base / 5;
  std::uniform_int_distribution<std::int64_t> pick(-spread, spread);
  ++failures_;
  last_failure_ = why;
  state_ = LinkState{};
  state_.kind = LinkState::Kind::Waiting;
  state_.retry_at = Clock::now() + std::chrono::milliseconds(base + pick(jitter_));
  state_.reason = why.message();
}

asio::awaitable<Result<Connected>> Link::get(const core::Identity* identity) {
  if (!conn_) {
    if (last_failure_ && Clock::now() < state_.retry_at) co_return std::unexpected(*last_failure_);
    ++connections_;
    auto conn = co_await RelayConn::connect(url_, trust_);
    // An attempt its caller gave up on says nothing about the relay: it
    // starts no backoff, or a send right after a poll was cut short would
    // wait for nothing.
    const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
    if (!conn && cancelled != asio::cancellation_type::none) {
      co_return std::unexpected(std::move(conn.error()));
    }
    if (!conn) {
      failed(conn.error());
      co_return std::unexpected(std::move(conn.error()));
    }
    conn_.emplace(std::move(*conn));
    connected_ = Connected{&*conn_, {}, false};
    logged_in_ = false;
    state_ = LinkState{};
    state_.kind = LinkState::Kind::Connected;
  }
  if (identity != nullptr && !logged_in_) {
    auto offered = co_await authenticate(*conn_, *identity);
    const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
    if (!offered) {
      spent();
      // A relay that refuses us is asked again after a while, not at every poll.
      if (cancelled == asio::cancellation_type::none &&
          offered.error().kind() == CliError::Kind::RelayRejected) {
        failed(offered.error());
      }
      co_return std::unexpected(std::move(offered.error()));
    }
    connected_.offered = *offered;
    logged_in_ = true;
    if (options_.push && offered->push) {
      auto subscribed = co_await conn_->subscribe(0);
      if (subscribed) {
        connected_.pushed = true;
        last_ping_ = Clock::now();
      } else if (subscribed.error().kind() != CliError::Kind::RelayRejected) {
        spent();
        co_return std::unexpected(std::move(subscribed.error()));
      }
      // Refused: the connection polls, as with a relay that offers no push.
    }
    state_.pushed = connected_.pushed;
  }
  if (failures_ != 0 && (logged_in_ || identity == nullptr)) {
    failures_ = 0;
    last_failure_.reset();
  }
  co_return connected_;
}

asio::awaitable<void> Link::wait_for_news(std::chrono::milliseconds most) {
  auto waiting = wait_here(most);
  co_await run_on(strand_, std::move(waiting));
}

asio::awaitable<void> Link::wait_here(std::chrono::milliseconds most) {
  if (!conn_ || !connected_.pushed) {
    asio::steady_timer pause(co_await asio::this_coro::executor, most);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return;
  }
  // The connection may be replaced or released while this waits; what it
  // learnt then concerns a connection that is gone.
  const std::uint64_t which = connections_;
  const auto same = [&] { return conn_ && connections_ == which; };
  const auto news = co_await conn_->wait_pushed(last_ping_ + options_.ping_every);
  if (!same() || news == RelayConn::News::Pushed) co_return;
  if (news == RelayConn::News::Quiet) {
    last_ping_ = Clock::now();
    auto pinged = co_await conn_->ping();
    if (pinged || !same()) co_return;
  }
  spent();
}

void Link::spent() noexcept {
  conn_.reset();
  logged_in_ = false;
  if (state_.kind == LinkState::Kind::Connected) state_ = LinkState{};
}

}  // namespace qelvo::client
