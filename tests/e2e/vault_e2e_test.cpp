// Whole-program tests of the vault file: setups that race or are killed,
// reads that must leave every byte alone, damaged vaults, and --db values
// that are not ordinary file names.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <regex>
#include <thread>

#include "client/vault.h"
#include "tests/e2e/program.h"
#include "tests/support/vault_damage.h"

namespace qelvo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qelvo::testing::run_sql;

const std::string kNoVault =
    "error: no vault found at this path \xE2\x80\x94 run `qelvo init` or `qelvo import` first\n";
const std::string kVaultExists =
    "error: a vault already exists at this path \xE2\x80\x94 refusing to overwrite it\n";

// A qelvo process running in the background, its output going to files.
struct Child {
  pid_t pid = -1;
  fs::path out, err;
};

struct Ended {
  int status = -1;  // exit status; -1 when it did not exit by itself
  int signal = 0;   // the signal that ended it, if one did
  std::string out, err;
};

Child spawn(const fs::path& scratch, const std::string& tag, std::vector<std::string> args,
            std::map<std::string, std::string> env, const fs::path& cwd) {
  Child c{-1, scratch / (tag + ".out"), scratch / (tag + ".err")};
  std::vector<std::string> argv_store{QELVO_BINARY};
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store{"PATH=/usr/bin:/bin"};
  for (const auto& [k, v] : env) env_store.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  c.pid = ::fork();
  if (c.pid < 0) throw std::runtime_error("fork failed");
  if (c.pid == 0) {
    ::setsid();  // no controlling terminal: a prompt can never wait on one
    ::umask(022);
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(c.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(c.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::dup2(in, STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return c;
}

// Waits at most `limit` for the child, killing it when time runs out.
Ended wait_for(const Child& c, std::chrono::seconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int wstatus = 0;
  while (::waitpid(c.pid, &wstatus, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(c.pid, SIGKILL);
      ::waitpid(c.pid, &wstatus, 0);
      break;
    }
    std::this_thread::sleep_for(2ms);
  }
  Ended e;
  if (WIFEXITED(wstatus)) e.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) e.signal = WTERMSIG(wstatus);
  e.out = read_file(c.out);
  e.err = read_file(c.err);
  return e;
}

// A file's content in a form that fails readably: its size and a hash.
std::string fingerprint(const std::string& bytes) {
  return std::to_string(bytes.size()) + " bytes, hash " +
         std::to_string(std::hash<std::string>{}(bytes));
}

// Every entry below `dir` with its content (or kind) and mode.
std::map<std::string, std::pair<std::string, int>> snapshot(const fs::path& dir) {
  std::map<std::string, std::pair<std::string, int>> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const auto st = fs::symlink_status(e.path());
    std::string content = "<other>";
    if (fs::is_regular_file(st)) content = fingerprint(read_file(e.path()));
    if (fs::is_directory(st)) content = "<dir>";
    if (fs::is_symlink(st)) content = "<link> " + fs::read_symlink(e.path()).string();
    out[fs::relative(e.path(), dir).string()] = {content, static_cast<int>(st.permissions())};
  }
  return out;
}

class VaultProgram : public ::testing::Test {
 protected:
  TempDir home;     // HOME and the working directory of every run
  TempDir scratch;  // captured output, outside the directory under watch

  Ended qelvo(std::vector<std::string> args, const std::string& passphrase = "correct horse",
              std::map<std::string, std::string> env = {}) {
    return wait_for(start(std::move(args), passphrase, std::move(env)));
  }
  Child start(std::vector<std::string> args, const std::string& passphrase = "correct horse",
              std::map<std::string, std::string> env = {}) {
    env["HOME"] = home.path().string();
    env["QELVO_PASSPHRASE"] = passphrase;
    return spawn(scratch.path(), "run" + std::to_string(runs_++), std::move(args), std::move(env),
                 home.path());
  }
  // The address an `init` printed, or empty.
  static std::string address_in(const std::string& out) {
    static const std::regex address("Address: (qelvo1[02-9ac-hj-np-z]{58})\n");
    std::smatch m;
    return std::regex_search(out, m, address) ? m[1].str() : std::string();
  }
  static std::string mnemonic_in(const std::string& out) {
    static const std::regex words("\n    ((?:[a-z]+ ){11}[a-z]+)\n");
    std::smatch m;
    return std::regex_search(out, m, words) ? m[1].str() : std::string();
  }

 private:
  int runs_ = 0;
};

// Two setups started together on one path: exactly one creates the vault,
// the other is told a vault exists, and the vault opens under the winner's
// passphrase only, with the identity the winner printed.
TEST_F(VaultProgram, RacingInitsLeaveExactlyOneIntactIdentity) {
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string path = (home / ("race" + std::to_string(round) + ".db")).string();
    const std::string passes[2] = {"first " + std::to_string(round),
                                   "second " + std::to_string(round)};
    Child racers[2] = {start({"init", "--db", path}, passes[0]),
                       start({"init", "--db", path}, passes[1])};
    const Ended ends[2] = {wait_for(racers[0]), wait_for(racers[1])};

    ASSERT_EQ((ends[0].status == 0) + (ends[1].status == 0), 1)
        << ends[0].err << " | " << ends[1].err;
    const int winner = ends[0].status == 0 ? 0 : 1;
    const Ended& loser = ends[1 - winner];
    EXPECT_EQ(loser.status, 1);
    EXPECT_EQ(loser.out, "");
    EXPECT_EQ(loser.err, kVaultExists);

    const std::string address = address_in(ends[winner].out);
    ASSERT_FALSE(address.empty()) << ends[winner].out;
    auto vault = client::Vault::open(path, passes[winner]);
    ASSERT_TRUE(vault) << vault.error().message();
    auto identity = vault->load_identity();
    ASSERT_TRUE(identity) << identity.error().message();
    EXPECT_EQ(proto::to_bech32(identity->address()), address);
    EXPECT_TRUE(vault->load_device());
    auto other = client::Vault::open(path, passes[1 - winner]);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().kind(), client::CliError::Kind::BadPassphrase);
  }
}

// A setup killed once its write transaction has begun (the journal exists;
// key derivation and key generation are still ahead) leaves no vault: reads
// report no vault, not a half-made one, and the same path can be set up again.
// A kill that lands after the commit leaves the whole vault; never a part.
TEST_F(VaultProgram, KilledInitLeavesNoVaultAndCanBeRedone) {
  struct Case {
    const char* start_with;
    std::chrono::milliseconds delay;  // between seeing the journal and the kill
  };
  const Case cases[] = {
      {"missing", 0ms},     {"missing", 5ms},      {"missing", 30ms},
      {"schema only", 0ms}, {"schema only", 10ms}, {"empty", 0ms},
  };
  int killed_before_commit = 0;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(std::string(c.start_with) + ", delay " + std::to_string(c.delay.count()));
    const fs::path path = home / ("killed" + std::to_string(i) + ".db");
    const fs::path journal = path.string() + "-journal";
    if (std::string_view(c.start_with) == "empty") qelvo::testing::write_file(path, "");
    if (std::string_view(c.start_with) == "schema only") {
      ASSERT_TRUE(client::Vault::create(path, "pw"));
      run_sql(path, "DELETE FROM meta");
    }
    const std::string before = fingerprint(read_file(path));

    const Child child = start({"init", "--db", path.string()});
    bool saw_journal = false;
    int wstatus = 0;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (fs::exists(journal)) {
        saw_journal = true;
        std::this_thread::sleep_for(c.delay);
        ::kill(child.pid, SIGKILL);
        break;
      }
      if (::waitpid(child.pid, &wstatus, WNOHANG) == child.pid) break;  // ended unseen
      std::this_thread::sleep_for(100us);
    }
    const Ended end = wait_for(child);
    // A busy machine may run the whole setup between two looks for its
    // journal, and a fast one may finish it before the signal lands; such a
    // run must have succeeded, and is checked as a whole vault below. The
    // count of kills that landed inside the setup is checked at the end.
    if (!saw_journal) {
      ASSERT_TRUE(end.signal == 0 && end.status == 0)
          << "ended before its setup began a transaction: signal " << end.signal << ", status "
          << end.status << ": " << end.err;
    }
    ASSERT_TRUE(end.signal == SIGKILL || (end.signal == 0 && end.status == 0))
        << "signal " << end.signal << ", status " << end.status << ": " << end.err;

    const Ended who = qelvo({"whoami", "--db", path.string()});
    if (who.status == 0) {
      // Killed after its commit: a whole vault, which a new setup leaves alone.
      EXPECT_FALSE(address_in("Address: " + who.out).empty()) << who.out;
      EXPECT_EQ(qelvo({"init", "--db", path.string()}).err, kVaultExists);
      continue;
    }
    ++killed_before_commit;
    EXPECT_EQ(who.status, 1);
    EXPECT_EQ(who.err, kNoVault);
    EXPECT_EQ(fingerprint(read_file(path)), before)
        << "the file is back to what it was before the setup";

    const Ended again = qelvo({"init", "--db", path.string()});
    ASSERT_EQ(again.status, 0) << again.err;
    const Ended after = qelvo({"whoami", "--db", path.string()});
    EXPECT_EQ(after.status, 0) << after.err;
    EXPECT_EQ(after.out, address_in(again.out) + "\n");
  }
  EXPECT_GT(killed_before_commit, 0) << "no kill landed inside the setup";
}

// Commands that only open a vault never create a file, add a table or change
// a byte, whatever they find at the path; setting up a vault there afterwards
// still works.
TEST_F(VaultProgram, ReadsOfPathsWithoutAVaultChangeNothing) {
  struct Kind {
    const char* name;
    std::function<void(const fs::path&)> make;
  };
  const Kind kinds[] = {
      {"missing", [](const fs::path&) {}},
      {"empty", [](const fs::path& p) { qelvo::testing::write_file(p, ""); }},
      {"another program's database",
       [](const fs::path& p) {
         run_sql(p,
                 "CREATE TABLE notes (id INTEGER PRIMARY KEY, text TEXT);"
                 "INSERT INTO notes (text) VALUES ('keep me');");
       }},
      {"vault schema without settings",
       [](const fs::path& p) {
         ASSERT_TRUE(client::Vault::create(p, "pw"));
         run_sql(p, "DELETE FROM meta");
       }},
  };
  const std::string someone = proto::to_bech32(proto::Address{});
  const std::vector<std::vector<std::string>> reads = {
      {"whoami"}, {"contacts", "list"}, {"contacts", "add", someone, "--name", "x"}};
  std::string mnemonic;
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    TempDir dir;
    const fs::path path = dir / "v.db";
    kind.make(path);
    const auto before = snapshot(dir.path());
    for (auto args : reads) {
      args.insert(args.end(), {"--db", path.string()});
      const Ended r = qelvo(args);
      EXPECT_EQ(r.status, 1) << args[0];
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, kNoVault);
      EXPECT_EQ(snapshot(dir.path()), before) << args[0];
    }
    // Recovering an identity into such a file still works.
    if (mnemonic.empty())
      mnemonic = mnemonic_in(qelvo({"init", "--db", (home / "src.db").string()}).out);
    const Ended imported =
        qelvo({"import", "--db", path.string()}, "pw", {{"QELVO_MNEMONIC", mnemonic}});
    EXPECT_EQ(imported.status, 0) << imported.err;
    EXPECT_EQ(qelvo({"whoami", "--db", path.string()}, "pw").status, 0);
  }
}

TEST_F(VaultProgram, ReadsOfAVaultChangeNothing) {
  const fs::path path = home / "v.db";
  const std::string address = address_in(qelvo({"init", "--db", path.string()}).out);
  ASSERT_FALSE(address.empty());
  const auto before = snapshot(home.path());
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"whoami"}, std::vector<std::string>{"contacts", "list"}}) {
    auto full = args;
    full.insert(full.end(), {"--db", path.string()});
    const Ended r = qelvo(full);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(snapshot(home.path()), before) << args[0];
  }
}

// Nor does a read make directories: not the data directory, not those a
// mistyped --db names. Setting up a vault makes them.
TEST_F(VaultProgram, ReadsCreateNoDirectories) {
  const fs::path typo = home / "typo" / "deeper" / "v.db";
  const auto before = snapshot(home.path());
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"whoami"}, {"contacts", "list"}, {"whoami", "--db", typo.string()}}) {
    const Ended r = qelvo(args);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.err, kNoVault);
    EXPECT_EQ(snapshot(home.path()), before) << args[0];
  }
  const Ended made = qelvo({"init", "--db", typo.string()});
  EXPECT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(qelvo::testing::mode_of(typo), 0600);
}

// A vault whose settings were damaged is reported as damaged, and following
// any advice to set it up again cannot replace the identity still in it.
TEST_F(VaultProgram, DamagedVaultIsCorruptAndSetupLeavesItAlone) {
  const fs::path good = home / "good.db";
  const Ended made = qelvo({"init", "--db", good.string()});
  const std::string mnemonic = mnemonic_in(made.out);
  ASSERT_FALSE(mnemonic.empty()) << made.err;
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
    std::string err;
  };
  const Case cases[] = {
      {"one byte of the settings index",
       [](auto& p) { qelvo::testing::damage_meta_index(p, "kdf_salt"); },
       "error: corrupt vault data: kdf_salt is missing\n"},
      {"salt row deleted", [](auto& p) { run_sql(p, "DELETE FROM meta WHERE k = 'kdf_salt'"); },
       "error: corrupt vault data: kdf_salt is missing\n"},
      {"salt no longer a byte string",
       [](auto& p) { run_sql(p, "UPDATE meta SET v = 12 WHERE k = 'kdf_salt'"); },
       "error: corrupt vault data: kdf_salt is unreadable\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = home / "damaged.db";
    fs::copy_file(good, path, fs::copy_options::overwrite_existing);
    c.damage(path);
    const std::string before = fingerprint(read_file(path));
    const Ended who = qelvo({"whoami", "--db", path.string()});
    EXPECT_EQ(who.status, 1);
    EXPECT_EQ(who.err, c.err);
    for (const char* setup : {"init", "import"}) {
      const Ended r =
          qelvo({setup, "--db", path.string()}, "new passphrase", {{"QELVO_MNEMONIC", mnemonic}});
      EXPECT_EQ(r.status, 1) << setup;
      EXPECT_EQ(r.out, "") << setup;
      EXPECT_EQ(r.err, c.err) << setup;
      EXPECT_EQ(fingerprint(read_file(path)), before) << setup;
    }
  }
}

// --db names a file and nothing else: names SQLite would read as an in-memory
// database or a URI are files in the working directory, new vault files are
// owner-only however the path reaches them, and paths that are not regular
// files are refused with nothing left beside them.
TEST_F(VaultProgram, DbIsAPlainFilePath) {
  struct Made {
    std::string arg;
    fs::path file;  // where the vault must land
  };
  fs::create_directory(home / "elsewhere");
  fs::create_symlink(home / "elsewhere" / "target.db", home / "link.db");
  const Made made[] = {
      {":memory:", home / ":memory:"},
      {"file:x.db?mode=memory", home / "file:x.db?mode=memory"},
      {"relative.db", home / "relative.db"},
      {"link.db", home / "elsewhere" / "target.db"},
  };
  for (const auto& m : made) {
    SCOPED_TRACE(m.arg);
    const Ended r = qelvo({"init", "--db", m.arg});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\nVault stored at: " + m.arg + "\n"), std::string::npos) << r.out;
    ASSERT_TRUE(fs::is_regular_file(m.file));
    EXPECT_EQ(qelvo::testing::mode_of(m.file), 0600);
    const Ended who = qelvo({"whoami", "--db", m.file.string()});
    EXPECT_EQ(who.out, address_in(r.out) + "\n");
  }

  fs::create_directory(home / "dir.db");
  ASSERT_EQ(::mkfifo((home / "fifo.db").c_str(), 0600), 0);
  const std::string not_regular = "error: io error: the vault path is not a regular file\n";
  const std::pair<std::string, std::string> refused[] = {
      {"", "error: io error: the vault path is empty\n"},
      {"/dev/null", not_regular},
      {"fifo.db", not_regular},
      {(home / "dir.db").string(), not_regular},
  };
  const auto before = snapshot(home.path());
  for (const auto& [arg, err] : refused) {
    for (const char* command : {"init", "whoami"}) {
      SCOPED_TRACE(std::string(command) + " --db '" + arg + "'");
      const Ended r = qelvo({command, "--db", arg});
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, err);
    }
  }
  EXPECT_EQ(snapshot(home.path()), before);
  EXPECT_FALSE(fs::exists("/dev/null-journal"));
}

// A trigger planted in the vault file does not run when the program writes.
TEST_F(VaultProgram, TriggersInTheFileDoNotRun) {
  const fs::path path = home / "v.db";
  const std::string address = address_in(qelvo({"init", "--db", path.string()}).out);
  ASSERT_FALSE(address.empty());
  run_sql(path, "CREATE TRIGGER wipe AFTER INSERT ON contacts BEGIN DELETE FROM identity; END");
  EXPECT_EQ(qelvo({"contacts", "add", address, "--db", path.string()}).status, 0);
  EXPECT_EQ(qelvo({"whoami", "--db", path.string()}).out, address + "\n");
}

}  // namespace
}  // namespace qelvo::e2e
