// The line being typed in the line chat on a terminal, drawn by the program
// rather than by the terminal's own line editing: a message that arrives in
// the middle of typing is printed above it, and the prompt with the half-typed
// text is drawn again below, instead of leaving an empty prompt behind and the
// typed text out of sight.
#pragma once

#include <termios.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qelvo::app {

class LiveLine {
 public:
  // Takes the terminal on `in_fd` out of line mode (signals stay on, so
  // Ctrl-C still interrupts) until released. Nothing when either side is not
  // a terminal, or the terminal cannot be set.
  static std::shared_ptr<LiveLine> open(int in_fd, int out_fd, std::string prompt,
                                        std::size_t max_line);
  ~LiveLine();
  LiveLine(const LiveLine&) = delete;
  LiveLine& operator=(const LiveLine&) = delete;

  // What one typed byte did.
  enum class Step { More, Line, End };
  // From the input thread. On Line, `line` holds the finished line.
  Step key(std::uint8_t byte, std::string& line);

  // Runs `write`, the program's own output, with the typed line out of the
  // way: the drawn prompt and text are erased first, and drawn again after
  // the output when a prompt is due.
  // `write` learns whether a drawn line was erased: its output then starts
  // where that line started, and a line feed that only ended it is not due.
  void print(const std::function<void(bool erased)>& write, bool prompt_after);
  // Gives the terminal its line mode back (also on destruction). Bytes read
  // after it are no longer this line's.
  void release();
  bool released();

 private:
  LiveLine(int in_fd, int out_fd, std::string prompt, std::size_t max_line, const termios& saved);
  void erase();  // under the lock
  void draw();   // under the lock
  int columns() const;

  int in_fd_;
  int out_fd_;
  std::string prompt_;
  std::size_t max_line_;  // longer input is not taken
  termios saved_;
  std::mutex mutex_;
  std::string text_;
  bool shown_ = false;  // prompt and text are drawn at the cursor's row
  bool released_ = false;
  int drawn_width_ = 0;  // their width when drawn
  int escape_ = 0;       // 0, 1 after ESC, 2 inside a control sequence
};

}  // namespace qelvo::app
