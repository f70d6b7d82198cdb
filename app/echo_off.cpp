#include "app/echo_off.h"

namespace qelvo::app {

EchoOff::EchoOff(int fd, PendingInput on_restore)
    : fd_(fd), restore_action_(on_restore == PendingInput::Discard ? TCSAFLUSH : TCSADRAIN) {
  if (::tcgetattr(fd_, &saved_) == 0) {
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // The line end still shows, so the cursor leaves the prompt's line.
    quiet.c_lflag |= ECHONL;
    active_ = ::tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
  }
}

EchoOff::~EchoOff() {
  if (active_) ::tcsetattr(fd_, restore_action_, &saved_);
}

}  // namespace qelvo::app
