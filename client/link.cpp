#include "client/link.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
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
      // Doubling from `first`, capped, then spread by up to a fifth either way.
      const auto base =
          std::min<std::int64_t>(options_.backoff.longest.count(), options_.backoff.first.count()
                                                                       << std::min(failures_, 16));
      const auto spread = base / 5;
      std::uniform_int_distribution<std::int64_t> pick(-spread, spread);
      ++failures_;
      last_failure_ = conn.error();
      state_ = LinkState{.kind = LinkState::Kind::Waiting,
                         .retry_at = Clock::now() + std::chrono::milliseconds(base + pick(jitter_)),
                         .reason = conn.error().message()};
      co_return std::unexpected(std::move(conn.error()));
    }
    conn_.emplace(std::move(*conn));
    connected_ = Connected{&*conn_, {}};
    logged_in_ = false;
    failures_ = 0;
    last_failure_.reset();
    state_ = LinkState{};
    state_.kind = LinkState::Kind::Connected;
  }
  if (identity != nullptr && !logged_in_) {
    auto offered = co_await authenticate(*conn_, *identity);
    if (!offered) {
      spent();
      co_return std::unexpected(std::move(offered.error()));
    }
    connected_.offered = *offered;
    logged_in_ = true;
  }
  co_return connected_;
}

asio::awaitable<void> Link::wait_for_news(std::chrono::milliseconds most) {
  asio::steady_timer pause(co_await asio::this_coro::executor, most);
  co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
}

void Link::spent() noexcept {
  conn_.reset();
  logged_in_ = false;
  if (state_.kind == LinkState::Kind::Connected) state_ = LinkState{};
}

}  // namespace qelvo::client
