#include "app/tui/event_loop.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <random>
#include <utility>

#include "app/tui/chat_view.h"
#include "app/tui/render.h"

// GCC 12 pairs the coroutine frame's own operator new with a different
// delete when it inlines the loop's frame release, and warns; the frame's
// allocator is asio's, used consistently on both sides.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace qelvo::app::tui {

namespace asio = boost::asio;
using client::CliError;
using client::Result;

namespace {

CliError io_error(const boost::system::error_code& ec) {
  return CliError(std::error_code(ec.value(), std::generic_category()));
}

// The terminal is only touched from one strand, so the loop and its waits
// never run on two threads at once.
asio::awaitable<Result<bool>> on_terminal(App& app, const VaultAccess& vault,
                                          TerminalOptions options) {
  auto ex = co_await asio::this_coro::executor;
  auto tui = Tui::enter(ex, options);
  if (!tui) co_return std::unexpected(std::move(tui.error()));
  auto result = co_await event_loop(**tui, app, vault);
  tui->reset();
  co_return result;
}

// What ended one wait: each source's outcome, since more than one may have
// completed in the same instant.
struct Woken {
  boost::system::error_code key;
  boost::system::error_code resize;
};

// Every source's outcome comes back, so a report that completes in the same
// instant as a key is handled rather than lost. A report only rings the
// bell; it stays in the inbox for the loop to take.
asio::awaitable<Woken> wait_any(Tui& tui, asio::steady_timer& bell, asio::steady_timer& timer) {
  auto [order, key_ec, bell_ec, timer_ec, resize_ec, signal] =
      co_await asio::experimental::make_parallel_group(
          tui.input().descriptor().async_wait(asio::posix::descriptor_base::wait_read,
                                              asio::deferred),
          bell.async_wait(asio::deferred), timer.async_wait(asio::deferred),
          tui.resizes().async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)order;
  (void)bell_ec;
  (void)timer_ec;
  (void)signal;
  co_return Woken{key_ec, resize_ec};
}

// Everything from loading to the end of the engine runs on the interface's
// strand: the engine's inbox rings there.
asio::awaitable<Result<bool>> on_strand(const client::Unlocked& vault, TerminalOptions options) {
  const VaultAccess access{std::make_shared<const client::Unlocked>(vault.clone())};
  auto app = co_await load_app(access);
  if (!app) co_return std::unexpected(std::move(app.error()));
  auto result = co_await on_terminal(*app, access, options);
  // Lock and exit alike end the engine, which lets go of its key.
  co_await stop_conversation(*app);
  co_return result;
}

}  // namespace

asio::awaitable<Result<bool>> run(const client::Unlocked& vault, TerminalOptions options) {
  install_panic_hook();
  // The interface's state lives on its strand; the engine reports to an
  // inbox and never touches it. Named first (GCC 12; see client/worker.h).
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto running = on_strand(vault, options);
  co_return co_await asio::co_spawn(strand, std::move(running), asio::use_awaitable);
}

asio::awaitable<Result<bool>> event_loop(Tui& tui, App& app, const VaultAccess& vault) {
  auto ex = co_await asio::this_coro::executor;
  Screen screen = screen::Menu{};
  Terminal& terminal = tui.terminal();
  TerminalInput& input = tui.input();
  Frame frame;
  asio::steady_timer timer(ex);
  // Stands in for the engine's inbox while there is no engine (no relay);
  // nothing rings it.
  const auto idle = std::make_shared<Inbox>(ex);
  bool input_ended = false;
  std::minstd_rand coin(std::random_device{}());

  const auto try_incoming = [&]() -> std::optional<Incoming> {
    if (!app.incoming) return std::nullopt;
    return app.incoming->pop();
  };

  for (;;) {
    app.connection = connection_text(app.link, std::chrono::steady_clock::now());
    const Size size = terminal.size();
    if (frame.width != size.width || frame.height != size.height) {
      frame = Frame(size.width, size.height);
    }
    // The transcript's rows: the frame less the input box and its own border.
    app.page = static_cast<std::size_t>(std::max(size.height - 5, 1));
    if (app.repaint) {
      app.repaint = false;
      terminal.repaint();
    }
    render(frame, app, screen);
    if (auto drawn = terminal.push(frame); !drawn) co_return std::unexpected(drawn.error());

    if (app.exit) {
      const bool leave = *app.exit;
      app.exit.reset();
      co_return leave;
    }

    // What is ready already is taken without waiting, in a random order so
    // that a stream of keys never starves the conversation, nor the reverse.
    std::optional<Event> event;
    std::optional<Incoming> incoming;
    if (coin() % 2 == 0) {
      event = input.take();
      if (!event) incoming = try_incoming();
    } else {
      incoming = try_incoming();
      if (!incoming) event = input.take();
    }
    if (event) {
      auto handled = co_await handle_event(*event, app, screen, vault);
      if (!handled) co_return std::unexpected(std::move(handled.error()));
      continue;
    }
    if (incoming) {
      take_incoming(app, screen, *incoming);
      auto stored = co_await after_reports(app, vault);
      if (!stored) co_return std::unexpected(std::move(stored.error()));
      if (std::exchange(app.ring, false)) terminal.bell();
      continue;
    }
    if (input_ended) {
      app.exit = true;
      continue;
    }
    if (!input.waitable()) {
      auto more = input.read();
      if (!more) co_return std::unexpected(std::move(more.error()));
      input_ended = !*more;
      continue;
    }

    auto wake = std::chrono::steady_clock::now() + kRedrawInterval;
    if (const auto quiet = input.quiet_deadline(); quiet && *quiet < wake) wake = *quiet;
    timer.expires_at(wake);
    // Held for the wait: the engine may be replaced meanwhile.
    const auto rx = app.incoming ? app.incoming : idle;
    Woken woken = co_await wait_any(tui, rx->bell(), timer);
    const auto& [key_ec, resize_ec] = woken;
    if (!key_ec) {
      auto more = input.read();
      if (!more) co_return std::unexpected(std::move(more.error()));
      input_ended = !*more;
    } else if (key_ec != asio::error::operation_aborted) {
      co_return std::unexpected(io_error(key_ec));
    }
    if (!resize_ec) {
      const Size now = terminal.size();
      input.push(Resize{now.width, now.height});
    }
    input.flush_if_quiet(std::chrono::steady_clock::now());
  }
}

}  // namespace qelvo::app::tui
