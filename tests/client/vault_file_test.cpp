// Creating, opening and inspecting vault files, including files that are not
// vaults, damaged vaults and a vault locked by another connection.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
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
using Kind = CliError::Kind;
using qelvo::testing::damage_meta_index;
using qelvo::testing::run_sql;

// Copies the characters without a terminator, so a literal can be compared with a stored value
// byte for byte. A literal with an embedded NUL would end there, because the string_view is built
// from a plain char pointer.
std::vector<std::uint8_t> bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

TEST(VaultFileTest, CreateOpenAndWrongPassphrase) {
  TempDir dir;
  const auto path = dir / "v.db";
  {
    // The inner block ends the life of the created vault before the opens below, so they work from
    // what has reached the file and share it with no live connection.
    auto vault = Vault::create(path, "hunter2");
    ASSERT_TRUE(vault) << vault.error().message();
    auto salt = vault->meta_get("kdf_salt");
    // meta_get answers in two layers: the outer one says whether the read worked, the inner one
    // whether the key has a row. Both must hold before the size can be taken.
    ASSERT_TRUE(salt && *salt);
    EXPECT_EQ((*salt)->size(), 16u);
    EXPECT_EQ(**vault->meta_get("kdf_algo"), bytes("argon2id"));
    // The comparison is bytewise, so it fixes the stored order as well as the number: a 1 written
    // with its high byte first would be 0, 0, 0, 1 and fail here.
    EXPECT_EQ(**vault->meta_get("vault_version"), (std::vector<std::uint8_t>{1, 0, 0, 0}));
    EXPECT_EQ((**vault->meta_get("verifier")).size(), 51u);
  }
  EXPECT_TRUE(Vault::open(path, "hunter2"));
  // The entry with the trailing space shows that a passphrase is used exactly as given. If open
  // trimmed its input, "hunter2 " would unlock this vault.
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
  // The vault returned by the first create is a temporary that dies with its assertion, so these
  // bytes are read after its connection has gone.
  const auto before = testing::read_file(path);
  auto again = Vault::create(path, "second");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), Kind::VaultExists);
  EXPECT_EQ(testing::read_file(path), before);
  EXPECT_TRUE(Vault::open(path, "first"));
}

// Every entry below `dir` with its bytes and mode: what a read must leave alone.
std::map<std::string, std::pair<std::string, int>> snapshot(const fs::path& dir) {
  // Keys are paths relative to `dir`, so a journal or other side file left behind shows up as an
  // extra entry even when the vault file itself is unchanged.
  std::map<std::string, std::pair<std::string, int>> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string name = fs::relative(e.path(), dir).string();
    // The type is checked before reading because the directory can hold a FIFO, as in
    // ForeignAndDamagedFilesAreRefusedUnchanged, and reading one can block until a writer turns
    // up.
    const std::string bytes = e.is_regular_file() ? testing::read_file(e.path()) : "<not a file>";
    // Size and hash: a mismatch then prints readably.
    out[name] = {
        std::to_string(bytes.size()) + ":" + std::to_string(std::hash<std::string>{}(bytes)),
        testing::mode_of(e.path())};
  }
  return out;
}

// Reading a file that holds no vault creates nothing, adds no table and
// changes no byte; the same file is then still a fine place for a new vault.
TEST(VaultFileTest, ReadsOfFilesWithoutAVaultChangeNothing) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
  };
  const Case cases[] = {
      {"missing", [](const fs::path&) {}},
      {"empty", [](const fs::path& p) { testing::write_file(p, ""); }},
      {"another program's database",
       [](const fs::path& p) {
         run_sql(p,
                 "CREATE TABLE notes (id INTEGER PRIMARY KEY, text TEXT);"
                 "INSERT INTO notes (text) VALUES ('keep me');");
       }},
      {"vault schema without settings",
       [](const fs::path& p) {
         // A failing ASSERT_TRUE returns from this lambda alone. The DELETE is then skipped, but
         // the loop below still goes on with the case.
         ASSERT_TRUE(Vault::create(p, "pw"));
         run_sql(p, "DELETE FROM meta");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir / "v.db";
    c.make(path);
    const auto before = snapshot(dir.path());

    auto opened = Vault::open(path, "pw");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind(), Kind::NoVault);
    // Success holding false is required here, not an error: a file without a vault is an ordinary
    // answer for is_initialized and peek, while open reports the same state as NoVault.
    auto initialized = Vault::is_initialized(path);
    ASSERT_TRUE(initialized) << initialized.error().message();
    EXPECT_FALSE(*initialized);
    auto peek = Vault::peek(path);
    ASSERT_TRUE(peek) << peek.error().message();
    EXPECT_FALSE(peek->label);
    EXPECT_FALSE(peek->address);
    EXPECT_EQ(snapshot(dir.path()), before);

    // This has to follow the second snapshot, since create is the first call in the loop body that
    // is meant to change the file.
    ASSERT_TRUE(Vault::create(path, "pw"));
    EXPECT_TRUE(Vault::open(path, "pw"));
    EXPECT_TRUE(*Vault::is_initialized(path));
  }
}

// A vault whose settings are damaged is never taken for an empty file: no
// read advises a new setup, and a new setup is refused without a change.
TEST(VaultFileTest, DamagedSettingsAreCorruptAndNeverReplaced) {
  TempDir dir;
  const auto good = dir / "good.db";
  // The callback runs as part of create, so the good file already holds an identity row next to
  // its settings when it is copied for the cases.
  ASSERT_TRUE(Vault::create(good, "pw", [](Vault& v) -> Result<void> {
    proto::Address a;
    a.bytes.fill(0x42);
    return v.store_identity(a, "words", 1);
  }));
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
    std::string open_error;  // also what a new setup reports, unless it says the vault exists
    // True for the deleted verifier, where the salt row is still intact and create answers that
    // the vault exists. In the other cases the salt is absent or unreadable, and create reports
    // the same corruption as open.
    bool setup_sees_vault;
  };
  const std::string missing = "corrupt vault data: kdf_salt is missing";
  const Case cases[] = {
      {"salt row deleted", [](auto& p) { run_sql(p, "DELETE FROM meta WHERE k = 'kdf_salt'"); },
       missing, false},
      {"settings table dropped", [](auto& p) { run_sql(p, "DROP TABLE meta"); }, missing, false},
      {"salt key damaged in the index", [](auto& p) { damage_meta_index(p, "kdf_salt"); }, missing,
       false},
      {"salt stored as text",
       [](auto& p) { run_sql(p, "UPDATE meta SET v = 'salt' WHERE k = 'kdf_salt'"); },
       "corrupt vault data: kdf_salt is unreadable", false},
      {"only the device row left",
       [](auto& p) {
         // One row in device is the last trace of a vault here, and it is enough to make the file
         // corrupt. With the tables empty, as in "vault schema without settings" above, the answer
         // is NoVault instead.
         run_sql(p,
                 "DELETE FROM meta; DELETE FROM identity;"
                 "INSERT INTO device (id, account_pickle_enc) VALUES (1, x'00')");
       },
       missing, false},
      {"verifier deleted", [](auto& p) { run_sql(p, "DELETE FROM meta WHERE k = 'verifier'"); },
       "corrupt vault data: verifier is missing", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / "damaged.db";
    // Each case starts from an intact copy at the same path, so damage does not add up. Without
    // overwrite_existing the second copy would throw because the file is already there.
    fs::copy_file(good, path, fs::copy_options::overwrite_existing);
    c.damage(path);
    const auto before = testing::read_file(path);

    auto opened = Vault::open(path, "pw");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), c.open_error);
    auto created = Vault::create(path, "new passphrase");
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().message(),
              c.setup_sees_vault ? CliError::vault_exists().message() : c.open_error);
    auto initialized = Vault::is_initialized(path);
    // An error passes and so does true. A plain false is the one answer that would invite a new
    // setup over the damaged data.
    EXPECT_TRUE(!initialized || *initialized) << "a damaged vault is not uninitialised";
    EXPECT_TRUE(testing::read_file(path) == before) << "the damaged file changed";
  }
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
    // The words are no valid phrase, and storing them still succeeds: the phrase is parsed when
    // load_identity reads it back, and peek has no passphrase to decrypt it with.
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
    // When empty, just the error kind is compared.
    std::string text;
  };
  // The label becomes "ab" followed by FF, a byte that cannot occur in UTF-8, and the address is
  // one byte short of 32. Text in the address column is a wrong cell type, which comes back as Db
  // and not as Corrupt.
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
      // The block closes this connection before peek opens the copy, so the damage is committed
      // and no lock is left.
      auto conn = db::Connection::open(copy, db::OpenMode::Existing, 1000);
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
  // The cases below cut the file at 4096 or overwrite it from there on. A vault of a single page
  // would come through both unchanged, and they would then test an intact file.
  ASSERT_GT(vault_bytes.size(), 4096u);

  struct Case {
    const char* name;
    std::string content;
  };
  std::string damaged_header(vault_bytes.begin(), vault_bytes.end());
  // SQLite recognises a database by its first 16 bytes, so with these replaced the file is no
  // longer taken for one.
  for (std::size_t i = 0; i < 16; ++i) damaged_header[i] = 'X';
  std::string damaged_pages(vault_bytes.begin(), vault_bytes.end());
  // The first page stays whole, header included, so the file still looks like a database and the
  // damage is met when later pages are read.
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
    // An error and a plain false both pass here; what must not come back is a claim that the file
    // holds a vault.
    EXPECT_FALSE(Vault::is_initialized(path).value_or(false));
    EXPECT_EQ(testing::read_file(path), before);
    fs::remove(path);
  }

  fs::create_directory(dir / "a-directory.db");
  ::mkfifo((dir / "fifo.db").c_str(), 0600);
  const auto listing = snapshot(dir.path());
  for (const fs::path& odd : {dir / "a-directory.db", dir / "fifo.db", fs::path("/dev/null")}) {
    SCOPED_TRACE(odd.string());
    auto opened = Vault::open(odd, "pw");
    auto created = Vault::create(odd, "pw");
    for (const auto* r : {&opened, &created}) {
      ASSERT_FALSE(*r);
      EXPECT_EQ(r->error().message(), "io error: the vault path is not a regular file");
    }
    EXPECT_FALSE(Vault::peek(odd));
    EXPECT_FALSE(Vault::is_initialized(odd));
  }
  EXPECT_EQ(snapshot(dir.path()), listing);
  // SQLite names a rollback journal by adding "-journal" to the database path. For /dev/null that
  // lies outside the test directory, where the snapshot does not look.
  EXPECT_FALSE(fs::exists("/dev/null-journal"));
  auto empty = Vault::create("", "pw");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "io error: the vault path is empty");
}

TEST(VaultFileTest, NewFilesAreOwnerOnlyAndExistingModesStay) {
  TempDir dir;
  // Under this mask a file requested with mode 0666 ends up as 0644, so the 0600 below has to come
  // from create itself. A mask of 077 would give 0600 either way and prove nothing.
  testing::ScopedUmask umask(022);
  ASSERT_TRUE(Vault::create(dir / "created.db", "pw"));
  EXPECT_EQ(testing::mode_of(dir / "created.db"), 0600);

  // Through a symbolic link that does not lead anywhere yet.
  fs::create_directory(dir / "real");
  fs::create_symlink(dir / "real" / "target.db", dir / "link.db");
  ASSERT_TRUE(Vault::create(dir / "link.db", "pw"));
  EXPECT_EQ(testing::mode_of(dir / "real" / "target.db"), 0600);
  EXPECT_TRUE(Vault::open(dir / "link.db", "pw"));

  const auto shared = dir / "shared.db";
  testing::write_file(shared, "");
  // The wider mode is set explicitly, so the check below can tell a mode that was kept from one
  // tightened to 0600.
  fs::permissions(shared, fs::perms(0644));
  ASSERT_TRUE(Vault::create(shared, "pw"));
  EXPECT_EQ(testing::mode_of(shared), 0644);
}

// A failed setup step leaves the file as it was, so the same path can be set
// up again.
TEST(VaultFileTest, FailedSetupLeavesNothingBehind) {
  TempDir dir;
  const auto path = dir / "v.db";
  auto failed = Vault::create(path, "pw", [](Vault& v) -> Result<void> {
    proto::Address a;
    // The identity is stored before the failure is returned, so there is a real write for create
    // to undo. The callback's own error then reaches the caller unchanged.
    if (auto r = v.store_identity(a, "words", 1); !r) return r;
    return std::unexpected(CliError::corrupt("setup step failed"));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "corrupt vault data: setup step failed");
  EXPECT_EQ(testing::read_file(path), "");
  EXPECT_FALSE(*Vault::is_initialized(path));
  EXPECT_TRUE(Vault::create(path, "pw"));
}

// Triggers and views stored in a file are never run: a vault file from
// someone else cannot make an ordinary write delete the identity, nor feed a
// read from a query of its choosing.
TEST(VaultFileTest, TriggersAndViewsInTheFileDoNotRun) {
  TempDir dir;
  const auto path = dir / "v.db";
  proto::Address a;
  a.bytes.fill(7);
  ASSERT_TRUE(Vault::create(path, "pw", [&](Vault& v) { return v.store_identity(a, "words", 1); }));
  run_sql(path,
          "CREATE TRIGGER wipe AFTER INSERT ON contacts BEGIN DELETE FROM identity; END;"
          "CREATE VIEW contacts_view AS SELECT * FROM contacts;");
  {
    auto v = Vault::open(path, "pw");
    ASSERT_TRUE(v);
    // The address is not a contact yet, so this call really inserts a row, which is what the
    // trigger waits for. Had it run, load_address would find no identity.
    ASSERT_TRUE(v->ensure_contact(a, 5));
    EXPECT_EQ(*v->load_address(), a);
    // Every connection of the program is opened the way the vault's is.
    auto conn = db::Connection::open(path, db::OpenMode::Existing, 1000);
    ASSERT_TRUE(conn);
    // The view is refused when the statement is prepared, before a row could be read from it.
    EXPECT_FALSE(conn->prepare("SELECT * FROM contacts_view"));
  }

  // Now the view takes the name of a table the vault reads. Opening still works, since the
  // settings are untouched, but load_address fails with Db and does not return the row behind the
  // view.
  run_sql(path,
          "ALTER TABLE identity RENAME TO identity_real;"
          "CREATE VIEW identity AS SELECT * FROM identity_real;");
  auto v = Vault::open(path, "pw");
  ASSERT_TRUE(v);
  auto address = v->load_address();
  ASSERT_FALSE(address);
  EXPECT_EQ(address.error().kind(), Kind::Db);
}

// Another process holding the write lock makes the open wait for the busy
// timeout (five seconds) and then fail as a database error.
TEST(VaultFileTest, LockedVaultFailsAfterTheBusyTimeout) {
  TempDir dir;
  const auto path = dir / "v.db";
  ASSERT_TRUE(Vault::create(path, "pw"));
  auto holder = db::Connection::open(path, db::OpenMode::Existing, 0);
  ASSERT_TRUE(holder);
  // EXCLUSIVE takes the lock at once. A plain BEGIN would wait for the first statement that needs
  // one, and the open below would meet no lock.
  ASSERT_TRUE(holder->exec("BEGIN EXCLUSIVE"));
  auto v = Vault::open(path, "pw");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().kind(), Kind::Db);
  EXPECT_NE(v.error().message().find("locked"), std::string::npos) << v.error().message();
  ASSERT_TRUE(holder->exec("ROLLBACK"));
  // Succeeds with the same path and passphrase once the lock is gone, so the failure above came
  // from the lock.
  EXPECT_TRUE(Vault::open(path, "pw"));
}

}  // namespace
}  // namespace qelvo::client
