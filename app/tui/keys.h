// Terminal events as the interface sees them, decoded from the bytes the
// terminal sends.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "client/limits.h"

namespace qelvo::app::tui {

enum class KeyCode {
  Char,  // `ch` holds the character (lower-case letters stay lower-case)
  Enter,
  Esc,
  Tab,
  BackTab,
  Backspace,
  Delete,
  Up,
  Down,
  Left,
  Right,
  Home,
  End,
  PageUp,
  PageDown,
  Insert,
  F,  // a function key; its number is in `ch`
};

// Terminals report presses only; releases and repeats exist so that the
// handlers' rules about them are stated and tested in one place.
enum class KeyKind { Press, Repeat, Release };

struct Key {
  KeyCode code = KeyCode::Char;
  char32_t ch = 0;
  bool ctrl = false;
  bool alt = false;
  bool shift = false;
  KeyKind kind = KeyKind::Press;
  friend bool operator==(const Key&, const Key&) = default;
};

struct Resize {
  int width = 0;
  int height = 0;
  friend bool operator==(const Resize&, const Resize&) = default;
};

// Text the terminal marked as pasted (bracketed paste): one event for the
// whole paste, so its line breaks stay in the text instead of acting as
// Enter. Line ends are "\n"; tabs are spaces; no other control is kept.
struct Paste {
  std::string text;
  friend bool operator==(const Paste&, const Paste&) = default;
};

using Event = std::variant<Key, Resize, Paste>;

// The most pasted text one paste keeps, in bytes: four times the largest
// message, so whatever is pasted for a message is kept whole and can be
// refused for its size; the rest of a longer paste is dropped.
inline constexpr std::size_t kPasteMost = 4 * client::kMaxMessageBytes;

// How long a lone ESC byte may wait for the rest of an escape sequence. The
// bytes of one key press arrive together, so a short pause is enough to tell
// the Esc key from the start of an arrow key, and Esc never feels sluggish.
inline constexpr std::chrono::milliseconds kEscDelay{30};

// Turns the bytes a terminal sends into key events. A read may end inside a
// sequence (an escape sequence, a multi-byte character); those bytes are held
// until the next read completes them, or until the input goes quiet.
class KeyDecoder {
 public:
  // Decodes `bytes` after whatever was held, appending complete keys to `out`.
  void feed(std::string_view bytes, std::vector<Event>& out);
  // Something is held that more bytes could still complete.
  bool pending() const noexcept { return !held_.empty(); }
  // The input went quiet: what is held is taken as typed (a lone ESC is the
  // Esc key, a cut multi-byte character is U+FFFD, a cut sequence is dropped).
  void flush(std::vector<Event>& out);

 private:
  // Decodes from the start of `held_`; stops, keeping the rest, when more
  // bytes are needed and `final` is false.
  void decode(std::vector<Event>& out, bool final);

  std::string held_;
  // Inside a bracketed paste: bytes are text until the closing marker, and
  // the text so far.
  bool pasting_ = false;
  std::string pasted_;
  // The last byte decoded was CR.
  bool after_cr_ = false;
};

}  // namespace qelvo::app::tui
