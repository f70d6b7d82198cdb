// Runs the built qelvo binary the way a user would, with a clean environment,
// no controlling terminal and a bounded wait.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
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

struct RunOptions {
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // the whole environment besides PATH
  std::optional<std::string> input;        // standard input; none means /dev/null
  bool as_nobody = false;                  // drop root, for permission tests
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

using qelvo::testing::read_file;
using qelvo::testing::TempDir;

}  // namespace qelvo::e2e
