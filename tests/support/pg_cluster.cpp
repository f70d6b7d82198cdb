#include "tests/support/pg_cluster.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace qelvo::testing {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const char* const kScript = QELVO_PG_CLUSTER_SCRIPT;
constexpr auto kQueryLimit = 60s;

std::atomic<unsigned> g_counter{0};

// ---- processes ----

// Between fork and exec only async-signal-safe calls: the test process has
// threads. Everything but the three standard streams is closed, so that no
// server we start keeps a test's sockets or pipes open.
[[noreturn]] void exec_script(int in, int out, const std::vector<char*>& argv) {
  ::dup2(in, 0);
  ::dup2(out, 1);
  ::dup2(out, 2);
  ::syscall(SYS_close_range, 3U, ~0U, 0U);
  sigset_t all;
  ::sigemptyset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  ::execv("/bin/bash", argv.data());
  ::_exit(127);
}

std::vector<char*> script_argv(std::vector<std::string>& args) {
  args.insert(args.begin(), {"bash", kScript});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

struct Ran {
  int status = -1;
  std::string output;
  bool ok() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
};

// Runs the script to its end, with what it printed.
Ran run_script(std::vector<std::string> args) {
  const auto argv = script_argv(args);
  const int out = ::memfd_create("pg_test_cluster", MFD_CLOEXEC);
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (out < 0 || null < 0) throw std::runtime_error("cannot open the script's streams");
  const pid_t pid = ::fork();
  if (pid == 0) exec_script(null, out, argv);
  ::close(null);
  Ran ran;
  if (pid < 0) {
    ::close(out);
    throw std::runtime_error("fork failed");
  }
  while (::waitpid(pid, &ran.status, 0) < 0 && errno == EINTR) {
  }
  ::lseek(out, 0, SEEK_SET);
  char buf[4096];
  for (ssize_t n; (n = ::read(out, buf, sizeof buf)) > 0;) ran.output.append(buf, std::size_t(n));
  ::close(out);
  return ran;
}

// The watcher: `watch DIR` in a session of its own (a Ctrl-C or a signal to
// our process group spares it), reading from a pipe whose write end only
// this process holds.
pid_t spawn_watcher(const std::filesystem::path& dir, int& write_end) {
  std::vector<std::string> args{"watch", dir.string()};
  const auto argv = script_argv(args);
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    exec_script(p[0], null, argv);
  }
  ::close(p[0]);
  ::close(null);
  if (pid < 0) {
    ::close(p[1]);
    throw std::runtime_error("fork failed");
  }
  write_end = p[1];
  return pid;
}

// The state letter of /proc/PID/stat (R, S, D, T, Z, ...), or 0 if no such process.
char state_of(pid_t pid, pid_t* ppid = nullptr) {
  // Read with read(2): a process that ends meanwhile makes the read fail
  // with ESRCH, which a file stream reports by throwing.
  std::string stat;
  {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buf[1024];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (n <= 0) return 0;
    stat.assign(buf, static_cast<std::size_t>(n));
  }
  // The command name may hold spaces and parentheses; the fields after it do not.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 1));
  char state = 0;
  long parent = 0;
  rest >> state >> parent;
  if (ppid != nullptr) *ppid = pid_t(parent);
  return state;
}

std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> kids;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
       it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    pid_t ppid = 0;
    const pid_t pid = std::stoi(name);
    if (state_of(pid, &ppid) != 0 && ppid == parent) kids.push_back(pid);
  }
  return kids;
}

// Until no process has the pid. This process is a child subreaper, so a
// postmaster (and, once it is dead, its backends) is our child here and only
// we can reap it; until reaped, its pid would keep a restart from taking the
// lock file.
bool wait_gone(pid_t pid, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  while (true) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return true;
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

// Whether our child `pid` ended well within `limit`.
bool exited_cleanly(pid_t pid, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  while (true) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (r < 0 && errno != EINTR) return false;
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

void sigstop_and_wait(pid_t pid) {
  ::kill(pid, SIGSTOP);
  const auto deadline = Clock::now() + 10s;
  while (true) {
    const char s = state_of(pid);
    if (s == 'T' || s == 0 || s == 'Z') return;
    if (Clock::now() > deadline) {
      throw std::runtime_error("process " + std::to_string(pid) + " did not stop");
    }
    std::this_thread::sleep_for(1ms);
  }
}

// ---- libpq ----

// Keeps a URI readable and unambiguous whatever the temporary directory is called.
std::string percent_encoded(std::string_view text) {
  std::string out;
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out += char(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

class Conn {
 public:
  explicit Conn(const std::string& uri) {
    // Keywords after the expanded URI win: a silent server fails the connect in time.
    const char* const keys[] = {"dbname", "connect_timeout", nullptr};
    const char* const values[] = {uri.c_str(), "30", nullptr};
    conn_ = ::PQconnectdbParams(keys, values, 1);
    if (conn_ == nullptr || ::PQstatus(conn_) != CONNECTION_OK) {
      const std::string why = conn_ != nullptr ? ::PQerrorMessage(conn_) : "out of memory";
      ::PQfinish(conn_);
      throw std::runtime_error("cannot connect to " + uri + ": " + why);
    }
  }
  ~Conn() { ::PQfinish(conn_); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  std::string quoted(const std::string& identifier) {
    char* q = ::PQescapeIdentifier(conn_, identifier.data(), identifier.size());
    if (q == nullptr) throw std::runtime_error(::PQerrorMessage(conn_));
    std::string out(q);
    ::PQfreemem(q);
    return out;
  }

  // One statement (the extended protocol refuses more), answered within `limit`.
  std::string run(const std::string& sql, Clock::duration limit = kQueryLimit) {
    if (::PQsendQueryParams(conn_, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0) == 0) {
      throw std::runtime_error(std::string("cannot send a query: ") + ::PQerrorMessage(conn_));
    }
    const auto deadline = Clock::now() + limit;
    std::string value, error;
    bool first = true;
    while (true) {
      await(deadline, sql);
      PGresult* r = ::PQgetResult(conn_);
      if (r == nullptr) break;
      const auto status = ::PQresultStatus(r);
      if (status == PGRES_TUPLES_OK && first && ::PQntuples(r) > 0 && ::PQnfields(r) > 0) {
        value = ::PQgetvalue(r, 0, 0);
      } else if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK && error.empty()) {
        error = ::PQresultErrorMessage(r);
      }
      first = false;
      ::PQclear(r);
    }
    if (!error.empty()) throw std::runtime_error("`" + sql + "` failed: " + error);
    return value;
  }

 private:
  void await(Clock::time_point deadline, const std::string& sql) {
    while (::PQisBusy(conn_) != 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) throw std::runtime_error("no answer in time to `" + sql + "`");
      pollfd p{::PQsocket(conn_), POLLIN, 0};
      if (::poll(&p, 1, int(left)) < 0 && errno != EINTR) throw std::runtime_error("poll failed");
      if (::PQconsumeInput(conn_) == 0) {
        throw std::runtime_error(std::string("connection lost: ") + ::PQerrorMessage(conn_));
      }
    }
  }

  PGconn* conn_ = nullptr;
};

std::map<std::string, std::string> read_fields(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  std::map<std::string, std::string> fields;
  for (std::string line; std::getline(in, line);) {
    if (const auto eq = line.find('='); eq != std::string::npos) {
      fields[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  return fields;
}

// ---- the clusters alive in this process, for the exit handler ----

std::mutex& registry_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::vector<PgCluster*>& registry() {
  static auto* r = new std::vector<PgCluster*>;
  return *r;
}

void enlist(PgCluster* c) {
  std::lock_guard lock(registry_mutex());
  registry().push_back(c);
}
void delist(PgCluster* c) {
  std::lock_guard lock(registry_mutex());
  std::erase(registry(), c);
}

}  // namespace

void pg_cluster_exit_handler() {
  std::lock_guard lock(registry_mutex());
  for (PgCluster* c : registry()) {
    try {
      if (c->kind_ == PgCluster::Kind::Fixture) {
        c->drop_databases();
      } else {
        c->teardown();
      }
    } catch (...) {
      // Nothing to report to at exit; the watcher still cleans up.
    }
  }
}

namespace {
void prepare_process() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    std::atexit(pg_cluster_exit_handler);
  });
}
}  // namespace

PgCluster::PgCluster(std::filesystem::path dir, Kind kind) : dir_(std::move(dir)), kind_(kind) {}

std::unique_ptr<PgCluster> PgCluster::start() {
  return launch(Kind::Private);
}

std::unique_ptr<PgCluster> PgCluster::launch(Kind kind) {
  prepare_process();
  std::string templ = (std::filesystem::temp_directory_path() / "qelvo-pg-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  std::unique_ptr<PgCluster> c(new PgCluster(templ, kind));
  c->watcher_ = spawn_watcher(c->dir_, c->watcher_pipe_);
  enlist(c.get());
  // The port only names the socket file in the cluster's own directory, but
  // it also seeds PostgreSQL's System V key, so clusters running at once get
  // distinct ones: 64 per process, and processes whose pids are less than
  // about a thousand apart never meet.
  const long n = long(::getpid()) * 64 + g_counter.fetch_add(1) % 64;
  const auto ran = run_script({"start", c->dir_.string(), std::to_string(1024 + n % 64511)});
  if (!ran.ok()) {
    throw std::runtime_error("the PostgreSQL test cluster did not start:\n" + ran.output);
  }
  c->read_address();
  c->read_pid();
  return c;
}

PgCluster& PgCluster::shared() {
  static PgCluster* const cluster = [] {
    const char* dir = std::getenv("QELVO_TEST_PG_DIR");
    if (dir == nullptr || *dir == '\0') return launch(Kind::ProcessShared).release();
    std::unique_ptr<PgCluster> c(new PgCluster(dir, Kind::Fixture));
    try {
      c->read_address();
      c->exec(c->uri("postgres"), "SELECT 1");
      c->read_pid();
    } catch (const std::exception& e) {
      throw std::runtime_error(std::string("QELVO_TEST_PG_DIR names ") + dir +
                               ", but no cluster answers there (the ctest fixture "
                               "PgCluster.Start makes it): " +
                               e.what());
    }
    prepare_process();
    enlist(c.get());
    return c.release();
  }();
  return *cluster;
}

PgCluster::~PgCluster() {
  delist(this);
  if (kind_ != Kind::Fixture) teardown();
}

void PgCluster::read_address() {
  const auto f = read_fields(dir_ / "cluster");
  home_ = f.contains("home") ? f.at("home") : dir_.string();
  host_ = f.contains("host") ? f.at("host") : home_.string();
  port_ = f.contains("port") ? std::stoi(f.at("port")) : 0;
  if (port_ <= 0) throw std::runtime_error("no port in " + (dir_ / "cluster").string());
}

void PgCluster::read_pid() {
  std::ifstream in(home_ / "data" / "postmaster.pid");
  pid_ = 0;
  in >> pid_;
  if (pid_ <= 0) throw std::runtime_error("no postmaster.pid in " + home_.string());
}

void PgCluster::require_own(const char* what) const {
  if (kind_ != Kind::Private) {
    throw std::logic_error(std::string("PgCluster::") + what +
                           " on the shared cluster; start() a private one");
  }
}

void PgCluster::teardown() {
  if (torn_down_) return;
  torn_down_ = true;
  const auto kids = pid_ > 0 ? children_of(pid_) : std::vector<pid_t>{};
  bool done = false;
  if (watcher_pipe_ >= 0) {
    ::close(watcher_pipe_);
    watcher_pipe_ = -1;
    done = exited_cleanly(watcher_, 60s);
  }
  // A watcher that was killed, or is kept waiting by a forked child that
  // still holds the pipe, has not cleaned up: do it here.
  if (!done) run_script({"stop", dir_.string()});
  if (pid_ > 0) wait_gone(pid_, 10s);
  for (pid_t k : kids) wait_gone(k, 1s);
}

void PgCluster::drop_databases() {
  std::lock_guard lock(databases_mutex_);
  if (databases_.empty()) return;
  Conn conn(uri("postgres"));
  for (const auto& name : databases_) {
    conn.run("DROP DATABASE IF EXISTS " + conn.quoted(name) + " WITH (FORCE)", 10s);
  }
  databases_.clear();
}

std::string PgCluster::create_database() {
  std::random_device random;
  // The pid and counter keep names apart within a run; the random part
  // across a reused pid in the fixture's long-lived cluster.
  char name[64];
  std::snprintf(name, sizeof name, "t_%d_%u_%08x", int(::getpid()), g_counter.fetch_add(1),
                unsigned(random()));
  Conn conn(uri("postgres"));
  conn.run("CREATE DATABASE " + conn.quoted(name));
  if (kind_ == Kind::Fixture) {
    std::lock_guard lock(databases_mutex_);
    databases_.emplace_back(name);
  }
  return uri(name);
}

std::string PgCluster::uri(const std::string& database) const {
  return "postgresql:///" + percent_encoded(database) + "?host=" + percent_encoded(host_) +
         "&port=" + std::to_string(port_) + "&user=qelvo";
}

std::string PgCluster::exec(const std::string& database_uri, const std::string& sql) const {
  Conn conn(database_uri);
  return conn.run(sql);
}

void PgCluster::stop() {
  require_own("stop");
  if (paused_) resume();
  const auto ran = run_script({"down", dir_.string()});
  if (!ran.ok()) throw std::runtime_error("pg_ctl stop failed:\n" + ran.output);
  if (!wait_gone(pid_, 30s)) throw std::runtime_error("the postmaster outlived its stop");
}

void PgCluster::kill() {
  require_own("kill");
  // Stopped first, the postmaster forks no backend we would miss.
  sigstop_and_wait(pid_);
  const auto kids = children_of(pid_);
  for (pid_t k : kids) ::kill(k, SIGKILL);
  ::kill(pid_, SIGKILL);
  paused_ = false;
  bool gone = wait_gone(pid_, 30s);
  for (pid_t k : kids) gone = wait_gone(k, 30s) && gone;
  if (!gone) throw std::runtime_error("a killed PostgreSQL process did not go away");
}

void PgCluster::start_again() {
  require_own("start_again");
  const auto ran = run_script({"up", dir_.string()});
  if (!ran.ok()) throw std::runtime_error("PostgreSQL did not start again:\n" + ran.output);
  read_pid();
}

void PgCluster::restart() {
  stop();
  start_again();
}

bool PgCluster::running() const {
  if (pid_ <= 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) return false;
  const char s = state_of(pid_);
  if (s == 0 || s == 'Z' || s == 'X') return false;
  // A pid is reused once its process is gone; the postmaster works in its data directory.
  std::error_code ec;
  const auto cwd = std::filesystem::read_symlink("/proc/" + std::to_string(pid_) + "/cwd", ec);
  return !ec && std::filesystem::equivalent(cwd, home_ / "data", ec);
}

void PgCluster::pause() {
  require_own("pause");
  sigstop_and_wait(pid_);
  for (pid_t k : children_of(pid_)) sigstop_and_wait(k);
  paused_ = true;
}

void PgCluster::resume() {
  require_own("resume");
  for (pid_t k : children_of(pid_)) ::kill(k, SIGCONT);
  ::kill(pid_, SIGCONT);
  paused_ = false;
}

std::string PgCluster::server_log() const {
  std::ifstream in(home_ / "server.log", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace qelvo::testing
