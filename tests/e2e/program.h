// Runs the built qelvo binary the way a user would, with a clean environment,
// no controlling terminal and a bounded wait.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/fs.h"

namespace qelvo::e2e {

struct Outcome {
  int status = -1;  // exit status; -1 when killed or timed out
  std::string out;
  std::string err;
  long peak_rss_kb = 0;  // the process's peak resident memory
};

// A relay address that refuses every connection at once: a loopback port
// this process keeps bound without listening, so no other program can take
// it while the tests run.
std::string unreachable_relay_url();

// The environment variable that names the relay a new vault starts with. The
// runners below set it to unreachable_relay_url() unless a test names one, so
// that no test reaches whatever listens on the built-in default relay's port
// on this machine (an empty value asks for the built-in default).
inline constexpr const char* kRelayVariable = "QELVO_RELAY";

// `env` with the test relay added where it names none.
std::map<std::string, std::string> with_test_relay(std::map<std::string, std::string> env);

struct RunOptions {
  std::vector<std::string> args;
  // The whole environment besides PATH (and the test relay, see above).
  std::map<std::string, std::string> env;
  std::optional<std::string> input;  // standard input; none means /dev/null
  bool as_nobody = false;            // drop root, for permission tests
  int timeout_seconds = 60;
  const char* binary = QELVO_BINARY;  // or QELVO_RELAY_BINARY
};

Outcome run_qelvo(const RunOptions& options);

// `qelvo --db DB ARGS...` with HOME at `home` and the passphrase in the
// environment, plus any `extra_env`.
inline Outcome run_qelvo_on(const std::filesystem::path& db, const std::filesystem::path& home,
                            const std::string& passphrase, std::vector<std::string> args,
                            std::map<std::string, std::string> extra_env = {}) {
  RunOptions o;
  o.args = {"--db", db.string()};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.env = std::move(extra_env);
  o.env["HOME"] = home.string();
  o.env["QELVO_PASSPHRASE"] = passphrase;
  return run_qelvo(o);
}

// What `qelvo init` printed: the new address and the mnemonic.
struct InitPrinted {
  std::string address;
  std::string mnemonic;
};

inline InitPrinted read_init(const std::string& out) {
  InitPrinted printed;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("Address: ")) printed.address = line.substr(9);
    if (line.starts_with("    ")) printed.mnemonic = line.substr(4);
  }
  return printed;
}

// A user of the built program: a vault made by `qelvo init` at `db`, and
// what it printed.
struct CliUser {
  std::filesystem::path db;
  std::string address;
  std::string mnemonic;
};

inline CliUser init_user(const std::filesystem::path& db, const std::filesystem::path& home,
                         const std::string& passphrase) {
  const Outcome out = run_qelvo_on(db, home, passphrase, {"init"});
  EXPECT_EQ(out.status, 0) << out.err;
  auto printed = read_init(out.out);
  return {db, std::move(printed.address), std::move(printed.mnemonic)};
}

using qelvo::testing::read_file;
using qelvo::testing::TempDir;

}  // namespace qelvo::e2e
