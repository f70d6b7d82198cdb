// The screens' key tables driven through handle_event, the forms against a
// real vault in a temporary directory, and what each background report does
// to the screen.
#include "app/tui/events.h"

#include <gtest/gtest.h>

#include <functional>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "app/tui/chat_view.h"
#include "base/clock.h"
#include "base/utf8.h"
#include "client/commands.h"
#include "client/display.h"
#include "proto/address.h"
#include "tests/app/tui/harness.h"
#include "tests/support/fs.h"
#include "tests/support/named_rows.h"

namespace qelvo::app::tui {
namespace {

using qelvo::testing::PrintTo;

namespace fs = std::filesystem;
using namespace testing;
using qelvo::testing::ScopedEnv;
using qelvo::testing::TempDir;

// Filling the whole address with one number makes addresses easy to tell apart and to rebuild:
// address_no(2) in a setup and address_no(2) in an expectation compare equal, with no variable
// carried between them.
proto::Address address_no(std::uint8_t n) {
  proto::Address a;
  a.bytes.fill(n);
  return a;
}

// Without a nickname the contact holds std::nullopt, which the tests keep apart from a blank name
// such as "  ".
client::Contact contact(std::uint8_t n, std::optional<std::string> nickname = std::nullopt) {
  return {address_no(n), std::move(nickname), 0};
}

// The key comes in by value, so the caller's key keeps its own kind and only the returned copy is
// a repeat or a release.
Key with(Key k, KeyKind kind) {
  k.kind = kind;
  return k;
}

// The order of the members matters. `home` and `db` are built from `dir`, so they have to come
// after it, and destruction runs backwards: `app`, whose lock was made from the runtime's
// executor, goes before `rt` does.
class Screens : public ::testing::Test {
 protected:
  Runtime rt;
  TempDir dir;
  // HOME names the temporary directory during the test, so a lookup of the home directory ends up
  // there and not in the account that runs the tests.
  ScopedEnv home{"HOME", dir.path().string()};
  fs::path db = dir / "me.db";
  std::string pass = "a passphrase";
  VaultAccess vault;  // unlocked by use_vault
  App app;
  Screen screen = screen::Menu{};

  // Tests that work on a bare `app` get their network lock here. A test that calls use_vault() has
  // this whole `app` replaced by the one load_app returns.
  void SetUp() override { app.net_lock = std::make_shared<NetLock>(rt.executor()); }
  // Runs after every test, whether or not it opened a chat, and waits until the conversation has
  // stopped while the runtime is still there to run the coroutine.
  void TearDown() override { rt.await(stop_conversation(app)); }

  // A real vault behind the interface, loaded the way the interface starts.
  void use_vault() {
    // The ASSERT lines here return from use_vault() only. A test whose vault could not be set up
    // still carries on with its next statement, so the first failure reported is the one to read.
    ASSERT_TRUE(client::init(db, pass));
    auto unlocked = client::Unlocked::unlock(db, pass);
    ASSERT_TRUE(unlocked);
    // The unlocked vault is moved out of the local result into shared, read-only ownership. From
    // here on the handlers reach the vault through `vault`, without the passphrase being passed to
    // them.
    vault.unlocked = std::make_shared<const client::Unlocked>(std::move(*unlocked));
    auto loaded = rt.await(load_app(vault));
    ASSERT_TRUE(loaded) << loaded.error().message();
    app = std::move(*loaded);
  }

  // Runs one key through handle_event to its end and returns the result unjudged. A test that
  // expects the handler to fail has to call this, because keys() treats a failure as a test
  // failure.
  client::Result<void> press(const Key& k) {
    return rt.await(handle_event(Event{k}, app, screen, vault));
  }
  // Presses the keys in order, each one handled completely before the next. The first failing key
  // ends the loop, but the ASSERT leaves only this function, so the calling test continues with
  // the screen as it then stands.
  void keys(const std::vector<Key>& ks) {
    for (const auto& k : ks) {
      auto done = press(k);
      ASSERT_TRUE(done) << done.error().message();
    }
  }

  // Gives the current screen as type S. On a mismatch the EXPECT first records which screen is
  // really showing, then std::get throws and ends the test. The reference points into `screen`, so
  // it must not be used after a key or an assignment has switched to another kind of screen.
  template <class S>
  S& on() {
    EXPECT_TRUE(std::holds_alternative<S>(screen)) << "screen index " << screen.index();
    return std::get<S>(screen);
  }
};

// ---------------------------------------------------------------- the menu

struct MenuCase {
  // A case names only what differs from the defaults below, and designated initializers have to
  // keep the order of these members. A case that gives just a name and keys therefore expects the
  // menu, row 0, no status and no exit.
  const char* name;
  // How many contacts the test puts into `app`, numbered from 1 and without nicknames.
  std::size_t contacts = 0;
  bool relays = false;
  // The menu the keys start on.
  const char* start_status = nullptr;
  // Taken as it is, with no check against `contacts`: RenameWithoutContacts starts on row 3 of an
  // empty list and expects the 3 to remain.
  std::size_t start_selected = 0;
  std::vector<Key> keys{};
  std::size_t screen_index = 0;  // 0 Menu, 1 AddFriend, 4 RelayList
  std::size_t selected = 0;      // when still on the menu
  // Null means that no status may be showing afterwards, so a case that starts with an old notice
  // and leaves this out checks that the notice was cleared.
  const char* status = nullptr;
  // Three outcomes: empty while the interface goes on, false when it locks (l), true when the
  // program is left (q or Esc).
  std::optional<bool> exit{};
};

// Building a std::string from a null pointer is undefined, so null has to be turned into an empty
// optional before the tables' plain C strings are used.
std::optional<std::string> text_or_none(const char* text) {
  return text == nullptr ? std::nullopt : std::optional<std::string>(text);
}

class MenuKeys : public Screens, public ::testing::WithParamInterface<MenuCase> {};

TEST_P(MenuKeys, FollowTheTable) {
  const auto& c = GetParam();
  // The contacts go straight into `app` with no vault behind them, which is enough here because
  // the keys in this table store nothing.
  for (std::size_t i = 0; i < c.contacts; ++i) {
    app.contacts.push_back(contact(static_cast<std::uint8_t>(i + 1)));
  }
  // One entry is enough to get past the check for a missing relay. Nothing connects to it, since
  // the case that sets it has no contacts and ends with a status.
  if (c.relays) app.relays = {"ws://127.0.0.1:1"};
  screen = screen::Menu{text_or_none(c.start_status), c.start_selected};
  keys(c.keys);
  ASSERT_EQ(screen.index(), c.screen_index);
  // Row and status exist on the menu only; asking on<screen::Menu>() for them while another screen
  // shows would throw.
  if (c.screen_index == 0) {
    EXPECT_EQ(on<screen::Menu>().selected, c.selected);
    EXPECT_EQ(on<screen::Menu>().status, text_or_none(c.status));
  }
  // Checked for all cases, so a key that opens a screen or moves the row must also leave `exit`
  // empty. Locking and leaving keep the menu showing and speak through this value alone.
  EXPECT_EQ(app.exit, c.exit);
  EXPECT_FALSE(app.conversation);
}

constexpr const char* kOld = "old notice";

// JAndKMove with three contacts goes 0, 1, 2, stays at 2 on the third j, and k brings it back to
// 1. The two Enter cases each satisfy the other's condition: one has a relay but no contacts, the
// other contacts but no relay, so each reaches its own message. A movement key clears an old
// status even at the edge of the list, while an unbound key leaves it alone.
INSTANTIATE_TEST_SUITE_P(
    Menu, MenuKeys,
    ::testing::Values(
        MenuCase{.name = "DownOnEmptyListStaysAndClearsStatus",
                 .start_status = kOld,
                 .keys = {key(KeyCode::Down)}},
        MenuCase{.name = "UpAtTopStaysAndClearsStatus",
                 .contacts = 2,
                 .start_status = kOld,
                 .keys = {key(KeyCode::Up)}},
        MenuCase{.name = "JAndKMove",
                 .contacts = 3,
                 .keys = {ch('j'), ch('j'), ch('j'), ch('k')},
                 .selected = 1},
        MenuCase{.name = "DownStopsAtTheLastContact",
                 .contacts = 2,
                 .keys = {key(KeyCode::Down), key(KeyCode::Down), key(KeyCode::Down)},
                 .selected = 1},
        MenuCase{.name = "HeldKeyRepeats",
                 .contacts = 3,
                 .keys = {with(key(KeyCode::Down), KeyKind::Repeat),
                          with(key(KeyCode::Down), KeyKind::Repeat)},
                 .selected = 2},
        MenuCase{.name = "ReleaseIsIgnored",
                 .contacts = 3,
                 .keys = {key(KeyCode::Down), with(key(KeyCode::Down), KeyKind::Release)},
                 .selected = 1},
        MenuCase{.name = "ReleaseOfAIsIgnored", .keys = {with(ch('a'), KeyKind::Release)}},
        MenuCase{.name = "RenameWithoutContacts",
                 .start_selected = 3,
                 .keys = {ch('r')},
                 .selected = 3,
                 .status = "尚無好友可改暱稱。"},
        MenuCase{.name = "ShiftAIsADifferentCharacter",
                 .keys = {Key{.code = KeyCode::Char, .ch = 'A', .shift = true}}},
        // A letter with Control or Alt is another key, never the letter.
        MenuCase{.name = "ControlLettersAreNotTheLetters",
                 .contacts = 2,
                 .keys = {ctrl('a'), ctrl('l'), ctrl('q'), ctrl('j'), ctrl('r')}},
        MenuCase{.name = "AltLettersAreNotTheLetters",
                 .contacts = 2,
                 .keys = {Key{.code = KeyCode::Char, .ch = 'a', .alt = true},
                          Key{.code = KeyCode::Char, .ch = 'q', .alt = true},
                          Key{.code = KeyCode::Char, .ch = 'j', .alt = true}}},
        MenuCase{.name = "SOpensTheRelayEditor", .keys = {ch('s')}, .screen_index = 4},
        MenuCase{.name = "LLocks", .keys = {ch('l')}, .exit = false},
        MenuCase{.name = "QLeaves", .keys = {ch('q')}, .exit = true},
        MenuCase{.name = "EscLeaves", .keys = {key(KeyCode::Esc)}, .exit = true},
        MenuCase{.name = "EnterWithoutContacts",
                 .relays = true,
                 .keys = {key(KeyCode::Enter)},
                 .status = "尚無好友，按 a 新增。"},
        MenuCase{.name = "EnterWithoutRelayKeepsTheRow",
                 .contacts = 3,
                 .start_selected = 2,
                 .keys = {key(KeyCode::Enter)},
                 .selected = 2,
                 .status = "尚未設定 relay，按 s 設定。"},
        MenuCase{.name = "UnboundKeyChangesNothing",
                 .contacts = 2,
                 .start_status = kOld,
                 .start_selected = 1,
                 .keys = {ch('x'), key(KeyCode::Tab)},
                 .selected = 1,
                 .status = kOld}),
    qelvo::testing::RowName{});

// Row 1 is kept although the list is empty: a resize does not bring the selection into range, nor
// does it clear the status as a movement key would.
TEST_F(Screens, ResizeChangesNothing) {
  screen = screen::Menu{kOld, 1};
  auto done = rt.await(handle_event(Event{Resize{80, 24}}, app, screen, vault));
  ASSERT_TRUE(done);
  EXPECT_EQ(on<screen::Menu>().status, kOld);
  EXPECT_EQ(on<screen::Menu>().selected, 1u);
}

// Row 9 of a two-contact list is taken as the last row, index 1, so the form opens for Bob and
// carries address_no(2), the address the new name will be stored under.
TEST_F(Screens, RenameOpensOnTheHighlightedContactClampedToTheList) {
  app.contacts = {contact(1, "  "), contact(2, "Bob")};
  screen = screen::Menu{std::nullopt, 9};
  keys({ch('r')});
  // This reference is read only up to the next assignment to `screen`, which destroys the form it
  // refers to.
  auto& form = on<screen::Rename>();
  EXPECT_EQ(form.name, "Bob");
  EXPECT_EQ(form.input, "Bob");
  EXPECT_EQ(form.address, address_no(2));

  screen = screen::Menu{std::nullopt, 0};
  keys({ch('r')});
  // A blank nickname is not a name: the short address stands in for it.
  EXPECT_EQ(on<screen::Rename>().name, client::short_address(proto::to_bech32(address_no(1))));
  // Only the displayed name falls back to the address. The input still holds the two blanks
  // exactly as they are in the contact.
  EXPECT_EQ(on<screen::Rename>().input, "  ");
}

// The screen is set anew for each key, since the key before has already gone back to the menu.
// Enter and a function key are among them to show that keys with a meaning elsewhere do nothing
// more here.
TEST_F(Screens, MyAddressReturnsToTheMenuOnAnyKey) {
  for (const Key& k : {ch('x'), key(KeyCode::Enter), key(KeyCode::F)}) {
    screen = screen::MyAddress{"status"};
    keys({k});
    EXPECT_TRUE(std::holds_alternative<screen::Menu>(screen));
    EXPECT_FALSE(app.exit);
  }
}

// Control+c leaves from every screen, typed text or not.
TEST_F(Screens, ControlCLeavesFromEveryScreen) {
  // The entries carry typed text, an old status or a half-filled form, so that leaving cannot
  // depend on an empty input.
  const std::vector<Screen> screens = {
      screen::Menu{kOld, 0},
      screen::AddFriend{"qelvo1abc", "nick", std::nullopt, true},
      screen::Rename{"Bob", "typed", address_no(1)},
      screen::MyAddress{"status"},
      screen::RelayList{{"ws://a"}, "ws://b", 0},
      screen::Chat{"Bob", "ws://a", {}, "hello", address_no(1), 0, 0},
  };
  for (const auto& s : screens) {
    SCOPED_TRACE(s.index());
    // Cleared in each round; otherwise the value set by the first screen would let the later ones
    // pass without doing anything.
    app.exit.reset();
    screen = s;
    keys({ctrl('c')});
    EXPECT_EQ(app.exit, true);
    // Leaving is reported through app.exit and the screen itself is not replaced, so what was
    // typed is still in place at that moment.
    EXPECT_EQ(screen.index(), s.index());
  }
}

// Every input edits alike, takes a paste at its cursor (a form's field as one
// line, the chat's input with its line breaks), and Ctrl-L on any screen
// only asks for a repaint.
TEST_F(Screens, EveryInputEditsTakesPastesAndControlLRepaints) {
  // Each input lives in a different screen type, so a field brings its own function for reading
  // the text back, along with the screen to start on.
  struct Field {
    Screen start;
    std::function<std::string(const Screen&)> text;
    std::string want;
  };
  // Typing "ab" and pressing Left puts the cursor between the two letters, and the paste "x\ny"
  // goes in there: a + x\ny + b. A form turns the line break into a space and gives "ax yb"; the
  // chat keeps it. The second AddFriend entry starts with the nickname active, so the same keys
  // land in the other field.
  const std::vector<Field> fields = {
      {screen::AddFriend{}, [](const Screen& s) { return std::get<screen::AddFriend>(s).address; },
       "ax yb"},
      {screen::AddFriend{{}, {}, std::nullopt, true},
       [](const Screen& s) { return std::get<screen::AddFriend>(s).nickname; }, "ax yb"},
      {screen::Rename{"Bob", "", address_no(1)},
       [](const Screen& s) { return std::get<screen::Rename>(s).input; }, "ax yb"},
      {screen::RelayList{}, [](const Screen& s) { return std::get<screen::RelayList>(s).input; },
       "ax yb"},
      {screen::Chat{"Bob", "ws://a", {}, "", address_no(1), 0, 0},
       [](const Screen& s) { return std::get<screen::Chat>(s).input; }, "ax\nyb"},
  };
  for (const auto& f : fields) {
    SCOPED_TRACE(f.start.index());
    // A copy, so `f.start` still holds the untouched screen whose index is compared after the
    // keys.
    screen = f.start;
    // Reset for each field, so that a true value below can only come from this round's Ctrl-L.
    app.repaint = false;
    keys(typing("ab"));
    keys({key(KeyCode::Left)});
    ASSERT_TRUE(rt.await(handle_event(Event{Paste{"x\ny"}}, app, screen, vault)));
    // Ctrl-L comes after the text on purpose: the comparison below also shows that it typed no
    // "l".
    keys({ctrl('l')});
    EXPECT_TRUE(app.repaint);
    // The kind of screen has to be settled first, because the function that reads the text throws
    // on any other.
    ASSERT_EQ(screen.index(), f.start.index());
    EXPECT_EQ(f.text(screen), f.want);
  }
  // The pasted lines go as one message.
  keys({key(KeyCode::Enter)});
  // This part leans on the chat being the last entry of `fields`: the loop leaves that screen,
  // with its text, in place for the Enter.
  const auto& chat = on<screen::Chat>();
  ASSERT_EQ(chat.lines.size(), 1u);
  EXPECT_EQ(chat.lines[0].text, "ax\nyb");
  EXPECT_EQ(chat.lines[0].kind, LineKind::Own);
}

// Lines that came while scrolled up are counted until the view is back at
// the newest row, by the keys or by sending.
TEST_F(Screens, NewMessagesCountUntilTheViewIsBackAtTheBottom) {
  // A page key moves by one row less than the page, so five rows with this value.
  app.page = 6;
  // The view starts seven rows above the newest one, so lines that arrive now are out of sight and
  // have to be counted.
  screen = screen::Chat{"Bob", "ws://a", {}, "", address_no(1), 7, 0};
  const Incoming message = incoming::Message{address_no(1), {'h', 'i'}, 5};
  on_incoming(app, screen, message);
  // An error adds a line but is not a message. It raises `unseen` and leaves `unread` alone, which
  // is why the two counters read 2 and 1 below.
  on_incoming(app, screen, incoming::ReceiveError{"down"});
  EXPECT_EQ(on<screen::Chat>().unseen, 2u);
  EXPECT_EQ(on<screen::Chat>().unread, 1u);
  keys({key(KeyCode::PageDown)});  // 7 - 5: still up
  // Still two rows up: getting closer to the bottom does not reduce the counters. They are cleared
  // together when the scroll reaches 0.
  EXPECT_EQ(on<screen::Chat>().scroll, 2u);
  EXPECT_EQ(on<screen::Chat>().unread, 1u);
  keys({key(KeyCode::Down), key(KeyCode::Down)});
  EXPECT_EQ(on<screen::Chat>().scroll, 0u);
  EXPECT_EQ(on<screen::Chat>().unseen, 0u);
  EXPECT_EQ(on<screen::Chat>().unread, 0u);
  // At the bottom, what comes is simply shown.
  on_incoming(app, screen, message);
  EXPECT_EQ(on<screen::Chat>().unread, 0u);
  // Sending from up the transcript brings the view down.
  keys({key(KeyCode::Up)});
  // The message has an id of its own, 6, so it counts as new while the view is one row up. Enter
  // then has both a scroll and an unread count to take back to zero.
  on_incoming(app, screen, incoming::Message{address_no(1), {'y', 'o'}, 6});
  keys(typing("ok"));
  keys({key(KeyCode::Enter)});
  EXPECT_EQ(on<screen::Chat>().scroll, 0u);
  EXPECT_EQ(on<screen::Chat>().unread, 0u);
}

// ---------------------------------------------------------------- the forms

TEST_F(Screens, AddFriendChecksTheAddressOnTheSecondEnterAndStoresTrimmedFields) {
  use_vault();
  // The text form of the address is what a user would type; the form has to turn it back into
  // address_no(7).
  const std::string friend_text = proto::to_bech32(address_no(7));
  keys({ch('a')});
  keys(typing("not-an-address"));
  keys({key(KeyCode::Enter)});
  // The first Enter only moves on; nothing is checked yet.
  EXPECT_TRUE(on<screen::AddFriend>().on_nickname);
  // An address that cannot be parsed raises no complaint yet, because moving to the nickname field
  // does not look at it.
  EXPECT_FALSE(on<screen::AddFriend>().error);

  keys({key(KeyCode::Enter)});
  // The expected message is built from the parser's own error, so the test pins the prefix and the
  // passing on of the reason without repeating the parser's wording.
  const auto refused = proto::parse_address("not-an-address");
  ASSERT_FALSE(refused);
  EXPECT_EQ(on<screen::AddFriend>().error,
            "地址格式錯誤：" + client::CliError(refused.error()).message());
  EXPECT_TRUE(app.contacts.empty());

  // Back to the address, cleared character by character and typed again.
  keys({key(KeyCode::Tab)});
  // "not-an-address" has fourteen characters, so fourteen presses empty the field exactly.
  for (int i = 0; i < 14; ++i) keys({key(KeyCode::Backspace)});
  EXPECT_EQ(on<screen::AddFriend>().address, "");
  // The blanks around the address must not make it invalid: it is trimmed before it is parsed.
  keys(typing("  " + friend_text + " "));
  keys({key(KeyCode::Tab)});
  keys(typing(" 小明友"));
  keys({key(KeyCode::Backspace)});
  keys(typing("  "));
  // The form keeps the text as typed. Backspace removed the one wide character 友, not a single
  // byte of it, and the blanks on both sides stay until the contact is stored.
  EXPECT_EQ(on<screen::AddFriend>().nickname, " 小明  ");
  keys({key(KeyCode::Enter)});

  EXPECT_EQ(on<screen::Menu>().selected, 0u);
  EXPECT_FALSE(on<screen::Menu>().status);
  // `app` is checked first and the vault after it, since a contact that reached only one of the
  // two would look right until the next start.
  ASSERT_EQ(app.contacts.size(), 1u);
  EXPECT_EQ(app.contacts[0].address, address_no(7));
  EXPECT_EQ(app.contacts[0].nickname, "小明");
  // Reads the contacts through the file and the passphrase, not through the handle the interface
  // holds, so the result is what was really stored.
  auto stored = client::contacts_list(db, pass);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ((*stored)[0].nickname, "小明");
}

// A nickname of blanks only becomes no nickname at all, not an empty string, so the contact is
// shown by its address.
TEST_F(Screens, AddFriendWithoutNicknameStoresNoneAndEscStoresNothing) {
  use_vault();
  keys({ch('a')});
  keys(typing(proto::to_bech32(address_no(3))));
  keys({key(KeyCode::Enter)});
  keys(typing("   "));
  keys({key(KeyCode::Enter)});
  ASSERT_EQ(app.contacts.size(), 1u);
  EXPECT_EQ(app.contacts[0].nickname, std::nullopt);

  keys({ch('a')});
  // The address is complete and valid when Esc comes, so the unchanged count shows that it was Esc
  // that kept it out, not a failed check.
  keys(typing(proto::to_bech32(address_no(4))));
  keys({key(KeyCode::Esc)});
  EXPECT_TRUE(std::holds_alternative<screen::Menu>(screen));
  EXPECT_EQ(client::contacts_list(db, pass)->size(), 1u);
}

TEST_F(Screens, RenameStoresTheTrimmedInputAndAnEmptyOneClearsTheNickname) {
  use_vault();
  // This writes to the vault behind the interface's back. `app` knows nothing of Bob until
  // load_app has read the vault again.
  ASSERT_TRUE(client::contacts_add(db, pass, proto::to_bech32(address_no(5)), "Bob"));
  auto loaded = rt.await(load_app(vault));
  ASSERT_TRUE(loaded);
  app = std::move(*loaded);

  keys({ch('r')});
  // The form opens with the current nickname as its text, so the three letters of "Bob" have to go
  // before the new name is typed.
  for (int i = 0; i < 3; ++i) keys({key(KeyCode::Backspace)});
  keys(typing("  鮑伯 "));
  keys({key(KeyCode::Enter)});
  EXPECT_EQ(on<screen::Menu>().selected, 0u);
  ASSERT_EQ(app.contacts.size(), 1u);
  EXPECT_EQ(app.contacts[0].nickname, "鮑伯");

  // The input is changed to "鮑伯x" before Esc; the name still in the vault shows that the edit was
  // dropped.
  keys({ch('r'), ch('x'), key(KeyCode::Esc)});
  EXPECT_EQ(client::contacts_list(db, pass)->at(0).nickname, "鮑伯");

  // Two presses empty the field, one for each wide character. Enter on the empty field then clears
  // the stored nickname, and unlike Esc it does write to the vault.
  keys({ch('r'), key(KeyCode::Backspace), key(KeyCode::Backspace), key(KeyCode::Enter)});
  EXPECT_EQ(app.contacts[0].nickname, std::nullopt);
  EXPECT_EQ(client::contacts_list(db, pass)->at(0).nickname, std::nullopt);
}

TEST_F(Screens, RelayEditorStoresEveryChangeAndKeepsTheSelectionInRange) {
  use_vault();
  // Reads the list from the vault at each call, so every comparison with it checks what the last
  // key stored and not what the screen holds.
  const auto stored = [&] { return client::relay_urls_get(db, pass).value(); };
  const std::vector<std::string> none;
  keys({ch('s')});
  ASSERT_TRUE(std::holds_alternative<screen::RelayList>(screen));
  // Tab and Delete on an empty list do nothing.
  keys({key(KeyCode::Tab), key(KeyCode::Delete), key(KeyCode::Down)});
  EXPECT_EQ(on<screen::RelayList>().urls, none);
  EXPECT_EQ(on<screen::RelayList>().selected, 0u);

  // Enter with text in the input adds the trimmed URL, empties the input and stays in the editor,
  // so a second relay can follow at once.
  keys(typing(" ws://a:1 "));
  keys({key(KeyCode::Enter)});
  keys(typing("ws://b:2"));
  keys({key(KeyCode::Enter)});
  const std::vector<std::string> ab = {"ws://a:1", "ws://b:2"};
  EXPECT_EQ(on<screen::RelayList>().urls, ab);
  EXPECT_EQ(on<screen::RelayList>().input, "");
  // The list exists three times, on the screen, in `app` and in the vault. Each change has to
  // reach all three, which is why the same value is compared in three places after every step.
  EXPECT_EQ(app.relays, ab);
  EXPECT_EQ(stored(), ab);

  keys({key(KeyCode::Down), key(KeyCode::Down), key(KeyCode::Tab)});
  const std::vector<std::string> ba = {"ws://b:2", "ws://a:1"};
  EXPECT_EQ(on<screen::RelayList>().urls, ba);
  EXPECT_EQ(on<screen::RelayList>().selected, 0u);
  EXPECT_EQ(app.relays, ba);
  EXPECT_EQ(stored(), ba);

  keys({key(KeyCode::Down), key(KeyCode::Delete)});
  EXPECT_EQ(on<screen::RelayList>().selected, 0u);
  keys({key(KeyCode::Delete)});
  // Deleting the only relay leaves an empty list, stored.
  EXPECT_EQ(on<screen::RelayList>().urls, none);
  EXPECT_EQ(on<screen::RelayList>().selected, 0u);
  EXPECT_EQ(app.relays, none);
  EXPECT_EQ(stored(), none);

  // With only blanks in the input, Enter means done: nothing is added and the menu returns.
  keys(typing("   "));
  keys({key(KeyCode::Enter)});
  EXPECT_TRUE(std::holds_alternative<screen::Menu>(screen));
  EXPECT_EQ(stored(), none);
}

TEST_F(Screens, RelayEditorTakesOnlyWsOrWssUrlsWithAHost) {
  use_vault();
  const struct {
    const char* typed;
    // Empty means that the URL is accepted.
    std::optional<std::string> refused;  // the parser's reason
  } cases[] = {
      {"ws://127.0.0.1:9001", std::nullopt},
      {" wss://relay.example/q ", std::nullopt},  // trimmed first
      {"WSS://[::1]:443", std::nullopt},
      {"ws://relay.example:", std::nullopt},
      {"not a url", "white space or a control character in the URL"},
      {"relay.example:9001", "no scheme (expected ws:// or wss://)"},
      {"http://relay.example", "unsupported scheme \"http\" (expected ws or wss)"},
      {"ws://", "empty host"},
      {"ws://:9001/", "empty host"},
      {"ws://relay.example:99999", "invalid port number"},
      {"ws://user@relay.example", "user information is not supported"},
  };
  // The editor is opened once for the whole table, so accepted URLs pile up in it and a refused
  // one must leave that growing list unchanged.
  keys({ch('s')});
  std::vector<std::string> accepted;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    keys(typing(c.typed));
    keys({key(KeyCode::Enter)});
    auto& list = on<screen::RelayList>();
    if (!c.refused) {
      accepted.push_back(base::trimmed(c.typed));
      EXPECT_EQ(list.error, std::nullopt);
      EXPECT_EQ(list.input, "");
      continue;
    }
    EXPECT_EQ(list.error, "relay 位址格式錯誤：invalid relay URL: " + *c.refused);
    // The text stays to be corrected; the next key takes the complaint away.
    EXPECT_EQ(list.input, c.typed);
    // The press also takes a character off the input, so what remains is cleared below before the
    // next case is typed.
    keys({key(KeyCode::Backspace)});
    EXPECT_EQ(on<screen::RelayList>().error, std::nullopt);
    on<screen::RelayList>().input.clear();
  }
  // Compared after all cases: the refused URLs are in none of the three lists, and the accepted
  // ones are there in the order they were typed.
  EXPECT_EQ(on<screen::RelayList>().urls, accepted);
  EXPECT_EQ(app.relays, accepted);
  EXPECT_EQ(client::relay_urls_get(db, pass).value(), accepted);
}

TEST_F(Screens, AVaultErrorEndsTheInterface) {
  use_vault();
  // The vault file was replaced by another vault since the unlock: the key
  // held does not open it, storing the relay list fails, and that failure is
  // the interface's end, not a notice.
  const fs::path other = dir / "other.db";
  // The other vault needs a passphrase of its own, so that the key already held in `vault` does
  // not fit the file put in its place.
  ASSERT_TRUE(client::init(other, "not the passphrase"));
  // The rename replaces the file under the same path. The interface still has its key from the old
  // vault and meets the new file only when it next goes to the disk.
  fs::rename(other, db);
  keys({ch('s')});
  keys(typing("ws://a:1"));
  // press() and not keys(), because the failure is the expected result here.
  auto done = press(key(KeyCode::Enter));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind(), client::CliError::Kind::BadPassphrase);
  // The relay that could not be stored is not kept in memory either, so `app` does not show a list
  // the vault lacks.
  EXPECT_TRUE(app.relays.empty());
}

// ---------------------------------------------------------------- the friend list and the vault

// A message as the receive leaves it: recorded and, from a stranger, a
// contact without a name and a request of their own. Returns its id.
std::int64_t received(const fs::path& db, const std::string& pass, const proto::Address& who,
                      std::string_view body) {
  // EXPECT is used throughout because ASSERT needs a function that returns void. A failed open is
  // reported, but the lines after it still run.
  auto v = client::Vault::open(db, pass);
  EXPECT_TRUE(v);
  // The message, the contact and the request are written under one lock and take effect together
  // with the commit at the end. Without that commit the tests would have nothing to load.
  auto lock = v->lock_for_writing();
  EXPECT_TRUE(lock);
  const std::int64_t now = base::now_unix();
  const std::vector<std::uint8_t> bytes(body.begin(), body.end());
  auto id = v->record_message(who, client::Direction::Incoming, bytes, now, std::nullopt,
                              client::MessageStatus::Received);
  EXPECT_TRUE(id);
  // The result tells whether the contact had to be created. It is true for a stranger, who then
  // gets a request; for someone already in the list, such as Bob, only the message is recorded.
  auto stranger = v->ensure_contact(who, now);
  EXPECT_TRUE(stranger);
  if (*stranger) {
    EXPECT_TRUE(v->add_request(who, now));
  }
  EXPECT_TRUE(lock->commit());
  return *id;
}

// Strangers wait under their own row; one is accepted under a nickname and
// becomes a friend, the other is ignored and gone from every list.
TEST_F(Screens, AStrangerIsAcceptedUnderANicknameOrIgnored) {
  use_vault();
  ASSERT_TRUE(client::contacts_add(*vault, proto::to_bech32(address_no(1)), "Bob"));
  // Both senders are unknown to the vault, so each gains a contact and a request. `app` learns of
  // them only through the load that follows.
  received(db, pass, address_no(2), "hello, it's Carol");
  received(db, pass, address_no(3), "buy now");
  auto loaded = rt.await(load_app(vault));
  ASSERT_TRUE(loaded);
  app = std::move(*loaded);
  // Strangers have contacts too, but those with an open request are left out of friends(), so Bob
  // is the only one.
  ASSERT_EQ(friends(app).size(), 1u);
  EXPECT_EQ(app.news[address_no(2)].last, "hello, it's Carol");

  // The friend, then the requests' row, and nothing past it.
  keys({key(KeyCode::Down), key(KeyCode::Down), key(KeyCode::Enter)});
  // Row 0 was Bob and row 1 the requests; the second Down found nothing further and stayed. The
  // list opens on the first stranger, address_no(2).
  ASSERT_EQ(on<screen::Requests>().selected, 0u);
  keys({ch('a')});
  // Accepting goes through the rename form with this flag set, which is what makes its Enter
  // settle the request as well as store the name.
  EXPECT_TRUE(on<screen::Rename>().accept);
  keys(typing(" Carol "));
  keys({key(KeyCode::Enter)});
  EXPECT_EQ(on<screen::Menu>().status, "已將 Carol 加為好友。");
  // Carol is now the second friend, and the menu returns with her row selected.
  EXPECT_EQ(on<screen::Menu>().selected, 1u);
  EXPECT_EQ(app.requests, std::vector<proto::Address>{address_no(3)});
  ASSERT_EQ(friends(app).size(), 2u);
  EXPECT_EQ(friends(app)[1]->nickname, "Carol");

  // With two friends the requests' row has moved to row 2, so one Down from Carol reaches it.
  // Enter opens the single request left and x ignores it.
  keys({key(KeyCode::Down), key(KeyCode::Enter), ch('x')});
  EXPECT_EQ(on<screen::Menu>().status,
            "已忽略 " + client::short_address(proto::to_bech32(address_no(3))) + " 的訊息。");
  auto contacts = client::contacts_list(*vault);
  ASSERT_TRUE(contacts);
  // Bob and Carol remain. Ignoring the third sender removed the contact as well as the request.
  EXPECT_EQ(contacts->size(), 2u);
  auto requests = client::requests_list(*vault);
  ASSERT_TRUE(requests);
  EXPECT_TRUE(requests->empty());
  // The history stays: nothing said is lost by ignoring its sender.
  auto history = client::history(*vault, address_no(3));
  ASSERT_TRUE(history);
  EXPECT_EQ(history->size(), 1u);
}

// A friend goes only after "y"; any other key keeps them.
TEST_F(Screens, RemovingAFriendAsksFirst) {
  use_vault();
  ASSERT_TRUE(client::contacts_add(*vault, proto::to_bech32(address_no(1)), "Bob"));
  ASSERT_TRUE(client::contacts_add(*vault, proto::to_bech32(address_no(2)), "Dan"));
  // Both friends were written directly to the vault, so `app` has to read its contacts again
  // before the menu can show a row for them.
  ASSERT_TRUE(rt.await(reload_contacts(app, vault)));
  screen = screen::Menu{std::nullopt, 1};
  keys({ch('d')});
  EXPECT_EQ(on<screen::Menu>().status, "確定刪除好友 Dan？聊天紀錄會保留。按 y 刪除，其他鍵取消。");
  // The question is answered by the very next key, whatever it is. After n the old selection still
  // stands on Dan, so the next key can ask about him again.
  keys({ch('n')});
  EXPECT_EQ(on<screen::Menu>().status, "沒有刪除 Dan。");
  EXPECT_EQ(friends(app).size(), 2u);
  // Delete asks the same question as d. The y counts only because it directly follows the
  // question.
  keys({key(KeyCode::Delete), ch('y')});
  EXPECT_EQ(on<screen::Menu>().status, "已刪除好友 Dan（聊天紀錄仍保留）。");
  // Row 1 went with Dan, so the selection falls back to the row that is left.
  EXPECT_EQ(on<screen::Menu>().selected, 0u);
  ASSERT_EQ(friends(app).size(), 1u);
  auto contacts = client::contacts_list(*vault);
  ASSERT_TRUE(contacts);
  ASSERT_EQ(contacts->size(), 1u);
  EXPECT_EQ((*contacts)[0].nickname, "Bob");
}

// What came while its conversation was closed stays unread across a
// restart, until the conversation is opened; the bell setting is kept too.
TEST_F(Screens, UnreadMarksAndTheBellOutliveARestart) {
  use_vault();
  ASSERT_TRUE(client::contacts_add(*vault, proto::to_bech32(address_no(1)), "Bob"));
  ASSERT_TRUE(rt.await(reload_contacts(app, vault)));
  // Bob is a contact already, so this records a message without making a request. The id returned
  // is the one the vault knows the message by.
  const auto id = received(db, pass, address_no(1), "are you there?");
  // Reporting the message has no access to the vault: it changes `app` and notes what is still to
  // be stored. The write happens in after_reports, which leaves unread_to_store empty.
  take_incoming(app, screen, incoming::Message{address_no(1), {'h', 'i'}, id});
  ASSERT_TRUE(rt.await(after_reports(app, vault)));
  EXPECT_TRUE(app.unread_to_store.empty());
  keys({ch('b')});
  EXPECT_EQ(on<screen::Menu>().status, "新訊息提示音：開。");
  // The message arrived while the bell was off, and switching it on afterwards does not ring for
  // what is already there.
  EXPECT_TRUE(app.ring == false && app.bell);

  // A second load from the same vault plays the restart. It shares nothing with `app`, so the
  // unread mark and the bell can only have come from what was stored.
  auto again = rt.await(load_app(vault));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->news[address_no(1)].unread, 1u);
  EXPECT_TRUE(again->bell);
  // TearDown stops the conversation of `app` only, so this second state has to be stopped here.
  rt.await(stop_conversation(*again));

  // Without a relay, Enter would stop at a notice and not open the chat.
  app.relays = {"ws://127.0.0.1:1"};
  keys({key(KeyCode::Enter)});
  ASSERT_EQ(on<screen::Chat>().peer, address_no(1));
  // Opening the chat clears the count in memory, and the summaries read below show that the
  // vault's count was cleared with it.
  EXPECT_EQ(app.news[address_no(1)].unread, 0u);
  auto summaries = client::peer_summaries(*vault);
  ASSERT_TRUE(summaries);
  ASSERT_EQ(summaries->size(), 1u);
  EXPECT_EQ((*summaries)[0].unread, 0u);
}

// ---------------------------------------------------------------- the chat keys

struct ChatCase {
  // As with the menu, a case states only what differs from the defaults. Since `want_input`
  // defaults to empty, a case whose text should survive has to repeat it there.
  const char* name;
  std::string input{};
  // The highlighted row among the commands that match the input. A lone "/" matches them all, and
  // the highest row is 4, where six presses of Down stop.
  std::size_t palette = 0;
  std::size_t scroll = 0;
  std::vector<Key> keys{};
  std::size_t screen_index = 5;  // 5 Chat, 0 Menu
  std::string want_input{};
  std::size_t want_palette = 0;
  // The rows above the newest line. Up and Down move it by one and the page keys by five: two
  // PageUp and one PageDown from 0 give 5.
  std::size_t want_scroll = 0;
  // For a message sent from the chat the two last values are its id, 0 while it has not been kept,
  // and the token of the send, 1 for the first one.
  std::vector<ChatLine> added{};  // after the two lines already shown
  // The two lines already shown are not expected any more when this is set, so `added` alone makes
  // up the transcript.
  bool cleared = false;
  std::optional<bool> exit{};
};

// Lets a table join typed text and single keys in one expression. The left side is a copy that is
// extended and returned, so neither operand is changed.
std::vector<Key> operator+(std::vector<Key> a, const std::vector<Key>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// `n` must not be negative: the cast would turn it into an enormous count.
std::vector<Key> times(int n, Key k) {
  return std::vector<Key>(static_cast<std::size_t>(n), k);
}

const Key kEnter = key(KeyCode::Enter);
const Key kEsc = key(KeyCode::Esc);
const Key kUp = key(KeyCode::Up);
const Key kDown = key(KeyCode::Down);
const Key kTab = key(KeyCode::Tab);
const Key kBack = key(KeyCode::Backspace);
// Used to test that the scroll saturates. From kMax - 3, a page of five rows would wrap round to 1
// in plain unsigned arithmetic; it has to stop at kMax, and the Up after it must not wrap to 0.
constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();

// Built from the same command list the chat uses, so a new command changes the expected help along
// with the real one. The heading comes first, then one line per command in list order.
std::vector<ChatLine> help_lines() {
  std::vector<ChatLine> lines{{"可用指令：", LineKind::System}};
  for (const auto& c : kSlashCommands) {
    lines.push_back(
        {"  " + std::string(c.name) + "  " + std::string(c.description), LineKind::System});
  }
  return lines;
}

// The lines as compared: when a line appeared is checked on its own (it is
// the clock's), so the tables state what the lines say.
std::vector<ChatLine> untimed(std::vector<ChatLine> lines) {
  // Works on a copy, so the screen's own lines keep their times for expect_timed_after.
  for (auto& l : lines) l.at = 0;
  return lines;
}

// Every line appended here carries the moment it appeared.
void expect_timed_after(const std::vector<ChatLine>& lines, std::size_t from) {
  // Zero is the value of a line that was never given a time. Lines before `from` are skipped
  // because the tests put them in place without one.
  for (std::size_t i = from; i < lines.size(); ++i) EXPECT_GT(lines[i].at, 0) << i;
}

class ChatKeys : public Screens, public ::testing::WithParamInterface<ChatCase> {};

TEST_P(ChatKeys, FollowTheTable) {
  const auto& c = GetParam();
  // /me prints this address. It differs from the peer's, address_no(1), so showing the wrong one
  // of the two would fail.
  app.me = address_no(9);
  const std::vector<ChatLine> shown = {{"earlier", LineKind::Own}, {"reply", LineKind::Peer}};
  app.page = 6;  // a page moves by five rows
  // The chat is put on the screen directly, with no conversation running behind it. A sent line
  // therefore gets no outcome and stays at Delivery::Sending.
  screen =
      screen::Chat{"Bob", "ws://127.0.0.1:1", shown, c.input, address_no(1), c.scroll, c.palette};
  keys(c.keys);
  ASSERT_EQ(screen.index(), c.screen_index);
  EXPECT_EQ(app.exit, c.exit);
  // Where the keys went back to the menu, the chat and its transcript are gone and there is
  // nothing more to compare.
  if (c.screen_index != 5) return;
  const auto& chat = on<screen::Chat>();
  EXPECT_EQ(chat.input, c.want_input);
  EXPECT_EQ(chat.palette, c.want_palette);
  EXPECT_EQ(chat.scroll, c.want_scroll);
  std::vector<ChatLine> want = c.cleared ? std::vector<ChatLine>{} : shown;
  want.insert(want.end(), c.added.begin(), c.added.end());
  EXPECT_EQ(untimed(chat.lines), want);
  // The difference is the index of the first appended line: 2 after the lines already shown, 0
  // when the transcript was cleared.
  expect_timed_after(chat.lines, want.size() - c.added.size());
}

// The long cursor case runs "ac", Left, b: "abc"; Home and 你: "你abc"; End and d: "你abcd"; two
// Lefts stop between b and c, and Backspace takes the b. Ctrl-W removes a word with the blanks
// after it, so "hello big  world" becomes "hello big  " and then "hello ". Backspace from "/mx" to
// "/m" brings row 2 down to 0, as fewer commands match, while emptying "/" leaves row 4 as it was.
INSTANTIATE_TEST_SUITE_P(
    Chat, ChatKeys,
    ::testing::Values(
        ChatCase{.name = "SpacesOnlySendNothing",
                 .input = "   ",
                 .scroll = 3,
                 .keys = {kEnter},
                 .want_input = "   ",
                 .want_scroll = 3},
        ChatCase{.name = "LeadingSpaceSendsTheCommandAsText",
                 .input = " /help",
                 .scroll = 4,
                 .keys = {kEnter},
                 .added = {{"/help", LineKind::Own, Delivery::Sending, 0, 1}}},
        ChatCase{.name = "TextIsTrimmedAndSent",
                 .keys = typing(" 你好 ") + std::vector<Key>{kEnter},
                 .added = {{"你好", LineKind::Own, Delivery::Sending, 0, 1}}},
        ChatCase{.name = "UnknownCommand",
                 .input = "/x",
                 .keys = {kEnter},
                 .added = {{"未知指令：/x", LineKind::System}}},
        ChatCase{.name = "HelpFollowedByAWordIsUnknown",
                 .input = "/help foo ",
                 .keys = {kEnter},
                 .added = {{"未知指令：/help foo", LineKind::System}}},
        ChatCase{.name = "SlashThenDownThreeTimesExits",
                 .keys = typing("/") + times(3, kDown) + std::vector<Key>{kEnter},
                 .want_input = "/",
                 .want_palette = 3,
                 .exit = true},
        ChatCase{.name = "SlashAloneRunsHelp",
                 .input = "/",
                 .scroll = 2,
                 .keys = {kEnter},
                 .added = help_lines()},
        ChatCase{.name = "PartialNameRunsTheHighlightedCommand",
                 .input = "/cl",
                 .keys = {kEnter},
                 .cleared = true},
        ChatCase{.name = "Me",
                 .input = "/me",
                 .keys = {kEnter},
                 .added = {{"你的地址：" + proto::to_bech32(address_no(9)), LineKind::System}}},
        ChatCase{
            .name = "QuitReturnsToTheMenu", .input = "/quit", .keys = {kEnter}, .screen_index = 0},
        ChatCase{.name = "EscInSlashModeOnlyEmptiesTheInput", .input = "/he", .keys = {kEsc}},
        ChatCase{
            .name = "SecondEscLeaves", .input = "/he", .keys = {kEsc, kEsc}, .screen_index = 0},
        ChatCase{.name = "ArrowsScrollOutsideSlashMode",
                 .input = "hi",
                 .keys = {kUp, kUp, kUp, kDown},
                 .want_input = "hi",
                 .want_scroll = 2},
        ChatCase{.name = "DownStopsAtTheNewest", .scroll = 1, .keys = {kDown, kDown}},
        ChatCase{.name = "PageUpSaturates",
                 .scroll = kMax - 3,
                 .keys = {key(KeyCode::PageUp), kUp},
                 .want_scroll = kMax},
        ChatCase{.name = "PageDownStopsAtZero",
                 .scroll = 7,
                 .keys = {key(KeyCode::PageDown)},
                 .want_scroll = 2},
        ChatCase{.name = "PagesScrollInSlashModeToo",
                 .input = "/",
                 .palette = 2,
                 .keys = {key(KeyCode::PageUp), key(KeyCode::PageUp), key(KeyCode::PageDown)},
                 .want_input = "/",
                 .want_palette = 2,
                 .want_scroll = 5},
        ChatCase{.name = "PaletteStaysWithinTheMatches",
                 .input = "/",
                 .keys = times(6, kDown),
                 .want_input = "/",
                 .want_palette = 4},
        ChatCase{.name = "PaletteStopsAtTheTop",
                 .input = "/",
                 .palette = 2,
                 .scroll = 3,
                 .keys = times(4, kUp),
                 .want_input = "/",
                 .want_scroll = 3},
        ChatCase{.name = "DownWithoutMatchesKeepsThePalette",
                 .input = "/x",
                 .keys = {kDown},
                 .want_input = "/x"},
        ChatCase{.name = "TypingResetsThePalette",
                 .input = "/",
                 .keys = {kDown, kDown, ch('e')},
                 .want_input = "/e"},
        ChatCase{.name = "BackspaceLimitsThePaletteToTheMatches",
                 .input = "/mx",
                 .palette = 2,
                 .keys = {kBack},
                 .want_input = "/m"},
        ChatCase{.name = "BackspaceKeepsAPaletteThatStillFits",
                 .input = "/",
                 .palette = 4,
                 .keys = {kBack},
                 .want_palette = 4},
        ChatCase{.name = "BackspaceTakesAWholeWideCharacter",
                 .input = "你好",
                 .keys = {kBack},
                 .want_input = "你"},
        ChatCase{.name = "TabCompletesTheHighlightedCommand",
                 .input = "/",
                 .keys = {kDown, kDown, kTab},
                 .want_input = "/quit",
                 .want_palette = 2},
        ChatCase{.name = "TabThenEnterRunsTheCompletedCommand",
                 .input = "/",
                 .keys = {kDown, kDown, kTab, kEnter},
                 .screen_index = 0},
        ChatCase{.name = "TabOutsideSlashModeDoesNothing",
                 .input = "hi",
                 .keys = {kTab},
                 .want_input = "hi"},
        ChatCase{.name = "DoubleSlashSendsTheTextFromItsSecondSlash",
                 .input = "//help",
                 .scroll = 3,
                 .keys = {kEnter},
                 .added = {{"/help", LineKind::Own, Delivery::Sending, 0, 1}}},
        ChatCase{.name = "TheCursorMovesAndTypingGoesInAtIt",
                 .keys = typing("ac") + std::vector<Key>{key(KeyCode::Left)} + typing("b") +
                         std::vector<Key>{key(KeyCode::Home)} + typing("你") +
                         std::vector<Key>{key(KeyCode::End)} + typing("d") +
                         std::vector<Key>{key(KeyCode::Left), key(KeyCode::Left), kBack},
                 .want_input = "你acd"},
        ChatCase{.name = "LeftAndRightStopAtTheEnds",
                 .input = "ab",
                 .keys = times(3, key(KeyCode::Left)) + typing("<") +
                         times(4, key(KeyCode::Right)) + typing(">"),
                 .want_input = "<ab>"},
        ChatCase{.name = "ControlWDeletesTheWordBeforeTheCursor",
                 .input = "hello big  world",
                 .keys = {ctrl('w'), ctrl('w')},
                 .want_input = "hello "},
        ChatCase{.name = "ControlWInTheMiddleKeepsWhatFollows",
                 .input = "one two three",
                 .keys = times(5, key(KeyCode::Left)) + std::vector<Key>{ctrl('w')},
                 .want_input = "one three"},
        ChatCase{.name = "ControlUClearsTheInput",
                 .input = "some text",
                 .keys = std::vector<Key>{key(KeyCode::Left), ctrl('u')} + typing("x"),
                 .want_input = "x"},
        ChatCase{.name = "ControlAndAltLettersTypeNothing",
                 .input = "hi",
                 .keys = {ctrl('x'), ctrl('b'), Key{.code = KeyCode::Char, .ch = 'q', .alt = true},
                          ctrl('l')},
                 .want_input = "hi"},
        ChatCase{.name = "TabWithoutMatchesDoesNothing",
                 .input = "/zz",
                 .keys = {kTab},
                 .want_input = "/zz"}),
    qelvo::testing::RowName{});

// ---------------------------------------------------------------- reports

struct IncomingCase {
  const char* name;
  // The report handed to on_incoming twice, first with the chat open and then with the menu.
  Incoming value;
  // Empty for a report that must leave the transcript alone.
  std::vector<ChatLine> added;
};

class Reports : public ::testing::TestWithParam<IncomingCase> {};

TEST_P(Reports, ChangeOnlyAnOpenConversation) {
  const auto& c = GetParam();
  // Const because on_incoming only reads the application state; what changes is the screen.
  const App app;
  const std::vector<ChatLine> shown = {{"earlier", LineKind::Own, Delivery::Sent, 3}};
  // Scrolled six rows up and with text in the input, so that both can be seen to survive a report.
  Screen chat = screen::Chat{"Bob", "ws://a", shown, "typed", address_no(1), 6, 0};
  on_incoming(app, chat, c.value);
  auto want = shown;
  want.insert(want.end(), c.added.begin(), c.added.end());
  const auto& after = std::get<screen::Chat>(chat);
  EXPECT_EQ(untimed(after.lines), want);
  expect_timed_after(after.lines, shown.size());
  EXPECT_EQ(after.input, "typed");
  // Scrolled up, the view stays where it is and counts what came, the
  // peer's lines as new messages.
  EXPECT_EQ(after.scroll, 6u);
  // Every added line counts as unseen, system lines included; only the peer's lines count as
  // unread, so the loop below picks those out.
  EXPECT_EQ(after.unseen, c.added.size());
  std::size_t peer = 0;
  for (const auto& l : c.added) peer += l.kind == LineKind::Peer ? 1 : 0;
  EXPECT_EQ(after.unread, peer);

  // The same report once more, with no chat open: the menu must keep both its status and its row.
  Screen menu = screen::Menu{"status", 1};
  on_incoming(app, menu, c.value);
  EXPECT_EQ(std::get<screen::Menu>(menu).status, "status");
  EXPECT_EQ(std::get<screen::Menu>(menu).selected, 1u);
}

// Message bodies are raw bytes, not text, so the cases write them as strings and convert them
// here. The UTF-8 bytes go through unchanged.
std::vector<std::uint8_t> bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

// In the invalid text, 0xFF and 0xFE become one replacement character each, while 0xE4 0xBD, the
// start of a three-byte character cut short, becomes a single one. The expected string is split
// before the "b" because a hex escape takes in all hex digits that follow, and b is one of them.
INSTANTIATE_TEST_SUITE_P(
    OnIncoming, Reports,
    ::testing::Values(IncomingCase{"MessageFromThePeer",
                                   incoming::Message{address_no(1), bytes("嗨 there"), 8},
                                   {{"嗨 there", LineKind::Peer, std::nullopt, 8}}},
                      IncomingCase{
                          "InvalidUtf8IsReplaced",
                          incoming::Message{address_no(1), {'a', 0xFF, 0xFE, 'b', 0xE4, 0xBD}},
                          {{"a\xEF\xBF\xBD\xEF\xBF\xBD"
                            "b\xEF\xBF\xBD",
                            LineKind::Peer}}},
                      IncomingCase{"MessageFromAnotherContactIsDropped",
                                   incoming::Message{address_no(2), bytes("not here")},
                                   {}},
                      IncomingCase{"ReceiveError",
                                   incoming::ReceiveError{"relay down"},
                                   {{"收訊錯誤：relay down", LineKind::System}}},
                      IncomingCase{"ANoticeIsASystemLine",
                                   incoming::Notice{{client::Notice::Kind::Unopenable, {}, 3}},
                                   {{"有 3 則訊息無法解密，已捨棄。", LineKind::System}}}),
    qelvo::testing::RowName{});

// ---------------------------------------------------------------- delivery states

struct StateCase {
  const char* name;
  // Applied one after another to the same screen, so their order is part of the case.
  std::vector<Incoming> reports;
  std::vector<ChatLine> want;  // the whole transcript afterwards
};

class LineStates : public ::testing::TestWithParam<StateCase> {};

// A line typed here (token 1, its message not yet kept), an older one still
// queued (message 7), and the peer's message 9 from the history.
const std::vector<ChatLine> kTranscript = {{"typed", LineKind::Own, Delivery::Sending, 0, 1},
                                           {"older", LineKind::Own, Delivery::Queued, 7},
                                           {"hi", LineKind::Peer, std::nullopt, 9}};

// Starts from a copy of kTranscript, replaces one line and appends the rest. `at` has to be 0, 1
// or 2. A case that only adds lines passes kTranscript[2] back in at position 2, which changes
// nothing.
std::vector<ChatLine> transcript_with(std::size_t at, ChatLine changed,
                                      std::vector<ChatLine> added = {}) {
  auto lines = kTranscript;
  lines[at] = std::move(changed);
  lines.insert(lines.end(), added.begin(), added.end());
  return lines;
}

TEST_P(LineStates, FollowTheSendAndTheOutbox) {
  const auto& c = GetParam();
  App app;
  // One contact has a nickname and the other has none, so the notices show both ways of naming a
  // sender: "Bob" and the short address.
  app.contacts = {contact(1, "Bob"), contact(2)};
  Screen chat = screen::Chat{"Bob", "ws://a", kTranscript, "", address_no(1), 0, 0, 1};
  for (const auto& r : c.reports) on_incoming(app, chat, r);
  EXPECT_EQ(untimed(std::get<screen::Chat>(chat).lines), c.want);
}

using incoming::OutboxReport;
using incoming::SendOutcome;

// A send's outcome finds its line by the token, 1, and gives it the message id, 21. Only then can
// an outbox report, which knows the id alone, reach the same line. Reports on 99 and 98 match no
// line, so even the failed one adds no explanation. In the late case the line is already Sent when
// Queued arrives, and it stays Sent. A failure keeps the typed line, marks it and puts the reason
// in a system line at the end.
INSTANTIATE_TEST_SUITE_P(
    OnIncoming, LineStates,
    ::testing::Values(
        StateCase{"SentOnceTheSendEnds",
                  {SendOutcome{1, 21, Delivery::Sending}, SendOutcome{1, 21, Delivery::Sent}},
                  transcript_with(0, {"typed", LineKind::Own, Delivery::Sent, 21, 1})},
        StateCase{"QueuedThenDeliveredByAPoll",
                  {SendOutcome{1, 21, Delivery::Queued}, OutboxReport{21, Delivery::Sent}},
                  transcript_with(0, {"typed", LineKind::Own, Delivery::Sent, 21, 1})},
        StateCase{"RefusedWithItsReason",
                  {SendOutcome{1, 21, Delivery::Failed, "refused"}},
                  transcript_with(0, {"typed", LineKind::Own, Delivery::Failed, 21, 1},
                                  {{"送出失敗：refused", LineKind::System}})},
        StateCase{"OutOfTimeBeforeItWasKept",
                  {SendOutcome{1, 0, Delivery::Failed, "送出逾時"}},
                  transcript_with(0, {"typed", LineKind::Own, Delivery::Failed, 0, 1},
                                  {{"送出失敗：送出逾時", LineKind::System}})},
        // The poll may deliver the message before the send's own outcome
        // arrives; that late outcome does not take the line back.
        StateCase{"ALateOutcomeKeepsWhatAPollDelivered",
                  {SendOutcome{1, 21, Delivery::Sending}, OutboxReport{21, Delivery::Sent},
                   SendOutcome{1, 21, Delivery::Queued}},
                  transcript_with(0, {"typed", LineKind::Own, Delivery::Sent, 21, 1})},
        StateCase{"AnOlderLineGivenUpSaysWhy",
                  {OutboxReport{7, Delivery::Failed, "too large"}},
                  transcript_with(1, {"older", LineKind::Own, Delivery::Failed, 7},
                                  {{"送出失敗：too large", LineKind::System}})},
        StateCase{"AReportOnAnotherConversationChangesNothing",
                  {OutboxReport{99, Delivery::Sent}, OutboxReport{98, Delivery::Failed, "x"}},
                  kTranscript},
        StateCase{"AMessageAlreadyShownIsNotShownTwice",
                  {incoming::Message{address_no(1), bytes("hi"), 9},
                   incoming::Message{address_no(1), bytes("new"), 10}},
                  transcript_with(2, kTranscript[2], {{"new", LineKind::Peer, std::nullopt, 10}})},
        StateCase{
            "NoticesNameTheSenderAsTheContactList",
            {incoming::Notice{{client::Notice::Kind::OtherDevice, {}, 0}},
             incoming::Notice{{client::Notice::Kind::Unverified, address_no(1), 2}},
             incoming::Notice{{client::Notice::Kind::Unverified, address_no(2), 1}}},
            transcript_with(
                2, kTranscript[2],
                {{"此身分現在改由另一台裝置接收訊息；寄給你的新訊息會在那台裝置上讀取。",
                  LineKind::System},
                 {"來自 Bob 的 2 則訊息無法驗證（對方的裝置已更換），已捨棄。", LineKind::System},
                 {"來自 " + client::short_address(proto::to_bech32(address_no(2))) +
                      " 的 1 則訊息無法驗證（對方的裝置已更換），已捨棄。",
                  LineKind::System}})}),
    qelvo::testing::RowName{});

}  // namespace
}  // namespace qelvo::app::tui
