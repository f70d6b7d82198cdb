// A receiver with many stored sessions and a queue of envelopes for it, built
// from real Olm conversations without a relay. The receive tests and the
// receive benchmark both feed it to the part of a receive run after the fetch.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/messaging.h"
#include "client/vault.h"
#include "core/device.h"
#include "core/identity.h"
#include "core/session.h"
#include "proto/envelope.h"

namespace qelvo::client::testing {

inline constexpr std::string_view kScenePassphrase = "scene passphrase";

// Scene building has no error path worth reporting: a failed step means the
// libraries below are broken, and the program stops.
template <class T, class E>
T must(std::expected<T, E> value) {
  if (!value) std::abort();
  return std::move(*value);
}
template <class E>
void must(std::expected<void, E> value) {
  if (!value) std::abort();
}

inline std::vector<std::uint8_t> text_bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

struct ScenePeer {
  core::Identity identity = core::Identity::generate(false).identity;
  core::Device device = core::Device::create();
  std::optional<core::Session> session;  // the peer's end of its session with us
  proto::Address address() const { return identity.address(); }
};

class ReceiveScene {
 public:
  // How a peer's conversation with us stands when the queue is built.
  enum class Stand {
    // The peer wrote last and goes on with the chain our stored session knows.
    Continuing,
    // We answered last, so the peer's next message turns the ratchet onto a
    // key no stored session knows yet.
    Turned,
    // The peer wrote first (pre-key messages); we have no session yet.
    Fresh,
    // A conversation our vault does not hold: nothing of it can be opened.
    Unknown,
  };

  ReceiveScene() : me_(core::Identity::generate(false)), device_(core::Device::create()) {}

  proto::Address own() const { return me_.identity.address(); }

  // Adds a peer in the given stand; returns its number. A peer that publishes
  // no bundle has every message skipped for want of one.
  std::size_t add_peer(Stand stand, bool publishes = true) {
    const std::size_t n = peers_.size();
    peers_.push_back(std::make_unique<ScenePeer>());
    ScenePeer& p = *peers_.back();
    if (publishes) bundles_.emplace(p.address(), p.device.publish_bundle(p.identity, 1));

    // The peer opens a session from a one-time key of ours.
    auto ours = device_.publish_bundle(me_.identity, 1);
    auto out = must(p.device.establish_outbound(ours, p.address(), text_bytes("hello")));
    p.session.emplace(std::move(out.first));
    if (stand == Stand::Fresh) return n;

    auto in = must(device_.establish_inbound(out.second.kind, out.second.bytes));
    core::Session mine = std::move(in.first);
    // We answer, the peer reads it and writes on a new chain, we read that.
    auto answer = must(mine.seal(own(), text_bytes("hi")));
    must(p.session->open(answer.kind, answer.bytes));
    auto next = must(p.session->seal(p.address(), text_bytes("and so")));
    must(mine.open(next.kind, next.bytes));
    if (stand == Stand::Turned) {
      auto again = must(mine.seal(own(), text_bytes("go on")));
      must(p.session->open(again.kind, again.bytes));
    }
    if (stand != Stand::Unknown) stored_.push_back({n, std::move(mine)});
    return n;
  }

  ScenePeer& peer(std::size_t n) { return *peers_[n]; }

  // The next message of peer n's session, naming `sender` (the peer itself
  // unless given) in its payload.
  proto::Envelope message(std::size_t n, std::string_view text,
                          std::optional<proto::Address> sender = std::nullopt) {
    ScenePeer& p = *peers_[n];
    auto sealed = must(p.session->seal(sender.value_or(p.address()), text_bytes(text)));
    return envelope(sealed.kind, std::move(sealed.bytes));
  }

  proto::Envelope envelope(proto::WireMsgKind kind, std::vector<std::uint8_t> olm) {
    proto::Envelope env;
    env.recipient = own();
    env.msg_kind = kind;
    env.olm_message = std::move(olm);
    env.sent_at = 1'700'000'000 + sent_++;
    return env;
  }

  // Writes the receiver's vault: identity, device (with the one-time keys the
  // stored sessions used up) and the stored sessions in the order they were made.
  void write_vault(const std::filesystem::path& path) {
    const std::string mnemonic(me_.mnemonic.view());
    must(Vault::create(path, kScenePassphrase, [&](Vault& v) -> Result<void> {
      if (auto r = v.store_identity(own(), mnemonic, 1); !r) return r;
      auto device = device_.to_pickle_bytes();
      if (!device) return std::unexpected(CliError(device.error()));
      if (auto r = v.store_device(device->bytes()); !r) return r;
      for (const auto& [n, session] : stored_) {
        const ScenePeer& p = *peers_[n];
        if (auto r = v.store_session(p.address(), session, p.device.curve25519_key(), 2); !r) {
          return r;
        }
      }
      return {};
    }));
  }

  // The relay's answers to bundle requests, as cached_bundle gives them.
  BundleLookup bundles() const {
    return [this](const proto::Address& a)
               -> boost::asio::awaitable<Result<std::optional<proto::PrekeyBundle>>> {
      auto it = bundles_.find(a);
      if (it == bundles_.end()) co_return std::optional<proto::PrekeyBundle>{};
      co_return std::optional<proto::PrekeyBundle>{it->second};
    };
  }

 private:
  struct Stored {
    std::size_t peer;
    core::Session session;
  };

  core::Identity::Generated me_;
  core::Device device_;
  std::vector<std::unique_ptr<ScenePeer>> peers_;
  std::vector<Stored> stored_;
  std::map<proto::Address, proto::PrekeyBundle> bundles_;
  std::uint64_t sent_ = 0;
};

// One receive run over `envelopes` on the vault at `path`, the way receive
// runs it: under the write lock, committed at the end.
inline Result<ReceiveRun> run_receive(const std::filesystem::path& path, const proto::Address& own,
                                      const std::vector<proto::Envelope>& envelopes,
                                      BundleLookup bundles, TrialOrder order) {
  auto vault = Vault::open(path, kScenePassphrase);
  if (!vault) return std::unexpected(std::move(vault.error()));
  auto lock = vault->lock_for_writing();
  if (!lock) return std::unexpected(std::move(lock.error()));
  boost::asio::io_context io;
  auto done =
      boost::asio::co_spawn(io, receive_fetched(*vault, own, envelopes, std::move(bundles), order),
                            boost::asio::use_future);
  io.run();
  auto run = done.get();
  if (!run) return run;
  if (auto r = lock->commit(); !r) return std::unexpected(std::move(r.error()));
  return run;
}

}  // namespace qelvo::client::testing
