// The throwaway clusters the PostgreSQL tests stand on: that their databases
// are apart, that a crash keeps what was committed and only that, and that
// stop and pause look to a client the way the store's tests need them to.
#include "tests/support/pg_cluster.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <poll.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <utility>

namespace qelvo::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// A client connection held across a pause or stop of its server.
class Connection {
 public:
  explicit Connection(const std::string& uri, const char* connect_timeout = "10") {
    const char* const keys[] = {"dbname", "connect_timeout", nullptr};
    const char* const values[] = {uri.c_str(), connect_timeout, nullptr};
    conn_ = PQconnectdbParams(keys, values, 1);
  }
  ~Connection() { PQfinish(conn_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool ok() const { return PQstatus(conn_) == CONNECTION_OK; }
  std::string error() const { return PQerrorMessage(conn_); }
  PGconn* get() const { return conn_; }

  bool run(const char* sql) {
    PGresult* r = PQexec(conn_, sql);
    const bool good = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
    PQclear(r);
    return good;
  }

  // The first value of the answer to a query sent earlier, if it comes within `limit`.
  std::optional<std::string> answer_within(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (PQisBusy(conn_) != 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      pollfd p{PQsocket(conn_), POLLIN, 0};
      poll(&p, 1, int(left.count()));
      if (PQconsumeInput(conn_) == 0) return std::nullopt;
    }
    std::optional<std::string> value;
    while (PGresult* r = PQgetResult(conn_)) {
      if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0) value = PQgetvalue(r, 0, 0);
      PQclear(r);
    }
    return value;
  }

 private:
  PGconn* conn_;
};

TEST(PgClusterTest, SharedClusterGivesEachTestItsOwnDatabase) {
  auto& pg = PgCluster::shared();
  if (const char* fixture = std::getenv("QELVO_TEST_PG_DIR")) {
    // Under ctest every test process must land on the run's one cluster.
    EXPECT_EQ(pg.directory(), std::filesystem::path(fixture));
  }
  const std::string a = pg.create_database();
  const std::string b = pg.create_database();
  ASSERT_NE(a, b);
  EXPECT_THAT(
      a, HasSubstr("?host=" + pg.host() + "&port=" + std::to_string(pg.port()) + "&user=qelvo"));

  pg.exec(a, "CREATE TABLE notes (body text)");
  pg.exec(a, "INSERT INTO notes VALUES ('only in a')");
  EXPECT_EQ(pg.exec(a, "SELECT body FROM notes"), "only in a");
  EXPECT_EQ(pg.exec(b, "SELECT to_regclass('notes')::text"), "");
  EXPECT_NE(pg.exec(a, "SELECT current_database()"), pg.exec(b, "SELECT current_database()"));
  EXPECT_THROW(pg.exec(b, "SELECT body FROM notes"), std::runtime_error);
}

TEST(PgClusterTest, ServerKeepsProductionDurabilityAndAPrivateSocket) {
  auto& pg = PgCluster::shared();
  const std::string db = pg.create_database();
  const std::pair<const char*, std::string> settings[] = {
      {"fsync", "on"},          {"synchronous_commit", "on"},           {"full_page_writes", "on"},
      {"listen_addresses", ""}, {"unix_socket_directories", pg.host()}, {"server_encoding", "UTF8"},
  };
  for (const auto& [name, value] : settings) {
    EXPECT_EQ(pg.exec(db, std::string("SHOW ") + name), value) << name;
  }
}

TEST(PgClusterTest, CrashKeepsCommittedRowsAndDropsTheOpenTransaction) {
  auto pg = PgCluster::start();
  const std::string db = pg->create_database();
  pg->exec(db, "CREATE TABLE t (n int)");
  pg->exec(db, "INSERT INTO t SELECT generate_series(1, 1000)");
  Connection open(db);
  ASSERT_TRUE(open.ok()) << open.error();
  ASSERT_TRUE(open.run("BEGIN"));
  ASSERT_TRUE(open.run("INSERT INTO t VALUES (-1)"));

  pg->kill();
  EXPECT_FALSE(pg->running());
  EXPECT_FALSE(Connection(db).ok());

  pg->start_again();
  EXPECT_TRUE(pg->running());
  EXPECT_EQ(pg->exec(db, "SELECT count(*) FROM t"), "1000");
  EXPECT_EQ(pg->exec(db, "SELECT count(*) FROM t WHERE n < 0"), "0");
  // A crash, not a shutdown: the server had to recover.
  EXPECT_THAT(pg->server_log(), HasSubstr("automatic recovery in progress"));
}

TEST(PgClusterTest, PausedClusterAnswersNothingUntilResumed) {
  auto pg = PgCluster::start();
  const std::string db = pg->create_database();
  Connection held(db);
  ASSERT_TRUE(held.ok()) << held.error();

  pg->pause();
  ASSERT_EQ(PQsendQuery(held.get(), "SELECT 40 + 2"), 1);
  EXPECT_EQ(held.answer_within(300ms), std::nullopt);
  // The postmaster is silent too: a new connection waits out its limit (2 s at least).
  Connection late(db, "2");
  EXPECT_FALSE(late.ok());
  EXPECT_THAT(late.error(), HasSubstr("timeout expired"));

  pg->resume();
  EXPECT_EQ(held.answer_within(30s), "42");
  EXPECT_EQ(pg->exec(db, "SELECT 1"), "1");
}

TEST(PgClusterTest, StoppedClusterRefusesAtOnceAndComesBack) {
  auto pg = PgCluster::start();
  const std::string db = pg->create_database();
  pg->exec(db, "CREATE TABLE t (n int)");
  pg->exec(db, "INSERT INTO t VALUES (7)");
  const std::string started = pg->exec(db, "SELECT pg_postmaster_start_time()");

  pg->stop();
  EXPECT_FALSE(pg->running());
  // Refused, not left to time out: the socket is gone.
  Connection refused(db, "30");
  EXPECT_FALSE(refused.ok());
  EXPECT_THAT(refused.error(), HasSubstr("No such file or directory"));
  EXPECT_THROW(pg->exec(db, "SELECT 1"), std::runtime_error);

  pg->start_again();
  EXPECT_EQ(pg->exec(db, "SELECT n FROM t"), "7");
  pg->restart();
  EXPECT_TRUE(pg->running());
  EXPECT_EQ(pg->exec(db, "SELECT n FROM t"), "7");
  EXPECT_NE(pg->exec(db, "SELECT pg_postmaster_start_time()"), started);
  EXPECT_THAT(pg->server_log(), Not(HasSubstr("automatic recovery")));
}

TEST(PgClusterTest, ClustersStartedAtOnceStayApartAndLeaveNothingBehind) {
  auto first = std::async(std::launch::async, &PgCluster::start);
  auto second = std::async(std::launch::async, &PgCluster::start);
  auto a = first.get();
  auto b = second.get();
  EXPECT_NE(a->port(), b->port());
  EXPECT_NE(a->directory(), b->directory());
  // Roles belong to a whole cluster, so one made in b shows whether a is a server of its own.
  const char* const probe = "SELECT count(*) FROM pg_roles WHERE rolname = 'probe'";
  b->exec(b->uri("postgres"), "CREATE ROLE probe");
  EXPECT_EQ(b->exec(b->uri("postgres"), probe), "1");
  EXPECT_EQ(a->exec(a->uri("postgres"), probe), "0");

  const auto dir = a->directory();
  const pid_t postmaster = a->postmaster_pid();
  a.reset();
  EXPECT_FALSE(std::filesystem::exists(dir));
  const int alive = ::kill(postmaster, 0);
  const int why = errno;
  EXPECT_EQ(alive, -1);
  EXPECT_EQ(why, ESRCH);
  EXPECT_EQ(b->exec(b->uri("postgres"), probe), "1");
}

}  // namespace
}  // namespace qelvo::testing
