// A private tmux server (its socket in a temporary directory) that runs a
// command in a pseudo-terminal of its own: tests type with send-keys and read
// the screen with capture-pane. Paths here come from mkdtemp and the build
// tree: no quotes or spaces.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "tests/e2e/program.h"

namespace qelvo::e2e {

inline bool have_tmux() {
  return std::system("command -v tmux >/dev/null 2>&1") == 0;
}

inline constexpr const char* kNoTmux =
    "tmux is not installed, so no terminal can be driven here "
    "(scripts/install-deps.sh installs it)";

class Tmux {
 public:
  // Several in one directory need names of their own.
  explicit Tmux(const TempDir& dir, const std::string& name = "tmux")
      : socket_((dir / (name + ".sock")).string()) {}
  ~Tmux() { (void)std::system((base() + " kill-server >/dev/null 2>&1").c_str()); }
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;

  // Runs `command`, then reports its exit status and keeps the pane open.
  bool start(const std::string& command, const std::string& after = "") {
    const std::string line = base() + " new-session -d -x 120 -y 40 -s t '" + command +
                             "; echo EXITED $?; " + after + "sleep 60'";
    return std::system(line.c_str()) == 0;
  }
  // Types `text` literally, then Enter.
  void keys(const std::string& text) {
    type(text);
    key("Enter");
  }
  // Types `text` literally (no quotes in it).
  void type(const std::string& text) {
    (void)std::system((base() + " send-keys -t t -l '" + text + "'").c_str());
  }
  // One named key: Enter, Escape, Tab, Up, C-c...
  void key(const std::string& name) {
    (void)std::system((base() + " send-keys -t t " + name).c_str());
  }
  // Pastes `text` (no single quotes in it) as the terminal would: marked as
  // a paste when the program asked for bracketed paste.
  void paste(const std::string& text) {
    (void)std::system((base() + " set-buffer -b p -- '" + text + "'").c_str());
    (void)std::system((base() + " paste-buffer -p -d -b p -t t").c_str());
  }
  std::string screen() { return output(" capture-pane -p -t t"); }
  // The screen with everything scrolled off it that the terminal keeps.
  std::string history() { return output(" capture-pane -p -S - -t t"); }
  // A tmux format evaluated for the pane, such as #{alternate_on}.
  std::string format(const std::string& f) {
    std::string out = output(" display-message -p -t t '" + f + "'");
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }
  // Waits, at most `seconds`, until the screen shows `text`.
  bool wait_for(const std::string& text, int seconds = 10) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      if (screen().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  // Waits, at most `seconds`, until `text` shows after the first `after`.
  bool wait_for_after(const std::string& after, const std::string& text, int seconds = 10) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string now = screen();
      const std::size_t at = now.find(after);
      if (at != std::string::npos && now.find(text, at + after.size()) != std::string::npos) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  // Waits, at most `seconds`, until the screen no longer shows `text`.
  bool wait_gone(const std::string& text, int seconds = 10) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      if (screen().find(text) == std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

 private:
  std::string base() const { return "tmux -S " + socket_; }
  std::string output(const std::string& args) {
    std::string out;
    if (std::FILE* p = ::popen((base() + args).c_str(), "r")) {
      char buf[4096];
      for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
      ::pclose(p);
    }
    return out;
  }
  std::string socket_;
};

}  // namespace qelvo::e2e
