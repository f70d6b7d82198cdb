/*
 * Covers the life of a profile file before it is opened: naming it, finding it in a directory,
 * resolving its path and creating its parent directories. Each test that touches the disk works in
 * its own temporary directory, and those that depend on the home directory override it for a
 * scope. Several tests check side effects as well as results: listing and resolving must leave the
 * directory as it was, while creating parents must set the right modes.
 */
#include "client/profiles.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "client/vault.h"
#include "tests/client/temp_dir.h"
#include "tests/support/vault_damage.h"

namespace qelvo::client {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(ProfilesTest, Slug) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // Inner runs of dashes are kept, while those at the ends are trimmed: "My Work!" passes through
  // "my-work-" to "my-work". Underscores survive even at the ends. Input with nothing usable gives
  // an empty slug.
  const Case cases[] = {
      {"  My Work!  ", "my-work"},
      {"a  b", "a--b"},
      {"\xE5\xB7\xA5\xE4\xBD\x9C", ""},         // two Chinese characters
      {"Caf\xC3\xA9 au lait", "caf--au-lait"},  // one dash per character, not per byte
      {"__Keep_this-1__", "__keep_this-1__"},
      {"\xE3\x80\x80tab\there\xE3\x80\x80", "tab-here"},  // ideographic spaces are trimmed
      {"---", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(slug(c.in), c.out) << c.in;
}

TEST(ProfilesTest, NewProfilePathSkipsTakenNames) {
  TempDir dir;
  EXPECT_EQ(new_profile_path(dir.path(), std::nullopt), dir / "profile.db");
  testing::write_file(dir / "profile.db", "");
  testing::write_file(dir / "profile-2.db", "");
  EXPECT_EQ(new_profile_path(dir.path(), std::nullopt), dir / "profile-3.db");
  // The slug of this name is empty, so the default stem is used and numbering continues past the
  // two taken files.
  EXPECT_EQ(new_profile_path(dir.path(), "\xE5\xB7\xA5\xE4\xBD\x9C"), dir / "profile-3.db");
  fs::create_directory(dir / "work.db");  // any file-system object counts as taken
  EXPECT_EQ(new_profile_path(dir.path(), " Work "), dir / "work-2.db");
}

TEST(ProfilesTest, ListsInitializedVaultsSortedByLabelOrName) {
  TempDir dir;
  // A directory that does not exist is an empty list, not an error.
  EXPECT_TRUE(list_profiles_in(dir / "missing")->empty());

  proto::Address addr_b;
  addr_b.bytes.fill(0xB0);
  // The vault object goes out of scope when the call returns, before the directory is snapshotted.
  // An ASSERT inside leaves only this lambda, not the whole test.
  auto make = [&](const std::string& file, std::optional<std::string> label,
                  const proto::Address* address) {
    auto v = Vault::create(dir / file, "pw");
    ASSERT_TRUE(v) << file;
    if (label) {
      ASSERT_TRUE(v->meta_set("label", std::vector<std::uint8_t>(label->begin(), label->end())));
    }
    if (address) {
      ASSERT_TRUE(v->store_identity(*address, "words", 1));
    }
  };
  make("x1.db", "b", &addr_b);
  make("x2.db", "a", nullptr);
  make("c.db", std::nullopt, nullptr);
  make("Zed.db", std::nullopt, nullptr);
  make("x3.db", "alpha", nullptr);
  // This vault and the next are valid; only their file extensions keep them out of the list.
  make("upper.DB", "upper case extension", nullptr);
  make("novault.txt", "wrong extension", nullptr);
  testing::write_file(dir / "notes.db", "not a database");
  testing::write_file(dir / "empty.db", "");
  qelvo::testing::run_sql(dir / "other.db", "CREATE TABLE t (x); INSERT INTO t VALUES (1)");
  {
    ASSERT_TRUE(Vault::create(dir / "unset.db", "pw"));  // a vault's tables without a vault
    qelvo::testing::run_sql(dir / "unset.db", "DELETE FROM meta");
  }
  fs::create_directory(dir / "folder.db");
  // A plain open of a FIFO for reading blocks until a writer appears, so a listing that tried it
  // would hang here.
  ASSERT_EQ(::mkfifo((dir / "fifo.db").c_str(), 0600), 0);
  // Records every entry with its contents, so the comparison notices rewritten files as well as
  // side files left behind by opening a database.
  std::map<fs::path, std::string> before;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    before[e.path()] = e.is_regular_file() ? testing::read_file(e.path()) : "";
  }

  auto profiles = list_profiles_in(dir.path());
  ASSERT_TRUE(profiles) << profiles.error().message();
  std::map<fs::path, std::string> after;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    after[e.path()] = e.is_regular_file() ? testing::read_file(e.path()) : "";
  }
  EXPECT_TRUE(after == before) << "listing profiles created or changed a file";
  std::vector<std::string> keys;
  for (const auto& p : *profiles) keys.push_back(profile_sort_key(p));
  // Keys sort by byte value, which puts "Zed" before "a". "Zed" and "c" are file stems, the others
  // labels, so index 3 is x1.db and index 4 is the unlabelled c.db.
  EXPECT_EQ(keys, (std::vector<std::string>{"Zed", "a", "alpha", "b", "c"}));
  EXPECT_EQ((*profiles)[3].path, dir / "x1.db");
  EXPECT_EQ((*profiles)[3].address, addr_b);
  EXPECT_FALSE((*profiles)[4].label);
}

TEST(ProfilesTest, SortKeyPrefersLabelEvenWhenEmpty) {
  EXPECT_EQ(profile_sort_key(Profile{"/d/zz.db", std::string(), std::nullopt}), "");
  EXPECT_EQ(profile_sort_key(Profile{"/d/zz.db", std::nullopt, std::nullopt}), "zz");
  // The byte 0xFF is never valid in UTF-8, and such a stem yields an empty key.
  EXPECT_EQ(profile_sort_key(Profile{"/d/\xFFzz.db", std::nullopt, std::nullopt}), "");
}

TEST(ProfilesTest, DataDirectoryFollowsHome) {
  TempDir home;
  {
    testing::ScopedHome scoped(home.path().string());
    EXPECT_EQ(*profiles_dir(), home / ".qelvo");
    EXPECT_EQ(*default_db_path(), home / ".qelvo" / "qelvo.db");
  }
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(1 << 14);
  // getpwuid_r returns 0 even when no entry matches, so the result pointer is checked too. The
  // strings it finds live in buf, which must outlast the use of pw_dir below.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    GTEST_SKIP() << "no password entry for this user";
  }
  // With an empty or absent home value, the directory comes from the password entry instead.
  for (const std::optional<std::string>& value :
       {std::optional<std::string>(""), std::optional<std::string>()}) {
    testing::ScopedHome scoped(value);
    auto dir = profiles_dir();
    ASSERT_TRUE(dir);
    EXPECT_EQ(*dir, fs::path(found->pw_dir) / ".qelvo");
  }
}

// Resolving only names the file: the commands that merely read must leave
// the file system as they found it. Paths that can never hold a vault are
// refused here, before anything is typed.
TEST(ProfilesTest, ResolveDbPathCreatesNothing) {
  TempDir home;
  testing::ScopedHome scoped(home.path().string());
  testing::write_file(home / "file", "");
  fs::create_directory(home / "dir.db");
  struct Case {
    std::optional<fs::path> given;
    std::optional<fs::path> resolved;  // none: refused as an Io error
  };
  // Missing parents are accepted, as in a/b/v.db. A regular file anywhere among the parents, an
  // existing directory at the path itself and an empty path are refused.
  const Case cases[] = {
      {std::nullopt, home / ".qelvo" / "qelvo.db"},
      {home / "a" / "b" / "v.db", home / "a" / "b" / "v.db"},
      {fs::path("bare.db"), fs::path("bare.db")},
      {home / "file" / "v.db", std::nullopt},
      {home / "file" / "deeper" / "v.db", std::nullopt},
      {home / "dir.db", std::nullopt},
      {fs::path(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given ? c.given->string() : "(default)");
    auto path = resolve_db_path(c.given);
    if (c.resolved) {
      ASSERT_TRUE(path) << path.error().message();
      EXPECT_EQ(*path, *c.resolved);
    } else {
      ASSERT_FALSE(path);
      EXPECT_EQ(path.error().kind(), CliError::Kind::Io);
    }
  }
  std::vector<fs::path> entries;
  for (const auto& e : fs::directory_iterator(home.path())) entries.push_back(e.path());
  // Directory iteration has no fixed order, so the entries are sorted before comparing. The
  // absence of .qelvo shows that resolving the default path did not create it.
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<fs::path>{home / "dir.db", home / "file"}));
}

TEST(ProfilesTest, CreateParentDirsKeepsTheDataDirectoryPrivate) {
  TempDir home;
  testing::ScopedHome scoped(home.path().string());
  // Under this umask a plainly created directory gets 0755, so a mode of 0700 below has to be set
  // on purpose.
  testing::ScopedUmask umask(022);

  ASSERT_TRUE(create_parent_dirs(*default_db_path()));
  EXPECT_EQ(testing::mode_of(home / ".qelvo"), 0700);
  EXPECT_FALSE(fs::exists(*default_db_path()));

  // An existing data directory keeps its mode.
  fs::permissions(home / ".qelvo", fs::perms(0750));
  ASSERT_TRUE(create_parent_dirs(*default_db_path()));
  EXPECT_EQ(testing::mode_of(home / ".qelvo"), 0750);

  // The data directory named explicitly is still made owner-only.
  fs::remove(home / ".qelvo");
  ASSERT_TRUE(create_parent_dirs(home / ".qelvo" / "work.db"));
  EXPECT_EQ(testing::mode_of(home / ".qelvo"), 0700);

  // Outside the data directory the umask alone decides: 0777 without 022 is 0755.
  ASSERT_TRUE(create_parent_dirs(home / "a" / "b" / "v.db"));
  EXPECT_EQ(testing::mode_of(home / "a" / "b"), 0755);
  // A bare file name has no parent to create, which counts as success.
  EXPECT_TRUE(create_parent_dirs(fs::path("bare.db")));

  testing::write_file(home / "file", "");
  auto blocked = create_parent_dirs(home / "file" / "v.db");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind(), CliError::Kind::Io);
}

TEST(ProfilesTest, UnresolvableDataDirectoryIsAnIoError) {
  TempDir home;
  testing::write_file(home / ".qelvo", "a file where the directory should be");
  testing::ScopedHome scoped(home.path().string());
  // The default path would lie beneath a regular file, so resolving fails before any vault is
  // opened.
  auto path = resolve_db_path(std::nullopt);
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().kind(), CliError::Kind::Io);
}

}  // namespace
}  // namespace qelvo::client
