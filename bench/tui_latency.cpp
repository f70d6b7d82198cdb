// Key-to-frame latency of the full-screen interface while its relay is slow:
// a conversation is open, its poll holds the relay lock on a relay that takes
// connections and never answers, and a send waits behind it. Each key goes
// through the decoder, the key handling, the drawing of a 200x60 frame over a
// long transcript and the ncurses backend writing to a pseudo-terminal.
#include <benchmark/benchmark.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/tui/chat_view.h"
#include "app/tui/events.h"
#include "app/tui/keys.h"
#include "app/tui/render.h"
#include "app/tui/terminal.h"
#include "client/commands.h"
#include "proto/address.h"

namespace {

namespace asio = boost::asio;
namespace tui = qelvo::app::tui;
using namespace std::chrono_literals;

constexpr const char* kPass = "bench passphrase";

// Takes connections and reads whatever arrives, never answering: every relay
// operation against it waits until its own limit. It runs on a runtime of its
// own, one thread, so its handlers never race each other.
class SilentRelay {
 public:
  explicit SilentRelay(asio::io_context& io)
      : acceptor_(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    accept();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  struct Held {
    explicit Held(asio::ip::tcp::socket s) : socket(std::move(s)) {}
    asio::ip::tcp::socket socket;
    char buf[4096];
  };
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, asio::ip::tcp::socket s) {
      if (ec) return;
      held_.emplace_back(std::move(s));
      drain(held_.back());
      accept();
    });
  }
  void drain(Held& h) {
    h.socket.async_read_some(asio::buffer(h.buf),
                             [this, &h](boost::system::error_code ec, std::size_t) {
                               if (!ec) drain(h);
                             });
  }
  asio::ip::tcp::acceptor acceptor_;
  std::list<Held> held_;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  return v[i];
}

void BM_KeyToFrameWhileRelayIsSlow(benchmark::State& state) {
  std::string dir = (std::filesystem::temp_directory_path() / "qelvo-bench-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const std::filesystem::path me = std::filesystem::path(dir) / "me.db";
  const std::filesystem::path peer = std::filesystem::path(dir) / "peer.db";
  asio::io_context relay_io(1);
  std::optional<SilentRelay> relay(std::in_place, relay_io);
  std::thread relay_thread([&] { relay_io.run(); });
  asio::io_context io(2);
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });

  const auto peer_id = qelvo::client::init(peer, kPass);
  const std::vector<std::string> relays{"ws://127.0.0.1:" + std::to_string(relay->port())};
  const bool ready =
      qelvo::client::init(me, kPass) && peer_id &&
      qelvo::client::contacts_add(me, kPass, qelvo::proto::to_bech32(peer_id->address), "peer") &&
      qelvo::client::relay_urls_set(me, kPass, relays);

  // The terminal: a pseudo-terminal of 200x60 whose other side is drained.
  int master = -1;
  int slave = -1;
  winsize size{};
  size.ws_col = 200;
  size.ws_row = 60;
  const bool pty = ::openpty(&master, &slave, nullptr, nullptr, &size) == 0;
  std::thread drain([&] {
    char buf[65536];
    while (pty && ::read(master, buf, sizeof buf) > 0) {
    }
  });

  if (!ready || !pty) {
    state.SkipWithError("setup failed");
  } else {
    auto strand = asio::make_strand(io.get_executor());
    auto unlocked = qelvo::client::Unlocked::unlock(me, kPass);
    if (!unlocked) std::abort();
    const tui::VaultAccess vault{
        std::make_shared<const qelvo::client::Unlocked>(std::move(*unlocked))};
    auto app = asio::co_spawn(strand, tui::load_app(vault), asio::use_future).get();
    auto terminal = tui::Tui::enter(strand, {slave, slave, "xterm-256color"});
    if (!app || !terminal) {
      state.SkipWithError("interface setup failed");
    } else {
      tui::Screen screen = tui::screen::Menu{};
      // Enter opens the conversation (the poll starts on the silent relay);
      // a typed line starts a send that waits for the poll's lock.
      tui::KeyDecoder decoder;
      const auto press = [&](std::string_view bytes) -> asio::awaitable<void> {
        std::vector<tui::Event> events;
        decoder.feed(bytes, events);
        for (const auto& e : events) {
          (void)co_await tui::handle_event(e, *app, screen, vault);
        }
      };
      tui::Frame frame(200, 60);
      const auto key_to_frame = [&](std::string_view bytes) -> asio::awaitable<void> {
        co_await press(bytes);
        tui::render(frame, *app, screen);
        (void)(*terminal)->terminal().push(frame);
      };
      asio::co_spawn(strand, press("\r"), asio::use_future).get();
      if (auto* chat = std::get_if<tui::screen::Chat>(&screen)) {
        for (int i = 0; i < 2000; ++i) {
          chat->lines.push_back({"line " + std::to_string(i) + " 中文與 English 混排的一行字",
                                 i % 2 == 0 ? tui::LineKind::Own : tui::LineKind::Peer});
        }
      }
      asio::co_spawn(strand, press("hello\r"), asio::use_future).get();
      if (!std::holds_alternative<tui::screen::Chat>(screen)) {
        state.SkipWithError("the conversation did not open");
      }

      std::vector<double> samples;
      bool type = true;
      for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        asio::co_spawn(strand, key_to_frame(type ? "a" : "\x7f"), asio::use_future).get();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(took.count());
        samples.push_back(took.count() * 1e6);
        type = !type;
      }
      state.counters["median_us"] = percentile(samples, 0.5);
      state.counters["p99_us"] = percentile(samples, 0.99);
      asio::co_spawn(
          strand,
          [&]() -> asio::awaitable<void> {
            tui::leave_chat(*app, screen);
            co_await tui::stop_conversation(*app);
          },
          asio::use_future)
          .get();
      terminal->reset();
    }
  }
  // The relay goes first: its connections close, so the send still waiting
  // on it fails at once and the runtime runs out of work by itself. Nothing
  // is torn down under a task that still refers to it.
  relay_io.stop();
  relay_thread.join();
  relay.reset();
  guard.reset();
  for (auto& t : threads) t.join();
  // With the last slave descriptor closed the drain's read fails and it ends.
  if (pty) ::close(slave);
  drain.join();
  if (pty) ::close(master);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
// One setup (two vaults, a conversation) for a fixed number of keys.
BENCHMARK(BM_KeyToFrameWhileRelayIsSlow)
    ->UseManualTime()
    ->Iterations(2000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
