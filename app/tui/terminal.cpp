#include "app/tui/terminal.h"

#include <fcntl.h>
#include <langinfo.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/input.h"
#include "base/fatal.h"
#include "base/utf8.h"

// ncurses last, with its function-like macros (erase, move, clear...) off so
// they cannot rewrite ordinary C++ calls.
#define NCURSES_NOMACROS 1
#include <curses.h>

namespace qelvo::app::tui {

namespace {

client::CliError os_error(int err) {
  return client::CliError(std::error_code(err, std::generic_category()));
}

constexpr std::string_view kEnterAlternate = "\x1b[?1049h";
constexpr std::string_view kLeaveAlternate = "\x1b[?1049l";
// Bracketed paste: the terminal marks pasted text, so that a pasted line
// break is text and not Enter. Turned off on every way out, or the shell
// after us would see the markers around every paste.
constexpr std::string_view kPasteOn = "\x1b[?2004h";
constexpr std::string_view kPasteOff = "\x1b[?2004l";
constexpr std::string_view kShowCursor = "\x1b[?25h";

// What the fatal-error hook needs to put the terminal back: the settings in
// force before the interface started, while a guard holds the terminal.
struct ActiveTerminal {
  std::atomic<bool> active{false};
  int tty_fd = -1;
  int out_fd = -1;
  termios original{};
};
ActiveTerminal g_active;

base::FatalHook g_previous_hook = nullptr;

void panic_hook(const char* message) {
  if (g_active.active.exchange(false)) {
    (void)::tcsetattr(g_active.tty_fd, TCSANOW, &g_active.original);
    (void)write_all(g_active.out_fd, kPasteOff);
    (void)write_all(g_active.out_fd, kLeaveAlternate);
    (void)write_all(g_active.out_fd, kShowCursor);
  }
  std::fflush(stdout);
  if (g_previous_hook != nullptr) g_previous_hook(message);
}

// One UTF-8 cell text as the wide characters ncurses takes; a broken
// sequence becomes the replacement mark.
std::array<wchar_t, CCHARW_MAX + 1> wide_text(std::string_view utf8) {
  std::array<wchar_t, CCHARW_MAX + 1> out{};
  std::size_t n = 0;
  std::size_t i = 0;
  while (i < utf8.size() && n < CCHARW_MAX) {
    const base::Utf8Char d = base::decode_utf8(utf8, i);
    char32_t c = d.value;
    // The frame holds no controls; should one slip through, it is shown as
    // a mark and never reaches the terminal as a control.
    if (c < 0x20 || (c >= 0x7F && c < 0xA0)) c = 0xFFFD;
    out[n++] = static_cast<wchar_t>(c);
    i += d.length;
  }
  if (n == 0) out[n++] = L' ';
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Input

TerminalInput::TerminalInput(boost::asio::any_io_executor ex, int in_fd)
    : fd_(in_fd), descriptor_(std::move(ex)) {
  struct stat st {};
  // Regular files and devices such as /dev/null never block and cannot be
  // waited on; terminals and pipes are waited on for readiness.
  if (::fstat(in_fd, &st) == 0 &&
      (S_ISREG(st.st_mode) || (S_ISCHR(st.st_mode) && ::isatty(in_fd) == 0))) {
    waitable_ = false;
    return;
  }
  const int copy = ::dup(in_fd);
  boost::system::error_code ec;
  if (copy >= 0) descriptor_.assign(copy, ec);
  if (copy < 0 || ec) {
    if (copy >= 0) ::close(copy);
    waitable_ = false;
  }
}

std::optional<Event> TerminalInput::take() {
  if (queue_.empty()) return std::nullopt;
  Event e = std::move(queue_.front());
  queue_.pop_front();
  return e;
}

client::Result<bool> TerminalInput::read() {
  char buf[4096];
  const ssize_t n = ::read(fd_, buf, sizeof buf);
  std::vector<Event> out;
  if (n > 0) {
    last_read_ = std::chrono::steady_clock::now();
    decoder_.feed(std::string_view(buf, static_cast<std::size_t>(n)), out);
    queue_.insert(queue_.end(), out.begin(), out.end());
    return true;
  }
  const int err = n < 0 ? errno : 0;
  if (n < 0 && (err == EINTR || err == EAGAIN)) return true;
  if (n < 0 && err != EIO) return std::unexpected(os_error(err));
  // End of file, or EIO: the terminal hung up. Either way no key follows.
  decoder_.flush(out);
  queue_.insert(queue_.end(), out.begin(), out.end());
  return false;
}

std::optional<std::chrono::steady_clock::time_point> TerminalInput::quiet_deadline() const {
  if (!decoder_.pending()) return std::nullopt;
  return last_read_ + kEscDelay;
}

void TerminalInput::flush_if_quiet(std::chrono::steady_clock::time_point now) {
  const auto deadline = quiet_deadline();
  if (!deadline || now < *deadline) return;
  std::vector<Event> out;
  decoder_.flush(out);
  queue_.insert(queue_.end(), out.begin(), out.end());
}

// ---------------------------------------------------------------------------
// Output

struct Terminal::Screen {
  SCREEN* screen = nullptr;
  std::FILE* out = nullptr;
  std::FILE* in = nullptr;
  int out_fd = -1;
  bool colors = false;
  bool default_colors = false;
  short dark_gray = COLOR_BLACK;
  std::array<bool, 64> pair_ready{};
  bool cursor_shown = true;
};

Terminal::Terminal() = default;

Terminal::~Terminal() {
  if (!screen_) return;
  if (screen_->screen != nullptr) {
    set_term(screen_->screen);
    endwin();
    delscreen(screen_->screen);
  }
  if (screen_->out != nullptr) std::fclose(screen_->out);
  if (screen_->in != nullptr) std::fclose(screen_->in);
}

void Terminal::repaint() {
  set_term(screen_->screen);
  clearok(curscr, TRUE);
  drawn_ = false;
}

void Terminal::bell() {
  set_term(screen_->screen);
  beep();
}

Size Terminal::size() {
  set_term(screen_->screen);
  Size s{COLS, LINES};
  winsize ws{};
  if (::ioctl(screen_->out_fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
    s = {ws.ws_col, ws.ws_row};
  }
  if (s.width != COLS || s.height != LINES) {
    resizeterm(s.height, s.width);
    // The terminal may have reflowed or cleared what was shown: repaint all.
    clearok(curscr, TRUE);
    drawn_ = false;
  }
  return s;
}

namespace {

short color_number(Color c, short dark_gray, bool default_colors, bool foreground) {
  switch (c) {
    case Color::Default:
      if (default_colors) return -1;
      return foreground ? COLOR_WHITE : COLOR_BLACK;
    case Color::Black:
      return COLOR_BLACK;
    case Color::Red:
      return COLOR_RED;
    case Color::Green:
      return COLOR_GREEN;
    case Color::Cyan:
      return COLOR_CYAN;
    case Color::DarkGray:
      return dark_gray;
  }
  return -1;
}

}  // namespace

client::Result<void> Terminal::push(const Frame& frame) {
  Screen& s = *screen_;
  set_term(s.screen);
  const bool full = !drawn_ || previous_.width != frame.width || previous_.height != frame.height;
  const int rows = std::min(frame.height, LINES);
  const int cols = std::min(frame.width, COLS);
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < cols; ++x) {
      const Cell& cell = frame.at(x, y);
      if (!full && cell == previous_.at(x, y)) continue;
      if (cell.continuation) continue;
      short pair = 0;
      if (s.colors && (cell.fg != Color::Default || cell.bg != Color::Default)) {
        const auto index =
            static_cast<std::size_t>(cell.fg) * 6 + static_cast<std::size_t>(cell.bg);
        pair = static_cast<short>(index + 1);
        if (pair >= COLOR_PAIRS) {
          pair = 0;
        } else if (!s.pair_ready[index]) {
          init_pair(pair, color_number(cell.fg, s.dark_gray, s.default_colors, true),
                    color_number(cell.bg, s.dark_gray, s.default_colors, false));
          s.pair_ready[index] = true;
        }
      }
      const auto text = wide_text(cell.text);
      cchar_t cc{};
      setcchar(&cc, text.data(), A_NORMAL, pair, nullptr);
      // The bottom-right cell reports an error (the cursor cannot advance),
      // yet it is written.
      (void)mvwadd_wch(stdscr, y, x, &cc);
    }
  }
  const bool show = frame.cursor.has_value() && frame.cursor->col < COLS &&
                    frame.cursor->row < LINES && frame.cursor->col >= 0 && frame.cursor->row >= 0;
  if (show) (void)wmove(stdscr, frame.cursor->row, frame.cursor->col);
  if (show != s.cursor_shown) {
    (void)curs_set(show ? 1 : 0);
    s.cursor_shown = show;
  }
  if (wnoutrefresh(stdscr) == ERR || doupdate() == ERR) {
    return std::unexpected(os_error(EIO));
  }
  previous_ = frame;
  drawn_ = true;
  return {};
}

// ---------------------------------------------------------------------------
// The guard

struct Tui::Saved {
  int tty_fd = -1;
  termios original{};
  bool raw = false;
  int in_flags = -1;
  std::string locale;  // LC_CTYPE before the interface
};

client::Result<std::unique_ptr<Tui>> Tui::enter(boost::asio::any_io_executor ex,
                                                TerminalOptions options) {
  std::fflush(stdout);
  std::unique_ptr<Tui> tui(new Tui(options));
  tui->saved_ = std::make_unique<Saved>();
  Saved& saved = *tui->saved_;
  // The terminal's settings live on the device; whichever side is a terminal
  // reaches them.
  saved.tty_fd = ::isatty(options.in_fd) ? options.in_fd : options.out_fd;
  if (::tcgetattr(saved.tty_fd, &saved.original) != 0) return std::unexpected(os_error(errno));
  saved.in_flags = ::fcntl(options.in_fd, F_GETFL);

  tui->resizes_ = std::make_unique<boost::asio::signal_set>(ex, SIGWINCH);
  tui->input_ = std::make_unique<TerminalInput>(ex, options.in_fd);

  // ncurses needs a UTF-8 character type to write wide characters; every
  // text of the interface is UTF-8, whatever the environment says.
  if (const char* current = std::setlocale(LC_CTYPE, nullptr)) saved.locale = current;
  std::setlocale(LC_CTYPE, "");
  if (std::string_view(nl_langinfo(CODESET)) != "UTF-8") std::setlocale(LC_CTYPE, "C.UTF-8");

  // ncurses is set up while the terminal still has its own settings: it
  // records them as the ones to return to (its own signal handlers restore
  // them too), and the switch to raw mode below is one step with no moment
  // in which a typed key is taken in line mode. ncurses' setup itself leaves
  // the terminal in cbreak mode until then, so a Ctrl-C typed in that moment
  // is still a signal.
  auto screen = std::make_unique<Terminal::Screen>();
  screen->out_fd = options.out_fd;
  const int out_copy = ::dup(options.out_fd);
  const int in_copy = ::dup(options.in_fd);
  screen->out = out_copy >= 0 ? ::fdopen(out_copy, "w") : nullptr;
  screen->in = in_copy >= 0 ? ::fdopen(in_copy, "r") : nullptr;
  if (screen->out == nullptr || screen->in == nullptr) {
    const int err = errno;
    if (screen->out == nullptr && out_copy >= 0) ::close(out_copy);
    if (screen->in == nullptr && in_copy >= 0) ::close(in_copy);
    tui->terminal_.screen_ = std::move(screen);
    return std::unexpected(os_error(err));
  }
  screen->screen = newterm(options.type, screen->out, screen->in);
  tui->terminal_.screen_ = std::move(screen);
  Terminal::Screen& s = *tui->terminal_.screen_;
  if (s.screen == nullptr) return std::unexpected(os_error(ENOTTY));
  set_term(s.screen);

  termios raw_mode = saved.original;
  ::cfmakeraw(&raw_mode);
  if (::tcsetattr(saved.tty_fd, TCSANOW, &raw_mode) != 0) return std::unexpected(os_error(errno));
  saved.raw = true;
  g_active.tty_fd = saved.tty_fd;
  g_active.out_fd = options.out_fd;
  g_active.original = saved.original;
  g_active.active = true;
  // ncurses' own notion of the program's settings starts from raw mode, so
  // nothing it changes below can bring line mode back.
  def_prog_mode();
  noecho();
  nonl();
  // Output is never held back for waiting input: a frame after a key shows.
  typeahead(-1);
  (void)::tcsetattr(saved.tty_fd, TCSANOW, &raw_mode);
  def_prog_mode();
  // From here on the guard's release puts everything back.
  if (auto w = write_all(options.out_fd, kEnterAlternate); !w) return std::unexpected(w.error());
  if (auto w = write_all(options.out_fd, kPasteOn); !w) return std::unexpected(w.error());
  if (has_colors() && start_color() == OK) {
    s.colors = true;
    s.default_colors = use_default_colors() == OK;
    // Without a bright palette dark gray would be black, which vanishes on a
    // dark background; the terminal's own colour stays readable everywhere.
    s.dark_gray = COLORS >= 16 ? static_cast<short>(COLOR_BLACK + 8)
                               : (s.default_colors ? static_cast<short>(-1)
                                                   : static_cast<short>(COLOR_WHITE));
  }
  return tui;
}

Tui::Tui(TerminalOptions options) : options_(options) {}

Tui::~Tui() {
  restore();
}

void Tui::restore() noexcept {
  // ncurses first: it writes its own exit sequences and settings, which the
  // steps below then override with the ones from before the interface.
  if (terminal_.screen_) {
    Terminal::Screen& s = *terminal_.screen_;
    if (s.screen != nullptr) {
      set_term(s.screen);
      endwin();
      delscreen(s.screen);
      s.screen = nullptr;
    }
    if (s.out != nullptr) std::fclose(s.out);
    if (s.in != nullptr) std::fclose(s.in);
    s.out = nullptr;
    s.in = nullptr;
  }
  input_.reset();
  resizes_.reset();
  if (!saved_) return;
  if (!saved_->locale.empty()) std::setlocale(LC_CTYPE, saved_->locale.c_str());
  if (saved_->raw) {
    g_active.active = false;
    (void)::tcsetattr(saved_->tty_fd, TCSANOW, &saved_->original);
    if (saved_->in_flags >= 0) (void)::fcntl(options_.in_fd, F_SETFL, saved_->in_flags);
    (void)write_all(options_.out_fd, kPasteOff);
    (void)write_all(options_.out_fd, kLeaveAlternate);
    (void)write_all(options_.out_fd, kShowCursor);
  }
  saved_.reset();
}

void install_panic_hook() {
  static std::once_flag once;
  std::call_once(once, [] { g_previous_hook = base::set_fatal_hook(&panic_hook); });
}

}  // namespace qelvo::app::tui
