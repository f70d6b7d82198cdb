// The prekey bundle an identity publishes to a relay so that others can open
// sessions with it while it is offline.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "proto/codec.h"
#include "proto/keys.h"

namespace qelvo::proto {

struct OneTimePrekey {
  std::uint32_t id = 0;
  Key32 key{};

  static constexpr std::string_view debug_name = "OneTimePrekey";
  static constexpr auto cbor_fields() {
    return std::make_tuple(field("id", &OneTimePrekey::id), field("key", &OneTimePrekey::key));
  }
  friend bool operator==(const OneTimePrekey&, const OneTimePrekey&) = default;
};

struct PrekeyBundle {
  Key32 identity_key{};
  Key32 signed_prekey{};
  Sig64 signed_prekey_sig{};
  std::uint32_t signed_prekey_id = 0;
  std::vector<OneTimePrekey> one_time_prekeys;
  // The prekeys extension: a key the device keeps for good, handed out when
  // no one-time prekey is left. Only a relay that names the extension is
  // sent one, and a relay never returns it inside a bundle.
  Extension<OneTimePrekey> fallback_prekey;

  static constexpr std::string_view debug_name = "PrekeyBundle";
  static constexpr auto cbor_fields() {
    return std::make_tuple(field("identity_key", &PrekeyBundle::identity_key),
                           field("signed_prekey", &PrekeyBundle::signed_prekey),
                           field("signed_prekey_sig", &PrekeyBundle::signed_prekey_sig),
                           field("signed_prekey_id", &PrekeyBundle::signed_prekey_id),
                           field("one_time_prekeys", &PrekeyBundle::one_time_prekeys),
                           field("fallback_prekey", &PrekeyBundle::fallback_prekey));
  }
  friend bool operator==(const PrekeyBundle&, const PrekeyBundle&) = default;
};

std::string debug(const OneTimePrekey& prekey);
std::string debug(const PrekeyBundle& bundle);

}  // namespace qelvo::proto
