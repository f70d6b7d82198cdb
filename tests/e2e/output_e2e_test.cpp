// Whole-program tests of what reaches the terminal: outside text neutralised,
// one error line on a line of its own, bounded input, protected memory.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include "tests/e2e/program.h"

namespace qelvo::e2e {
namespace {

using Clock = std::chrono::steady_clock;

const std::string R = "\xEF\xBF\xBD";  // U+FFFD
const std::string kNoVault =
    "no vault found at this path \xE2\x80\x94 run `qelvo init` or "
    "`qelvo import` first";

std::vector<char*> c_strings(std::vector<std::string>& store) {
  std::vector<char*> out;
  for (auto& s : store) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Reads `fd` into `sink` until `done` says so, the descriptor ends or the
// deadline passes; returns false on the deadline.
bool drain(
    int fd, std::string& sink, Clock::time_point deadline,
    const std::function<bool()>& done = [] { return false; }) {
  while (!done()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) return true;
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return true;  // end of file, or EIO once a terminal's last user is gone
    sink.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

int reap(pid_t pid, bool in_time) {
  if (!in_time) ::kill(pid, SIGKILL);
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  return in_time && WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
}

class Output : public ::testing::Test {
 protected:
  TempDir home;

  std::map<std::string, std::string> env(std::optional<std::string> passphrase = "pw") {
    std::map<std::string, std::string> e{{"HOME", home.path().string()}};
    if (passphrase) e["QELVO_PASSPHRASE"] = *passphrase;
    return e;
  }
  Outcome qelvo(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
    return run_qelvo({std::move(args), env(), std::move(input)});
  }
  std::string db(const std::string& name = "v.db") { return (home / name).string(); }
  std::vector<std::string> environ_of(const std::map<std::string, std::string>& e) {
    std::vector<std::string> out{"PATH=/usr/bin:/bin"};
    for (const auto& [k, v] : e) out.push_back(k + "=" + v);
    return out;
  }

  // The program with standard input opened from `input_path` (a device such
  // as /dev/zero, which the pipe-fed runner cannot offer).
  Outcome run_from(const std::vector<std::string>& args, const char* input_path, int seconds) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
    std::vector<std::string> argv_store{QELVO_BINARY};
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    auto env_store = environ_of(env());
    auto argv = c_strings(argv_store);
    auto envp = c_strings(env_store);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setsid();
      const int in = ::open(input_path, O_RDONLY);
      ::dup2(in, STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(err[1], STDERR_FILENO);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    Outcome r;
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    // The program writes little to standard output, so reading the error
    // stream to its end first cannot block it.
    const bool in_time = drain(err[0], r.err, deadline) && drain(out[0], r.out, deadline);
    ::close(out[0]);
    ::close(err[0]);
    r.status = reap(pid, in_time);
    return r;
  }
};

TEST_F(Output, NicknamesAndPathsCannotDriveTheTerminalOrForgeLines) {
  // A vault path is outside text too.
  const std::string vault = db("v\x1B[2J.db");
  const Outcome made = qelvo({"init", "--db", vault});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_NE(made.out.find("\nVault stored at: " + db("v" + R + "[2J.db") + "\n"), std::string::npos)
      << made.out;
  std::smatch m;
  const std::string made_out = made.out;
  ASSERT_TRUE(std::regex_search(made_out, m, std::regex("Address: (qelvo1[a-z0-9]+)\n")));
  const std::string address = m[1];
  const std::string forged = "qelvo1forged";

  // Retitle the window, clear the screen, break the line to forge a contact,
  // and start a colour with the one-character (C1) control sequence introducer.
  const std::string nick = "\x1B]0;owned\x07\x1B[2JEve\n" + forged + "\t\xC2\x9B" + "1m";
  const std::string shown = R + "]0;owned" + R + R + "[2JEve" + R + forged + R + R + "1m";
  const Outcome added = qelvo({"contacts", "add", address, "--name", nick, "--db", vault});
  EXPECT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(added.out, "Added contact " + address + " as \"" + shown + "\".\n");
  EXPECT_EQ(added.err, "");

  const Outcome list = qelvo({"contacts", "list", "--db", vault});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out, shown + "\t" + address + "\n");

  // What is shown is filtered; what is stored is what was typed.
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open_v2(vault.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(handle, "SELECT nickname FROM contacts", -1, &stmt, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
                        static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0))),
            nick);
  sqlite3_finalize(stmt);
  sqlite3_close(handle);
}

// A damaged file can put its own bytes into the database layer's message.
TEST_F(Output, TextFromADamagedFileInAnErrorIsNeutralised) {
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open(db().c_str(), &handle), SQLITE_OK);
  const char* damage =
      "CREATE TABLE t(x);"
      "PRAGMA writable_schema=ON;"
      "INSERT INTO sqlite_master VALUES('table', 'e\x1B]0;owned\x07\x1B[2J\n',"
      " 'e\x1B]0;owned\x07\x1B[2J\n', 0, 'CREATE TABLE broken(');";
  ASSERT_EQ(sqlite3_exec(handle, damage, nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(handle);

  for (const char* command : {"whoami", "init"}) {
    const Outcome r = qelvo({command, "--db", db()});
    EXPECT_EQ(r.status, 1) << command;
    ASSERT_GE(r.err.size(), 8u) << command;
    EXPECT_EQ(r.err.rfind("error: ", 0), 0u) << r.err;
    const std::string line = r.err.substr(0, r.err.size() - 1);
    EXPECT_EQ(r.err.back(), '\n');
    for (const char c : line) {
      EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7F) << r.err;
    }
  }
}

TEST_F(Output, EndlessInputEndsPromptlyWithOneErrorLine) {
  const Outcome r = run_from({"import", "--db", db()}, "/dev/zero", 30);
  EXPECT_EQ(r.status, 1) << r.err.substr(0, 200);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Enter your recovery mnemonic: \nerror: io error: input line is longer than 4096 "
            "bytes\n");
  EXPECT_FALSE(std::filesystem::exists(db()));
}

TEST_F(Output, ErrorsAfterAnUnfinishedPromptStartOnAFreshLine) {
  struct Case {
    std::optional<std::string> input;
    std::string err;
  };
  const Case cases[] = {
      {std::nullopt,
       "Enter your recovery mnemonic: \nerror: identity error: invalid mnemonic phrase\n"},
      // A piped line end is not echoed anywhere, so the prompt's line is still open.
      {"not a mnemonic\n",
       "Enter your recovery mnemonic: \nerror: identity error: invalid mnemonic phrase\n"},
  };
  for (const auto& c : cases) {
    const Outcome r = qelvo({"import", "--db", db()}, c.input);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
  }
}

// The program on a terminal of its own: the passphrase prompt is answered
// with the end-of-input key, which is no passphrase (an empty one must be
// typed), after which the error must start a new line.
// While the program waits at the prompt, its resource limits are checked.
TEST_F(Output, PassphrasePromptOnATerminalThenAnErrorLine) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string terminal = ::ptsname(master);

  std::vector<std::string> argv_store{QELVO_BINARY, "whoami", "--db", db("absent.db")};
  auto env_store = environ_of(env(std::nullopt));
  auto argv = c_strings(argv_store);
  auto envp = c_strings(env_store);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setsid();
    const int tty = ::open(terminal.c_str(), O_RDWR);  // becomes the controlling terminal
    ::ioctl(tty, TIOCSCTTY, 0);
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) ::dup2(tty, fd);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }

  std::string screen;
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  const bool prompted = drain(master, screen, deadline,
                              [&] { return screen.find("Passphrase: ") != std::string::npos; });
  std::string limits;
  if (prompted) {
    limits = read_file("/proc/" + std::to_string(pid) + "/limits");
    const char eof = '\x04';
    EXPECT_EQ(::write(master, &eof, 1), 1);
  }
  const bool in_time = prompted && drain(master, screen, deadline);
  ::close(master);
  EXPECT_EQ(reap(pid, in_time), 1) << screen;
  // The terminal turns each line end into carriage return and line feed.
  EXPECT_EQ(screen, "Passphrase: \r\nerror: io error: unexpected end of input\r\n");
  EXPECT_TRUE(std::regex_search(limits, std::regex("\nMax core file size +0 +0 "))) << limits;
}

}  // namespace
}  // namespace qelvo::e2e
