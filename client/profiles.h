// Where vault files live: the data directory "~/.qelvo", the command line's
// default vault in it, and the profile list the guided menu shows (read
// without any passphrase).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/error.h"
#include "proto/address.h"

namespace qelvo::client {

struct Profile {
  std::filesystem::path path;
  std::optional<std::string> label;
  std::optional<proto::Address> address;
};

// $HOME (or the password database when it is unset or empty) joined with ".qelvo".
Result<std::filesystem::path> profiles_dir();
Result<std::filesystem::path> default_db_path();

// Creates `dir` and its missing ancestors owner-only (0700); existing
// directories keep their mode. The data directory is made this way because it
// holds every identity's vault.
Result<void> create_private_dirs(const std::filesystem::path& dir);

// The given path or the default one. Creates nothing: an empty path, one
// naming something other than a regular file (check_vault_path), and one
// whose nearest existing ancestor is not a directory are refused.
Result<std::filesystem::path> resolve_db_path(const std::optional<std::filesystem::path>& db);

// Creates the missing directories above a new vault file `db` (the data
// directory owner-only, however it is named; others with the process's
// defaults). Only the commands that set up a vault call it.
Result<void> create_parent_dirs(const std::filesystem::path& db);

// Every initialized vault "*.db" in `dir`, sorted by profile_sort_key. A missing
// directory is an empty list; a file that is not a vault is skipped.
Result<std::vector<Profile>> list_profiles_in(const std::filesystem::path& dir);

// dir/<slug>.db, or dir/<slug>-2.db, -3, ... whichever does not exist yet
// ("profile" when the name gives no usable characters).
std::filesystem::path new_profile_path(const std::filesystem::path& dir,
                                       std::optional<std::string_view> name);

std::string slug(std::string_view text);
std::string profile_sort_key(const Profile& profile);

}  // namespace qelvo::client
