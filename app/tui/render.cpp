#include "app/tui/render.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "app/tui/text_edit.h"
#include "app/tui/width.h"
#include "base/text.h"
#include "base/utf8.h"
#include "client/display.h"
#include "proto/address.h"

namespace qelvo::app::tui {
namespace {

struct Rect {
  int x = 0;
  int y = 0;
  int w = 0;
  int h = 0;
};

struct Style {
  Color fg = Color::Default;
  Color bg = Color::Default;
};

constexpr Style kPlain{};
constexpr Style kHint{Color::DarkGray, Color::Default};
constexpr Style kError{Color::Red, Color::Default};
constexpr Style kFocused{Color::Cyan, Color::Default};
constexpr Style kUnfocused{Color::DarkGray, Color::Default};
constexpr Style kHighlight{Color::Black, Color::Cyan};

constexpr std::string_view kMarker = "▶ ";
constexpr int kMarkerWidth = 2;
constexpr int kPopupMinWidth = 20;

using base::decode_utf8;
using base::Utf8Char;

bool is_shown_as_is(unsigned char lead, Utf8Char d) {
  if (lead < 0x80) return lead >= 0x20 && lead != 0x7F;
  // 0x80..0x9F are the C1 controls.
  return !d.broken && d.value > 0x9F;
}

// Text that is clean already (valid UTF-8 without controls) is used where it
// lies; anything else goes through the output filter into `storage`.
std::string_view filtered(std::string_view text, std::string& storage) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F) {
      ++i;
      continue;
    }
    if (c < 0x80) break;
    const Utf8Char d = decode_utf8(text, i);
    if (!is_shown_as_is(c, d)) break;
    i += d.length;
  }
  if (i == text.size()) return text;
  storage = base::neutralize(text);
  return storage;
}

std::string filtered_copy(std::string_view text) {
  std::string storage;
  const std::string_view out = filtered(text, storage);
  if (out.data() == storage.data()) return storage;
  return std::string(out);
}

// Cell writes keep wide characters whole: overwriting either half of one
// turns the other half into a blank, so no half character is ever left.
class Canvas {
 public:
  explicit Canvas(Frame& frame) : f_(frame) {}

  int width() const { return f_.width; }
  int height() const { return f_.height; }
  bool inside(int x, int y) const { return x >= 0 && y >= 0 && x < f_.width && y < f_.height; }

  void put(int x, int y, std::string_view ch, int w, Style st) {
    if (!inside(x, y)) return;
    if (w == 2 && !inside(x + 1, y)) {
      put(x, y, " ", 1, st);
      return;
    }
    release(x, y);
    Cell& c = f_.at(x, y);
    c.text.assign(ch);
    c.fg = st.fg;
    c.bg = st.bg;
    c.continuation = false;
    if (w == 2) {
      release(x + 1, y);
      Cell& n = f_.at(x + 1, y);
      n.text.clear();
      n.fg = st.fg;
      n.bg = st.bg;
      n.continuation = true;
    }
  }

  // A zero-width mark joins the character drawn before it in the same run.
  void attach(int x, int y, std::string_view mark) {
    if (inside(x, y)) f_.at(x, y).text.append(mark);
  }

  // Draws `text` from column x up to (not including) column `limit`, cut at
  // the limit; returns the column after the last character drawn.
  int text(int x, int y, int limit, std::string_view text, Style st) {
    limit = std::min(limit, f_.width);
    if (y < 0 || y >= f_.height) return x;
    int col = x;
    int last = -1;
    for (std::size_t i = 0; i < text.size();) {
      const auto b = static_cast<unsigned char>(text[i]);
      Utf8Char d{b, 1};
      if (b >= 0x80) d = decode_utf8(text, i);
      const int w = (b >= 0x20 && b < 0x7F) ? 1 : char_width(d.value);
      const std::string_view ch = text.substr(i, d.length);
      i += d.length;
      if (w == 0) {
        if (last >= 0) attach(last, y, ch);
        continue;
      }
      if (col + w > limit) {
        if (col < limit && col >= 0) put(col, y, " ", 1, st);
        break;
      }
      if (col >= 0) {
        put(col, y, ch, w, st);
        last = col;
      }
      col += w;
    }
    return col;
  }

  void fill(Rect r, Style st) {
    for (int y = std::max(r.y, 0); y < std::min(r.y + r.h, f_.height); ++y) {
      for (int x = std::max(r.x, 0); x < std::min(r.x + r.w, f_.width); ++x) put(x, y, " ", 1, st);
    }
  }

  void cursor(int x, int y) {
    if (inside(x, y)) f_.cursor = CursorPos{x, y};
  }

 private:
  void release(int x, int y) {
    Cell& c = f_.at(x, y);
    if (c.continuation && x > 0) {
      Cell& lead = f_.at(x - 1, y);
      lead.text = " ";
    }
    if (!c.continuation && x + 1 < f_.width && f_.at(x + 1, y).continuation) {
      Cell& next = f_.at(x + 1, y);
      next.text = " ";
      next.continuation = false;
    }
  }

  Frame& f_;
};

Rect inner_of(Rect r) {
  return {r.x + 1, r.y + 1, std::max(r.w - 2, 0), std::max(r.h - 2, 0)};
}

// Draws the single-line border with an optional title on the top edge and
// returns the area inside it.
Rect draw_box(Canvas& c, Rect r, std::string_view title, Style border) {
  if (r.w <= 0 || r.h <= 0) return inner_of(r);
  const int right = r.x + r.w - 1;
  const int bottom = r.y + r.h - 1;
  for (int x = r.x; x <= right; ++x) {
    c.put(x, r.y, "─", 1, border);
    if (bottom != r.y) c.put(x, bottom, "─", 1, border);
  }
  for (int y = r.y + 1; y < bottom; ++y) {
    c.put(r.x, y, "│", 1, border);
    if (right != r.x) c.put(right, y, "│", 1, border);
  }
  c.put(r.x, r.y, "┌", 1, border);
  if (right != r.x) c.put(right, r.y, "┐", 1, border);
  if (bottom != r.y) {
    c.put(r.x, bottom, "└", 1, border);
    if (right != r.x) c.put(right, bottom, "┘", 1, border);
  }
  if (!title.empty()) c.text(r.x + 1, r.y, right, title, border);
  return inner_of(r);
}

// An area is a fixed number of rows or the rest. Every screen has one rest
// area and the fixed areas keep their rows first, so its minimum height is
// only what is left and needs no field here.
struct Part {
  bool fixed;
  int rows = 0;
};
constexpr Part kThree{true, 3};
constexpr Part kFour{true, 4};  // a box of two lines
constexpr Part kRest{false};

// Splits the frame top to bottom. The rest area gives way first; once the
// terminal is lower than the fixed rows, the fixed areas fill from the top
// and the lower ones get fewer rows or none.
std::vector<Rect> stack(Rect area, std::initializer_list<Part> parts) {
  int fixed_total = 0;
  for (const Part& p : parts) fixed_total += p.fixed ? p.rows : 0;
  const int rest_rows = std::max(area.h - fixed_total, 0);
  std::vector<Rect> out;
  int y = area.y;
  int left = area.h;
  for (const Part& p : parts) {
    const int rows = std::min(p.fixed ? p.rows : rest_rows, left);
    out.push_back({area.x, y, area.w, rows});
    y += rows;
    left -= rows;
  }
  return out;
}

// A list inside `inner`; with a selection every row is indented by the
// marker and the list scrolls just enough to keep the selected row in view.
void draw_list(Canvas& c, Rect inner, const std::vector<std::string>& rows,
               std::optional<std::size_t> selected) {
  if (inner.w <= 0 || inner.h <= 0) return;
  const int limit = inner.x + inner.w;
  std::size_t first = 0;
  const auto h = static_cast<std::size_t>(inner.h);
  if (selected && *selected >= h) first = *selected - h + 1;
  for (std::size_t i = first; i < rows.size() && i - first < h; ++i) {
    const int y = inner.y + static_cast<int>(i - first);
    if (!selected) {
      c.text(inner.x, y, limit, rows[i], kPlain);
    } else if (i == *selected) {
      c.fill({inner.x, y, inner.w, 1}, kHighlight);
      const int x = c.text(inner.x, y, limit, kMarker, kHighlight);
      c.text(x, y, limit, rows[i], kHighlight);
    } else {
      c.text(inner.x + kMarkerWidth, y, limit, rows[i], kPlain);
    }
  }
}

std::optional<std::size_t> highlighted(std::size_t selected, std::size_t count) {
  if (count == 0) return std::nullopt;
  return std::min(selected, count - 1);
}

// A field's text with the cursor `back` bytes from its end, fitted to `width`
// columns: all of it when it fits with the cursor inside, otherwise the part
// before the cursor that fits (the cursor's own column kept free) and what
// follows it as far as there is room. A line break shows as "↵".
struct FieldView {
  std::string text;
  int cursor = 0;  // columns from the field's left edge
};

FieldView field_view(std::string_view text, std::size_t back, int width) {
  if (width <= 0) return {};
  const std::size_t at = cursor_at(text, back);
  const auto shown = [](std::string_view part) {
    std::string marked;
    for (const char c : part) {
      if (c == '\n') {
        marked += "↵";
      } else {
        marked += c;
      }
    }
    return filtered_copy(marked);
  };
  const std::string before = shown(text.substr(0, at));
  const std::string after = shown(text.substr(at));
  const int before_w = text_width(before);
  if (before_w < width && before_w + text_width(after) <= width) {
    return {before + after, before_w};
  }
  VisibleInput head = visible_input(before, width - 1);
  int room = width - head.width;
  for (std::size_t i = 0; i < after.size();) {
    const Utf8Char d = decode_utf8(after, i);
    const int w = char_width(d.value);
    if (w > room) break;
    room -= w;
    head.text.append(after, i, d.length);
    i += d.length;
  }
  return {std::move(head.text), head.width};
}

void render_field(Canvas& c, Rect area, std::string_view title, std::string_view text,
                  std::size_t back, bool focused) {
  const Rect in = draw_box(c, area, title, focused ? kFocused : kUnfocused);
  const FieldView view = field_view(text, back, in.w);
  if (in.h > 0) c.text(in.x, in.y, in.x + in.w, view.text, kPlain);
  // A field squeezed below three rows has no line to type on; a cursor there
  // would sit on a border or in the next area.
  if (focused && in.h > 0) c.cursor(in.x + view.cursor, in.y);
}

std::string short_of(const proto::Address& a) {
  return client::short_address(proto::to_bech32(a));
}

// Local time: the day a line belongs to and its "HH:MM".
struct LocalTime {
  int day_key = 0;  // year * 400 + day of the year
  std::array<char, 11> date{};
  std::array<char, 7> clock{};
};

LocalTime local_time(std::int64_t unix_seconds) {
  const auto t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  LocalTime out;
  out.day_key = tm.tm_year * 400 + tm.tm_yday;
  std::strftime(out.date.data(), out.date.size(), "%Y-%m-%d", &tm);
  std::strftime(out.clock.data(), out.clock.size(), "%H:%M ", &tm);
  return out;
}

// The row of one person on the friend list or the requests: the name, then
// what is new, then when and what was said last.
std::string person_row(const App& app, const proto::Address& address,
                       const std::optional<std::string>& nickname) {
  const std::string short_addr = short_of(address);
  std::string row;
  if (nickname && !base::trim_unicode_space(base::utf8_lossy(*nickname)).empty()) {
    row = filtered_copy(*nickname) + "  (" + short_addr + ")";
  } else {
    row = short_addr;
  }
  if (const auto it = app.news.find(address); it != app.news.end()) {
    const FriendNews& news = it->second;
    if (news.unread > 0) row += "  [" + std::to_string(news.unread) + " 則未讀]";
    if (news.at > 0) {
      row += "  " + std::string(local_time(news.at).clock.data()) + filtered_copy(news.last);
    }
  }
  return row;
}

void render_menu(Canvas& c, const App& app, const screen::Menu& s) {
  const auto areas = stack({0, 0, c.width(), c.height()}, {kThree, kRest, kFour});
  const Rect head = draw_box(c, areas[0], " Qelvo 加密聊天 ", kPlain);
  if (head.h > 0) {
    int x = c.text(head.x, head.y, head.x + head.w, "我：" + short_of(app.me), kPlain);
    if (app.bell) c.text(x, head.y, head.x + head.w, "  提示音：開", kHint);
  }

  const Rect list = draw_box(c, areas[1], " 好友 ", kPlain);
  std::vector<std::string> rows;
  for (const client::Contact* k : friends(app)) {
    rows.push_back(person_row(app, k->address, k->nickname));
  }
  if (!app.requests.empty()) {
    std::size_t unread = 0;
    for (const auto& a : app.requests) {
      if (const auto it = app.news.find(a); it != app.news.end()) unread += it->second.unread;
    }
    std::string row = "陌生人訊息（" + std::to_string(app.requests.size()) + " 人）";
    if (unread > 0) row += "  [" + std::to_string(unread) + " 則未讀]";
    rows.push_back(std::move(row));
  }
  if (rows.empty()) {
    draw_list(c, list, {"（尚無好友，按 a 新增）"}, std::nullopt);
  } else {
    draw_list(c, list, rows, highlighted(s.selected, rows.size()));
  }

  // The keys take two lines; a status takes the first.
  const Rect foot = draw_box(c, areas[2], {}, kPlain);
  const std::string keys[2] = {"↑↓ 選取  Enter 聊天  a 新增  r 改暱稱  d 刪除  b 提示音",
                               "m 我的地址  s relay  l 切換身分  q 離開"};
  for (int i = 0; i < 2 && i < foot.h; ++i) {
    if (i == 0 && s.status) {
      c.text(foot.x, foot.y, foot.x + foot.w, filtered_copy(*s.status),
             s.confirm_remove ? kError : kPlain);
    } else {
      c.text(foot.x, foot.y + i, foot.x + foot.w, keys[i], kPlain);
    }
  }
}

void render_requests(Canvas& c, const App& app, const screen::Requests& s) {
  const auto areas = stack({0, 0, c.width(), c.height()}, {kRest, kThree});
  const Rect list = draw_box(c, areas[0], " 陌生人訊息 ", kPlain);
  std::vector<std::string> rows;
  for (const proto::Address& a : app.requests) rows.push_back(person_row(app, a, std::nullopt));
  if (rows.empty()) {
    draw_list(c, list, {"（沒有陌生人訊息）"}, std::nullopt);
  } else {
    draw_list(c, list, rows, highlighted(s.selected, rows.size()));
  }
  const Rect foot = draw_box(c, areas[1], {}, kPlain);
  if (foot.h > 0) {
    const std::string text = s.status ? filtered_copy(*s.status)
                                      : std::string(
                                            "↑↓ 選取  Enter 查看  a 接受為好友  x 忽略  "
                                            "Esc 返回");
    c.text(foot.x, foot.y, foot.x + foot.w, text, kPlain);
  }
}

void render_add_friend(Canvas& c, const screen::AddFriend& s) {
  const auto areas = stack({0, 0, c.width(), c.height()}, {kThree, kThree, kThree, kRest});
  render_field(c, areas[0], " 1. 對方地址（qelvo1…） ", s.address, s.address_back, !s.on_nickname);
  render_field(c, areas[1], " 2. 暱稱（可留空） ", s.nickname, s.nickname_back, s.on_nickname);
  const Rect note = draw_box(c, areas[2], " 新增好友 ", kPlain);
  if (note.h > 0) {
    if (s.error) {
      c.text(note.x, note.y, note.x + note.w, filtered_copy(*s.error), kError);
    } else {
      c.text(note.x, note.y, note.x + note.w, "先填地址，Tab/Enter 到暱稱，Enter 送出，Esc 取消。",
             kHint);
    }
  }
}

void render_rename(Canvas& c, const screen::Rename& s) {
  const auto areas = stack({0, 0, c.width(), c.height()}, {kThree, kRest});
  const std::string title = s.accept ? " 接受 " + filtered_copy(s.name) + " 為好友：暱稱（可留空） "
                                     : " 為 " + filtered_copy(s.name) + " 設定暱稱（留空＝清除） ";
  render_field(c, areas[0], title, s.input, s.input_back, true);
  const Rect hint = draw_box(c, areas[1], {}, kPlain);
  if (hint.h > 0) c.text(hint.x, hint.y, hint.x + hint.w, "Enter 儲存，Esc 取消。", kHint);
}

void render_my_address(Canvas& c, const App& app, const screen::MyAddress& s) {
  const Rect in = draw_box(c, {0, 0, c.width(), c.height()}, " 我的地址 ", kPlain);
  std::vector<std::string> lines = {"你的完整地址（分享給朋友）：", "", proto::to_bech32(app.me),
                                    ""};
  // The status may say more than one thing, a line each.
  for (std::string_view left = s.status;;) {
    const std::size_t nl = left.find('\n');
    lines.push_back(filtered_copy(left.substr(0, nl)));
    if (nl == std::string_view::npos) break;
    left.remove_prefix(nl + 1);
  }
  lines.insert(lines.end(), {"", "按任意鍵返回。"});
  for (int i = 0; i < static_cast<int>(lines.size()) && i < in.h; ++i) {
    c.text(in.x, in.y + i, in.x + in.w, lines[static_cast<std::size_t>(i)], kPlain);
  }
}

void render_relay_list(Canvas& c, const screen::RelayList& s) {
  const auto areas = stack({0, 0, c.width(), c.height()}, {kRest, kThree, kThree});
  const Rect list = draw_box(c, areas[0], " relay 清單 ", kPlain);
  if (s.urls.empty()) {
    draw_list(c, list, {"（尚未設定；在下方輸入一個位址新增）"}, std::nullopt);
  } else {
    std::vector<std::string> rows;
    rows.reserve(s.urls.size());
    for (const std::string& u : s.urls) rows.push_back(filtered_copy(u));
    rows.front() += "  ← 使用中";
    draw_list(c, list, rows, highlighted(s.selected, rows.size()));
  }
  render_field(c, areas[1], " 新增 relay（例 ws://127.0.0.1:9001） ", s.input, s.input_back, true);
  const Rect hint = draw_box(c, areas[2], {}, kPlain);
  if (hint.h > 0 && s.error) {
    c.text(hint.x, hint.y, hint.x + hint.w, filtered_copy(*s.error), kError);
  } else if (hint.h > 0) {
    c.text(hint.x, hint.y, hint.x + hint.w,
           "打字＋Enter 新增 · ↑↓ 選取 · Tab 設為使用中 · Del 刪除 · Esc 返回", kHint);
  }
}

Color color_of(LineKind k) {
  switch (k) {
    case LineKind::Own:
      return Color::Cyan;
    case LineKind::Peer:
      return Color::Green;
    case LineKind::System:
      break;
  }
  return Color::DarkGray;
}

// What follows one of our own lines: a tick once sent, otherwise where it
// stands; a line that did not go stands out in the error colour.
std::string_view suffix_of(const ChatLine& line) {
  if (line.kind != LineKind::Own || !line.delivery) return {};
  switch (*line.delivery) {
    case Delivery::Sending:
      return "（傳送中）";
    case Delivery::Queued:
      return "（未送出，重試中）";
    case Delivery::Failed:
      return "（未送出）";
    case Delivery::Sent:
      return " ✓";
  }
  return {};
}

Color suffix_color(const ChatLine& line) {
  return line.delivery == Delivery::Failed ? Color::Red : Color::DarkGray;
}

// A line is read as four pieces: its time, its sender's prefix, its text and
// the delivery suffix (each possibly empty). A row is a part of each, so that
// no line is copied to be wrapped.
enum Piece : std::size_t { kStamp, kPrefix, kText, kTail, kPieces };
using Pieces = std::array<std::string_view, kPieces>;

struct Row {
  Pieces parts{};
  // Rows after a line's first start this many columns in, so that nothing a
  // peer writes can start a row where the senders' names stand.
  int indent = 0;
  Color color = Color::Default;
  Color tail_color = Color::Default;
  // A day's separator: `parts[kText]` is the date, drawn centred in a rule.
  bool separator = false;
};

// Cuts the pieces (none holding a line feed), read as one, into rows: the
// first at most `width` columns (or a continuation row when `continued`),
// every later one `indent` columns in and at most `width - indent` wide. A
// row ends at a word where the text has one: after a space (a space that
// would overflow is dropped) or before a wide character, else a character
// at a time. Each row's byte range (counted through the pieces in turn) and
// indent go to `row` in reading order. Checking for what the output filter
// would replace happens in the same walk, since this runs over the whole
// transcript when it is scrolled far: on such a character the walk stops and
// returns false, and the caller wraps the filtered text.
template <class OnRow>
bool wrap(const Pieces& p, int width, int indent, bool continued, OnRow&& row) {
  std::array<std::size_t, kPieces + 1> at{};
  for (std::size_t i = 0; i < kPieces; ++i) at[i + 1] = at[i] + p[i].size();
  const std::size_t end = at[kPieces];
  if (width <= 0) {
    std::string storage;
    if (filtered(p[kText], storage).data() != p[kText].data()) return false;
    row(std::size_t{0}, end, 0);
    return true;
  }
  // A wide character always fits beside the indent.
  indent = std::clamp(indent, 0, std::max(width - 2, 0));
  int row_indent = continued ? indent : 0;
  std::size_t start = 0;
  int row_w = 0;
  bool emitted = false;
  // The latest place in this row where it may end, and the row's width there.
  std::size_t brk = 0;
  int brk_w = 0;
  const auto finish = [&](std::size_t to, std::size_t next) {
    row(start, to, row_indent);
    emitted = true;
    start = next;
    row_indent = indent;
    brk = 0;
  };
  std::size_t piece = 0;
  for (std::size_t pos = 0; pos < end;) {
    while (pos >= at[piece + 1]) ++piece;
    const std::string_view text = p[piece];
    const std::size_t i = pos - at[piece];
    const auto b = static_cast<unsigned char>(text[i]);
    int w = 1;
    Utf8Char d{b, 1};
    if (b >= 0x80) {
      d = decode_utf8(text, i);
      w = char_width(d.value);
    }
    if ((b < 0x20 || b >= 0x7F) && !is_shown_as_is(b, d)) return false;
    const bool words = piece >= kText;
    const int limit = width - row_indent;
    if (row_w + w > limit && pos > start) {
      const int carried = row_w - brk_w;
      if (words && b == ' ') {
        finish(pos, pos + 1);
        row_w = 0;
        pos += 1;
        continue;
      }
      // Before a wide character is the latest place to end the row.
      if (!(words && w == 2) && brk > start && carried + w <= width - indent) {
        finish(brk, brk);
        row_w = carried;
      } else {
        finish(pos, pos);
        row_w = 0;
      }
    }
    if (words && w == 2 && pos > start) {
      brk = pos;
      brk_w = row_w;
    }
    row_w += w;
    pos += d.length;
    if (words && b == ' ') {
      brk = pos;
      brk_w = row_w;
    }
  }
  if (start < end || !emitted) row(start, end, row_indent);
  return true;
}

// The row counts of the transcript's lines at one width, kept from frame to
// frame: scrolled far up, a frame would otherwise rewrap every line of the
// transcript to find where the window starts. An entry answers only while
// its line reads exactly as when it was counted (separator, pieces compared,
// never assumed), so the frame stays a function of the state alone and the
// cache changes only how fast it is drawn. Entries follow the lines'
// positions: a new line is counted once, a changed or replaced one again.
class RowCounts {
 public:
  // Starts a frame of `lines` lines at `width`; a new width starts over.
  void begin(int width, std::size_t lines) {
    if (width != width_) {
      // Forgotten, not freed: the next counts reuse the entries' storage.
      for (Entry& e : entries_) e.rows = 0;
      width_ = width;
    }
    if (entries_.size() > lines) entries_.resize(lines);
  }

  template <class Count>
  std::size_t rows(std::size_t index, std::string_view separator, const Pieces& p, Count&& count) {
    if (index >= entries_.size()) entries_.resize(index + 1);
    Entry& e = entries_[index];
    const auto same = [&] {
      if (e.separator != separator) return false;
      for (std::size_t i = 0; i < kPieces; ++i) {
        if (e.pieces[i] != p[i]) return false;
      }
      return true;
    };
    if (e.rows != 0 && same()) return e.rows;
    e.rows = count();
    e.separator.assign(separator);
    for (std::size_t i = 0; i < kPieces; ++i) e.pieces[i].assign(p[i]);
    return e.rows;
  }

 private:
  struct Entry {
    std::string separator;
    std::array<std::string, kPieces> pieces;
    std::size_t rows = 0;  // 0: not counted (every line has a row)
  };
  std::vector<Entry> entries_;
  int width_ = -1;
};

// The rows drawn are the last h after skipping min(scroll, R - h) from the
// bottom, where scroll also counts the rows of the lines that came while the
// reader was scrolled up (so the view stays put). Wrapping therefore walks
// the transcript from its newest line and stops once scroll + h rows are
// counted: with that many rows R - h is at least scroll, so the window is the
// same as with the whole transcript wrapped, and a frame costs what is on
// screen rather than the transcript's length. Only when scrolled far does the
// count go further back, up to the whole transcript; the counts of lines met
// before come from RowCounts, and rows are kept only for the few lines that
// meet the window, which a second walk wraps again.
class Transcript {
 public:
  Transcript(const screen::Chat& s, const std::string& title, int width, int height)
      : chat_(s), peer_prefix_(title + ": "), width_(width) {
    if (height <= 0) return;
    constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
    const auto add = [](std::size_t a, std::size_t b) { return a > kMax - b ? kMax : a + b; };
    const auto h = static_cast<std::size_t>(height);
    // Row counts of the lines from the newest back, as far as needed. Each
    // drawing thread keeps its own counts.
    thread_local RowCounts known;
    known.begin(width_, s.lines.size());
    std::vector<std::size_t> counts;
    std::size_t total = 0;
    std::size_t unseen_rows = 0;
    for (std::size_t k = 0; k < s.lines.size(); ++k) {
      if (k >= s.unseen && total >= add(add(s.scroll, unseen_rows), h)) break;
      const std::size_t index = s.lines.size() - 1 - k;
      const Line l = line_at(index);
      const std::size_t n = known.rows(index, l.separator, l.pieces, [&] { return count_rows(l); });
      counts.push_back(n);
      total += n;
      if (k < s.unseen) unseen_rows += n;
    }
    const std::size_t scroll = add(s.scroll, unseen_rows);
    const std::size_t max_scroll = total > h ? total - h : 0;
    const std::size_t skip = std::min(scroll, max_scroll);
    const std::size_t shown = std::min(h, total - skip);
    // Rows skip .. skip + shown - 1, counted from the newest, are drawn.
    window_.resize(shown);
    std::size_t newer = 0;  // rows of the lines newer than line k
    std::vector<Row> line_rows;
    for (std::size_t k = 0; k < counts.size() && newer < skip + shown; ++k) {
      const std::size_t n = counts[k];
      if (newer + n > skip) {
        line_rows.clear();
        each_row(line_at(s.lines.size() - 1 - k), [&](const Row& r) { line_rows.push_back(r); });
        for (std::size_t r = 0; r < n && r < line_rows.size(); ++r) {
          const std::size_t from_newest = newer + (n - 1 - r);
          if (from_newest >= skip && from_newest < skip + shown) {
            window_[shown - 1 - (from_newest - skip)] = line_rows[r];
          }
        }
      }
      newer += n;
    }
  }

  // Row k of the window, counted from its top.
  std::size_t size() const { return window_.size(); }
  const Row& operator[](std::size_t k) const { return window_[k]; }

 private:
  // One line as drawn: its day's separator (empty when the day did not
  // change), its pieces and colours. The pieces point into the line, into
  // stable storage here, or into literals.
  struct Line {
    std::string_view separator;
    Pieces pieces{};
    Color color = Color::Default;
    Color tail_color = Color::Default;
    int indent = 0;
  };

  std::string_view keep(std::string text) { return texts_.emplace_back(std::move(text)); }

  Line line_at(std::size_t index) {
    const ChatLine& line = chat_.lines[index];
    Line out;
    if (line.at != 0) {
      const LocalTime when = local_time(line.at);
      const ChatLine* before = index > 0 ? &chat_.lines[index - 1] : nullptr;
      if (before == nullptr || before->at == 0 || local_time(before->at).day_key != when.day_key) {
        out.separator = keep(when.date.data());
      }
      // Messages show their time; notices only count for the day's rule.
      if (line.kind != LineKind::System) out.pieces[kStamp] = keep(when.clock.data());
    }
    if (line.kind == LineKind::Own) out.pieces[kPrefix] = "我: ";
    if (line.kind == LineKind::Peer) out.pieces[kPrefix] = peer_prefix_;
    out.pieces[kText] = line.text;
    out.pieces[kTail] = suffix_of(line);
    out.color = color_of(line.kind);
    out.tail_color = suffix_color(line);
    // Under the sender's name, or a fixed step in when the name is long.
    const int head = text_width(out.pieces[kStamp]) + text_width(out.pieces[kPrefix]);
    out.indent = std::clamp(std::min(head, width_ / 2), kMinIndent, std::max(kMinIndent, head));
    return out;
  }

  std::size_t count_rows(const Line& l) const {
    std::size_t n = l.separator.empty() ? 0 : 1;
    segments(l, [&](const Pieces& p, bool continued) {
      std::size_t rows = 0;
      const auto count = [&](std::size_t, std::size_t, int) { ++rows; };
      if (!wrap(p, width_, l.indent, continued, count)) {
        rows = 0;
        Pieces clean = p;
        const std::string text = base::neutralize(p[kText]);
        clean[kText] = text;
        wrap(clean, width_, l.indent, continued, count);
      }
      n += rows;
    });
    return n;
  }

  // The line's pieces a line feed at a time: the first segment carries the
  // time and the prefix, the last the suffix, and every later segment is a
  // continuation.
  template <class OnSegment>
  static void segments(const Line& l, OnSegment&& on_segment) {
    Pieces p = l.pieces;
    std::string_view left = l.pieces[kText];
    bool continued = false;
    while (true) {
      const std::size_t nl = left.find('\n');
      p[kText] = left.substr(0, nl);
      p[kTail] = nl == std::string_view::npos ? l.pieces[kTail] : std::string_view{};
      on_segment(p, continued);
      p[kStamp] = {};
      p[kPrefix] = {};
      continued = true;
      if (nl == std::string_view::npos) break;
      left.remove_prefix(nl + 1);
    }
  }

  // Every row of one line in reading order; a line feed starts a new row
  // (indented like a wrapped one), every other control is replaced by the
  // filter.
  template <class OnRow>
  void each_row(const Line& l, OnRow&& on_row) {
    if (!l.separator.empty()) {
      Row sep;
      sep.parts[kText] = l.separator;
      sep.color = Color::DarkGray;
      sep.separator = true;
      on_row(sep);
    }
    segments(l, [&](const Pieces& given, bool continued) {
      Pieces p = given;
      ranges_.clear();
      const auto collect = [&](std::size_t from, std::size_t to, int indent) {
        ranges_.push_back({from, to, indent});
      };
      if (!wrap(p, width_, l.indent, continued, collect)) {
        p[kText] = keep(base::neutralize(p[kText]));
        ranges_.clear();
        wrap(p, width_, l.indent, continued, collect);
      }
      // Each row's range cut into the parts of the pieces it covers.
      for (const Range& r : ranges_) {
        Row row;
        std::size_t piece_at = 0;
        for (std::size_t i = 0; i < kPieces; ++i) {
          const std::size_t lo = std::max(r.from, piece_at);
          const std::size_t hi = std::min(r.to, piece_at + p[i].size());
          if (lo < hi) row.parts[i] = p[i].substr(lo - piece_at, hi - lo);
          piece_at += p[i].size();
        }
        row.indent = r.indent;
        row.color = l.color;
        row.tail_color = l.tail_color;
        on_row(row);
      }
    });
  }

  struct Range {
    std::size_t from = 0;
    std::size_t to = 0;
    int indent = 0;
  };
  static constexpr int kMinIndent = 2;

  const screen::Chat& chat_;
  // Stable storage the rows point into.
  std::string peer_prefix_;
  std::deque<std::string> texts_;
  int width_ = 0;
  std::vector<Range> ranges_;  // reused by each_row
  std::vector<Row> window_;
};

void render_chat(Canvas& c, const App& app, const screen::Chat& s) {
  const auto areas = stack({0, 0, c.width(), c.height()}, {kRest, kThree});
  const std::string title = filtered_copy(s.title);
  const Rect box = draw_box(c, areas[0], " 與 " + title + " 聊天 ", kPlain);
  const Transcript window(s, title, box.w, box.h);
  const int limit = box.x + box.w;
  for (std::size_t k = 0; k < window.size(); ++k) {
    const Row& r = window[k];
    const int y = box.y + static_cast<int>(k);
    if (r.separator) {
      const std::string date = " " + std::string(r.parts[kText]) + " ";
      const int side = std::max((box.w - text_width(date)) / 2, 0);
      const Style rule{r.color, Color::Default};
      for (int x = box.x; x < limit; ++x) c.put(x, y, "─", 1, rule);
      c.text(box.x + side, y, limit, date, rule);
      continue;
    }
    int x = box.x + r.indent;
    x = c.text(x, y, limit, r.parts[kStamp], kHint);
    x = c.text(x, y, limit, r.parts[kPrefix], {r.color, Color::Default});
    x = c.text(x, y, limit, r.parts[kText], {r.color, Color::Default});
    c.text(x, y, limit, r.parts[kTail], {r.tail_color, Color::Default});
  }
  // New lines came while the reader was scrolled up: say so on the bottom
  // border, under the transcript.
  if (s.unread > 0 && areas[0].h >= 2) {
    const std::string mark = " " + std::to_string(s.unread) + " 則新訊息 ↓ ";
    const int x = std::max(areas[0].x + 1, areas[0].x + areas[0].w - 2 - text_width(mark));
    c.text(x, areas[0].y + areas[0].h - 1, areas[0].x + areas[0].w - 1, mark, kFocused);
  }
  // A message for another conversation: named on the bottom border's left
  // until it is read.
  if (app.latest_elsewhere && *app.latest_elsewhere != s.peer && areas[0].h >= 2) {
    const auto it = app.news.find(*app.latest_elsewhere);
    if (it != app.news.end() && it->second.unread > 0) {
      const std::string notice = " 新訊息 " + filtered_copy(name_of(app, *app.latest_elsewhere)) +
                                 "：" + filtered_copy(it->second.last) + " ";
      const int y = areas[0].y + areas[0].h - 1;
      // Clear of the new-messages mark on the right.
      const int room = s.unread > 0 ? areas[0].w / 2 : areas[0].w - 2;
      c.text(areas[0].x + 1, y, areas[0].x + std::max(room, 1), notice, kFocused);
    }
  }
  const Rect input = areas[1];
  render_field(c, input, " 訊息（Enter 送出 · / 指令 · Esc 離開） ", s.input, s.input_back, true);

  if (!in_slash_mode(s.input)) return;
  const std::vector<SlashCommand> entries = filter_slash(s.input);
  // Below the popup's smallest width there is no room for a readable entry,
  // so a narrow terminal shows none.
  if (entries.empty() || c.width() < kPopupMinWidth) return;
  int name_w = 0;
  int desc_w = 0;
  for (const SlashCommand& e : entries) {
    name_w = std::max(name_w, text_width(e.name));
    desc_w = std::max(desc_w, text_width(e.description));
  }
  // Each row needs the two borders, the marker's indentation and the two
  // spaces between the names' column and the descriptions', so that the
  // longest entry shows whole.
  int pw = std::max(kPopupMinWidth, name_w + desc_w + 6);
  pw = std::min({pw, c.width(), c.width() - input.x});
  const int ph = static_cast<int>(entries.size()) + 2;
  const Rect popup{input.x, std::max(input.y - ph, 0), pw, ph};
  c.fill(popup, kPlain);
  const Rect in = draw_box(c, popup, " 指令 ", kPlain);
  std::vector<std::string> rows;
  for (const SlashCommand& e : entries) {
    const auto pad = static_cast<std::size_t>(name_w - text_width(e.name));
    rows.push_back(std::string(e.name) + std::string(pad + 2, ' ') + std::string(e.description));
  }
  draw_list(c, in, rows, highlighted(s.palette, rows.size()));
}

}  // namespace

void render(Frame& frame, const App& app, const Screen& screen) {
  frame.cells.assign(static_cast<std::size_t>(frame.width) * static_cast<std::size_t>(frame.height),
                     Cell{});
  frame.cursor.reset();
  Canvas c(frame);
  std::visit(
      [&](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, screen::Menu>) render_menu(c, app, s);
        if constexpr (std::is_same_v<S, screen::AddFriend>) render_add_friend(c, s);
        if constexpr (std::is_same_v<S, screen::Rename>) render_rename(c, s);
        if constexpr (std::is_same_v<S, screen::MyAddress>) render_my_address(c, app, s);
        if constexpr (std::is_same_v<S, screen::RelayList>) render_relay_list(c, s);
        if constexpr (std::is_same_v<S, screen::Chat>) render_chat(c, app, s);
        if constexpr (std::is_same_v<S, screen::Requests>) render_requests(c, app, s);
      },
      screen);
  // The connection, in one place on every screen: the bottom border, at the
  // right, clear of the hints on its left.
  if (!app.connection.empty() && frame.height > 0) {
    const std::string text = " " + filtered_copy(app.connection) + " ";
    const int w = text_width(text);
    const int x = std::max(1, c.width() - 2 - w);
    c.text(x, c.height() - 1, c.width() - 2, text, kPlain);
  }
}

VisibleInput visible_input(std::string_view text, int width) {
  if (width <= 0) return {};
  const int total = text_width(text);
  if (total <= width) return {std::string(text), total};
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < text.size(); i += decode_utf8(text, i).length) starts.push_back(i);
  int sum = 0;
  std::size_t from = text.size();
  for (auto it = starts.rbegin(); it != starts.rend(); ++it) {
    const int w = char_width(decode_utf8(text, *it).value);
    if (sum + w > width) break;
    sum += w;
    from = *it;
  }
  return {std::string(text.substr(from)), sum};
}

}  // namespace qelvo::app::tui
