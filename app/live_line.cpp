#include "app/live_line.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <memory>

#include "app/input.h"
#include "app/tui/width.h"
#include "base/secret.h"
#include "base/utf8.h"

namespace qelvo::app {

std::shared_ptr<LiveLine> LiveLine::open(int in_fd, int out_fd, std::string prompt,
                                         std::size_t max_line) {
  if (::isatty(in_fd) != 1 || ::isatty(out_fd) != 1) return nullptr;
  termios saved{};
  if (::tcgetattr(in_fd, &saved) != 0) return nullptr;
  termios raw = saved;
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | IEXTEN);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (::tcsetattr(in_fd, TCSANOW, &raw) != 0) return nullptr;
  return std::shared_ptr<LiveLine>(new LiveLine(in_fd, out_fd, std::move(prompt), max_line, saved));
}

LiveLine::LiveLine(int in_fd, int out_fd, std::string prompt, std::size_t max_line,
                   const termios& saved)
    : in_fd_(in_fd),
      out_fd_(out_fd),
      prompt_(std::move(prompt)),
      max_line_(max_line),
      saved_(saved) {}

LiveLine::~LiveLine() {
  release();
  // Only what was typed and never sent is left: it goes with the chat.
  base::wipe(text_);
}

int LiveLine::columns() const {
  winsize size{};
  if (::ioctl(out_fd_, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return 80;
  return size.ws_col;
}

void LiveLine::erase() {
  if (!shown_) return;
  // The cursor is on the last row the prompt and text took; a row filled to
  // the edge keeps it there until the next character.
  const int rows_above = drawn_width_ == 0 ? 0 : (drawn_width_ - 1) / columns();
  std::string out;
  if (rows_above > 0) out += "\x1b[" + std::to_string(rows_above) + "A";
  out += "\r\x1b[J";
  (void)write_all(out_fd_, out);
  shown_ = false;
}

void LiveLine::draw() {
  const std::string text = prompt_ + text_;
  (void)write_all(out_fd_, text);
  drawn_width_ = tui::text_width(text);
  shown_ = true;
}

LiveLine::Step LiveLine::key(std::uint8_t byte, std::string& line) {
  const std::lock_guard hold(mutex_);
  // Keys that send a sequence (arrows, function keys) do nothing here.
  if (escape_ == 1) {
    escape_ = (byte == '[' || byte == 'O') ? 2 : 0;
    return Step::More;
  }
  if (escape_ == 2) {
    if (byte >= 0x40 && byte <= 0x7e) escape_ = 0;
    return Step::More;
  }
  const auto redraw = [&] {
    erase();
    draw();
  };
  switch (byte) {
    case 0x1b:
      escape_ = 1;
      return Step::More;
    case '\r':
    case '\n':
      line = std::move(text_);
      text_.clear();
      (void)write_all(out_fd_, "\n");
      shown_ = false;
      return Step::Line;
    case 0x04:  // Ctrl-D ends the input only on an empty line, as a terminal does
      if (!text_.empty()) return Step::More;
      (void)write_all(out_fd_, "\n");
      shown_ = false;
      return Step::End;
    case 0x7f:
    case 0x08: {
      // One character, not one byte.
      std::size_t cut = text_.size();
      while (cut > 0 && (static_cast<std::uint8_t>(text_[cut - 1]) & 0xC0) == 0x80) --cut;
      if (cut > 0) --cut;
      text_.resize(cut);
      redraw();
      return Step::More;
    }
    case 0x15:  // Ctrl-U
      base::wipe(text_);
      text_.clear();
      redraw();
      return Step::More;
    case 0x17: {  // Ctrl-W: the word before the cursor and the spaces after it
      std::size_t cut = text_.size();
      while (cut > 0 && text_[cut - 1] == ' ') --cut;
      while (cut > 0 && text_[cut - 1] != ' ') --cut;
      text_.resize(cut);
      redraw();
      return Step::More;
    }
    case 0x0c:  // Ctrl-L
      redraw();
      return Step::More;
    default:
      break;
  }
  if (byte < 0x20 || text_.size() >= max_line_) return Step::More;
  text_.push_back(static_cast<char>(byte));
  // Drawn once the character is whole.
  if (base::is_valid_utf8(text_)) redraw();
  return Step::More;
}

void LiveLine::print(const std::function<void(bool erased)>& write, bool prompt_after) {
  const std::lock_guard hold(mutex_);
  if (released_) {
    write(false);
    return;
  }
  const bool erased = shown_;
  erase();
  write(erased);
  if (prompt_after) draw();
}

void LiveLine::release() {
  const std::lock_guard hold(mutex_);
  if (released_) return;
  released_ = true;
  shown_ = false;
  (void)::tcsetattr(in_fd_, TCSANOW, &saved_);
}

bool LiveLine::released() {
  const std::lock_guard hold(mutex_);
  return released_;
}

}  // namespace qelvo::app
