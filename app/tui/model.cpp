/*
 * Sorts contacts from strangers by scanning the lists in `App`, and hands the engine's reports to
 * the interface through a queue under a mutex. `push` queues a report before it rings the bell, so
 * whoever the ring wakes finds it with `pop`. After `close`, `push` refuses reports and `pop`
 * returns nothing.
 */
#include "app/tui/model.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <utility>

#include "client/display.h"

namespace qelvo::app::tui {

// The pointers lead into `app.contacts` and dangle once that vector is reloaded or resized.
std::vector<const client::Contact*> friends(const App& app) {
  std::vector<const client::Contact*> out;
  out.reserve(app.contacts.size());
  for (const auto& c : app.contacts) {
    if (!is_request(app, c.address)) out.push_back(&c);
  }
  return out;
}

bool is_request(const App& app, const proto::Address& address) {
  return std::find(app.requests.begin(), app.requests.end(), address) != app.requests.end();
}

std::string name_of(const App& app, const proto::Address& address) {
  for (const auto& c : app.contacts) {
    if (c.address == address) return client::display_name(address, c.nickname);
  }
  return client::display_name(address, std::nullopt);
}

// An empty `typed` matches every command.
std::vector<SlashCommand> filter_slash(std::string_view typed) {
  std::vector<SlashCommand> out;
  for (const auto& c : kSlashCommands) {
    if (c.name.starts_with(typed)) out.push_back(c);
  }
  return out;
}

Inbox::Inbox(const boost::asio::any_io_executor& ui)
    : bell_(ui, boost::asio::steady_timer::time_point::max()) {}

// The Inbox must be owned by a shared_ptr, which the posted ring copies to keep the bell alive
// until it runs.
bool Inbox::push(Incoming report) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    queue_.push_back(std::move(report));
  }
  // Rung on the strand the loop waits on, so a ring lands either before the
  // loop's last look at the queue or on a wait already begun.
  boost::asio::post(bell_.get_executor(), [self = shared_from_this()] { self->bell_.cancel(); });
  return true;
}

std::optional<Incoming> Inbox::pop() {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) return std::nullopt;
  Incoming next = std::move(queue_.front());
  queue_.pop_front();
  return next;
}

void Inbox::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  // Reports not yet popped are discarded.
  queue_.clear();
}

}  // namespace qelvo::app::tui
