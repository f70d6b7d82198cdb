// The full-screen interface's state: what the interface task owns (`App`,
// the current `Screen`), the transcript lines of a conversation, and what the
// conversation engine hands back (`Incoming`). Drawing reads these and
// never changes them; the event handlers are the only writers.
#pragma once

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "client/conversation.h"
#include "client/messaging.h"
#include "client/vault.h"
#include "proto/address.h"

namespace qelvo::app::tui {

// Held around every relay operation of the interface and its conversation
// engine (receives, sends, a republish).
using NetLock = client::RelayLock;

enum class LineKind { Own, Peer, System };

// Where one of our own lines stands: just typed and on its way, sent, kept in
// the outbox and retried, or given up.
enum class Delivery { Sending, Sent, Queued, Failed };

struct ChatLine {
  std::string text;
  LineKind kind = LineKind::System;
  // Own lines only: drawn after the text unless sent.
  std::optional<Delivery> delivery = std::nullopt;
  // The stored message behind the line, once known (0: none yet, or a
  // system line): reports about our queued messages and messages a poll
  // brings again are matched by it.
  std::int64_t message_id = 0;
  // Set on a line typed here, so that its send's outcome finds it.
  std::uint64_t token = 0;
  // When it was sent or received (Unix seconds): the history's stored time,
  // or the moment a line appears here. 0: no time is shown.
  std::int64_t at = 0;
  friend bool operator==(const ChatLine&, const ChatLine&) = default;
};

namespace screen {

// The friend list: the friends, then a "message requests" row while strangers
// wait for an answer.
struct Menu {
  std::optional<std::string> status;
  std::size_t selected = 0;
  // The friend a removal waits to be confirmed for.
  std::optional<proto::Address> confirm_remove = std::nullopt;
};

// Strangers who wrote, each to be read, accepted or ignored.
struct Requests {
  std::size_t selected = 0;
  std::optional<std::string> status = std::nullopt;
};

// Each text field keeps its cursor as a byte count from the end of the text
// (0: at the end, where typing happens), so code that only appends to a
// field or empties it never has a cursor to fix up.
struct AddFriend {
  std::string address;
  std::string nickname;
  std::optional<std::string> error;
  bool on_nickname = false;
  std::size_t address_back = 0;
  std::size_t nickname_back = 0;
};

struct Rename {
  std::string name;  // the contact's display name when the form opened
  std::string input;
  proto::Address address{};
  std::size_t input_back = 0;
  // Accepting a stranger's request: the nickname they are kept under.
  bool accept = false;
};

struct MyAddress {
  std::string status;
};

struct RelayList {
  std::vector<std::string> urls;  // the editor's own copy
  std::string input;
  std::size_t selected = 0;
  std::optional<std::string> error = std::nullopt;  // why the typed text was not added
  std::size_t input_back = 0;
};

struct Chat {
  std::string title;  // the peer's display name
  std::string relay;
  std::vector<ChatLine> lines;
  std::string input;
  proto::Address peer{};
  std::size_t scroll = 0;        // rows scrolled up from the newest
  std::size_t palette = 0;       // highlighted entry of the command popup
  std::uint64_t last_token = 0;  // of the latest line typed here
  std::size_t input_back = 0;    // the cursor, in bytes from the end of `input`
  // Lines appended while scrolled up: the view stays where the reader left
  // it (drawing adds their rows to `scroll`), and the peer's among them are
  // counted in the "new messages" mark. Both end when the view is back at
  // the bottom.
  std::size_t unseen = 0;
  std::size_t unread = 0;
  // Opened from the message requests, where leaving goes back to.
  bool stranger = false;
};

}  // namespace screen

using Screen = std::variant<screen::Menu, screen::AddFriend, screen::Rename, screen::MyAddress,
                            screen::RelayList, screen::Chat, screen::Requests>;

namespace incoming {

struct Message {
  proto::Address from{};
  std::vector<std::uint8_t> body;
  std::int64_t message_id = 0;
};
struct ReceiveError {
  std::string text;
};
// What became of the line typed with `token`: Sending once the message is
// kept (its id now known), then Sent, Queued or Failed; `error` says why it
// failed.
struct SendOutcome {
  std::uint64_t token = 0;
  std::int64_t message_id = 0;
  Delivery delivery = Delivery::Sending;
  std::optional<std::string> error = std::nullopt;
};
// An older queued message of ours that a send or a receive delivered or gave up on.
struct OutboxReport {
  std::int64_t message_id = 0;
  Delivery delivery = Delivery::Queued;
  std::optional<std::string> error = std::nullopt;
};
// What a receive learned that the user must be told.
struct Notice {
  client::Notice notice;
};
// The connection to the relay changed.
struct LinkChanged {
  client::LinkState state;
};

}  // namespace incoming

using Incoming = std::variant<incoming::Message, incoming::ReceiveError, incoming::SendOutcome,
                              incoming::OutboxReport, incoming::Notice, incoming::LinkChanged>;

// What the conversation engine reports, waiting for the interface's strand.
// A channel of this Asio release refuses a value sent after its receive was
// cancelled, and the event loop cancels its wait at every redraw tick: a
// report sent in that gap would be lost (a message never drawn). So reports
// wait in a plain queue and the loop is only rung: the loop empties the queue
// before every wait, so a ring that finds nobody waiting costs nothing.
class Inbox : public std::enable_shared_from_this<Inbox> {
 public:
  // `ui` is the interface's strand: the bell is waited on and rung there.
  explicit Inbox(const boost::asio::any_io_executor& ui);

  // From any thread; false once closed (the report is dropped).
  bool push(Incoming report);
  // On the interface's strand.
  std::optional<Incoming> pop();
  void close();
  // Its wait ends (cancelled) when a report has come; never expires otherwise.
  boost::asio::steady_timer& bell() { return bell_; }

 private:
  std::mutex mutex_;
  std::deque<Incoming> queue_;
  bool closed_ = false;
  boost::asio::steady_timer bell_;
};

// What the friend list says of a friend beyond the name: messages that came
// while that conversation was not open, and the last message either way.
struct FriendNews {
  std::size_t unread = 0;
  std::int64_t at = 0;  // Unix seconds of the last message; 0: none yet
  std::string last;     // its first words, on one line
};

struct App {
  std::vector<std::string> relays;  // the first is the active relay
  // Everybody in the vault's contacts, strangers waiting in `requests`
  // included; the friend list shows the others (`friends()`).
  std::vector<client::Contact> contacts;
  std::vector<proto::Address> requests;
  std::map<proto::Address, FriendNews> news;
  // The arrival last counted unread while another conversation was open:
  // the chat's border names it until it is read.
  std::optional<proto::Address> latest_elsewhere;
  // Ring the terminal's bell at each arrival (a stored setting).
  bool bell = false;
  // What the event loop still has to do after a report: store these unread
  // marks, reload the contacts (a stranger wrote), ring the bell.
  std::vector<std::int64_t> unread_to_store;
  bool contacts_stale = false;
  bool ring = false;
  std::shared_ptr<NetLock> net_lock;
  proto::Address me{};
  // Absent while the interface runs; true leaves the program, false locks.
  std::optional<bool> exit;
  // The one conversation engine, on the active relay, from unlock to lock
  // (none without a relay), and where it reports.
  std::shared_ptr<client::Conversation> conversation;
  std::shared_ptr<Inbox> incoming;
  std::string conversation_relay;  // the relay it talks to
  // The connection as last reported, and as drawn (the event loop words it,
  // counting down to the next attempt).
  client::LinkState link;
  std::string connection;
  // Rows the transcript shows at the terminal's current size (Page Up/Down
  // move by that much less one), set by the event loop before each key.
  std::size_t page = 5;
  // Ctrl-L asks for the whole screen to be written again.
  bool repaint = false;
};

// The contacts the friend list shows, in stored order: not the strangers.
std::vector<const client::Contact*> friends(const App& app);
bool is_request(const App& app, const proto::Address& address);
// The contact's display name, or the short address of somebody unknown.
std::string name_of(const App& app, const proto::Address& address);

struct SlashCommand {
  std::string_view name;
  std::string_view description;
  friend bool operator==(const SlashCommand&, const SlashCommand&) = default;
};

// In the order of the popup and of "/help": the chats' one table, as this
// face words it.
inline constexpr auto kSlashCommands = [] {
  std::array<SlashCommand, client::kChatCommands.size()> out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = {client::kChatCommands[i].name, client::kChatCommands[i].screen_text};
  }
  return out;
}();

// The commands whose name begins with the whole typed text, byte for byte
// and untrimmed, in table order.
std::vector<SlashCommand> filter_slash(std::string_view typed);

// Slash mode: the untrimmed input is not empty and starts with "/", but not
// with "//", which is how a message that starts with "/" is typed.
inline bool in_slash_mode(std::string_view input) {
  return !input.empty() && input.front() == '/' && !input.starts_with("//");
}

}  // namespace qelvo::app::tui
