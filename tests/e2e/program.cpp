/*
 * Starts a program as a child process, feeds it optional input and gathers its output, error text,
 * exit status and peak memory into one Outcome. The child's environment is built from the caller's
 * map plus PATH, with a relay address filled in where the map has none. Pipes carry the three
 * streams, and a single deadline covers the reading of both outputs. Setup failures in the parent
 * throw, while a child that cannot start shows up as an exit status.
 */
#include "tests/e2e/program.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qelvo::e2e {

std::string unreachable_relay_url() {
  // Bound for the whole run and never listened on: the kernel answers every
  // connection with a reset.
  static const std::uint16_t port = [] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    // The port stays zero, so bind picks a free one and getsockname writes it back into addr. The
    // descriptor is deliberately left open, since closing it would release the port.
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot reserve a loopback port");
    }
    return ntohs(addr.sin_port);
  }();
  return "ws://127.0.0.1:" + std::to_string(port);
}

std::map<std::string, std::string> with_test_relay(std::map<std::string, std::string> env) {
  // emplace leaves an existing key alone, so a value set by the test wins, even an empty one.
  env.emplace(kRelayVariable, unreachable_relay_url());
  return env;
}

Outcome run_qelvo(const RunOptions& options) {
  int in[2], out[2], err[2];
  // Close-on-exec matters for input: a child that kept the write end of its own stdin would never
  // see end of file. The dup2 copies lack the flag and survive execve.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> argv_store{options.binary};
  argv_store.insert(argv_store.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  // These pointers aim into argv_store, which must not grow or change from here on.
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store{"PATH=/usr/bin:/bin"};
  for (const auto& [k, v] : with_test_relay(options.env)) env_store.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::setsid();  // no controlling terminal: a prompt can never wait on one
    if (options.input) {
      ::dup2(in[0], STDIN_FILENO);
    } else {
      const int devnull = ::open("/dev/null", O_RDONLY);
      ::dup2(devnull, STDIN_FILENO);
    }
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    if (options.as_nobody) {
      const passwd* pw = ::getpwnam("nobody");
      // The group goes first, because after setuid the process may no longer change it.
      if (pw == nullptr || ::setgid(pw->pw_gid) != 0 || ::setuid(pw->pw_uid) != 0) ::_exit(126);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (options.input) {
    const std::string& text = *options.input;
    // Small inputs fit the pipe; a child that exits early must not kill us.
    ::signal(SIGPIPE, SIG_IGN);
    [[maybe_unused]] const ssize_t n = ::write(in[1], text.data(), text.size());
  }
  ::close(in[1]);

  Outcome run;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds);
  // Both streams are polled together, so a child filling one pipe cannot stall while the other is
  // being read.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open_fds = 2;
  bool timed_out = false;
  while (open_fds > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The remainder is cut to whole milliseconds, so 0.4 ms left counts as 0 and times out.
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        // poll ignores negative descriptors, so the finished stream drops out while the other
        // continues.
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  if (timed_out) ::kill(pid, SIGKILL);
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int wstatus = 0;
  struct rusage usage {};
  ::wait4(pid, &wstatus, 0, &usage);
  run.peak_rss_kb = usage.ru_maxrss;
  // An exit with 3 gives 3; death by a signal gives -1, as does any timeout.
  run.status = (!timed_out && WIFEXITED(wstatus)) ? WEXITSTATUS(wstatus) : -1;
  return run;
}

}  // namespace qelvo::e2e
