/*
 * Builds the default vault path, checks a chosen one, creates the directories above it, and lists
 * or names the vaults in a directory. The default path grows from home_dir through profiles_dir to
 * default_db_path, and resolve_db_path falls back on it when no path is given. Looking and
 * creating are separate steps: resolve_db_path leaves the disk alone, while create_parent_dirs
 * makes directories and picks the owner-only way for the data directory. Nothing is cached, so
 * every call reads the environment and the file system afresh.
 */
#include "client/profiles.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/utf8.h"
#include "client/vault.h"

namespace qelvo::client {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 1024);
  // ERANGE means the buffer is too small for the entry, so it doubles, from 1024 bytes when
  // sysconf gives no hint, until it has reached 1 MiB; an ERANGE after that counts as no home.
  for (;;) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    const int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') {
      return std::nullopt;
    }
    return std::string(found->pw_dir);
  }
}

bool path_exists(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// Compares spellings, not inodes, so it also works before the directory exists: ".qelvo" given
// from /home/u matches /home/u/.qelvo.
bool is_data_dir(const fs::path& dir) {
  auto data = profiles_dir();
  if (!data) return false;
  std::error_code ec;
  const fs::path absolute = fs::absolute(dir, ec);
  return !ec && absolute.lexically_normal() == data->lexically_normal();
}

std::error_code last_error() {
  return {errno, std::system_category()};
}

}  // namespace

Result<fs::path> profiles_dir() {
  auto home = home_dir();
  if (!home) return std::unexpected(CliError::no_home());
  return fs::path(*home) / ".qelvo";
}

Result<fs::path> default_db_path() {
  auto dir = profiles_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  return *dir / "qelvo.db";
}

Result<void> create_private_dirs(const fs::path& dir) {
  fs::path prefix;
  for (const auto& part : dir) {
    prefix /= part;
    // Trying mkdir before looking also accepts a directory that another process creates at the
    // same moment.
    if (::mkdir(prefix.c_str(), 0700) == 0) continue;
    // Saved at once, because the stat below may overwrite errno.
    const std::error_code err = last_error();
    struct stat st {};
    if (err.value() == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      continue;
    }
    return std::unexpected(
        CliError(err.value() == EEXIST ? std::make_error_code(std::errc::not_a_directory) : err));
  }
  return {};
}

Result<fs::path> resolve_db_path(const std::optional<fs::path>& db) {
  fs::path path;
  if (db) {
    path = *db;
  } else {
    auto fallback = default_db_path();
    if (!fallback) return std::unexpected(std::move(fallback.error()));
    path = std::move(*fallback);
  }
  // Refused before any secret is asked for.
  if (auto r = check_vault_path(path); !r) return std::unexpected(std::move(r.error()));
  // Nothing is created here (most commands only read, and a read leaves the
  // file system as it was), but a parent that can never become a directory
  // is reported now rather than after the typing.
  for (fs::path dir = path.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) {
        return std::unexpected(CliError(std::make_error_code(std::errc::not_a_directory)));
      }
      break;
    }
    // Only a missing ancestor lets the climb go on; one that cannot be examined is an error.
    if (errno != ENOENT) return std::unexpected(CliError(last_error()));
    // The root is its own parent, so without this the loop would never end; a relative path ends
    // on the empty path instead.
    if (dir == dir.parent_path()) break;
  }
  return path;
}

Result<void> create_parent_dirs(const fs::path& db) {
  const fs::path parent = db.parent_path();
  // A bare file name lives in the current directory, which needs no creating.
  if (parent.empty()) return {};
  // The data directory holds every identity's vault: owner-only, however it
  // is named.
  if (is_data_dir(parent)) return create_private_dirs(parent);
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected(CliError(ec));
  return {};
}

Result<std::vector<Profile>> list_profiles_in(const fs::path& dir) {
  std::vector<Profile> out;
  if (!path_exists(dir)) return out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(CliError(ec));
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(CliError(ec));
    const fs::path path = it->path();
    if (path.extension() != ".db") continue;
    // A damaged or foreign ".db" file is not a profile, and never an error.
    auto initialized = Vault::is_initialized(path);
    if (!initialized || !*initialized) continue;
    auto peek = Vault::peek(path);
    if (!peek) continue;
    out.push_back(Profile{path, std::move(peek->label), peek->address});
  }
  // A failed increment turns the iterator into the end iterator and stops the loop, so without
  // this check a partial list would pass for a complete one.
  if (ec) return std::unexpected(CliError(ec));
  std::stable_sort(out.begin(), out.end(), [](const Profile& a, const Profile& b) {
    return profile_sort_key(a) < profile_sort_key(b);
  });
  return out;
}

// A label wins even when empty. A stem that is not valid UTF-8 gives an empty key, which sorts
// first.
std::string profile_sort_key(const Profile& profile) {
  if (profile.label) return *profile.label;
  std::string stem = profile.path.stem().native();
  if (base::is_valid_utf8(stem)) return stem;
  return {};
}

// The result holds only a-z, 0-9, '-' and '_', so it cannot add a path separator or an extension.
// "Zoë's Vault!" becomes "zo--s-vault-" and, once its outer dashes are cut, "zo--s-vault"; inner
// dashes are not merged.
std::string slug(std::string_view text) {
  const std::string_view trimmed = base::trim_unicode_space(text);
  std::string out;
  out.reserve(trimmed.size());
  for (const char c : trimmed) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 'A' && b <= 'Z') {
      out += static_cast<char>(b - 'A' + 'a');
    } else if ((b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' || b == '_') {
      out += c;
    } else if ((b & 0xC0) != 0x80) {
      // One dash per character: continuation bytes of a multi-byte character
      // add nothing.
      out += '-';
    }
  }
  const auto first = out.find_first_not_of('-');
  if (first == std::string::npos) return {};
  const auto last = out.find_last_not_of('-');
  return out.substr(first, last - first + 1);
}

// With work.db and work-2.db present, "Work" gives work-3.db. The file is not created here, so a
// second call before the caller creates it returns the same path.
fs::path new_profile_path(const fs::path& dir, std::optional<std::string_view> name) {
  std::string base = name ? slug(*name) : std::string();
  if (base.empty()) base = "profile";
  fs::path candidate = dir / (base + ".db");
  for (unsigned n = 2; path_exists(candidate); ++n) {
    candidate = dir / (base + "-" + std::to_string(n) + ".db");
  }
  return candidate;
}

}  // namespace qelvo::client
