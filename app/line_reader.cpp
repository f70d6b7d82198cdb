#include "app/line_reader.h"

#include <fcntl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

namespace qelvo::app {
namespace {

namespace asio = boost::asio;

// The same size as the buffered reader of the line chat; a terminal in line
// mode returns at most one line per read whatever the size.
constexpr std::size_t kBufferSize = 8 * 1024;

std::error_code last_error() {
  return {errno, std::system_category()};
}

}  // namespace

// Carries only wake-ups; the line itself waits in the shared state, so a wake
// that goes astray loses nothing.
using LineChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct LineReader::Channel : LineChannel {
  using LineChannel::LineChannel;
};

struct LineReader::State {
  explicit State(Options opts) : options(opts) {}

  Options options;
  // A finished line not yet handed out, and the channel that announces it
  // (cleared, under the lock, when the reader goes).
  std::optional<client::Result<Line>> ready;
  Channel* sink = nullptr;

  std::mutex mu;
  std::condition_variable wake;
  std::deque<std::move_only_function<void()>> jobs;
  bool stop = false;
  bool busy = false;
  std::thread thread;

  // Touched by the input thread only.
  base::Secret buffer{kBufferSize};
  std::size_t begin = 0;
  std::size_t end = 0;

  void deliver(client::Result<Line> line) {
    std::lock_guard lock(mu);
    if (stop) return;
    ready = std::move(line);
    if (sink != nullptr) (void)sink->try_send(boost::system::error_code{});
  }

  void post(std::move_only_function<void()> job) {
    {
      std::lock_guard lock(mu);
      jobs.push_back(std::move(job));
    }
    wake.notify_one();
  }

  static void run(std::shared_ptr<State> self) {
    for (;;) {
      std::move_only_function<void()> job;
      {
        std::unique_lock lock(self->mu);
        self->wake.wait(lock, [&] { return self->stop || !self->jobs.empty(); });
        if (self->stop) {
          self->jobs.clear();
          return;
        }
        job = std::move(self->jobs.front());
        self->jobs.pop_front();
        self->busy = true;
      }
      job();
      std::lock_guard lock(self->mu);
      self->busy = false;
    }
  }

  // Typed lines drawn by the line chat itself (on a terminal); read under `mu`.
  std::shared_ptr<LiveLine> live;

  client::Result<Line> next_line() {
    std::shared_ptr<LiveLine> drawn;
    {
      std::lock_guard lock(mu);
      drawn = live;
    }
    if (drawn && !drawn->released()) return edited_line(*drawn);
    return plain_line();
  }

  // Reads more input into the empty buffer; false at end of input.
  client::Result<bool> fill() {
    for (;;) {
      const ssize_t n = ::read(options.in_fd, buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(client::CliError(last_error()));
      }
      begin = 0;
      end = static_cast<std::size_t>(n);
      return n != 0;
    }
  }

  // The terminal is out of line mode: each byte is a key for the live line.
  client::Result<Line> edited_line(LiveLine& drawn) {
    for (;;) {
      if (begin == end) {
        auto more = fill();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return Line{};
      }
      // The chat ended while this waited: what comes now is a plain line.
      if (drawn.released()) return plain_line();
      std::string line;
      const LiveLine::Step step = drawn.key(buffer.data()[begin], line);
      base::wipe(buffer.data() + begin, 1);
      ++begin;
      if (step == LiveLine::Step::End) return Line{};
      if (step == LiveLine::Step::Line) {
        base::Secret out = base::Secret::from_text(line);
        base::wipe(line);
        return Line{std::move(out)};
      }
    }
  }

  client::Result<Line> plain_line() {
    base::SecretBuilder line;
    for (;;) {
      if (begin == end) {
        auto more = fill();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) {
          // A last line without its line end is still a line.
          if (line.empty()) return Line{};
          return Line{line.take()};
        }
      }
      const std::uint8_t* at = buffer.data() + begin;
      const std::size_t avail = end - begin;
      const auto* nl = static_cast<const std::uint8_t*>(std::memchr(at, '\n', avail));
      const std::size_t take = nl != nullptr ? static_cast<std::size_t>(nl - at) : avail;
      if (line.size() + take > options.max_line) {
        return std::unexpected(client::CliError(line_too_long(options.max_line)));
      }
      line.append({at, take});
      const std::size_t used = take + (nl != nullptr ? 1 : 0);
      base::wipe(buffer.data() + begin, used);
      begin += used;
      if (nl != nullptr) {
        if (!line.empty() && line.back() == '\r') line.drop_back(1);
        return Line{line.take()};
      }
    }
  }

  client::Result<base::Secret> hidden(std::string_view prompt) {
    if (options.use_terminal) {
      const int fd = ::open(options.terminal, O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (fd >= 0) {
        // What is typed past the passphrase stays for the line reader.
        auto result = read_hidden_line(fd, prompt, PendingInput::Keep, options.max_line);
        ::close(fd);
        return result;
      }
    }
    // Without a terminal nothing echoes: the answer is the next input line,
    // taken from the same buffer so no line is skipped or reordered.
    if (auto w = write_all(options.prompt_fd, prompt); !w) return std::unexpected(w.error());
    auto line = next_line();
    (void)write_all(options.prompt_fd, "\n");
    if (!line) return std::unexpected(line.error());
    if (!*line) return std::unexpected(client::CliError(input_ended()));
    return std::move(**line);
  }

  // Runs `fn` on the input thread and resumes the awaiting coroutine on its
  // own executor with the result.
  template <class R>
  asio::awaitable<R> on_thread(std::move_only_function<R()> fn) {
    std::optional<R> out;
    std::exception_ptr failure;
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [&](auto handler) {
          auto guard = asio::make_work_guard(asio::get_associated_executor(handler));
          post([&, fn = std::move(fn), handler = std::move(handler),
                guard = std::move(guard)]() mutable {
            try {
              out.emplace(fn());
            } catch (...) {
              failure = std::current_exception();
            }
            // Done before the hand-over: once the caller resumes it may
            // destroy the reader, which joins this thread only when it is
            // not busy, and after the program ends this thread must not
            // touch the runtime. The work guard therefore travels with the
            // completion and is released on the runtime's own thread.
            {
              std::lock_guard lock(mu);
              busy = false;
            }
            auto executor = guard.get_executor();
            asio::post(executor,
                       [handler = std::move(handler), guard = std::move(guard)]() mutable {
                         guard.reset();
                         std::move(handler)();
                       });
          });
        },
        asio::use_awaitable);
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*out);
  }
};

LineReader::LineReader(asio::any_io_executor executor, Options options)
    : state_(std::make_shared<State>(options)),
      channel_(std::make_unique<Channel>(std::move(executor), 1)) {
  state_->sink = channel_.get();
  state_->thread = std::thread(&State::run, state_);
}

LineReader::~LineReader() {
  bool busy = false;
  {
    std::lock_guard lock(state_->mu);
    state_->stop = true;
    state_->sink = nullptr;
    busy = state_->busy;
  }
  state_->wake.notify_one();
  // A read still blocked on the user cannot be interrupted; the thread keeps
  // the shared state alive and ends on its own once the read returns.
  if (busy) {
    state_->thread.detach();
  } else {
    state_->thread.join();
  }
}

void LineReader::draw_lines_with(std::shared_ptr<LiveLine> live) {
  std::lock_guard lock(state_->mu);
  state_->live = std::move(live);
}

int LineReader::input_fd() const {
  return state_->options.in_fd;
}

asio::awaitable<client::Result<Line>> LineReader::read_line() {
  State* s = state_.get();
  if (!pending_) {
    pending_ = true;
    s->post([s] { s->deliver(s->next_line()); });
  }
  for (;;) {
    {
      std::lock_guard lock(s->mu);
      if (s->ready) {
        client::Result<Line> line = std::move(*s->ready);
        s->ready.reset();
        pending_ = false;
        co_return line;
      }
    }
    bool cancelled = false;
    try {
      co_await channel_->async_receive(asio::use_awaitable);
    } catch (const boost::system::system_error&) {
      cancelled = true;
    }
    if (cancelled) {
      // This release of the library leaves a channel whose receive was
      // cancelled refusing every later send, so the next wait gets a fresh
      // one. The line being read stays pending for the next caller.
      auto fresh = std::make_unique<Channel>(channel_->get_executor(), 1);
      {
        std::lock_guard lock(s->mu);
        s->sink = fresh.get();
        channel_.swap(fresh);
      }
      throw boost::system::system_error(asio::error::operation_aborted);
    }
  }
}

// Arguments of awaited calls are named first (GCC 12; see client/worker.h).
asio::awaitable<client::Result<base::Secret>> LineReader::with_hidden(
    std::function<client::Result<base::Secret>(const HiddenReader&)> work) {
  State* s = state_.get();
  std::move_only_function<client::Result<base::Secret>()> job = [s, work = std::move(work)]() {
    const HiddenReader reader = [s](std::string_view prompt) { return s->hidden(prompt); };
    return work(reader);
  };
  auto result = co_await s->on_thread<client::Result<base::Secret>>(std::move(job));
  co_return result;
}

asio::awaitable<client::Result<base::Secret>> LineReader::read_hidden(std::string_view prompt) {
  std::function<client::Result<base::Secret>(const HiddenReader&)> ask =
      [prompt = std::string(prompt)](const HiddenReader& reader) { return reader(prompt); };
  auto result = co_await with_hidden(std::move(ask));
  co_return result;
}

}  // namespace qelvo::app
