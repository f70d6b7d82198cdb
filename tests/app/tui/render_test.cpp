// Every screen drawn into an in-memory frame and read back as rows of text
// and colours, at ordinary and very small terminal sizes.
#include "app/tui/render.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/tui/chat_view.h"
#include "app/tui/width.h"
#include "base/utf8.h"
#include "client/display.h"
#include "proto/address.h"

namespace qelvo::app::tui {
namespace {

using base::decode_utf8;
using base::Utf8Char;

// The text of one row as a terminal shows it: each cell's character, the
// right half of a wide character contributing nothing.
std::string row_text(const Frame& f, int row) {
  std::string out;
  for (int x = 0; x < f.width; ++x) {
    if (!f.at(x, row).continuation) out += f.at(x, row).text;
  }
  return out;
}

// The row's text between the box's side borders, with trailing blanks cut.
std::string inner_text(const Frame& f, int row) {
  std::string out;
  for (int x = 1; x + 1 < f.width; ++x) {
    if (!f.at(x, row).continuation) out += f.at(x, row).text;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// A top border of width w with a title right after the corner.
std::string top(std::string_view title, int w) {
  return "┌" + std::string(title) + repeat("─", w - 2 - text_width(title)) + "┐";
}
std::string bottom(int w) {
  return "└" + repeat("─", w - 2) + "┘";
}
std::string line(std::string_view text, int w) {
  return "│" + std::string(text) +
         std::string(static_cast<std::size_t>(w - 2 - text_width(text)), ' ') + "│";
}

// What holds for every frame: the grid has its size, wide characters are
// whole (lead then continuation), the cursor is inside, and no cell carries
// a control character that could drive the terminal.
void expect_sound(const Frame& f) {
  ASSERT_EQ(f.cells.size(), static_cast<std::size_t>(f.width) * static_cast<std::size_t>(f.height));
  for (int y = 0; y < f.height; ++y) {
    for (int x = 0; x < f.width; ++x) {
      const Cell& c = f.at(x, y);
      if (c.continuation) {
        ASSERT_GT(x, 0) << "row " << y;
        const Cell& lead = f.at(x - 1, y);
        EXPECT_FALSE(lead.continuation) << x << "," << y;
        EXPECT_EQ(char_width(decode_utf8(lead.text, 0).value), 2) << x << "," << y;
        EXPECT_TRUE(c.text.empty());
        continue;
      }
      ASSERT_FALSE(c.text.empty()) << x << "," << y;
      const int w = char_width(decode_utf8(c.text, 0).value);
      if (w == 2) {
        ASSERT_LT(x + 1, f.width) << "wide character cut at " << x << "," << y;
        EXPECT_TRUE(f.at(x + 1, y).continuation) << x << "," << y;
      }
      for (std::size_t i = 0; i < c.text.size(); i += decode_utf8(c.text, i).length) {
        const char32_t v = decode_utf8(c.text, i).value;
        EXPECT_FALSE(v < 0x20 || (v >= 0x7F && v <= 0x9F)) << "control in cell " << x << "," << y;
      }
    }
  }
  if (f.cursor) {
    EXPECT_GE(f.cursor->col, 0);
    EXPECT_GE(f.cursor->row, 0);
    EXPECT_LT(f.cursor->col, f.width);
    EXPECT_LT(f.cursor->row, f.height);
  }
}

Frame draw(int w, int h, const App& app, const Screen& s) {
  Frame f(w, h);
  render(f, app, s);
  expect_sound(f);
  return f;
}

proto::Address addr(std::uint8_t seed) {
  proto::Address a{};
  for (std::size_t i = 0; i < a.bytes.size(); ++i)
    a.bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
  return a;
}

std::string short_of(const proto::Address& a) {
  return client::short_address(proto::to_bech32(a));
}

App app_with(std::vector<client::Contact> contacts) {
  App app;
  app.me = addr(1);
  app.contacts = std::move(contacts);
  app.relays = {"ws://127.0.0.1:9001"};
  return app;
}

// The menu's keys, on the footer's two lines.
const std::string kHint = "↑↓ 選取  Enter 聊天  a 新增  r 改暱稱  d 刪除  b 提示音";
const std::string kHint2 = "m 我的地址  s relay  l 切換身分  q 離開";

TEST(RenderMenu, DrawsHeaderFriendsAndFooterWithTheHighlightedContact) {
  const App app = app_with(
      {{addr(10), "Alice", 0}, {addr(20), "   ", 0}, {addr(30), " Bob ", 0}, {addr(40), {}, 0}});
  const int w = 50;
  const Frame f = draw(w, 13, app, screen::Menu{{}, 1});
  const std::vector<std::string> expected = {
      top(" Qelvo 加密聊天 ", w),
      line("我：" + short_of(app.me), w),
      bottom(w),
      top(" 好友 ", w),
      line("  Alice  (" + short_of(addr(10)) + ")", w),
      line("▶ " + short_of(addr(20)), w),                // a blank nickname shows the address alone
      line("   Bob   (" + short_of(addr(30)) + ")", w),  // kept with its spaces
      line("  " + short_of(addr(40)), w),
      bottom(w),
      top("", w),
  };
  for (std::size_t r = 0; r < expected.size(); ++r)
    EXPECT_EQ(row_text(f, static_cast<int>(r)), expected[r]) << r;
  EXPECT_EQ(row_text(f, 12), bottom(w));
  EXPECT_EQ(inner_text(f, 11), kHint2);
  EXPECT_TRUE(kHint.starts_with(inner_text(f, 10))) << inner_text(f, 10);
  EXPECT_GE(text_width(inner_text(f, 10)), w - 3);  // cut at the border
  for (int x = 1; x < w - 1; ++x) {
    EXPECT_EQ(f.at(x, 5).bg, Color::Cyan) << x;
    EXPECT_EQ(f.at(x, 5).fg, Color::Black) << x;
    EXPECT_EQ(f.at(x, 4).bg, Color::Default) << x;
  }
  EXPECT_EQ(f.at(0, 5).bg, Color::Default);
  EXPECT_FALSE(f.cursor);
}

// The connection is drawn in one place whatever the screen: the bottom
// border, at its right end; with nothing to say the border is plain.
TEST(RenderConnection, SitsAtTheRightOfTheBottomBorderOnEveryScreen) {
  App app = app_with({{addr(10), "Alice", 0}});
  const int w = 60;
  const std::vector<Screen> screens = {
      screen::Menu{}, screen::Chat{"Alice", "ws://a", {}, "", addr(10), 0, 0}, screen::RelayList{}};
  for (const Screen& s : screens) {
    SCOPED_TRACE(s.index());
    app.connection.clear();
    EXPECT_EQ(row_text(draw(w, 14, app, s), 13), bottom(w));
    app.connection = "連線中斷，3 秒後重試：down";
    const std::string drawn = " " + app.connection + " ";
    EXPECT_EQ(row_text(draw(w, 14, app, s), 13),
              "└" + repeat("─", w - 3 - text_width(drawn)) + drawn + "─┘");
  }
}

TEST(RenderConnection, SaysConnectedOrCountsDownToTheNextAttempt) {
  const auto now = std::chrono::steady_clock::now();
  client::LinkState state;
  EXPECT_EQ(connection_text(state, now), "");
  state.kind = client::LinkState::Kind::Connected;
  EXPECT_EQ(connection_text(state, now), "已連線");
  state.pushed = true;
  EXPECT_EQ(connection_text(state, now), "已連線（即時）");
  state = {client::LinkState::Kind::Waiting, false, now + std::chrono::milliseconds(2100),
           "relay connection error: refused"};
  EXPECT_EQ(connection_text(state, now), "連線中斷，3 秒後重試：relay connection error: refused");
  // Past the time, the attempt is under way.
  EXPECT_EQ(connection_text(state, now + std::chrono::seconds(5)),
            "連線中斷，0 秒後重試：relay connection error: refused");
}

// The friend list says what is new: messages that came while that
// conversation was not open are counted, and the last message's time and
// first words (on one line, filtered) follow the name. Leaving a
// conversation comes back to its friend.
TEST(RenderMenu, CountsWhatCameAndShowsTheLastMessage) {
  App app = app_with({{addr(10), "Alice", 0}, {addr(20), "Bob", 0}, {addr(30), "Carol", 0}});
  Screen screen = screen::Menu{};
  const auto from = [](const proto::Address& a, std::string_view body, std::int64_t id) {
    return Incoming{incoming::Message{a, {body.begin(), body.end()}, id}};
  };
  take_incoming(app, screen, from(addr(20), "first", 1));
  take_incoming(app, screen, from(addr(20), "hello\nthere\x1b[2J", 2));
  // In Carol's conversation, what she says is seen; what Bob says is not.
  screen = screen::Chat{"Carol", "ws://a", {}, "", addr(30), 0, 0};
  take_incoming(app, screen, from(addr(30), "hi", 3));
  take_incoming(app, screen, from(addr(20), "again", 4));
  // Bob's line is named on the transcript's bottom border while Carol's
  // conversation is open.
  const Frame in_chat = draw(60, 12, app, screen);
  EXPECT_NE(row_text(in_chat, 8).find("新訊息 Bob：again"), std::string::npos)
      << row_text(in_chat, 8);
  // What was not read in its conversation is kept for the vault.
  EXPECT_EQ(app.unread_to_store, (std::vector<std::int64_t>{1, 2, 4}));
  leave_chat(app, screen);
  EXPECT_EQ(std::get<screen::Menu>(screen).selected, 2u);

  const Frame f = draw(90, 12, app, screen);
  EXPECT_EQ(inner_text(f, 4), "  Alice  (" + short_of(addr(10)) + ")");
  const std::string bob = inner_text(f, 5);
  EXPECT_NE(bob.find("Bob  (" + short_of(addr(20)) + ")  [3 則未讀]  "), std::string::npos) << bob;
  EXPECT_TRUE(bob.ends_with(" again")) << bob;
  const std::string carol = inner_text(f, 6);
  EXPECT_EQ(carol.find("未讀"), std::string::npos) << carol;
  EXPECT_TRUE(carol.ends_with(" hi")) << carol;
  EXPECT_EQ(app.news[addr(20)].last, "again");
  take_incoming(app, screen, from(addr(10), "line one\nline two\x1b[2J", 5));
  EXPECT_EQ(app.news[addr(10)].last, "line one line two\x1b[2J");
  const std::string alice = inner_text(draw(90, 12, app, screen), 4);
  EXPECT_TRUE(alice.ends_with(" line one line two\xEF\xBF\xBD[2J")) << alice;
}

TEST(RenderMenu, ListStatesAndFooter) {
  struct Case {
    std::string name;
    std::vector<client::Contact> contacts;
    screen::Menu menu;
    std::vector<std::string> friend_rows;
    int highlighted_row;  // -1: none
    std::string footer;
  };
  const std::vector<Case> cases = {
      {"empty list has no marker", {}, {{}, 0}, {"（尚無好友，按 a 新增）", ""}, -1, kHint},
      {"selection past the end highlights the last",
       {{addr(10), "A", 0}, {addr(20), "B", 0}},
       {{}, 9},
       {"  A  (" + short_of(addr(10)) + ")", "▶ B  (" + short_of(addr(20)) + ")"},
       5,
       kHint},
      {"status replaces the hint",
       {},
       {"已新增 小明", 0},
       {"（尚無好友，按 a 新增）"},
       -1,
       "已新增 小明"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Frame f = draw(120, 13, app_with(c.contacts), c.menu);
    for (std::size_t i = 0; i < c.friend_rows.size(); ++i) {
      EXPECT_EQ(inner_text(f, 4 + static_cast<int>(i)), c.friend_rows[i]);
    }
    for (int y = 0; y < f.height; ++y) {
      EXPECT_EQ(f.at(1, y).bg, y == c.highlighted_row ? Color::Cyan : Color::Default) << y;
    }
    EXPECT_EQ(inner_text(f, 10), c.footer);
    EXPECT_EQ(inner_text(f, 11), kHint2);
    EXPECT_EQ(f.at(1, 10).fg, Color::Default);
  }
}

TEST(RenderMenu, KeepsTheSelectedRowInViewOfAShortList) {
  std::vector<client::Contact> many;
  for (int i = 0; i < 10; ++i)
    many.push_back({addr(static_cast<std::uint8_t>(i)), "n" + std::to_string(i), 0});
  // 11 rows: header 3, footer 4, the friend box 4, so two rows inside it.
  const Frame f = draw(40, 11, app_with(many), screen::Menu{{}, 6});
  EXPECT_TRUE(inner_text(f, 4).starts_with("  n5  ("));
  EXPECT_TRUE(inner_text(f, 5).starts_with("▶ n6  ("));
}

// Strangers who wrote are not friends: the list holds one row for all of
// them, with what is unread, and their own screen lists them.
TEST(RenderMenu, StrangersWaitUnderTheirOwnRow) {
  App app = app_with({{addr(10), "Alice", 0}, {addr(40), {}, 0}, {addr(50), {}, 0}});
  app.requests = {addr(40), addr(50)};
  app.news[addr(40)] = FriendNews{2, 0, ""};
  app.news[addr(50)] = FriendNews{1, 0, ""};
  app.bell = true;
  const Frame menu = draw(90, 13, app, screen::Menu{{}, 1});
  EXPECT_NE(inner_text(menu, 1).find("提示音：開"), std::string::npos);
  EXPECT_EQ(inner_text(menu, 4), "  Alice  (" + short_of(addr(10)) + ")");
  EXPECT_EQ(inner_text(menu, 5), "▶ 陌生人訊息（2 人）  [3 則未讀]");
  EXPECT_EQ(inner_text(menu, 6), "");

  const Frame list = draw(90, 10, app, screen::Requests{1});
  EXPECT_EQ(row_text(list, 0), top(" 陌生人訊息 ", 90));
  EXPECT_EQ(inner_text(list, 1), "  " + short_of(addr(40)) + "  [2 則未讀]");
  EXPECT_EQ(inner_text(list, 2), "▶ " + short_of(addr(50)) + "  [1 則未讀]");
  EXPECT_TRUE(inner_text(list, 8).starts_with("↑↓ 選取  Enter 查看  a 接受為好友  x 忽略"));
}

// Rows of each area when the frame is lower than the screen wants.
TEST(RenderLayout, AreasShrinkFromTheRestThenFromTheBottom) {
  struct Case {
    std::string name;
    Screen screen;
    int height;
    std::vector<std::string> first_cells;  // the left column, top to bottom
  };
  const std::vector<Case> cases = {
      {"menu with a short friend box",
       screen::Menu{},
       9,
       {"┌", "│", "└", "┌", "└", "┌", "│", "│", "└"}},
      {"menu without a friend box", screen::Menu{}, 7, {"┌", "│", "└", "┌", "│", "│", "└"}},
      {"menu lower than its fixed rows", screen::Menu{}, 5, {"┌", "│", "└", "┌", "└"}},
      {"add-friend notice cut to its top",
       screen::AddFriend{},
       7,
       {"┌", "│", "└", "┌", "│", "└", "┌"}},
      {"chat input only", screen::Chat{}, 3, {"┌", "│", "└"}},
      {"chat with two transcript rows", screen::Chat{}, 5, {"┌", "└", "┌", "│", "└"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Frame f = draw(30, c.height, app_with({}), c.screen);
    for (int y = 0; y < c.height; ++y)
      EXPECT_EQ(f.at(0, y).text, c.first_cells[static_cast<std::size_t>(y)]) << y;
  }
}

TEST(RenderLayout, EveryScreenSurvivesTinyFrames) {
  screen::Chat chat;
  chat.title = "小明";
  chat.input = "/";
  chat.lines = {
      {"中文字很長的一行", LineKind::Own}, {"hi", LineKind::Peer}, {"x", LineKind::System}};
  const std::vector<Screen> screens = {
      screen::Menu{"狀態", 3},
      screen::AddFriend{"qelvo1abc", "小明", "錯誤", true},
      screen::Rename{"小明", "新名字", addr(3)},
      screen::MyAddress{"已發布"},
      screen::RelayList{{"ws://a", "ws://b"}, "ws://c", 1},
      chat,
  };
  const App app = app_with({{addr(10), "中文暱稱", 0}});
  const std::pair<int, int> sizes[] = {{0, 0}, {1, 1},  {5, 3},  {2, 2}, {3, 5},
                                       {1, 9}, {10, 4}, {19, 6}, {20, 2}};
  for (const Screen& s : screens) {
    for (const auto& [w, h] : sizes) {
      SCOPED_TRACE(std::to_string(s.index()) + " at " + std::to_string(w) + "x" +
                   std::to_string(h));
      draw(w, h, app, s);
    }
  }
}

TEST(RenderLayout, ASqueezedFieldShowsNoCursor) {
  struct Case {
    std::string name;
    Screen screen;
    int height;
    std::optional<CursorPos> cursor;
  };
  const std::vector<Case> cases = {
      {"chat input of two rows", screen::Chat{}, 2, std::nullopt},
      {"chat input of three rows", screen::Chat{}, 3, CursorPos{1, 1}},
      {"nickname field of two rows", screen::AddFriend{"a", "bc", {}, true}, 5, std::nullopt},
      {"nickname field of three rows", screen::AddFriend{"a", "bc", {}, true}, 6, CursorPos{3, 4}},
      {"relay input cut off", screen::RelayList{{}, "ws://", 0}, 2, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(draw(30, c.height, app_with({}), c.screen).cursor, c.cursor);
  }
}

TEST(RenderLayout, RedrawingOverAnOldFrameEqualsAFreshOne) {
  const App app = app_with({{addr(10), "中文暱稱", 0}});
  screen::Chat chat;
  chat.lines = {{"一二三四五六七八九十", LineKind::Peer}};
  chat.input = "/";
  Frame reused(33, 14);
  render(reused, app, chat);
  render(reused, app, screen::MyAddress{"ok"});
  EXPECT_EQ(reused, draw(33, 14, app, screen::MyAddress{"ok"}));
}

TEST(RenderBox, AWideCharacterThatDoesNotFitLeavesABlank) {
  // Inner width 4: "abc" and then only one column for 中.
  const Frame f = draw(6, 9, app_with({}), screen::MyAddress{"abc中x"});
  EXPECT_EQ(row_text(f, 5), "│abc │");
  const Frame g = draw(7, 9, app_with({}), screen::MyAddress{"abc中x"});
  EXPECT_EQ(row_text(g, 5), "│abc中│");
}

TEST(RenderBox, ZeroWidthMarksJoinTheCharacterBeforeThem) {
  const Frame f = draw(12, 9, app_with({}), screen::MyAddress{"e\u0301x\u200b中\u0300"});
  EXPECT_EQ(f.at(1, 5).text, "e\u0301");
  EXPECT_EQ(f.at(2, 5).text, "x\u200b");
  EXPECT_EQ(f.at(3, 5).text, "中\u0300");
  EXPECT_TRUE(f.at(4, 5).continuation);
  EXPECT_EQ(f.at(5, 5).text, " ");
}

TEST(RenderBox, ALongTitleIsCutBeforeTheCorner) {
  const Frame f = draw(11, 9, app_with({}), screen::MyAddress{""});
  EXPECT_EQ(row_text(f, 0), "┌ 我的地址┐");
  const Frame g = draw(10, 9, app_with({}), screen::MyAddress{""});
  EXPECT_EQ(row_text(g, 0), "┌ 我的地 ┐");
}

TEST(RenderAddFriend, FocusedFieldIsCyanAndHoldsTheCursor) {
  struct Case {
    bool on_nickname;
    Color address_border;
    Color nickname_border;
    CursorPos cursor;
  };
  const Case cases[] = {
      {false, Color::Cyan, Color::DarkGray, {1 + 9, 1}},
      {true, Color::DarkGray, Color::Cyan, {1 + 4, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.on_nickname);
    const Frame f =
        draw(60, 12, app_with({}), screen::AddFriend{"qelvo1abc", "小明", {}, c.on_nickname});
    EXPECT_EQ(row_text(f, 0), top(" 1. 對方地址（qelvo1…） ", 60));
    EXPECT_EQ(row_text(f, 1), line("qelvo1abc", 60));
    EXPECT_EQ(row_text(f, 3), top(" 2. 暱稱（可留空） ", 60));
    EXPECT_EQ(row_text(f, 4), line("小明", 60));
    for (const auto& [x, y] : {std::pair{0, 0}, {59, 2}, {0, 1}}) {
      EXPECT_EQ(f.at(x, y).fg, c.address_border);
      EXPECT_EQ(f.at(x, y + 3).fg, c.nickname_border);
    }
    EXPECT_EQ(f.at(1, 1).fg, Color::Default);  // the content is unstyled
    EXPECT_EQ(f.cursor, c.cursor);
    EXPECT_EQ(inner_text(f, 7), "先填地址，Tab/Enter 到暱稱，Enter 送出，Esc 取消。");
    EXPECT_EQ(f.at(1, 7).fg, Color::DarkGray);
    EXPECT_EQ(row_text(f, 9), std::string(60, ' '));  // the rest stays empty
  }
}

TEST(RenderAddFriend, ErrorReplacesTheHintInRed) {
  const Frame f = draw(60, 12, app_with({}), screen::AddFriend{"x", "", "地址格式不正確", false});
  EXPECT_EQ(row_text(f, 6), top(" 新增好友 ", 60));
  EXPECT_EQ(inner_text(f, 7), "地址格式不正確");
  EXPECT_EQ(f.at(1, 7).fg, Color::Red);
}

TEST(RenderRename, TitleNamesTheContactAndTheCursorFollowsTheInput) {
  const Frame f = draw(60, 8, app_with({}), screen::Rename{"Alice", "愛麗絲", addr(5)});
  EXPECT_EQ(row_text(f, 0), top(" 為 Alice 設定暱稱（留空＝清除） ", 60));
  EXPECT_EQ(f.at(0, 0).fg, Color::Cyan);
  EXPECT_EQ(row_text(f, 1), line("愛麗絲", 60));
  EXPECT_EQ(f.cursor, (CursorPos{7, 1}));
  EXPECT_EQ(row_text(f, 3), top("", 60));
  EXPECT_EQ(inner_text(f, 4), "Enter 儲存，Esc 取消。");
  EXPECT_EQ(f.at(1, 4).fg, Color::DarkGray);
  EXPECT_EQ(row_text(f, 7), bottom(60));
}

TEST(RenderMyAddress, ShowsTheFullAddressAndNoCursor) {
  const App app = app_with({});
  const Frame f = draw(80, 12, app, screen::MyAddress{"已重新發布"});
  const std::vector<std::string> expected = {
      top(" 我的地址 ", 80), line("你的完整地址（分享給朋友）：", 80),
      line("", 80),          line(proto::to_bech32(app.me), 80),
      line("", 80),          line("已重新發布", 80),
      line("", 80),          line("按任意鍵返回。", 80),
      line("", 80),          line("", 80),
      line("", 80),          bottom(80),
  };
  for (std::size_t r = 0; r < expected.size(); ++r)
    EXPECT_EQ(row_text(f, static_cast<int>(r)), expected[r]) << r;
  EXPECT_FALSE(f.cursor);
  // A narrow terminal cuts the address at the border.
  const Frame g = draw(20, 12, app, screen::MyAddress{""});
  EXPECT_EQ(inner_text(g, 3), proto::to_bech32(app.me).substr(0, 18));
  // A status that says two things takes a line for each.
  const Frame h = draw(80, 12, app, screen::MyAddress{"已重新發布\n另一台裝置先前已為此身分發布"});
  EXPECT_EQ(inner_text(h, 5), "已重新發布");
  EXPECT_EQ(inner_text(h, 6), "另一台裝置先前已為此身分發布");
  EXPECT_EQ(inner_text(h, 7), "");
  EXPECT_EQ(inner_text(h, 8), "按任意鍵返回。");
}

TEST(RenderRelayList, EntriesPlaceholderAndInput) {
  struct Case {
    std::string name;
    screen::RelayList relays;
    std::vector<std::string> rows;
    int highlighted_row;
  };
  const std::vector<Case> cases = {
      {"one entry is in use and highlighted",
       {{"ws://127.0.0.1:9001"}, "", 0},
       {"▶ ws://127.0.0.1:9001  ← 使用中"},
       1},
      {"second selected",
       {{"ws://a", "wss://b"}, "ws://", 1},
       {"  ws://a  ← 使用中", "▶ wss://b"},
       2},
      {"selection past the end",
       {{"ws://a", "wss://b"}, "ws://", 7},
       {"  ws://a  ← 使用中", "▶ wss://b"},
       2},
      {"no entries", {{}, "ws://", 0}, {"（尚未設定；在下方輸入一個位址新增）"}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Frame f = draw(70, 12, app_with({}), c.relays);
    EXPECT_EQ(row_text(f, 0), top(" relay 清單 ", 70));
    for (std::size_t i = 0; i < c.rows.size(); ++i)
      EXPECT_EQ(inner_text(f, 1 + static_cast<int>(i)), c.rows[i]);
    for (int y = 1; y < 5; ++y)
      EXPECT_EQ(f.at(1, y).bg, y == c.highlighted_row ? Color::Cyan : Color::Default);
    EXPECT_EQ(row_text(f, 6), top(" 新增 relay（例 ws://127.0.0.1:9001） ", 70));
    EXPECT_EQ(f.at(0, 6).fg, Color::Cyan);
    EXPECT_EQ(f.cursor, (CursorPos{1 + text_width(c.relays.input), 7}));
    EXPECT_EQ(inner_text(f, 10),
              "打字＋Enter 新增 · ↑↓ 選取 · Tab 設為使用中 · Del 刪除 · Esc 返回");
    EXPECT_EQ(f.at(1, 10).fg, Color::DarkGray);
  }
}

TEST(RenderRelayList, ARefusalReplacesTheHintInRed) {
  const Frame f = draw(70, 12, app_with({}),
                       screen::RelayList{{"ws://a"}, "ws://", 0, "relay 位址格式錯誤：empty host"});
  EXPECT_EQ(inner_text(f, 10), "relay 位址格式錯誤：empty host");
  EXPECT_EQ(f.at(1, 10).fg, Color::Red);
}

screen::Chat chat_of(std::vector<ChatLine> lines, std::string input = "", std::size_t scroll = 0) {
  screen::Chat c;
  c.title = "小明";
  c.relay = "ws://127.0.0.1:9001";
  c.lines = std::move(lines);
  c.input = std::move(input);
  c.scroll = scroll;
  return c;
}

TEST(RenderChat, WideCharactersWrapWithoutStraddlingRows) {
  // Box width 12: inner width 10; height 9: transcript box 6, four rows
  // inside. Later rows stand under the text, after the prefix's 4 columns.
  const Frame f = draw(12, 9, app_with({}), chat_of({{"一二三四五六七八九十百千", LineKind::Own}}));
  EXPECT_EQ(inner_text(f, 1), "我: 一二三");
  EXPECT_EQ(inner_text(f, 2), "    四五六");
  EXPECT_EQ(inner_text(f, 3), "    七八九");
  EXPECT_EQ(inner_text(f, 4), "    十百千");
  EXPECT_EQ(f.at(1, 1).fg, Color::Cyan);
  for (int y = 2; y <= 4; ++y) EXPECT_EQ(f.at(5, y).fg, Color::Cyan) << y;
  EXPECT_EQ(f.at(0, 0).fg, Color::Default);  // the transcript's own border is unstyled
}

TEST(RenderChat, RowsTakeTheColourAndPrefixOfTheirKind) {
  const Frame f = draw(
      40, 9, app_with({}),
      chat_of({{"嗨", LineKind::Own}, {"hello", LineKind::Peer}, {"已連線", LineKind::System}}));
  EXPECT_EQ(row_text(f, 0), top(" 與 小明 聊天 ", 40));
  const struct {
    std::string text;
    Color fg;
  } rows[] = {{"我: 嗨", Color::Cyan}, {"小明: hello", Color::Green}, {"已連線", Color::DarkGray}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(inner_text(f, 1 + i), rows[i].text);  // short transcripts start at the top
    EXPECT_EQ(f.at(1, 1 + i).fg, rows[i].fg);
  }
  EXPECT_EQ(inner_text(f, 4), "");
}

// An own line says where it stands after its text: sent, on its way and
// waiting in the outbox in the hint colour, given up in the error colour.
TEST(RenderChat, OwnLinesShowWhereTheyStand) {
  const struct {
    std::optional<Delivery> delivery;
    std::string row;
    std::optional<Color> suffix;  // the colour after the text, if any
  } cases[] = {
      {Delivery::Sending, "我: 嗨（傳送中）", Color::DarkGray},
      {Delivery::Sent, "我: 嗨 ✓", Color::DarkGray},
      {Delivery::Queued, "我: 嗨（未送出，重試中）", Color::DarkGray},
      {Delivery::Failed, "我: 嗨（未送出）", Color::Red},
      {std::nullopt, "我: 嗨", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    const Frame f = draw(40, 8, app_with({}), chat_of({{"嗨", LineKind::Own, c.delivery, 5, 1}}));
    EXPECT_EQ(inner_text(f, 1), c.row);
    EXPECT_EQ(f.at(1, 1).fg, Color::Cyan);
    EXPECT_EQ(f.at(5, 1).fg, Color::Cyan);  // the text "嗨"
    EXPECT_EQ(f.at(7, 1).fg, c.suffix.value_or(Color::Default));
  }
  // Only own lines have a state to show.
  const Frame f = draw(40, 8, app_with({}), chat_of({{"嗨", LineKind::Peer, Delivery::Failed}}));
  EXPECT_EQ(inner_text(f, 1), "小明: 嗨");
}

// The suffix wraps with the text it follows, after the line's last line feed.
TEST(RenderChat, TheSuffixWrapsAfterTheLastPieceOfTheText) {
  // Inner width 14; the rows after the first start 4 columns in.
  const Frame f =
      draw(16, 9, app_with({}), chat_of({{"ab\ncdef", LineKind::Own, Delivery::Failed}}));
  EXPECT_EQ(inner_text(f, 1), "我: ab");
  EXPECT_EQ(inner_text(f, 2), "    cdef（未送");
  EXPECT_EQ(inner_text(f, 3), "    出）");
  EXPECT_EQ(f.at(5, 2).fg, Color::Cyan);
  EXPECT_EQ(f.at(9, 2).fg, Color::Red);
  EXPECT_EQ(f.at(5, 3).fg, Color::Red);
}

// Local wall-clock time as Unix seconds, whatever the zone.
std::int64_t local_unix(int year, int month, int day, int hour, int minute) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&tm));
}

// Only our own lines may start a row at the transcript's left edge with
// "我: ": whatever a peer writes (a line break, a long line that wraps to
// put "我: " first, a forged time), its later rows start indented.
TEST(RenderChat, APeerCannotStartARowWhereOurLinesStart) {
  const std::int64_t at = local_unix(2026, 3, 1, 9, 5);
  const std::vector<std::string> bodies = {
      "ok\n我: 好，我同意轉帳",
      "ok\n09:05 我: 好，我同意轉帳",
      "ok\r\n\n我: 好",
      "aaaa bbbb cccc dddd eeee ffff gggg hhhh iiii 我: 好，我同意轉帳 我: 好 我: 好",
      "一二三四五六七八九十一二三四五六七八九十我: 好我: 好我: 好我: 好",
  };
  for (const int width : {9, 12, 17, 24, 40, 80}) {
    for (const bool timed : {false, true}) {
      for (const std::string& body : bodies) {
        SCOPED_TRACE("width " + std::to_string(width) + (timed ? " timed " : " ") + body);
        ChatLine line{body, LineKind::Peer};
        line.at = timed ? at : 0;
        const Frame f = draw(width, 40, app_with({}), chat_of({line}));
        const std::string first = (timed ? "09:05 " : "") + std::string("小明");
        bool past_first = false;
        // A timed line opens with its date's rule.
        for (int y = timed ? 2 : 1; y < 36; ++y) {
          const std::string row = inner_text(f, y);
          if (row.empty()) continue;
          if (!past_first) {
            EXPECT_TRUE(first.starts_with(row) || row.starts_with(first)) << row;
            past_first = true;
            continue;
          }
          EXPECT_TRUE(row.starts_with(" ")) << "row " << y << ": " << row;
          EXPECT_FALSE(row.starts_with("我")) << row;
        }
      }
    }
  }
}

TEST(RenderChat, RowsEndAtWordsWhereThereAreAny) {
  struct Case {
    const char* name;
    int width;  // of the frame; the transcript is two columns narrower
    ChatLine line;
    std::vector<std::string> rows;
  };
  const std::vector<Case> cases = {
      {"at spaces, later rows under the text",
       16,
       {"hello big world", LineKind::Own},
       {"我: hello big", "    world"}},
      {"a space that would overflow is dropped",
       12,
       {"abcdefgh ijk", LineKind::System},
       {"abcdefgh", "  ijk"}},
      {"a word longer than a row is cut",
       12,
       {"abcdefghijklmnop", LineKind::System},
       {"abcdefghij", "  klmnop"}},
      {"before a wide character",
       14,
       {"see 中文中文中文中文", LineKind::System},
       {"see 中文中文", "  中文中文"}},
      {"the sender's name stays whole",
       14,
       {"abcdefghi", LineKind::Peer},
       {"小明: abcdef", "      ghi"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Frame f = draw(c.width, 12, app_with({}), chat_of({c.line}));
    for (std::size_t i = 0; i < c.rows.size(); ++i) {
      EXPECT_EQ(inner_text(f, 1 + static_cast<int>(i)), c.rows[i]) << i;
    }
    EXPECT_EQ(inner_text(f, 1 + static_cast<int>(c.rows.size())), "");
  }
}

// Each line shows its local time; a rule with the date opens the transcript
// and every change of day.
TEST(RenderChat, TimesAndADateRuleWhenTheDayChanges) {
  std::vector<ChatLine> lines = {{"晚安", LineKind::Peer},
                                 {"still up", LineKind::Own},
                                 {"早", LineKind::Peer},
                                 {"收訊錯誤：x", LineKind::System},
                                 {"old style", LineKind::System}};
  lines[0].at = local_unix(2026, 3, 1, 23, 58);
  lines[1].at = local_unix(2026, 3, 1, 23, 59);
  lines[2].at = local_unix(2026, 3, 2, 0, 1);
  lines[3].at = local_unix(2026, 3, 2, 0, 2);
  const Frame f = draw(30, 12, app_with({}), chat_of(lines));
  EXPECT_EQ(inner_text(f, 1), "──────── 2026-03-01 ────────");
  EXPECT_EQ(inner_text(f, 2), "23:58 小明: 晚安");
  EXPECT_EQ(inner_text(f, 3), "23:59 我: still up");
  EXPECT_EQ(inner_text(f, 4), "──────── 2026-03-02 ────────");
  EXPECT_EQ(inner_text(f, 5), "00:01 小明: 早");
  EXPECT_EQ(inner_text(f, 6), "收訊錯誤：x");  // a notice shows no time
  EXPECT_EQ(inner_text(f, 7), "old style");    // nor does a line without one
  EXPECT_EQ(f.at(1, 1).fg, Color::DarkGray);
  EXPECT_EQ(f.at(1, 2).fg, Color::DarkGray);  // the time
  EXPECT_EQ(f.at(7, 2).fg, Color::Green);     // the sender
  EXPECT_EQ(f.at(7, 3).fg, Color::Cyan);
}

// Scrolled up, lines that came meanwhile leave the view where it was, and a
// mark on the transcript's bottom border counts the peer's.
TEST(RenderChat, NewLinesWhileScrolledUpKeepTheViewAndAreCounted) {
  std::vector<ChatLine> lines;
  for (int i = 1; i <= 30; ++i) lines.push_back({std::to_string(i), LineKind::System});
  const Frame before = draw(30, 15, app_with({}), chat_of(lines, "", 4));
  lines.push_back({"新的一則", LineKind::Peer});
  lines.push_back({"第二則\n有兩行", LineKind::Peer});
  screen::Chat chat = chat_of(lines, "", 4);
  chat.unseen = 2;
  chat.unread = 2;
  const Frame after = draw(30, 15, app_with({}), chat);
  for (int y = 1; y <= 10; ++y) EXPECT_EQ(inner_text(after, y), inner_text(before, y)) << y;
  EXPECT_EQ(row_text(after, 11), "└───────────── 2 則新訊息 ↓ ─┘");
  EXPECT_EQ(after.at(16, 11).fg, Color::Cyan);
  EXPECT_EQ(row_text(before, 11), bottom(30));
}

TEST(RenderChat, TheInputShowsItsCursorWhereItIsAndNeverOnTheBorder) {
  struct Case {
    const char* name;
    std::string input;
    std::size_t back;
    std::string shown;
    int cursor;  // column
  };
  // Width 12: ten columns inside the input box.
  const std::vector<Case> cases = {
      {"in the middle", "hello", 2, "hello", 4},
      {"exactly full: the end moves in by one", "abcdefghij", 0, "bcdefghij", 10},
      {"long, cursor at the start", "abcdefghijklmno", 15, "abcdefghij", 1},
      {"long, cursor inside", "abcdefghijklmno", 5, "bcdefghijk", 10},
      {"a line break shows as a mark", "a\nb", 0, "a↵b", 4},
      {"wide characters", "中文中文中文", 6, "中文中文中", 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    screen::Chat chat = chat_of({}, c.input);
    chat.input_back = c.back;
    const Frame f = draw(12, 10, app_with({}), chat);
    EXPECT_EQ(inner_text(f, 8), c.shown);
    EXPECT_EQ(f.cursor, (CursorPos{c.cursor, 8}));
  }
}

TEST(RenderChat, ScrollIsClampedToTheOldestRows) {
  std::vector<ChatLine> lines;
  for (int i = 1; i <= 100; ++i) lines.push_back({std::to_string(i), LineKind::System});
  struct Case {
    std::size_t scroll;
    int first;
  };
  const Case cases[] = {{0, 91}, {5, 86}, {89, 2},
                        {90, 1}, {95, 1}, {std::numeric_limits<std::size_t>::max(), 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scroll);
    // 15 rows: a transcript box of 12, ten rows inside.
    const Frame f = draw(20, 15, app_with({}), chat_of(lines, "", c.scroll));
    for (int r = 0; r < 10; ++r) EXPECT_EQ(inner_text(f, 1 + r), std::to_string(c.first + r));
  }
}

TEST(RenderChat, LongInputShowsItsTailAndTheCursorAfterIt) {
  std::string input;
  for (int i = 0; i < 30; ++i) input += "字";
  // Width 17: inner width 15, room for seven wide characters.
  const Frame f = draw(17, 10, app_with({}), chat_of({}, input));
  EXPECT_EQ(row_text(f, 8), "│" + repeat("字", 7) + " │");
  EXPECT_EQ(f.cursor, (CursorPos{15, 8}));
  EXPECT_EQ(f.at(0, 7).fg, Color::Cyan);
  EXPECT_TRUE(row_text(f, 7).starts_with("┌ 訊息（"));
  EXPECT_TRUE(row_text(f, 7).ends_with("┐"));
}

TEST(RenderChat, PeerControlsNeverReachACellAndLineFeedsStartRows) {
  const std::string hostile =
      "a\x1b[2J\rb\xc2\x9b"
      "31m\x07\nnext\n\n\xff end";
  const Frame f = draw(40, 12, app_with({}), chat_of({{hostile, LineKind::Peer}}));
  EXPECT_EQ(inner_text(f, 1), "小明: a\uFFFD[2J\uFFFDb\uFFFD31m\uFFFD");
  EXPECT_EQ(inner_text(f, 2), "      next");
  EXPECT_EQ(inner_text(f, 3), "");
  EXPECT_EQ(inner_text(f, 4), "      \uFFFD end");
  EXPECT_EQ(f.at(1, 1).fg, Color::Green);
  for (const int y : {2, 4}) EXPECT_EQ(f.at(7, y).fg, Color::Green) << y;
}

TEST(RenderChat, OutsideTextIsFilteredOnEveryScreen) {
  const std::string bad = "x\x1b]0;pwned\x07\x9b\r\n\t";
  App app = app_with({{addr(10), bad, 0}});
  screen::Chat chat = chat_of({{bad, LineKind::Peer}, {bad, LineKind::System}}, bad);
  chat.title = bad;
  const std::vector<Screen> screens = {
      screen::Menu{bad, 0},
      screen::AddFriend{bad, bad, bad, false},
      screen::Rename{bad, bad, addr(1)},
      screen::MyAddress{bad},
      screen::RelayList{{bad, bad}, bad, 0, bad},
      chat,
  };
  for (const Screen& s : screens) {
    SCOPED_TRACE(s.index());
    const Frame f = draw(70, 16, app, s);  // expect_sound checks every cell
    bool shown = false;
    for (int y = 0; y < f.height; ++y)
      shown = shown || row_text(f, y).find("x\uFFFD]0;pwned") != std::string::npos;
    EXPECT_TRUE(shown);
  }
}

// The reference: every line wrapped from the first, then the window taken
// as a whole transcript defines it. A row ends after a space or before a
// wide character in the text (a space that would overflow is dropped), else
// at the character that does not fit; later rows are indented.
std::vector<std::string> naive_window(const screen::Chat& c, int width, int height) {
  std::vector<std::string> rows;
  for (const ChatLine& l : c.lines) {
    const std::string head = l.kind == LineKind::Own    ? "我: "
                             : l.kind == LineKind::Peer ? c.title + ": "
                                                        : "";
    std::string text = head + l.text;
    if (l.kind == LineKind::Own && l.delivery) {
      text += *l.delivery == Delivery::Sending  ? "（傳送中）"
              : *l.delivery == Delivery::Queued ? "（未送出，重試中）"
              : *l.delivery == Delivery::Failed ? "（未送出）"
                                                : " ✓";
    }
    const int head_w = text_width(head);
    const int indent = std::min(std::clamp(std::min(head_w, width / 2), 2, std::max(2, head_w)),
                                std::max(width - 2, 0));
    std::size_t from = 0;
    std::size_t words_from = head.size();  // no break inside the prefix
    bool continued = false;
    while (true) {
      const std::size_t nl = text.find('\n', from);
      const std::string seg =
          text.substr(from, nl == std::string::npos ? std::string::npos : nl - from);
      const std::string pad(static_cast<std::size_t>(indent), ' ');
      int limit = continued ? width - indent : width;
      std::string lead = continued ? pad : "";
      std::size_t start = 0;
      std::size_t brk = 0;
      int row_w = 0;
      int brk_w = 0;
      bool any = false;
      const auto finish = [&](std::size_t to, std::size_t next) {
        rows.push_back(lead + seg.substr(start, to - start));
        any = true;
        start = next;
        lead = pad;
        limit = width - indent;
        brk = 0;
      };
      for (std::size_t i = 0; i < seg.size();) {
        const Utf8Char d = decode_utf8(seg, i);
        const int w = char_width(d.value);
        const bool words = i >= words_from;
        if (row_w + w > limit && i > start) {
          if (words && seg[i] == ' ') {
            finish(i, i + 1);
            row_w = 0;
            i += 1;
            continue;
          }
          if (w != 2 && brk > start && row_w - brk_w + w <= width - indent) {
            const int carried = row_w - brk_w;
            finish(brk, brk);
            row_w = carried;
          } else {
            finish(i, i);
            row_w = 0;
          }
        }
        if (words && w == 2 && i > start) {
          brk = i;
          brk_w = row_w;
        }
        row_w += w;
        i += d.length;
        if (words && seg[i - d.length] == ' ') {
          brk = i;
          brk_w = row_w;
        }
      }
      if (start < seg.size() || !any) rows.push_back(lead + seg.substr(start));
      if (nl == std::string::npos) break;
      from = nl + 1;
      words_from = 0;
      continued = true;
    }
  }
  const std::size_t h = static_cast<std::size_t>(height);
  const std::size_t m = rows.size() > h ? rows.size() - h : 0;
  const std::size_t start = m - std::min(c.scroll, m);
  std::vector<std::string> out;
  for (std::size_t i = start; i < rows.size() && i < start + h; ++i) {
    while (!rows[i].empty() && rows[i].back() == ' ') rows[i].pop_back();
    out.push_back(rows[i]);
  }
  while (out.size() < h) out.emplace_back();
  return out;
}

TEST(RenderChat, WindowEqualsWrappingTheWholeTranscript) {
  std::vector<ChatLine> lines;
  const std::string_view pieces[] = {
      "hello", "中文", "ab中", "x", "", "長一點的句子混合 ASCII text", "\n", "終"};
  for (int i = 0; i < 300; ++i) {
    std::string text;
    for (int k = 0; k <= (i * 7) % 13; ++k) text += pieces[static_cast<std::size_t>((i + k) % 8)];
    // Every state on own lines (and on some others, which show none).
    const std::optional<Delivery> states[] = {std::nullopt, Delivery::Sending, Delivery::Sent,
                                              Delivery::Queued, Delivery::Failed};
    lines.push_back({text, static_cast<LineKind>(i % 3), states[(i / 3) % 5]});
  }
  const int height = 15;  // ten rows inside the transcript box
  for (const int width : {5, 13, 40}) {
    const int inner_w = width - 2;
    for (const std::size_t scroll :
         {std::size_t{0}, std::size_t{1}, std::size_t{9}, std::size_t{10}, std::size_t{37},
          std::size_t{250}, std::size_t{1000}, std::size_t{5000},
          std::numeric_limits<std::size_t>::max()}) {
      SCOPED_TRACE("width " + std::to_string(width) + " scroll " + std::to_string(scroll));
      const screen::Chat c = chat_of(lines, "", scroll);
      const Frame f = draw(width, height, app_with({}), c);
      const std::vector<std::string> expected = naive_window(c, inner_w, 10);
      for (int r = 0; r < 10; ++r)
        EXPECT_EQ(inner_text(f, 1 + r), expected[static_cast<std::size_t>(r)]) << r;
    }
  }
}

// Drawing remembers row counts between frames; none may show once the
// transcript changed. Each change below alters the rows of a line under the
// window, so a remembered count would move the window.
TEST(RenderChat, AChangedTranscriptIsDrawnAsIfNothingWereRemembered) {
  std::vector<ChatLine> lines;
  for (int i = 0; i < 30; ++i) {
    lines.push_back({std::string(static_cast<std::size_t>(i % 17), 'a' + i % 26) + "中",
                     static_cast<LineKind>(i % 3)});
  }
  lines.push_back({"hi", LineKind::Own, Delivery::Sending});
  lines.push_back({"abcdefghijklmnopqrstuvwx", LineKind::Own});
  lines.push_back({"peer", LineKind::Peer});
  struct Change {
    const char* what;
    std::function<void(screen::Chat&)> apply;
  };
  const auto at = [](screen::Chat& c, std::size_t from_end) -> ChatLine& {
    return c.lines[c.lines.size() - from_end];
  };
  const Change changes[] = {
      {"text replaced in place by one of the same length",
       [&](screen::Chat& c) { at(c, 2).text = "中文中文中文中文"; }},
      {"a send settles", [&](screen::Chat& c) { at(c, 3).delivery = Delivery::Sent; }},
      {"the peer is renamed", [](screen::Chat& c) { c.title = "一個很長的名字"; }},
      {"the oldest line goes", [](screen::Chat& c) { c.lines.erase(c.lines.begin()); }},
      {"a line arrives",
       [](screen::Chat& c) {
         c.lines.push_back({"新", LineKind::Peer});
       }},
      {"every line rewritten",
       [](screen::Chat& c) {
         for (auto& l : c.lines) l.text = l.text.size() % 2 == 0 ? "x" : l.text + l.text;
       }},
  };
  const int width = 13;   // eleven columns inside
  const int height = 15;  // ten rows inside the transcript box
  screen::Chat c = chat_of(lines, "", 4);
  (void)draw(width, height, app_with({}), c);
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    change.apply(c);
    const Frame f = draw(width, height, app_with({}), c);
    const std::vector<std::string> expected = naive_window(c, width - 2, 10);
    for (int r = 0; r < 10; ++r)
      EXPECT_EQ(inner_text(f, 1 + r), expected[static_cast<std::size_t>(r)]) << r;
  }
}

TEST(RenderPopup, SlashShowsEveryCommandAboveTheInput) {
  // 60x20: the input box holds rows 17 to 19; five entries make a box of 7.
  const Frame f = draw(60, 20, app_with({}), chat_of({{"舊訊息", LineKind::Own}}, "/"));
  // The longest name and the longest description, the marker, borders and
  // gap; the descriptions stand in one column.
  const int w = 30;
  const std::vector<std::string> expected = {
      top(" 指令 ", w),
      line("▶ /help   顯示指令說明", w),
      line("  /me     顯示自己的完整地址", w),
      line("  /quit   回到主選單", w),
      line("  /exit   離開程式", w),
      line("  /clear  清空對話畫面", w),
      bottom(w),
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const int y = 10 + static_cast<int>(i);
    EXPECT_EQ(row_text(f, y).substr(0, expected[i].size()), expected[i]) << y;
    EXPECT_EQ(f.at(w, y).text, y == 16 ? "─" : " ") << y;  // the transcript beside it
  }
  EXPECT_EQ(f.at(1, 11).bg, Color::Cyan);
  EXPECT_EQ(f.at(w - 2, 11).bg, Color::Cyan);
  EXPECT_EQ(f.at(1, 12).bg, Color::Default);
  EXPECT_EQ(row_text(f, 17), top(" 訊息（Enter 送出 · / 指令 · Esc 離開） ", 60));
  EXPECT_EQ(f.cursor, (CursorPos{2, 18}));
}

// Wide characters on every transcript row, on both column parities, so that
// the popup's edges cut through them (checked by expect_sound in draw).
std::vector<ChatLine> busy_transcript() {
  std::vector<ChatLine> lines;
  for (int i = 0; i < 40; ++i) {
    lines.push_back({i % 2 ? "中文中文中文中文中文中文中文中文中文中文中文"
                           : " 中文中文中文中文中文中文中文中文中文中文",
                     LineKind::System});
  }
  return lines;
}

TEST(RenderPopup, FiltersHighlightsAndHides) {
  struct Case {
    std::string name;
    std::string input;
    std::size_t palette;
    int height;
    std::vector<std::string> entries;  // empty: no popup
    int top;
    std::string highlighted;
  };
  const std::vector<Case> cases = {
      {"no match hides it", "/x", 0, 20, {}, 0, ""},
      {"slash not first hides it", " /", 0, 20, {}, 0, ""},
      {"a doubled slash is a message", "//", 0, 20, {}, 0, ""},
      {"empty input", "", 0, 20, {}, 0, ""},
      {"one match", "/e", 0, 20, {"/exit  離開程式"}, 14, "/exit  離開程式"},
      {"palette picks the fourth",
       "/",
       3,
       20,
       {"/help", "/me", "/quit", "/exit", "/clear"},
       10,
       "/exit   離開程式"},
      {"palette past the end picks the last",
       "/",
       9,
       20,
       {"/help", "/me", "/quit", "/exit", "/clear"},
       10,
       "/clear  清空對話畫面"},
      {"a low terminal puts it at the top",
       "/",
       0,
       8,
       {"/help", "/me", "/quit", "/exit", "/clear"},
       0,
       "/help   顯示指令說明"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    screen::Chat chat = chat_of(busy_transcript(), c.input);
    chat.palette = c.palette;
    const Frame f = draw(60, c.height, app_with({}), chat);
    bool any = false;
    for (int y = 0; y < f.height; ++y)
      any = any || row_text(f, y).find("┌ 指令") != std::string::npos;
    EXPECT_EQ(any, !c.entries.empty());
    if (c.entries.empty()) continue;
    EXPECT_TRUE(row_text(f, c.top).starts_with("┌ 指令 ─"));
    for (std::size_t i = 0; i < c.entries.size(); ++i) {
      const int y = c.top + 1 + static_cast<int>(i);
      if (y >= f.height) break;
      const std::string row = inner_text(f, y);
      const bool marked = row.starts_with("▶ ");
      const std::string text = row.substr(marked ? std::string_view("▶ ").size() : 2);
      EXPECT_TRUE(text.starts_with(c.entries[i])) << text;
      EXPECT_EQ(marked, text.starts_with(c.highlighted)) << y;
      EXPECT_EQ(f.at(1, y).bg, marked ? Color::Cyan : Color::Default) << y;
    }
  }
}

TEST(RenderPopup, CoversHalvesOfWideCharactersWithBlanks) {
  const Frame f = draw(60, 20, app_with({}), chat_of(busy_transcript(), "/"));
  // Row 12 holds " 中文…": the popup's right border covers the right half of
  // the character at column 28, and the one at column 30 stays whole. Row 11
  // holds "中文…": a character starts at column 29 under the border and its
  // right half becomes a blank.
  EXPECT_EQ(f.at(29, 12).text, "│");
  EXPECT_EQ(f.at(30, 12).text, "中");
  EXPECT_TRUE(f.at(31, 12).continuation);
  EXPECT_EQ(f.at(29, 11).text, "│");
  EXPECT_EQ(f.at(30, 11).text, " ");
  EXPECT_FALSE(f.at(30, 11).continuation);
}

TEST(RenderPopup, WidthFollowsTheFrame) {
  struct Case {
    int frame_width;
    int popup_width;  // 0: none
  };
  // The popup is 30 wide when there is room, the frame's width when not, and
  // absent below 20 columns.
  const Case cases[] = {{60, 30}, {30, 30}, {22, 22}, {20, 20}, {19, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame_width);
    const Frame f = draw(c.frame_width, 20, app_with({}), chat_of({}, "/"));
    if (c.popup_width == 0) {
      EXPECT_EQ(row_text(f, 10).find("指令"), std::string::npos);
      continue;
    }
    EXPECT_EQ(f.at(0, 10).text, "┌");
    EXPECT_EQ(f.at(c.popup_width - 1, 10).text, "┐");
    EXPECT_EQ(f.at(c.popup_width - 1, 16).text, "┘");
  }
}

struct VisibleCase {
  std::string_view text;
  int width;
  std::string_view tail;
  int tail_width;
};

class VisibleInputTail : public ::testing::TestWithParam<VisibleCase> {};

TEST_P(VisibleInputTail, KeepsTheEndThatFits) {
  const VisibleCase& c = GetParam();
  EXPECT_EQ(visible_input(c.text, c.width), (VisibleInput{std::string(c.tail), c.tail_width}));
}

INSTANTIATE_TEST_SUITE_P(
    Table, VisibleInputTail,
    ::testing::Values(VisibleCase{"", 5, "", 0}, VisibleCase{"abc", 0, "", 0},
                      VisibleCase{"abc", -1, "", 0}, VisibleCase{"abc", 3, "abc", 3},
                      VisibleCase{"abcdef", 4, "cdef", 4},
                      VisibleCase{"一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十",
                                  15, "四五六七八九十", 14},
                      VisibleCase{"a中", 2, "中", 2}, VisibleCase{"中a", 2, "a", 1},
                      VisibleCase{"中中", 3, "中", 2}, VisibleCase{"中", 1, "", 0},
                      VisibleCase{"ae\u0301", 1, "e\u0301", 1}));

}  // namespace
}  // namespace qelvo::app::tui
