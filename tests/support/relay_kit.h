// What tests of the relay need to play a client: identities that sign,
// signed prekey bundles, and envelopes with a solved proof of work.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "proto/address.h"
#include "proto/envelope.h"
#include "proto/pow.h"
#include "proto/prekey.h"

namespace qelvo::testing {

struct TestIdentity {
  TestIdentity() {
    auto seed = base::random_secret(base::kEd25519SeedBytes);
    auto pair = base::ed25519_keypair_from_seed(
        std::span<const std::uint8_t, base::kEd25519SeedBytes>(seed.data(), seed.size()));
    public_key = pair.public_key;
    secret_key = std::move(pair.secret_key);
  }

  proto::Key32 public_key{};
  base::Secret secret_key;

  proto::Address address() const { return proto::Address{public_key}; }

  proto::Sig64 sign(std::span<const std::uint8_t> message) const {
    return base::ed25519_sign(secret_key, message);
  }

  // A bundle as a device publishes it: a signed Curve25519-sized key and
  // `count` one-time keys, fresh random bytes each.
  proto::PrekeyBundle bundle(std::size_t count) const {
    proto::PrekeyBundle b;
    b.identity_key = public_key;
    base::random_bytes(b.signed_prekey);
    b.signed_prekey_sig = sign(b.signed_prekey);
    b.signed_prekey_id = 1;
    for (std::size_t i = 0; i < count; ++i) {
      proto::OneTimePrekey k;
      k.id = static_cast<std::uint32_t>(i);
      base::random_bytes(k.key);
      b.one_time_prekeys.push_back(k);
    }
    return b;
  }
};

// An envelope with an unsolved proof; `tag` makes envelopes distinct.
inline proto::Envelope unsolved_envelope(const proto::Address& to, std::string_view tag,
                                         std::uint64_t sent_at = 1'700'000'000) {
  proto::Envelope e;
  e.v = 1;
  e.recipient = to;
  e.msg_kind = proto::WireMsgKind::Normal;
  e.olm_message.assign(tag.begin(), tag.end());
  e.sent_at = sent_at;
  return e;
}

inline proto::Envelope solved_envelope(const proto::Address& to, std::string_view tag,
                                       std::uint8_t difficulty = 18,
                                       std::uint64_t sent_at = 1'700'000'000) {
  auto e = unsolved_envelope(to, tag, sent_at);
  proto::solve_pow(e, difficulty);
  return e;
}

// `count` distinct envelopes for `to` ("<prefix>0", "<prefix>1", ...),
// solved side by side: the proof is the slow part. One single-threaded
// search per worker, at most eight workers, so that hundreds of envelopes
// do not start hundreds of searches on a shared machine.
inline std::vector<proto::Envelope> solved_envelopes(const proto::Address& to, std::size_t count,
                                                     std::string_view prefix,
                                                     std::uint8_t difficulty = 18) {
  std::vector<proto::Envelope> v(count);
  std::atomic<std::size_t> next{0};
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
  std::vector<std::jthread> workers;
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (std::size_t i; (i = next++) < count;) {
        v[i] = unsolved_envelope(to, std::string(prefix) + std::to_string(i));
        proto::detail::solve_pow_with_threads(v[i], difficulty, 1);
      }
    });
  }
  return v;
}

inline proto::Key32 id_of(const proto::Envelope& e) {
  return proto::envelope_id(e);
}

}  // namespace qelvo::testing
