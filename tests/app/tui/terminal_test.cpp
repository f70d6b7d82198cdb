// The terminal layer on a pseudo-terminal the test opens itself: what the
// guard does to the terminal's settings and screen, what the backend writes
// for a frame, and how raw input becomes keys.
#include "app/tui/terminal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <stdexcept>
#include <string>

#include "base/fatal.h"

namespace qelvo::app::tui {
namespace {

// A pseudo-terminal of 40x10; the test reads what the program writes.
class Pty {
 public:
  Pty() {
    winsize size{};
    size.ws_col = 40;
    size.ws_row = 10;
    if (::openpty(&master_, &slave_, nullptr, nullptr, &size) != 0) {
      throw std::runtime_error("openpty failed");
    }
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
  }
  ~Pty() {
    ::close(slave_);
    ::close(master_);
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  int slave() const { return slave_; }
  TerminalOptions options() const { return {slave_, slave_, "xterm-256color"}; }
  termios settings() const {
    termios t{};
    ::tcgetattr(slave_, &t);
    return t;
  }
  // Everything written so far, waiting at most a second for the first byte
  // and until the output pauses.
  std::string output() {
    std::string out;
    for (int wait_ms = 1000;; wait_ms = 50) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, wait_ms) <= 0) return out;
      char buf[4096];
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int master_ = -1;
  int slave_ = -1;
};

bool raw(const termios& t) {
  return (t.c_lflag & (ECHO | ICANON | ISIG)) == 0;
}

bool same_modes(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_lflag == b.c_lflag &&
         a.c_cflag == b.c_cflag;
}

// The guard puts everything back on the way out, normal or not: raw mode,
// the alternate screen, bracketed paste (turned on at entry) and the cursor.
TEST(Tui, RestoresTheTerminalOnEveryWayOut) {
  struct Way {
    const char* name;
    bool by_exception;
  };
  for (const Way way : {Way{"scope_end", false}, Way{"exception", true}}) {
    Pty pty;
    const termios before = pty.settings();
    ASSERT_FALSE(raw(before));
    boost::asio::io_context io;
    try {
      auto tui = Tui::enter(io.get_executor(), pty.options());
      ASSERT_TRUE(tui) << tui.error().message();
      EXPECT_TRUE(raw(pty.settings())) << way.name;
      const std::string entered = pty.output();
      EXPECT_NE(entered.find("\x1b[?1049h"), std::string::npos) << way.name;
      EXPECT_NE(entered.find("\x1b[?2004h"), std::string::npos) << way.name;
      if (way.by_exception) throw std::runtime_error("failure while the interface runs");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(same_modes(pty.settings(), before)) << way.name;
    const std::string left = pty.output();
    const auto leave = left.rfind("\x1b[?1049l");
    ASSERT_NE(leave, std::string::npos) << way.name;
    EXPECT_NE(left.find("\x1b[?25h", leave), std::string::npos) << way.name;
    EXPECT_NE(left.find("\x1b[?2004l"), std::string::npos) << way.name;
  }
}

TEST(Tui, NotATerminalIsAnIoErrorAndChangesNothing) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  boost::asio::io_context io;
  auto tui = Tui::enter(io.get_executor(), {fds[0], fds[1], "xterm-256color"});
  ASSERT_FALSE(tui);
  EXPECT_EQ(tui.error().kind(), client::CliError::Kind::Io);
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  char c;
  EXPECT_EQ(::read(fds[0], &c, 1), -1);  // nothing was written
  ::close(fds[0]);
  ::close(fds[1]);
}

// A fatal error while the interface holds the terminal leaves raw mode and
// the alternate screen before the report is written. The child shares the
// test's pseudo-terminal, so what it left behind can be read here.
TEST(TuiDeathTest, FatalErrorRestoresTheTerminalFirst) {
  Pty pty;
  const termios before = pty.settings();
  EXPECT_DEATH(
      {
        boost::asio::io_context io;
        install_panic_hook();
        auto tui = Tui::enter(io.get_executor(), pty.options());
        if (tui) base::fatal("stopped on purpose");
      },
      "fatal: stopped on purpose");
  EXPECT_TRUE(same_modes(pty.settings(), before));
  const std::string out = pty.output();
  const auto entered = out.find("\x1b[?1049h");
  ASSERT_NE(entered, std::string::npos);
  EXPECT_NE(out.find("\x1b[?1049l", entered), std::string::npos);
  EXPECT_NE(out.find("\x1b[?2004l", out.find("\x1b[?2004h")), std::string::npos);
}

Frame text_frame(int w, int h, int row, const std::string& text, Color fg = Color::Default) {
  Frame f(w, h);
  int col = 0;
  for (std::size_t i = 0; i < text.size() && col < w;) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    f.at(col, row).text = text.substr(i, len);
    f.at(col, row).fg = fg;
    if (len == 3) {
      // Test texts hold only wide characters beyond two bytes.
      f.at(++col, row).continuation = true;
      f.at(col, row).text.clear();
    }
    ++col;
    i += len;
  }
  return f;
}

// Only what changed is written again.
TEST(Terminal, WritesOnlyChangedCells) {
  Pty pty;
  boost::asio::io_context io;
  auto tui = Tui::enter(io.get_executor(), pty.options());
  ASSERT_TRUE(tui) << tui.error().message();
  Terminal& term = (*tui)->terminal();
  EXPECT_EQ(term.size(), (Size{40, 10}));
  (void)pty.output();

  Frame first = text_frame(40, 10, 2, "hello 中文 world");
  ASSERT_TRUE(term.push(first));
  const std::string drawn = pty.output();
  EXPECT_NE(drawn.find("hello"), std::string::npos);
  EXPECT_NE(drawn.find("中文"), std::string::npos);

  ASSERT_TRUE(term.push(first));
  EXPECT_EQ(pty.output().find("hello"), std::string::npos);

  Frame second = first;
  second.at(0, 2).text = "j";
  ASSERT_TRUE(term.push(second));
  const std::string changed = pty.output();
  EXPECT_NE(changed.find('j'), std::string::npos);
  EXPECT_EQ(changed.find("ello"), std::string::npos);
  EXPECT_LT(changed.size(), 32u) << changed;
}

// Should a control character ever reach a cell, the terminal sees a mark,
// never the control.
TEST(Terminal, ControlsInCellsNeverReachTheTerminal) {
  Pty pty;
  boost::asio::io_context io;
  auto tui = Tui::enter(io.get_executor(), pty.options());
  ASSERT_TRUE(tui) << tui.error().message();
  (void)pty.output();
  Frame f(40, 10);
  f.at(3, 3).text = "\x07";
  f.at(4, 3).text = "\xc2\x9b";  // the one-byte CSI
  f.at(5, 3).text = "x";
  ASSERT_TRUE((*tui)->terminal().push(f));
  const std::string out = pty.output();
  EXPECT_EQ(out.find('\x07'), std::string::npos);
  EXPECT_EQ(out.find("\xc2\x9b"), std::string::npos);
  EXPECT_NE(out.find("\xef\xbf\xbd\xef\xbf\xbdx"), std::string::npos);
}

// Input arrives in pieces; a lone Esc becomes a key once the input is quiet,
// and the end of the input is reported.
TEST(TerminalInput, DecodesReadsAndReportsQuietAndEnd) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  boost::asio::io_context io;
  TerminalInput input(io.get_executor(), fds[0]);
  EXPECT_TRUE(input.waitable());

  ASSERT_EQ(::write(fds[1], "a\x1b[", 3), 3);
  auto more = input.read();
  ASSERT_TRUE(more && *more);
  EXPECT_EQ(input.take(), Event(Key{KeyCode::Char, U'a'}));
  EXPECT_EQ(input.take(), std::nullopt);
  ASSERT_TRUE(input.quiet_deadline());

  ASSERT_EQ(::write(fds[1], "B\x1b", 2), 2);
  ASSERT_TRUE(input.read());
  EXPECT_EQ(input.take(), Event(Key{KeyCode::Down}));
  const auto quiet = input.quiet_deadline();
  ASSERT_TRUE(quiet);
  input.flush_if_quiet(*quiet - std::chrono::milliseconds(1));
  EXPECT_EQ(input.take(), std::nullopt);
  input.flush_if_quiet(*quiet);
  EXPECT_EQ(input.take(), Event(Key{KeyCode::Esc}));

  ::close(fds[1]);
  more = input.read();
  ASSERT_TRUE(more);
  EXPECT_FALSE(*more);
  ::close(fds[0]);
}

}  // namespace
}  // namespace qelvo::app::tui
