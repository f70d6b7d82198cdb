// A guard that keeps a terminal from echoing what is typed while it lives.
#pragma once

#include <termios.h>

namespace qelvo::app {

// What becomes of input typed but not yet read when echo comes back.
enum class PendingInput { Discard, Keep };

// Restores the terminal's settings on every way out of the read. Input typed
// before echo went off was on the screen, so it is discarded with the switch
// rather than taken as a secret that has been shown. A descriptor that is not
// a terminal is left alone.
class EchoOff {
 public:
  EchoOff(int fd, PendingInput on_restore);
  ~EchoOff();
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  int fd_;
  int restore_action_;
  termios saved_{};
  bool active_ = false;
};

}  // namespace qelvo::app
