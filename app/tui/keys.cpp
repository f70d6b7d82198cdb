// Key decoding for the byte forms terminals actually send: xterm-style CSI
// and SS3 sequences (with the ";mod" parameter for Shift/Alt/Control), the
// Linux console's function keys, ESC as the Alt prefix, C0 controls as
// Control+letter, and UTF-8 text as an input method delivers it.
#include "app/tui/keys.h"

#include <cstdint>
#include <optional>

#include "base/utf8.h"

namespace qelvo::app::tui {
namespace {

constexpr char kEsc = '\x1b';
constexpr std::string_view kPasteEnd = "\x1b[201~";
// A sequence longer than this is noise, not a key; it is dropped instead of
// being held while it grows.
constexpr std::size_t kMaxSequence = 64;

Key key(KeyCode code) {
  Key k;
  k.code = code;
  return k;
}

Key character(char32_t c, bool ctrl = false) {
  Key k;
  k.code = KeyCode::Char;
  k.ch = c;
  k.ctrl = ctrl;
  return k;
}

Key function_key(int n) {
  Key k;
  k.code = KeyCode::F;
  k.ch = static_cast<char32_t>(n);
  return k;
}

// xterm's modifier parameter is 1 plus a bit set: 1 Shift, 2 Alt, 4 Control,
// 8 Meta (taken as Alt).
void apply_modifier(Key& k, int modifier) {
  if (modifier < 2) return;
  const int bits = modifier - 1;
  k.shift = (bits & 1) != 0;
  k.alt = (bits & (2 | 8)) != 0;
  k.ctrl = (bits & 4) != 0;
}

struct Decoded {
  std::size_t used = 0;  // 0: more bytes are needed
  std::optional<Key> key;
};

// One UTF-8 character, or U+FFFD for each maximal invalid subsequence. A
// sequence cut short by the end of what has arrived waits for the rest.
Decoded decode_text(std::string_view s, bool final) {
  const base::Utf8Char c = base::decode_utf8(s, 0);
  const auto lead = static_cast<unsigned char>(s[0]);
  if (c.broken && !final && c.length == s.size() && lead >= 0xC2 && lead <= 0xF4) return {};
  return {c.length, character(c.value)};
}

// A key that does not start with ESC: a control byte or a character.
Decoded decode_plain(std::string_view s, bool final) {
  const auto b = static_cast<unsigned char>(s[0]);
  switch (b) {
    case '\r':
    case '\n':
      return {1, key(KeyCode::Enter)};
    case '\t':
      return {1, key(KeyCode::Tab)};
    case 0x7F:
    case 0x08:
      return {1, key(KeyCode::Backspace)};
    case 0x00:
      return {1, character(U' ', true)};
    default:
      break;
  }
  if (b >= 0x01 && b <= 0x1A) return {1, character(U'a' + (b - 0x01), true)};
  if (b >= 0x1C && b <= 0x1F) return {1, character(U"\\]^_"[b - 0x1C], true)};
  if (b < 0x80) return {1, character(b)};
  return decode_text(s, final);
}

// The numeric parameters of a CSI sequence; sub-parameters after ':' and
// empty fields count as absent (0).
std::vector<int> csi_params(std::string_view params) {
  std::vector<int> out{0};
  bool in_sub = false;
  for (const char c : params) {
    if (c == ';') {
      out.push_back(0);
      in_sub = false;
    } else if (c == ':') {
      in_sub = true;
    } else if (c >= '0' && c <= '9' && !in_sub) {
      int& v = out.back();
      if (v < 100000) v = v * 10 + (c - '0');
    }
  }
  return out;
}

std::optional<Key> tilde_key(int code) {
  switch (code) {
    case 1:
    case 7:
      return key(KeyCode::Home);
    case 4:
    case 8:
      return key(KeyCode::End);
    case 2:
      return key(KeyCode::Insert);
    case 3:
      return key(KeyCode::Delete);
    case 5:
      return key(KeyCode::PageUp);
    case 6:
      return key(KeyCode::PageDown);
    default:
      break;
  }
  if (code >= 11 && code <= 15) return function_key(code - 10);
  if (code >= 17 && code <= 21) return function_key(code - 11);
  if (code == 23 || code == 24) return function_key(code - 12);
  return std::nullopt;
}

// The key named by a final byte shared by the CSI and SS3 forms.
std::optional<Key> final_key(char f) {
  switch (f) {
    case 'A':
      return key(KeyCode::Up);
    case 'B':
      return key(KeyCode::Down);
    case 'C':
      return key(KeyCode::Right);
    case 'D':
      return key(KeyCode::Left);
    case 'H':
      return key(KeyCode::Home);
    case 'F':
      return key(KeyCode::End);
    case 'P':
    case 'Q':
    case 'R':
    case 'S':
      return function_key(f - 'P' + 1);
    default:
      return std::nullopt;
  }
}

}  // namespace

void KeyDecoder::feed(std::string_view bytes, std::vector<Event>& out) {
  held_.append(bytes);
  decode(out, false);
}

void KeyDecoder::flush(std::vector<Event>& out) {
  decode(out, true);
  held_.clear();
}

void KeyDecoder::decode(std::vector<Event>& out, bool final) {
  std::string_view rest(held_);
  const auto emit = [&](std::optional<Key> k, bool alt = false) {
    if (!k) return;
    if (alt) k->alt = true;
    out.emplace_back(*k);
  };
  while (!rest.empty()) {
    // A CR LF pair (from a paste, or a terminal that sends both) is one line
    // end, even when a read ends between the two.
    if (after_cr_ && rest.front() == '\n') {
      after_cr_ = false;
      rest.remove_prefix(1);
      continue;
    }
    after_cr_ = rest.front() == '\r';
    std::size_t used = 0;
    if (pasting_) {
      // Pasted text is text: escape sequences inside it are no keys, and
      // only the closing marker ends it.
      if (rest.starts_with(kPasteEnd)) {
        pasting_ = false;
        used = kPasteEnd.size();
        out.emplace_back(Paste{std::move(pasted_)});
        pasted_.clear();
      } else if (rest.front() == kEsc) {
        if (kPasteEnd.starts_with(rest) && !final) break;
        used = 1;
      } else {
        const Decoded d = decode_plain(rest, final);
        if (d.used == 0) break;
        used = d.used;
        if (pasted_.size() >= kPasteMost) {
          // Past any text an input could use: the rest is read and let go,
          // so a paste whose end never comes cannot fill the memory.
        } else if (d.key && d.key->code == KeyCode::Enter) {
          pasted_ += '\n';
        } else if (d.key && d.key->code == KeyCode::Tab) {
          pasted_ += ' ';
        } else if (d.key && d.key->code == KeyCode::Char && !d.key->ctrl) {
          base::append_utf8(pasted_, d.key->ch);
        }
      }
      rest.remove_prefix(used);
      continue;
    }
    if (rest.front() != kEsc) {
      const Decoded d = decode_plain(rest, final);
      if (d.used == 0) break;
      emit(d.key);
      rest.remove_prefix(d.used);
      continue;
    }
    // ESC: the Esc key, the start of a sequence, or the Alt prefix.
    if (rest.size() == 1) {
      if (!final) break;
      emit(key(KeyCode::Esc));
      rest.remove_prefix(1);
      continue;
    }
    const char second = rest[1];
    if (second == kEsc) {
      // Esc pressed twice stays two presses.
      emit(key(KeyCode::Esc));
      rest.remove_prefix(1);
      continue;
    }
    if (second == 'O') {
      if (rest.size() < 3) {
        if (!final) break;
        Key k = character(U'O');
        k.alt = true;
        emit(k);
        rest.remove_prefix(2);
        continue;
      }
      // The keypad's Enter in application mode.
      emit(rest[2] == 'M' ? std::optional<Key>(key(KeyCode::Enter)) : final_key(rest[2]));
      rest.remove_prefix(3);
      continue;
    }
    if (second == '[') {
      // The Linux console's F1 to F5: ESC [ [ A to E.
      if (rest.size() >= 3 && rest[2] == '[') {
        if (rest.size() < 4) {
          if (!final) break;
          rest = {};
          continue;
        }
        if (rest[3] >= 'A' && rest[3] <= 'E') emit(function_key(rest[3] - 'A' + 1));
        rest.remove_prefix(4);
        continue;
      }
      std::size_t i = 2;
      while (i < rest.size() && i < kMaxSequence) {
        const auto c = static_cast<unsigned char>(rest[i]);
        if (c < 0x20 || c > 0x3F) break;
        ++i;
      }
      if (i >= kMaxSequence) {
        rest.remove_prefix(i);
        continue;
      }
      if (i == rest.size()) {
        if (!final) break;
        // ESC [ alone reads as Alt+[; a longer cut sequence is no key.
        if (i == 2) {
          Key k = character(U'[');
          k.alt = true;
          emit(k);
        }
        rest = {};
        continue;
      }
      const auto fin = static_cast<unsigned char>(rest[i]);
      if (fin < 0x40 || fin > 0x7E) {
        // Not a sequence after all: drop what was read and decode the
        // offending byte as a key of its own.
        rest.remove_prefix(i);
        continue;
      }
      const std::string_view params = rest.substr(2, i - 2);
      rest.remove_prefix(i + 1);
      // Private parameters (mouse reports, replies to queries) are no keys.
      if (!params.empty() && params.front() >= '<' && params.front() <= '?') continue;
      const std::vector<int> p = csi_params(params);
      const int modifier = p.size() > 1 ? p[1] : 0;
      std::optional<Key> k;
      if (fin == '~') {
        if (p[0] == 200) {
          pasting_ = true;
          continue;
        }
        k = tilde_key(p[0]);
      } else if (fin == 'Z') {
        k = key(KeyCode::BackTab);
        k->shift = true;
      } else {
        k = final_key(static_cast<char>(fin));
      }
      if (k && fin != 'Z') apply_modifier(*k, modifier);
      emit(k);
      continue;
    }
    // Alt held with an ordinary key.
    const Decoded d = decode_plain(rest.substr(1), final);
    if (d.used == 0) break;
    emit(d.key, true);
    rest.remove_prefix(1 + d.used);
  }
  held_.erase(0, held_.size() - rest.size());
}

}  // namespace qelvo::app::tui
