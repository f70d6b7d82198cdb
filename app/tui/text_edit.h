// The forms' and the chat input's editing: characters go in at the cursor as
// UTF-8 (base::append_utf8), Backspace takes off one whole character, never
// part of one, and the cursor moves by whole characters. A field's cursor is
// its byte count from the end of the text (see screen::AddFriend).
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include "app/tui/keys.h"
#include "base/utf8.h"

namespace qelvo::app::tui {

// The cursor's byte offset from the start: `back` limited to the text and
// moved onto the start of a character, since the text may have been changed
// under it.
inline std::size_t cursor_at(std::string_view text, std::size_t back) {
  std::size_t at = text.size() - std::min(back, text.size());
  while (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return at;
}

namespace edit_detail {

inline bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n';
}

inline std::size_t char_before(std::string_view text, std::size_t at) {
  while (at > 0) {
    --at;
    if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80) break;
  }
  return at;
}

inline std::size_t char_after(std::string_view text, std::size_t at) {
  if (at < text.size()) ++at;
  while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  return at;
}

}  // namespace edit_detail

// Inserts `piece` at the cursor; the cursor stays after it.
inline void insert_text(std::string& text, std::size_t& back, std::string_view piece) {
  const std::size_t at = cursor_at(text, back);
  text.insert(at, piece);
  back = text.size() - at - piece.size();
}

// The editing keys every input shares: characters (without Control or Alt),
// Backspace, Left/Right/Home/End (and Ctrl-A/Ctrl-E), Ctrl-U to clear and
// Ctrl-W to delete the word before the cursor. True when the key was one of
// them; the screens give the other keys their own meaning.
inline bool edit_key(std::string& text, std::size_t& back, const Key& key) {
  using namespace edit_detail;
  std::size_t at = cursor_at(text, back);
  const auto place = [&](std::size_t to) { back = text.size() - to; };
  switch (key.code) {
    case KeyCode::Char:
      if (key.ctrl && key.ch == U'u') {
        text.clear();
        back = 0;
      } else if (key.ctrl && key.ch == U'w') {
        std::size_t from = at;
        while (from > 0 && is_space(text[from - 1])) --from;
        while (from > 0 && !is_space(text[from - 1])) from = char_before(text, from);
        text.erase(from, at - from);
        place(from);
      } else if (key.ctrl && key.ch == U'a') {
        place(0);
      } else if (key.ctrl && key.ch == U'e') {
        place(text.size());
      } else if (!key.ctrl && !key.alt) {
        std::string piece;
        base::append_utf8(piece, key.ch);
        insert_text(text, back, piece);
      } else {
        return false;
      }
      return true;
    case KeyCode::Backspace:
      if (at > 0) {
        const std::size_t from = char_before(text, at);
        text.erase(from, at - from);
        place(from);
      }
      return true;
    case KeyCode::Left:
      place(char_before(text, at));
      return true;
    case KeyCode::Right:
      place(char_after(text, at));
      return true;
    case KeyCode::Home:
      place(0);
      return true;
    case KeyCode::End:
      place(text.size());
      return true;
    default:
      return false;
  }
}

}  // namespace qelvo::app::tui
