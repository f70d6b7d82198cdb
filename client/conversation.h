// The conversation engine under both chats: it holds the one lock around
// relay and vault work, receives in a loop, sends under one time limit, marks
// shown what its face has shown, and tells its face, in order, everything a
// face shows. The faces only print or draw.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "client/error.h"
#include "client/link.h"
#include "client/messaging.h"
#include "client/time_limit.h"
#include "client/vault.h"
#include "proto/address.h"

namespace qelvo::client {

// A send that has the relay to itself gets this long before it is abandoned.
inline constexpr std::chrono::milliseconds kSendLimit{8000};
// The pause between two receives while nothing else wakes the loop.
inline constexpr std::chrono::milliseconds kPollEvery{2000};

// The slash commands of the chats, in the order of the full-screen popup and
// of "/help". Each face words a command its own way; a command without a
// line-chat text is the full-screen chat's alone.
struct ChatCommand {
  std::string_view name;
  std::string_view screen_text;  // the full-screen chat's popup and "/help"
  std::string_view line_text;    // the line chat's "/help"; empty: not known there
};

inline constexpr std::array<ChatCommand, 5> kChatCommands{{
    {"/help", "顯示指令說明", "顯示這份說明"},
    {"/me", "顯示自己的完整地址", "顯示自己的完整地址"},
    {"/quit", "回到主選單", "離開聊天，回到主選單"},
    {"/exit", "離開程式", "離開整個程式"},
    {"/clear", "清空對話畫面", ""},
}};

// The relay traffic of a conversation. The program uses a Link; tests put a
// scripted one here to drive a conversation without a network.
class ConversationRelay {
 public:
  virtual ~ConversationRelay() = default;
  virtual boost::asio::awaitable<Result<SendOutcome>> send(const Unlocked& vault,
                                                           std::string_view recipient,
                                                           std::string_view text,
                                                           SendHooks hooks) = 0;
  virtual boost::asio::awaitable<Result<ReceiveOutcome>> receive(const Unlocked& vault) = 0;
  // Until the messages of a receive are marked, every receive returns them again.
  virtual boost::asio::awaitable<Result<void>> mark_shown(const Unlocked& vault,
                                                          std::span<const std::int64_t> ids);
  // The connection's state, read where the connection is used (the link's
  // strand), right after a send or a receive.
  virtual boost::asio::awaitable<LinkState> state();
  virtual boost::asio::awaitable<void> wait_for_news(std::chrono::milliseconds most);
};

// The real traffic, through one connection kept open to one relay.
class LinkRelay final : public ConversationRelay {
 public:
  LinkRelay(const boost::asio::any_io_executor& executor, std::string url,
            const TrustStore& trust = TrustStore::builtin(), LinkOptions options = {})
      : link_(executor, std::move(url), trust, options) {}

  boost::asio::awaitable<Result<SendOutcome>> send(const Unlocked& vault,
                                                   std::string_view recipient,
                                                   std::string_view text, SendHooks hooks) override;
  boost::asio::awaitable<Result<ReceiveOutcome>> receive(const Unlocked& vault) override;
  boost::asio::awaitable<LinkState> state() override;
  boost::asio::awaitable<void> wait_for_news(std::chrono::milliseconds most) override;
  Link& link() { return link_; }

 private:
  Link link_;
};

// What a conversation tells its face, in the order it happened.
namespace talk {

// A recorded message not yet shown, from anybody. The face shows it, then
// passes its id to Conversation::shown.
struct Message {
  proto::Address from{};
  std::vector<std::uint8_t> body;
  std::int64_t message_id = 0;
};
// An older queued message of ours that a send or a receive delivered or gave up on.
struct Outbox {
  OutboxReport report;
};
struct Noticed {
  Notice notice;
};
// A receive that failed other than by the connection (which is the state's job).
struct ReceiveFailed {
  CliError error;
};
// Where the line sent with `token` stands: Kept once it is safe in the outbox
// (its id now known), then Sent, Queued or Failed.
struct SendReport {
  enum class Stage { Kept, Sent, Queued, Failed };
  std::uint64_t token = 0;
  std::int64_t message_id = 0;  // 0: never kept
  Stage stage = Stage::Kept;
  std::optional<CliError> error = std::nullopt;  // Failed: why, unless out of time
  bool timed_out = false;                        // Failed: out of time before it was kept
};
// The connection changed: connected, waiting to try again (the face counts
// down to retry_at itself), or why the last attempt failed.
struct StateChanged {
  LinkState state;
};

}  // namespace talk

using ConversationEvent = std::variant<talk::Message, talk::Outbox, talk::Noticed,
                                       talk::ReceiveFailed, talk::SendReport, talk::StateChanged>;

struct ConversationOptions {
  std::chrono::milliseconds poll_every = kPollEvery;
  std::chrono::milliseconds send_limit = kSendLimit;
  // Shared with whatever else the face does on the relay (a republish);
  // none: the conversation makes its own.
  std::shared_ptr<RelayLock> lock = nullptr;
};

class Conversation {
 public:
  // Called one event at a time, in order, never after stop() has begun; it
  // must not wait.
  using Sink = std::function<void(ConversationEvent)>;

  Conversation(const boost::asio::any_io_executor& executor, std::shared_ptr<const Unlocked> vault,
               std::shared_ptr<ConversationRelay> relay, Sink sink,
               ConversationOptions options = {});
  // Stops without waiting; a face that must know its sink is no longer
  // called awaits stop() first.
  ~Conversation();
  Conversation(const Conversation&) = delete;
  Conversation& operator=(const Conversation&) = delete;

  // Starts receiving: the first receive at once.
  void start();
  // Sends `text` to `recipient` (its address text) in the background; the
  // reports carry the token returned. Safe from any thread.
  std::uint64_t send(std::string recipient, std::string text);
  // The face has shown these messages: they are marked, and never delivered
  // again. Safe from any thread; it never waits.
  void shown(std::vector<std::int64_t> message_ids);
  // Ends the receive loop (also in the middle of a receive, which then keeps
  // its messages for the next one) and the sink, and marks what the face
  // said it showed. Sends under way finish on their own; their outcome is
  // dropped.
  boost::asio::awaitable<void> stop();

  const std::shared_ptr<RelayLock>& lock() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qelvo::client
