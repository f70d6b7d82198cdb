// The vault's members that take or give Olm objects: each turns the object
// into the bytes vault.cpp seals and stores, or back.
#include "client/vault.h"

namespace qelvo::client {

// The vault hands out only the mnemonic text, in a Secret that is released when this call returns;
// the key pair is computed from it here.
Result<core::Identity> Vault::load_identity() {
  auto mnemonic = load_mnemonic();
  if (!mnemonic) return std::unexpected(std::move(mnemonic.error()));
  auto identity = core::Identity::from_mnemonic(mnemonic->view());
  // An error from load_mnemonic passes on as it is, while one from core is wrapped in CliError.
  // The other members here keep the same split.
  if (!identity) return std::unexpected(CliError(identity.error()));
  return std::move(*identity);
}

// The result is a separate object: keys it later makes or uses up reach the vault only through
// store_device.
Result<core::Device> Vault::load_device() {
  auto pickle = load_device_pickle();
  if (!pickle) return std::unexpected(std::move(pickle.error()));
  auto device = core::Device::from_pickle_bytes(pickle->bytes());
  if (!device) return std::unexpected(CliError(device.error()));
  return std::move(*device);
}

// The session is pickled before the database is touched, so one that cannot be pickled leaves the
// peer's stored row as it was.
Result<void> Vault::store_session(const proto::Address& peer, const core::Session& session,
                                  const proto::Key32& peer_curve, std::int64_t updated_at) {
  auto pickle = session.to_pickle_bytes();
  if (!pickle) return std::unexpected(CliError(pickle.error()));
  return store_session_pickle(peer, pickle->bytes(), peer_curve, updated_at);
}

Result<std::optional<std::pair<core::Session, proto::Key32>>> Vault::load_session(
    const proto::Address& peer) {
  using Found = std::optional<std::pair<core::Session, proto::Key32>>;
  auto stored = load_session_pickle(peer);
  if (!stored) return std::unexpected(std::move(stored.error()));
  // Here `stored` tells whether the read worked and `*stored` whether the peer has a row. No row
  // is a success with an empty optional; without this test the next step would read through that
  // empty optional.
  if (!*stored) return Found{};
  auto session = core::Session::from_pickle_bytes((*stored)->first.bytes());
  if (!session) return std::unexpected(CliError(session.error()));
  return Found{std::in_place, std::move(*session), (*stored)->second};
}

// The state is pickled as it stands at this call. The caller chooses `session_id`, and
// update_retired must be given the same one to reach this row.
Result<void> Vault::retire_session(const proto::Address& peer, std::string_view session_id,
                                   const core::Session& session, const proto::Key32& peer_curve,
                                   std::int64_t now) {
  auto pickle = session.to_pickle_bytes();
  if (!pickle) return std::unexpected(CliError(pickle.error()));
  return retire_session_pickle(peer, session_id, pickle->bytes(), peer_curve, now);
}

// Decrypting moves a ratchet on, so the new state has to replace the stored one. Passing `now`
// also renews the time that prune_retired goes by.
Result<void> Vault::update_retired(std::string_view session_id, const core::Session& session,
                                   std::int64_t now) {
  auto pickle = session.to_pickle_bytes();
  if (!pickle) return std::unexpected(CliError(pickle.error()));
  return update_retired_pickle(session_id, pickle->bytes(), now);
}

}  // namespace qelvo::client
