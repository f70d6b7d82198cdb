/*
 * Runs the relay binary as a child process, learns its port from what it writes to stderr, and
 * ends it by signal. The constructor reads that pipe itself until the port is known, then leaves
 * it to the drain_ thread, which appends to log_ under mutex_ until the read ends. The child is
 * reaped first and the thread joined afterwards, since a live child would keep the pipe open. A
 * pid_ of -1 marks a child already dealt with.
 */
#include "tests/e2e/relay_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <stdexcept>

namespace qelvo::e2e {
namespace {

constexpr auto kStartLimit = std::chrono::seconds(30);
constexpr auto kStopLimit = std::chrono::seconds(30);

// Waits for the child, at most `limit`; nullopt when it is still running.
std::optional<int> wait_for(pid_t pid, std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    // Polled, because waitpid has no time limit of its own. An exit with status 2 gives 2; death
    // by a signal gives -1.
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (r < 0) return -1;
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

RelayProcess::RelayProcess(std::vector<std::string> args, const std::filesystem::path& home,
                           const std::filesystem::path& cwd) {
  bool has_listen = false;
  for (const auto& a : args) has_listen = has_listen || a == "--listen";
  if (!has_listen) {
    // Port 0 lets the kernel pick a free port, which is then read from the log.
    args.insert(args.begin(), {"--listen", "127.0.0.1:0"});
  }
  int err[2];
  if (::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> argv_store{QELVO_RELAY_BINARY};
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers go into argv_store, so it must not grow from here on.
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string home_env = "HOME=" + home.string();
  std::string path_env = "PATH=/usr/bin:/bin";
  char* envp[] = {home_env.data(), path_env.data(), nullptr};

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::setsid();
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
    const int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, STDIN_FILENO);
    ::dup2(devnull, STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    ::execve(argv[0], argv.data(), envp);
    ::_exit(127);
  }
  ::close(err[1]);
  // With the parent's write end closed, read can report end of file once the child exits.
  err_fd_ = err[0];

  // Read until the listening line names the port, then keep draining in the
  // background so that a full pipe never stalls the relay.
  const std::regex listening(R"(event=listening .*port=(\d+))");
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  std::string seen;
  while (port_ == 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The time left is worked out anew each round, so the limit covers the whole start, not each
    // read.
    pollfd p{err_fd_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    const ssize_t n = ::read(err_fd_, buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<std::size_t>(n));
    std::smatch m;
    if (std::regex_search(seen, m, listening)) port_ = static_cast<std::uint16_t>(std::stoi(m[1]));
  }
  log_ = seen;
  if (port_ == 0) {
    // A constructor that throws gets no destructor call, so the child and the descriptor are
    // released here.
    kill9();
    ::close(err_fd_);
    throw std::runtime_error("relay did not start: " + seen);
  }
  drain_ = std::thread([this] {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(err_fd_, buf, sizeof buf);
      if (n <= 0) return;
      std::lock_guard lock(mutex_);
      log_.append(buf, static_cast<std::size_t>(n));
    }
  });
}

RelayProcess::~RelayProcess() {
  kill9();
  if (drain_.joinable()) drain_.join();
  if (err_fd_ >= 0) ::close(err_fd_);
}

int RelayProcess::stop(int signal) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, signal);
  auto status = wait_for(pid_, kStopLimit);
  if (!status) {
    kill9();
    return -1;
  }
  // Once reaped, the pid may be reused; clearing it keeps a later kill9 from signalling a
  // stranger.
  pid_ = -1;
  // After the join, log() holds everything the relay wrote.
  if (drain_.joinable()) drain_.join();
  return *status;
}

void RelayProcess::kill9() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  wait_for(pid_, kStopLimit);
  pid_ = -1;
  if (drain_.joinable()) drain_.join();
}

std::string RelayProcess::log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

}  // namespace qelvo::e2e
