// The two ways a vault comes to be: a new identity, or one restored from
// its mnemonic; each gets a fresh Olm device. Apart from the other commands
// because only these need Olm, which the vault-only front does not load.
#include "base/clock.h"
#include "client/commands.h"
#include "client/profiles.h"
#include "core/device.h"
#include "core/identity.h"

namespace qelvo::client {
namespace {

namespace fs = std::filesystem;
using base::now_unix;

Result<void> store_new_device(Vault& vault) {
  const core::Device device = core::Device::create();
  auto pickle = device.to_pickle_bytes();
  if (!pickle) return std::unexpected(CliError(pickle.error()));
  return vault.store_device(pickle->bytes());
}

}  // namespace

Result<InitOutcome> init(const fs::path& path, std::string_view passphrase) {
  // Generated inside the setup, after the vault was found not to exist, so a
  // refused init draws no identity.
  std::optional<InitOutcome> outcome;
  if (auto r = create_parent_dirs(path); !r) return std::unexpected(std::move(r.error()));
  auto vault = Vault::create(path, passphrase, [&](Vault& v) -> Result<void> {
    auto generated = core::Identity::generate(false);
    const proto::Address address = generated.identity.address();
    if (auto r = v.store_identity(address, generated.mnemonic.view(), now_unix()); !r) return r;
    if (auto r = store_new_device(v); !r) return r;
    outcome.emplace(InitOutcome{std::move(generated.mnemonic), address});
    return {};
  });
  if (!vault) return std::unexpected(std::move(vault.error()));
  return std::move(*outcome);
}

Result<proto::Address> import(const fs::path& path, std::string_view passphrase,
                              std::string_view mnemonic) {
  // Checked before the path is touched, so a mistyped phrase leaves no file.
  auto identity = core::Identity::from_mnemonic(mnemonic);
  if (!identity) return std::unexpected(CliError(identity.error()));
  const proto::Address address = identity->address();
  if (auto r = create_parent_dirs(path); !r) return std::unexpected(std::move(r.error()));
  auto vault = Vault::create(path, passphrase, [&](Vault& v) -> Result<void> {
    if (auto r = v.store_identity(address, mnemonic, now_unix()); !r) return r;
    return store_new_device(v);
  });
  if (!vault) return std::unexpected(std::move(vault.error()));
  return address;
}

}  // namespace qelvo::client
