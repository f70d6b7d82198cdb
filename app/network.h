// The relay traffic the guided program starts: prekey publishing, the outbox
// and the line chat, over the real relay client.
#pragma once

#include "app/menus.h"

namespace qelvo::app {

class RelayNetwork final : public Network {
 public:
  explicit RelayNetwork(Console console) : console_(console) {}

  boost::asio::awaitable<client::Result<client::PublishOutcome>> publish(
      const client::Unlocked& vault, std::string_view relay_url, std::uint64_t one_time) override;
  boost::asio::awaitable<client::Result<std::vector<client::OutboxReport>>> flush_outbox(
      const client::Unlocked& vault, std::string_view relay_url) override;
  boost::asio::awaitable<client::Result<bool>> chat(const client::Unlocked& vault,
                                                    const proto::Address& peer,
                                                    std::string_view relay_url,
                                                    LineReader& lines) override;

 private:
  Console console_;
};

}  // namespace qelvo::app
