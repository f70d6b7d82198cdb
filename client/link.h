// Where a relay operation gets its connection: a fresh one for the one run
// of a subcommand, or a Link that an interactive face keeps open, logged in
// once and reused by every send and receive.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>

#include "client/error.h"
#include "client/relay_conn.h"
#include "client/tls.h"
#include "core/identity.h"

namespace qelvo::client {

struct Connected {
  RelayConn* conn = nullptr;
  RelayExtensions offered;  // what the login learnt; empty when not logged in
  // The relay pushes our envelopes on this connection: a receive takes what
  // it pushed instead of asking.
  bool pushed = false;
};

class ConnectionSource {
 public:
  virtual ~ConnectionSource() = default;
  virtual const std::string& url() const = 0;
  // A connection to url(), logged in as `identity` when one is given. The
  // connection stays the source's; an operation whose exchange failed tells
  // it with spent(), since a failed connection carries nothing more.
  virtual boost::asio::awaitable<Result<Connected>> get(const core::Identity* identity) = 0;
  virtual void spent() noexcept = 0;
};

// One connection for one run.
class FreshConnection final : public ConnectionSource {
 public:
  FreshConnection(std::string url, const TrustStore& trust) : url_(std::move(url)), trust_(trust) {}
  const std::string& url() const override { return url_; }
  boost::asio::awaitable<Result<Connected>> get(const core::Identity* identity) override;
  void spent() noexcept override { conn_.reset(); }

 private:
  std::string url_;
  const TrustStore& trust_;
  std::optional<RelayConn> conn_;
  Connected connected_;
};

// The timing of a Link's reconnects: after a failed attempt the next waits
// `first`, doubling up to `longest`, each spread by up to a fifth either way
// so that clients cut off together do not come back together.
struct Backoff {
  std::chrono::milliseconds first{1000};
  std::chrono::milliseconds longest{30000};
};

// What a face shows of its connection, in place of one line per failure.
struct LinkState {
  enum class Kind { Idle, Connected, Waiting };
  Kind kind = Kind::Idle;
  // Connected: the relay pushes our envelopes on this connection; without
  // that, receiving asks it every poll interval.
  bool pushed = false;
  std::chrono::steady_clock::time_point retry_at{};  // Waiting: the next attempt
  std::string reason;                                // Waiting: why the last one failed
  friend bool operator==(const LinkState&, const LinkState&) = default;
};

struct LinkOptions {
  Backoff backoff;
  // Ask a relay that offers it to push our envelopes once we are logged in.
  bool push = true;
  // A subscribed connection only ever hears from the relay when something
  // arrives, so it pings to keep the relay's idle timeout away and to find
  // out that the connection died.
  std::chrono::milliseconds ping_every{20000};
};

// One connection kept across operations. Each use finds it open and logged
// in, or opens it; a use while a failed attempt's backoff runs fails at once
// with that attempt's error, so a poll every two seconds does not knock at a
// relay that is down. A refused login counts as a failed attempt. Once
// logged in to a relay that offers push, the link subscribes. All use of the
// connection runs on the link's strand. Not for two operations at once: the
// face's lock orders them (wait_for_news excepted).
class Link final : public ConnectionSource {
 public:
  Link(const boost::asio::any_io_executor& executor, std::string url,
       const TrustStore& trust = TrustStore::builtin(), LinkOptions options = {});

  const std::string& url() const override { return url_; }
  boost::asio::awaitable<Result<Connected>> get(const core::Identity* identity) override;
  void spent() noexcept override;

  LinkState state() const { return state_; }

  // Waits for news from the relay: returns once it pushed envelopes (the next
  // receive takes them without asking), once the connection failed, or after
  // `most`. Without a subscription it simply waits `most`; with one it waits
  // for pushes alone, pinging the relay every `ping_every` and returning
  // after each ping, so the caller's periodic work (the outbox) still runs.
  // Needs no lock: a send or a receive may use the connection meanwhile.
  boost::asio::awaitable<void> wait_for_news(std::chrono::milliseconds most);
  // Whether a connection is open (it may still turn out to be dead).
  bool open() const noexcept { return conn_.has_value(); }
  const boost::asio::strand<boost::asio::any_io_executor>& strand() const { return strand_; }
  // Connections opened so far, for tests and benchmarks.
  std::uint64_t connections() const noexcept { return connections_; }

 private:
  boost::asio::strand<boost::asio::any_io_executor> strand_;
  std::string url_;
  const TrustStore& trust_;
  LinkOptions options_;
  std::optional<RelayConn> conn_;
  Connected connected_;
  bool logged_in_ = false;
  std::chrono::steady_clock::time_point last_ping_{};
  LinkState state_;
  std::optional<CliError> last_failure_;
  int failures_ = 0;
  std::uint64_t connections_ = 0;
  std::minstd_rand jitter_;

  boost::asio::awaitable<void> wait_here(std::chrono::milliseconds most);
  // A connection or a login that failed: the next attempt waits.
  void failed(const CliError& why);
};

}  // namespace qelvo::client
