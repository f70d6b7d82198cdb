// Whole-program tests: the built binary, a temporary HOME, secrets from the
// environment or a pipe, and every byte of output checked.
#include <sqlite3.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "tests/e2e/program.h"

namespace qelvo::e2e {
namespace {

// UTF-8 bytes of U+2014, spelled as escapes so the exact comparisons below do not depend on the
// encoding of this source file.
const char* const kEmDash = "\xE2\x80\x94";

// GoogleTest builds a new fixture object for each test, so `home` is a new directory every time
// and no vault carries over from one test to the next. Runs made through qelvo() get that
// directory as HOME, which keeps default paths inside it.
class Qelvo : public ::testing::Test {
 protected:
  TempDir home;

  Outcome qelvo(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                std::optional<std::string> input = std::nullopt) {
    // emplace leaves an existing key alone, so a HOME supplied by the caller wins over the
    // temporary one.
    env.emplace("HOME", home.path().string());
    return run_qelvo({std::move(args), std::move(env), std::move(input)});
  }
  // The map is returned by value, so a test can add further variables, such as QELVO_MNEMONIC,
  // before the run.
  std::map<std::string, std::string> pass(const std::string& p = "correct horse") {
    return {{"QELVO_PASSPHRASE", p}};
  }
  std::string db(const std::string& name = "v.db") { return (home / name).string(); }

  // Creates a vault and returns its address and mnemonic.
  std::pair<std::string, std::string> init(const std::string& path,
                                           const std::string& p = "correct horse") {
    const Outcome r = qelvo({"init", "--db", path}, pass(p));
    EXPECT_EQ(r.status, 0) << r.err;
    // regex_match must consume the whole output, so any extra or missing byte fails. The class
    // after "qelvo1" is the bech32 alphabet, which has no 1, b, i or o; the 58 characters are 52
    // of data and 6 of checksum. The mnemonic is eleven words each followed by a space, then a
    // twelfth.
    static const std::regex shape(
        "New identity created\\.\n\nAddress: (qelvo1[02-9ac-hj-np-z]{58})\n\n"
        "Recovery mnemonic \\(WRITE THIS DOWN OFFLINE \xE2\x80\x94 it is shown only once,\n"
        "and anyone who has it controls your identity\\):\n\n"
        "    ((?:[a-z]+ ){11}[a-z]+)\n\nVault stored at: (.*)\n");
    std::smatch m;
    EXPECT_TRUE(std::regex_match(r.out, m, shape)) << r.out;
    // A match has four entries, the whole text and three groups, while a failed one has none.
    // EXPECT_TRUE does not stop the function, so this return keeps m[1] to m[3] from being read
    // after a mismatch; the caller then sees two empty strings.
    if (m.size() != 4) return {};
    EXPECT_EQ(m[3].str(), path);
    EXPECT_EQ(r.err, "");
    return {m[1].str(), m[2].str()};
  }
};

TEST_F(Qelvo, InitThenWhoamiThenImportElsewhereGivesTheSameAddress) {
  const auto [address, mnemonic] = init(db());
  ASSERT_FALSE(address.empty());

  const Outcome who = qelvo({"whoami", "--db", db()}, pass());
  EXPECT_EQ(who.status, 0);
  EXPECT_EQ(who.out, address + "\n");
  EXPECT_EQ(who.err, "");

  // The dispatcher trims what the environment hands over.
  auto env = pass("another");
  env["QELVO_MNEMONIC"] = "  " + mnemonic + " \n";
  // The second vault has its own passphrase, so the equal address can come only from the mnemonic.
  // Here --db stands before the command, where the other runs put it after, and both positions
  // must work.
  const Outcome imp = qelvo({"--db", db("second.db"), "import"}, env);
  EXPECT_EQ(imp.status, 0) << imp.err;
  EXPECT_EQ(imp.out, "Identity imported.\nAddress: " + address +
                         "\nVault stored at: " + db("second.db") + "\n");
  EXPECT_EQ(imp.err, "");
}

TEST_F(Qelvo, ImportReadsOneLineFromStandardInput) {
  const auto [address, mnemonic] = init(db());
  // The tab and spaces around the phrase are trimmed, and "rest" on the second line must not
  // become part of it.
  const Outcome imp =
      qelvo({"import", "--db", db("piped.db")}, pass(), "\t" + mnemonic + "  \nrest\n");
  EXPECT_EQ(imp.status, 0) << imp.err;
  // The prompt goes to standard error, which leaves standard output with only the result.
  EXPECT_EQ(imp.err, "Enter your recovery mnemonic: ");
  EXPECT_NE(imp.out.find("Address: " + address + "\n"), std::string::npos);

  // End of input is an empty mnemonic, which is refused before any file exists.
  const Outcome empty = qelvo({"import", "--db", db("none.db")}, pass());
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.out, "");
  EXPECT_EQ(empty.err,
            "Enter your recovery mnemonic: \nerror: identity error: invalid mnemonic phrase\n");
  EXPECT_FALSE(std::filesystem::exists(db("none.db")));

  auto env = pass();
  env["QELVO_MNEMONIC"] = mnemonic + " abandon";  // thirteen words
  const Outcome bad = qelvo({"import", "--db", db("bad.db")}, env);
  EXPECT_EQ(bad.status, 1);
  // No prompt is expected here: a mnemonic found in the environment means standard input is not
  // asked.
  EXPECT_EQ(bad.err, "error: identity error: invalid mnemonic phrase\n");
  EXPECT_FALSE(std::filesystem::exists(db("bad.db")));
}

TEST_F(Qelvo, DefaultVaultIsPrivateToItsOwner) {
  ::umask(022);
  // Without --db the vault goes to .qelvo/qelvo.db under HOME. A umask of 022 alone would allow
  // modes 0755 and 0644, so the stricter modes checked below have to come from the program itself.
  const Outcome r = qelvo({"init"}, pass());
  ASSERT_EQ(r.status, 0) << r.err;
  const auto dir = home / ".qelvo";
  const auto file = dir / "qelvo.db";
  EXPECT_NE(r.out.find("\nVault stored at: " + file.string() + "\n"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const Outcome who = qelvo({"whoami"}, pass());
  EXPECT_EQ(who.status, 0) << who.err;
}

TEST_F(Qelvo, FailuresPrintOneErrorLineAndChangeNothing) {
  init(db());
  const std::string before = read_file(db());
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string err;
  };
  // Each row fails at a different check. An empty passphrase counts as a wrong one, not as an
  // unset variable. The long address has a separator and valid characters, so only its checksum
  // fails, while "bob" has no "1" at all.
  const Case cases[] = {
      {{"init", "--db", db()},
       pass(),
       std::string("error: a vault already exists at this path ") + kEmDash +
           " refusing to overwrite it\n"},
      {{"whoami", "--db", db()}, pass("wrong"), "error: incorrect passphrase\n"},
      {{"contacts", "list", "--db", db()}, pass(""), "error: incorrect passphrase\n"},
      {{"contacts", "add", "qelvo1qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqq",
        "--db", db()},
       pass(),
       "error: invalid address: invalid bech32: invalid checksum\n"},
      {{"contacts", "add", "bob", "--db", db()},
       pass(),
       "error: invalid address: invalid bech32: missing human-readable separator, \"1\"\n"},
  };
  for (const auto& c : cases) {
    const Outcome r = qelvo(c.args, c.env);
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(read_file(db()), before) << c.err;
  }
}

TEST_F(Qelvo, MissingVaultAndUnusableFiles) {
  const std::string nothing = std::string("error: no vault found at this path ") + kEmDash +
                              " run `qelvo init` or `qelvo import` first\n";
  const Outcome r = qelvo({"whoami", "--db", db("absent.db")}, pass());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, nothing);

  {
    const auto junk = home / "junk.db";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is read back.
    std::ofstream(junk) << "this is not a database, just some text that is long enough";
    const std::string before = read_file(junk);
    const Outcome j = qelvo({"whoami", "--db", junk.string()}, pass());
    EXPECT_EQ(j.status, 1);
    // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
    // line is left open.
    EXPECT_EQ(j.err.rfind("error: vault database error: ", 0), 0u) << j.err;
    EXPECT_EQ(read_file(junk), before);
  }
  {
    std::filesystem::create_directory(home / "dir.db");
    const Outcome d = qelvo({"contacts", "list", "--db", (home / "dir.db").string()}, pass());
    EXPECT_EQ(d.status, 1);
    EXPECT_EQ(d.err, "error: io error: the vault path is not a regular file\n");
  }
  {
    init(db("cut.db"));
    // 1500 bytes keep the 100-byte SQLite header, so unlike the junk file this one still begins as
    // a database. Only the "error: " prefix is fixed below, whichever check notices the damage.
    std::filesystem::resize_file(db("cut.db"), 1500);  // a truncated copy
    const std::string before = read_file(db("cut.db"));
    const Outcome t = qelvo({"whoami", "--db", db("cut.db")}, pass());
    EXPECT_EQ(t.status, 1);
    EXPECT_EQ(t.err.rfind("error: ", 0), 0u) << t.err;
    EXPECT_EQ(read_file(db("cut.db")), before);
  }
}

TEST_F(Qelvo, PassphraseWithoutEnvironmentOrTerminalIsAnIoError) {
  // No vault exists at this path either, yet the expected error concerns the passphrase: it is
  // obtained before the vault is looked for.
  const Outcome r = qelvo({"whoami", "--db", db()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("error: io error: ", 0), 0u) << r.err;
  // The first newline is also the last character, so the error is exactly one line.
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1);
}

TEST_F(Qelvo, ContactsAddListRenameAndClear) {
  init(db());
  const auto [alice, ma] = init(db("alice.db"));
  const auto [bob, mb] = init(db("bob.db"));

  const Outcome empty = qelvo({"contacts", "list", "--db", db()}, pass());
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.out, "No contacts.\n");

  // Bech32 also permits an all-uppercase form. The steps below add Bob this way and expect the
  // lowercase address back, so both spellings must lead to one contact.
  std::string upper = bob;
  // The cast to unsigned char matters because toupper is undefined for negative values other than
  // EOF.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Step {
    std::vector<std::string> args;
    std::string out;
  };
  // The steps share one vault and depend on their order. Blanks around an address are trimmed, but
  // those in a nickname are kept. Adding a known address again replaces its nickname, or clears it
  // when --name is absent, without moving or duplicating the entry.
  const Step steps[] = {
      {{"contacts", "add", "  " + alice + "\n", "--name", " Alice \t"},
       "Added contact " + alice + " as \" Alice \xEF\xBF\xBD\".\n"},  // a tab is shown as U+FFFD
      {{"contacts", "add", upper}, "Added contact " + bob + ".\n"},
      {{"contacts", "list"}, " Alice \xEF\xBF\xBD\t" + alice + "\n(no name)\t" + bob + "\n"},
      {{"contacts", "add", bob, "--name", "Bob"}, "Added contact " + bob + " as \"Bob\".\n"},
      {{"contacts", "add", alice}, "Added contact " + alice + ".\n"},  // clears the nickname
      {{"contacts", "list"}, "(no name)\t" + alice + "\nBob\t" + bob + "\n"},  // order kept
  };
  for (const auto& s : steps) {
    auto args = s.args;
    args.insert(args.end(), {"--db", db()});
    const Outcome r = qelvo(args, pass());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, s.out);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(Qelvo, LockedVaultWaitsForTheBusyTimeoutThenFails) {
  const auto [address, m] = init(db());
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(db().c_str(), &holder), SQLITE_OK);
  // EXCLUSIVE takes the lock at once, where a plain BEGIN would wait for the first access. The
  // test process holds it for the whole of the run below, so the program cannot get through by
  // waiting.
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  const Outcome r = qelvo({"contacts", "add", address, "--db", db()}, pass());
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: vault database error: database is locked\n");
}

TEST_F(Qelvo, ReadOnlyVaultGivesADatabaseError) {
  // Root ignores permission bits, so the write would succeed unless the program runs as another
  // user, and only root can switch to one.
  if (::getuid() != 0) GTEST_SKIP() << "switching to an unprivileged user needs root";
  const auto [address, m] = init(db());
  // The unprivileged user may enter the directory and read, not write, the vault.
  std::filesystem::permissions(home.path(), std::filesystem::perms::owner_all |
                                                std::filesystem::perms::group_exec |
                                                std::filesystem::perms::others_exec);
  std::filesystem::permissions(db(), std::filesystem::perms::owner_read |
                                         std::filesystem::perms::group_read |
                                         std::filesystem::perms::others_read);
  const std::string before = read_file(db());
  // qelvo() fills only the first three options, so this run sets the fourth, for the unprivileged
  // user, and has to supply HOME itself.
  RunOptions o{{"contacts", "add", address, "--db", db()}, pass(), std::nullopt, true};
  o.env["HOME"] = home.path().string();
  const Outcome r = run_qelvo(o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("error: vault database error: ", 0), 0u) << r.err;
  EXPECT_EQ(read_file(db()), before);
}

TEST_F(Qelvo, CommandsOfLaterReleasesSaySoAndUsageErrorsExitTwo) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err_prefix;
  };
  // Rows without --db use the default vault, which this test never creates. "qelvo1a" is rejected
  // as an address before that vault is needed. The last two rows are usage errors, a missing
  // subcommand and a negative count, and exit with 2 instead of 1.
  const Case cases[] = {
      // The relay commands meet the missing vault (or the bad address) before the network.
      {{"publish", "--relay", "ws://127.0.0.1:9"}, 1, "error: no vault found at this path"},
      {{"send", "qelvo1a", "b", "--relay", "ws://127.0.0.1:9"}, 1, "error: invalid address"},
      // Not an address: a nickname, which only the vault can tell.
      {{"send", "a", "b", "--relay", "ws://127.0.0.1:9"}, 1, "error: no vault found at this path"},
      {{"receive"}, 1, "error: no vault found at this path"},
      {{"receive", "--relay", "ws://127.0.0.1:9"}, 1, "error: no vault found at this path"},
      {{"chat", "qelvo1a", "--relay", "ws://127.0.0.1:9"}, 1, "error: invalid address"},
      {{"chat", "a", "--relay", "ws://127.0.0.1:9"}, 1, "error: no vault found at this path"},
      {{"contacts"}, 2, ""},
      {{"publish", "--relay", "r", "--one-time", "-3"}, 2, ""},
  };
  for (const auto& c : cases) {
    const Outcome r = qelvo(c.args, pass());
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, "");
    // An empty prefix matches any text, so for the usage errors only the status and the empty
    // standard output are fixed.
    EXPECT_EQ(r.err.rfind(c.err_prefix, 0), 0u) << r.err;
  }
  // Failed commands must not leave the default directory behind.
  EXPECT_FALSE(std::filesystem::exists(home / ".qelvo"));

  // Help needs neither a passphrase nor the address argument, and goes to standard output.
  const Outcome help = qelvo({"contacts", "add", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("The contact's Qelvo address (`qelvo1...`)"), std::string::npos);
  EXPECT_EQ(help.err, "");
}

}  // namespace
}  // namespace qelvo::e2e
