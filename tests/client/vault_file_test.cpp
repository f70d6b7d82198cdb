// Creating, opening and inspecting vault files, including files that are not
// vaults, damaged vaults and a vault locked by another connection.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "client/vault.h"
#include "tests/client/temp_dir.h"

namespace qelvo::client {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using Kind = CliError::Kind;

std::vector<std::uint8_t> bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

std::vector<std::string> table_names(const fs::path& path) {
  auto conn = db::Connection::open(path.string(), 1000);
  EXPECT_TRUE(conn);
  auto stmt = conn->prepare("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
  std::vector<std::string> names;
  while (*stmt->step()) names.push_back(**stmt->column_text(0));
  return names;
}

TEST(VaultFileTest, CreateOpenAndWrongPassphrase) {
  TempDir dir;
  const auto path = dir / "v.db";
  {
    auto vault = Vault::create(path, "hunter2");
    ASSERT_TRUE(vault) << vault.error().message();
    auto salt = vault->meta_get("kdf_salt");
    ASSERT_TRUE(salt && *salt);
    EXPECT_EQ((*salt)->size(), 16u);
    EXPECT_EQ(**vault->meta_get("kdf_algo"), bytes("argon2id"));
    EXPECT_EQ(**vault->meta_get("vault_version"), (std::vector<std::uint8_t>{1, 0, 0, 0}));
    EXPECT_EQ((**vault->meta_get("verifier")).size(), 51u);
  }
  EXPECT_TRUE(Vault::open(path, "hunter2"));
  for (const char* wrong : {"hunter3", "", "hunter2 "}) {
    auto v = Vault::open(path, wrong);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().kind(), Kind::BadPassphrase) << wrong;
  }
  EXPECT_TRUE(*Vault::is_initialized(path));
}

TEST(VaultFileTest, CreateRefusesAnExistingVaultAndChangesNothing) {
  TempDir dir;
  const auto path = dir / "v.db";
  ASSERT_TRUE(Vault::create(path, "first"));
  const auto before = testing::read_file(path);
  auto again = Vault::create(path, "second");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), Kind::VaultExists);
  EXPECT_EQ(testing::read_file(path), before);
  EXPECT_TRUE(Vault::open(path, "first"));
}

TEST(VaultFileTest, OpenOnAMissingPathLeavesAnEmptyDatabase) {
  TempDir dir;
  const auto path = dir / "new.db";
  EXPECT_FALSE(*Vault::is_initialized(path));
  EXPECT_FALSE(fs::exists(path)) << "the initialisation test must not create the file";

  auto v = Vault::open(path, "pw");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().kind(), Kind::NoVault);
  EXPECT_EQ(table_names(path),
            (std::vector<std::string>{"contacts", "device", "identity", "messages", "meta",
                                      "sessions", "sqlite_sequence"}));
  EXPECT_FALSE(*Vault::is_initialized(path));

  auto peek = Vault::peek(path);
  ASSERT_TRUE(peek);
  EXPECT_FALSE(peek->label);
  EXPECT_FALSE(peek->address);

  // An uninitialized database is a valid place to create a vault.
  EXPECT_TRUE(Vault::create(path, "pw"));
  EXPECT_TRUE(Vault::open(path, "pw"));
}

TEST(VaultFileTest, PeekReadsLabelAndAddressWithoutThePassphrase) {
  TempDir dir;
  const auto path = dir / "v.db";
  proto::Address address;
  address.bytes.fill(0xAB);
  {
    auto vault = Vault::create(path, "pw");
    ASSERT_TRUE(vault);
    ASSERT_TRUE(vault->meta_set("label", bytes("Work \xE5\xB7\xA5\xE4\xBD\x9C")));
    ASSERT_TRUE(vault->store_identity(address, "not checked here", 1));
  }
  auto peek = Vault::peek(path);
  ASSERT_TRUE(peek) << peek.error().message();
  EXPECT_EQ(peek->label, "Work \xE5\xB7\xA5\xE4\xBD\x9C");
  EXPECT_EQ(peek->address, address);

  struct Case {
    const char* name;
    const char* sql;
    Kind kind;
    std::string text;
  };
  const Case cases[] = {
      {"label not UTF-8", "UPDATE meta SET v = x'6162ff' WHERE k = 'label'", Kind::Corrupt,
       "corrupt vault data: label is not valid UTF-8"},
      {"short address", "UPDATE identity SET address = zeroblob(31)", Kind::Corrupt,
       "corrupt vault data: stored address is not 32 bytes"},
      {"address as text", "UPDATE identity SET address = 'qelvo1abc'", Kind::Db, ""},
  };
  for (const auto& c : cases) {
    const auto copy = dir / (std::string(c.name) + ".db");
    fs::copy_file(path, copy);
    {
      auto conn = db::Connection::open(copy.string(), 1000);
      ASSERT_TRUE(conn->exec(c.sql)) << c.name;
    }
    auto bad = Vault::peek(copy);
    ASSERT_FALSE(bad) << c.name;
    EXPECT_EQ(bad.error().kind(), c.kind) << c.name;
    if (!c.text.empty()) {
      EXPECT_EQ(bad.error().message(), c.text);
    }
  }
}

// Whatever sits at the path, every operation answers with an error value and
// leaves the bytes as they were.
TEST(VaultFileTest, ForeignAndDamagedFilesAreRefusedUnchanged) {
  TempDir dir;
  const auto good = dir / "good.db";
  ASSERT_TRUE(Vault::create(good, "pw"));
  const auto vault_bytes = testing::read_file(good);
  ASSERT_GT(vault_bytes.size(), 4096u);

  struct Case {
    const char* name;
    std::string content;
  };
  std::string damaged_header(vault_bytes.begin(), vault_bytes.end());
  for (std::size_t i = 0; i < 16; ++i) damaged_header[i] = 'X';
  std::string damaged_pages(vault_bytes.begin(), vault_bytes.end());
  for (std::size_t i = 4096; i < damaged_pages.size(); ++i) damaged_pages[i] = '\x5a';
  const Case cases[] = {
      {"text file", "just some notes\nnot a database\n"},
      {"truncated to its header", std::string(vault_bytes.begin(), vault_bytes.begin() + 100)},
      {"truncated to one page", std::string(vault_bytes.begin(), vault_bytes.begin() + 4096)},
      {"damaged header", damaged_header},
      {"damaged pages", damaged_pages},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / "bad.db";
    testing::write_file(path, c.content);
    const auto before = testing::read_file(path);

    auto opened = Vault::open(path, "pw");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind(), Kind::Db);
    auto created = Vault::create(path, "pw");
    EXPECT_FALSE(created);
    EXPECT_FALSE(Vault::peek(path));
    EXPECT_FALSE(Vault::is_initialized(path).value_or(false));
    EXPECT_EQ(testing::read_file(path), before);
    fs::remove(path);
  }

  const auto sub = dir / "a-directory.db";
  fs::create_directory(sub);
  auto opened = Vault::open(sub, "pw");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind(), Kind::Db);
  auto created = Vault::create(sub, "pw");
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().kind(), Kind::Db);
  EXPECT_TRUE(fs::is_empty(sub));
}

TEST(VaultFileTest, NewFilesAreOwnerOnlyAndExistingModesStay) {
  TempDir dir;
  testing::ScopedUmask umask(022);
  ASSERT_TRUE(Vault::create(dir / "created.db", "pw"));
  EXPECT_EQ(testing::mode_of(dir / "created.db"), 0600);
  EXPECT_FALSE(Vault::open(dir / "opened.db", "pw"));
  EXPECT_EQ(testing::mode_of(dir / "opened.db"), 0600);

  const auto shared = dir / "shared.db";
  testing::write_file(shared, "");
  fs::permissions(shared, fs::perms(0644));
  ASSERT_TRUE(Vault::create(shared, "pw"));
  EXPECT_EQ(testing::mode_of(shared), 0644);
}

// Another process holding the write lock makes the open wait for the busy
// timeout (five seconds) and then fail as a database error.
TEST(VaultFileTest, LockedVaultFailsAfterTheBusyTimeout) {
  TempDir dir;
  const auto path = dir / "v.db";
  ASSERT_TRUE(Vault::create(path, "pw"));
  auto holder = db::Connection::open(path.string(), 0);
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->exec("BEGIN EXCLUSIVE"));
  auto v = Vault::open(path, "pw");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().kind(), Kind::Db);
  EXPECT_NE(v.error().message().find("locked"), std::string::npos) << v.error().message();
  ASSERT_TRUE(holder->exec("ROLLBACK"));
  EXPECT_TRUE(Vault::open(path, "pw"));
}

}  // namespace
}  // namespace qelvo::client
