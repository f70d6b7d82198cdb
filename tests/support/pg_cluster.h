// Throwaway PostgreSQL clusters for tests: a private one a test can crash,
// stop and pause, or the one shared by every test of the process (or of the
// whole ctest run), in which each test makes a database of its own.
//
//   auto& pg = PgCluster::shared();
//   const std::string db = pg.create_database();   // a libpq URI
//   EXPECT_EQ(pg.exec(db, "SELECT 1"), "1");
//
//   auto own = PgCluster::start();                 // to kill(), pause(), stop()
//
// A cluster listens only on a Unix socket in its own temporary directory;
// authentication is trust and the superuser is `qelvo`. The server keeps
// fsync and synchronous_commit on, as in production. As root, the server
// runs as the `postgres` user (PostgreSQL refuses root).
//
// The work is done by tests/support/pg_test_cluster.sh, which the ctest
// fixture also runs: when QELVO_TEST_PG_DIR names the directory of that
// fixture's cluster, shared() uses it instead of starting one.
//
// Leftovers: a cluster is torn down by its destructor, by an exit() handler
// for those still alive then, and, when the process dies any other way (a
// signal, a ctest timeout), by a watcher process that notices the process is
// gone. Only a kill of the watcher along with the process (say, a signal to
// its whole session) leaves a cluster running; start() never reuses a
// directory, so such a leftover does not disturb later runs.
//
// Starting a cluster makes the test process a child subreaper (prctl), so
// that the postmasters it starts are its children once pg_ctl has left and it
// can reap them: a dead postmaster that nobody reaps keeps its pid, and
// PostgreSQL will not start again on a lock file whose pid still exists.
// Orphans of anything else the process runs come to it as well.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qelvo::testing {

class PgCluster {
 public:
  // A new cluster in a new temporary directory, accepting connections when
  // this returns. Throws std::runtime_error, with the server's log, if it
  // does not start within a minute.
  static std::unique_ptr<PgCluster> start();

  // The cluster of the whole test process (or of the ctest run): started on
  // first use, stopped at exit. Its lifecycle is not the caller's: stop(),
  // kill(), pause() and the like throw std::logic_error on it.
  static PgCluster& shared();

  ~PgCluster();
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;

  // A new, empty database with a unique name; returns its URI.
  std::string create_database();
  // postgresql:///<database>?host=<socket dir>&port=<port>&user=qelvo
  std::string uri(const std::string& database) const;

  // Runs one statement and returns the first column of its first row as
  // text ("" if there is none, or it is NULL). Throws std::runtime_error on
  // any error, or when no answer comes within a minute.
  std::string exec(const std::string& database_uri, const std::string& sql) const;

  void stop();         // a clean shutdown (pg_ctl stop -m fast); data kept
  void kill();         // a crash: the postmaster and every backend die at once by SIGKILL
  void start_again();  // after stop() or kill(): the same data, socket and port
  void restart();      // stop() then start_again()
  bool running() const;

  // Every process of the cluster stops (SIGSTOP) or goes on (SIGCONT):
  // connections stay open, but nothing answers in between.
  void pause();
  void resume();

  const std::filesystem::path& directory() const { return dir_; }
  const std::string& host() const { return host_; }  // the socket directory
  int port() const { return port_; }
  pid_t postmaster_pid() const { return pid_; }
  std::string server_log() const;

 private:
  enum class Kind { Private, ProcessShared, Fixture };
  PgCluster(std::filesystem::path dir, Kind kind);
  static std::unique_ptr<PgCluster> launch(Kind kind);
  void read_address();
  void read_pid();
  void require_own(const char* what) const;
  void teardown();
  void drop_databases();
  friend void pg_cluster_exit_handler();

  std::filesystem::path dir_;   // what start() made, or the fixture's directory
  std::filesystem::path home_;  // the cluster itself: data/, server.log, the socket
  Kind kind_;
  std::string host_;
  int port_ = 0;
  pid_t pid_ = 0;
  pid_t watcher_ = 0;
  int watcher_pipe_ = -1;  // its standard input: closing it ends the cluster
  bool paused_ = false;
  bool torn_down_ = false;
  std::mutex databases_mutex_;
  std::vector<std::string> databases_;  // made here in the fixture's cluster, dropped at exit
};

}  // namespace qelvo::testing
