// Whole-program tests of the guided program: the built binary without a
// subcommand, every answer fed at once through a pipe (no terminal), so the
// passphrases are the input lines that follow their prompts.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/program.h"

namespace qelvo::e2e {
namespace {

namespace fs = std::filesystem;
using qelvo::testing::mode_of;

const std::string kBanner = "=== Qelvo 加密聊天 ===\n";
const std::string kChoose = "請選擇: ";
const std::string kGoodbye = "再見。\n";
const std::string kInvalid = "無效選項。\n";
const std::string kLocked = "\n已鎖定，回到起始畫面。\n\n";
const std::string kSetupNew =
    "\n尚未建立任何身分：\n  [1] 建立新身分\n  [2] 用助記詞匯入（在別台機器恢復身分）\n"
    "  [0] 離開\n" +
    kChoose;
const std::string kLabel = "身分名稱（可留空，例如「工作」）: ";
const std::string kNewPass = "設定密碼: \n再輸入一次密碼: \n";
const std::string kUnlock = "此裝置已有身分。\n";
const std::string kPass = "密碼（直接按 Enter 離開）: \n";
const std::string kWrong = "密碼錯誤，請再試一次。\n";
const std::string kTooMany = "嘗試次數過多，返回。\n";
const std::string kNoRelayYet = "（尚未設定 relay，略過發布。用選單 [4] 可設定。）\n";
// The publish step's own failure text depends on the relay client of the
// build; the frame around it is the menus' own.
const std::string kPublishFailed = "<publish failed>\n";
const std::string kRepublishFailed = "<republish failed>\n";

std::string short_address(const std::string& a) {
  return a.substr(0, 10) + "…" + a.substr(a.size() - 5);
}

std::string main_menu(const std::string& address) {
  return "\n────────────────────────────\n我：" + short_address(address) +
         "\n  [1] 好友列表 / 開始聊天\n  [2] 新增好友\n  [3] 改好友暱稱\n"
         "  [4] 我的地址（分享並重新發布）\n  [5] relay 設定\n  [6] 切換身分\n  [0] 離開\n" +
         kChoose;
}

// The profile list with the given rows ("name  (short)" or just the name).
std::string profile_list(const std::vector<std::string>& rows) {
  std::string out = "\n選擇身分：\n";
  std::size_t i = 0;
  for (const auto& row : rows) out += "  [" + std::to_string(++i) + "] " + row + "\n";
  out += "  [" + std::to_string(i + 1) + "] 建立新身分\n";
  out += "  [" + std::to_string(i + 2) + "] 用助記詞匯入（在別台機器恢復身分）\n";
  return out + "  [0] 離開\n" + kChoose;
}

std::string new_identity_block(const std::string& address, const std::string& mnemonic) {
  return "\n已建立新身分。\n你的地址（分享給朋友，讓他們加你）：\n  " + address +
         "\n\n⚠ 請把下面的助記詞「離線」抄寫保存。任何人拿到它都能冒充你，且只顯示這一次：\n\n  " +
         mnemonic + "\n";
}

// Replaces each line that starts with `head` by `mark`.
std::string mask_lines(std::string text, const std::string& head, const std::string& mark) {
  for (std::size_t at = 0; (at = text.find(head, at)) != std::string::npos;) {
    const std::size_t end = text.find('\n', at);
    text.replace(at, end == std::string::npos ? std::string::npos : end + 1 - at, mark);
    at += mark.size();
  }
  return text;
}

// Replaces the publish failure lines, whose middle is the relay client's text.
std::string masked(const std::string& out) {
  return mask_lines(mask_lines(out, "（發布預備金鑰失敗：", kPublishFailed), "重新發布失敗：",
                    kRepublishFailed);
}

class Menus : public ::testing::Test {
 protected:
  TempDir home;

  fs::path data_dir() const { return home / ".qelvo"; }

  Outcome menus(const std::string& input, std::map<std::string, std::string> env = {},
                std::vector<std::string> args = {}) {
    env.emplace("HOME", home.path().string());
    return run_qelvo({std::move(args), std::move(env), input});
  }

  // A vault made by the command line; returns its address and mnemonic.
  std::pair<std::string, std::string> make_vault(const fs::path& path, const std::string& pass) {
    const Outcome r = run_qelvo({{"init", "--db", path.string()},
                                 {{"HOME", home.path().string()}, {"QELVO_PASSPHRASE", pass}},
                                 std::nullopt});
    EXPECT_EQ(r.status, 0) << r.err;
    return {line_after(r.out, "Address: "), line_after(r.out, "\n    ")};
  }

  // The rest of the line that follows the first `marker` in `text`.
  static std::string line_after(const std::string& text, const std::string& marker) {
    const std::size_t at = text.find(marker);
    EXPECT_NE(at, std::string::npos) << text;
    if (at == std::string::npos) return {};
    const std::size_t from = at + marker.size();
    return text.substr(from, text.find('\n', from) - from);
  }

  std::string contacts(const fs::path& db, const std::string& pass) {
    const Outcome r = run_qelvo({{"contacts", "list", "--db", db.string()},
                                 {{"HOME", home.path().string()}, {"QELVO_PASSPHRASE", pass}},
                                 std::nullopt});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
};

TEST_F(Menus, FromAnEmptyDataDirectoryThroughFriendsAndLockToLeaving) {
  const auto [friend_address, friend_words] = make_vault(home / "friend.db", "x");
  const std::string input =
      "1\n工作\nsecret\nsecreT\nsecret\nsecret\n"  // create a profile, at the second try
      "2\nqelvo1notanaddress\n"                    // a bad address is only reported
      "2\n " +
      friend_address +
      " \n  Bob \n"
      "1\n9\n"  // a number past the list
      "3\n1\n  Robert  \n"
      "1\n\n"  // Enter cancels
      "4\n"
      "\n"  // an empty answer shows the menu again
      "7\n"
      "6\n"
      "1\nsecret\n"
      "0\n";
  const Outcome r = menus(input);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");

  const std::string me = line_after(r.out, "你的地址（分享給朋友，讓他們加你）：\n  ");
  const std::string words = line_after(r.out, "只顯示這一次：\n\n  ");
  EXPECT_EQ(std::count(words.begin(), words.end(), ' '), 11);
  const std::string menu = main_menu(me);

  const std::string expected =
      kBanner + kSetupNew + kLabel + kNewPass + "兩次輸入的密碼不一致，請重新設定。\n" + kNewPass +
      new_identity_block(me, words) + kPublishFailed + menu +
      "對方的 qelvo1 地址（Enter 取消）: 地址格式錯誤：invalid address: invalid bech32: " +
      "invalid character (code=o)\n" + menu +
      "對方的 qelvo1 地址（Enter 取消）: 幫他取個暱稱（可留空）: 已新增好友：Bob\n" + menu +
      "\n好友列表：\n  [1] Bob  (" + short_address(friend_address) + ")\n" +
      "選擇好友編號（Enter 取消）: 無效編號。\n" + menu + "\n選擇要改暱稱的好友：\n  [1] Bob  (" +
      short_address(friend_address) + ")\n編號（Enter 取消）: 新暱稱（留空＝清除）: 已更新。\n" +
      menu + "\n好友列表：\n  [1] Robert  (" + short_address(friend_address) + ")\n" +
      "選擇好友編號（Enter 取消）: " + menu + "\n你的完整地址（分享給朋友）：\n  " + me + "\n" +
      kRepublishFailed + menu + menu + kInvalid + menu + kLocked +
      profile_list({"工作  (" + short_address(me) + ")"}) + kUnlock + kPass + kPublishFailed +
      menu + kGoodbye;
  EXPECT_EQ(masked(r.out), expected);

  // The data directory is private, and a label without usable file-name
  // characters names the file "profile".
  EXPECT_EQ(mode_of(data_dir()), 0700u);
  EXPECT_TRUE(fs::exists(data_dir() / "profile.db"));
  EXPECT_EQ(contacts(data_dir() / "profile.db", "secret"), "Robert\t" + friend_address + "\n");
}

TEST_F(Menus, ImportOfAKnownMnemonicMakesANewProfileWithThatAddress) {
  const auto [address, words] = make_vault(home / "elsewhere.db", "old");
  const std::string question = "貼上你的 12/24 字助記詞: ";
  // A typo in the second word is named, and the phrase asked for again; the
  // name and the passphrase already given stand.
  std::string typo = words;
  typo.replace(typo.find(' ') + 1, typo.find(' ', typo.find(' ') + 1) - typo.find(' ') - 1, "zzzz");
  struct Case {
    const char* name;
    std::string input;
    std::map<std::string, std::string> env;
    std::string asked;  // from the phrase's question to the import
  };
  const Case cases[] = {
      {"typed", "2\nHome Laptop\nnew\nnew\n\t" + words + "  \n0\n", {}, question},
      {"typed with a typo first",
       "2\nHome Laptop\nnew\nnew\n" + typo + "\n" + words + "\n0\n",
       {},
       question + "第 2 個字「zzzz」不在助記詞字表中，請再輸入一次。\n" + question},
      // The environment's phrase is trimmed like a typed one.
      {"from the environment",
       "2\nHome Laptop\n0\n",
       {{"QELVO_MNEMONIC", " " + words + "\n"}, {"QELVO_PASSPHRASE", "new"}},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_dir());
    const Outcome r = menus(c.input, c.env);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string passes = c.env.empty() ? kNewPass : "";
    EXPECT_EQ(masked(r.out), kBanner + kSetupNew + kLabel + passes + c.asked +
                                 "\n已匯入身分。你的地址：\n  " + address + "\n" + kPublishFailed +
                                 main_menu(address) + kGoodbye);
    EXPECT_TRUE(fs::exists(data_dir() / "home-laptop.db"));
  }
  // The profile list names it by its label, with its address.
  const Outcome again = menus("0\n");
  EXPECT_EQ(again.out,
            kBanner + profile_list({"Home Laptop  (" + short_address(address) + ")"}) + kGoodbye);
}

TEST_F(Menus, FiveWrongPassphrasesReturnToTheListOrLeaveWithAnExplicitPath) {
  const std::string alice = make_vault(data_dir() / "alice.db", " right ").first;
  const std::string bob = make_vault(data_dir() / "bob.db", "right").first;
  const std::string list =
      profile_list({"alice  (" + short_address(alice) + ")", "bob  (" + short_address(bob) + ")"});
  const std::string wrong = "w1\nw2\nw3\n right \nw5\n";  // " right " is not "right"
  std::string five;
  for (int i = 0; i < 5; ++i) five += kPass + kWrong;

  const Outcome listed = menus("2\n" + wrong + "0\n");
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, kBanner + list + kUnlock + five + kTooMany + list + kGoodbye);

  const std::string bob_db = (data_dir() / "bob.db").string();
  const Outcome direct = menus(wrong, {}, {"--db", bob_db});
  EXPECT_EQ(direct.status, 0) << direct.err;
  EXPECT_EQ(direct.out, kBanner + kUnlock + five + kTooMany + kGoodbye);

  // Spaces around a passphrase are part of it; a blank entry leaves at once.
  const Outcome spaced = menus("1\n right \n0\n");
  EXPECT_EQ(spaced.status, 0) << spaced.err;
  EXPECT_EQ(masked(spaced.out),
            kBanner + list + kUnlock + kPass + kPublishFailed + main_menu(alice) + kGoodbye);
  const Outcome blank = menus("  \n", {}, {"--db", bob_db});
  EXPECT_EQ(blank.out, kBanner + kUnlock + kPass + kGoodbye);
}

TEST_F(Menus, WrongPassphraseFromTheEnvironmentAsksNothing) {
  const std::string alice = make_vault(data_dir() / "alice.db", "right").first;
  const std::string list = profile_list({"alice  (" + short_address(alice) + ")"});
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    std::string out;
  };
  const Case cases[] = {
      {"profiles: back to the list", {}, "1\n0\n", kBanner + list + kUnlock + list + kGoodbye},
      {"explicit path: the program leaves",
       {"--db", (data_dir() / "alice.db").string()},
       "",
       kBanner + kUnlock + kGoodbye},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome r = menus(c.input, {{"QELVO_PASSPHRASE", "wrong"}}, c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "密碼錯誤（來自 QELVO_PASSPHRASE）。\n");
    EXPECT_EQ(r.out, c.out);
  }
}

TEST_F(Menus, RelayEditorAddsAndMovesEntries) {
  const fs::path db = home / "direct.db";
  const std::string input =
      "1\npw\npw\n ws://127.0.0.1:1 \n"  // setup asks for a relay
      "5\nws://127.0.0.1:2\n"
      "5\n2\n"          // the second moves to the front
      "5\nnot a url\n"  // refused, as is anything but a ws or wss URL with a host
      "5\n3\n"          // past the end: a new entry, were it a URL
      "5\nws://\n"
      "5\n\n"
      "0\n";
  const Outcome r = menus(input, {}, {"--db", db.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string prompt = "輸入新的位址新增，或輸入編號設為使用中，Enter 返回。\n> ";
  const std::string kBadRelay = "relay 位址格式錯誤：invalid relay URL: ";
  const auto listing = [&](const std::vector<std::string>& urls) {
    std::string out = "\nrelay 清單（第一個為使用中）：\n";
    for (std::size_t i = 0; i < urls.size(); ++i) {
      out += "  [" + std::to_string(i + 1) + "] " + urls[i] + (i == 0 ? "  ← 使用中" : "") + "\n";
    }
    return out + prompt;
  };
  const std::string out = masked(r.out);
  const std::vector<std::string> steps = {
      "\nrelay 位址（例 ws://127.0.0.1:9001，可留空稍後設定）: 已儲存 relay：ws://127.0.0.1:1\n",
      listing({"ws://127.0.0.1:1"}) + "已新增 relay：ws://127.0.0.1:2\n",
      listing({"ws://127.0.0.1:1", "ws://127.0.0.1:2"}) + "已設定使用中 relay：ws://127.0.0.1:2\n",
      listing({"ws://127.0.0.1:2", "ws://127.0.0.1:1"}) + kBadRelay +
          "white space or a control character in the URL\n",
      listing({"ws://127.0.0.1:2", "ws://127.0.0.1:1"}) + kBadRelay +
          "no scheme (expected ws:// or wss://)\n",
      listing({"ws://127.0.0.1:2", "ws://127.0.0.1:1"}) + kBadRelay + "empty host\n",
      // The list as stored after the refusals: unchanged.
      listing({"ws://127.0.0.1:2", "ws://127.0.0.1:1"}),
  };
  std::size_t at = 0;
  for (const auto& step : steps) {
    const std::size_t found = out.find(step, at);
    ASSERT_NE(found, std::string::npos) << "missing in order:\n" << step << "\nin:\n" << out;
    at = found + step.size();
  }
  EXPECT_TRUE(out.ends_with(kGoodbye));
}

// True when every fragment occurs in `text`, each after the previous one.
::testing::AssertionResult in_order(const std::string& text,
                                    const std::vector<std::string>& fragments) {
  std::size_t at = 0;
  for (const auto& f : fragments) {
    const std::size_t found = text.find(f, at);
    if (found == std::string::npos) {
      return ::testing::AssertionFailure() << "missing in order: [" << f << "] in:\n" << text;
    }
    at = found + f.size();
  }
  return ::testing::AssertionSuccess();
}

TEST_F(Menus, EndOfInputAtEachKindOfQuestion) {
  const std::map<std::string, std::string> env_pass = {{"QELVO_PASSPHRASE", "pw"}};
  const std::string direct = (home / "direct.db").string();
  const std::string profile = (data_dir() / "mine.db").string();
  const std::string setup =
      "尚未建立身分：\n  [1] 建立新身分\n  [2] 用助記詞匯入\n  [0] 離開\n" + kChoose;
  struct Case {
    const char* name;
    bool with_profile;  // a vault in the data directory beforehand
    std::string input;
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> out;
    std::string err;
  };
  const Case cases[] = {
      {"identity menu", false, "", {}, {}, 0, {kBanner + kSetupNew + kGoodbye}, ""},
      {"label, then the mnemonic: back to the identity menu",
       false,
       "2\n",
       env_pass,
       {},
       0,
       {kLabel + "貼上你的 12/24 字助記詞: " + kSetupNew + kGoodbye},
       ""},
      {"a new passphrase",
       false,
       "1\n\n",
       {},
       {},
       1,
       {kLabel + "設定密碼: \n"},
       "error: 讀寫失敗：io error: unexpected end of input\n"},
      {"the passphrase of a profile",
       true,
       "1\n",
       {},
       {},
       1,
       {kUnlock + "密碼（直接按 Enter 離開）: \n"},
       "error: 讀寫失敗：io error: unexpected end of input\n"},
      {"the setup menu of an explicit path",
       false,
       "",
       {},
       {"--db", direct},
       0,
       {kBanner + setup + kGoodbye},
       ""},
      {"the mnemonic for an explicit path",
       false,
       "2\n",
       env_pass,
       {"--db", direct},
       1,
       {setup + "貼上你的 12/24 字助記詞: "},
       "error: 輸入格式錯誤：invalid address: 未輸入助記詞\n"},
      {"the relay question, then the main menu",
       false,
       "1\n",
       env_pass,
       {"--db", direct},
       0,
       {"（例 ws://127.0.0.1:9001，可留空稍後設定）: " + kPublishFailed, kChoose + kGoodbye},
       ""},
      {"the address of a new friend",
       true,
       "1\n2\n",
       env_pass,
       {},
       0,
       {"對方的 qelvo1 地址（Enter 取消）: \n────", kChoose + kGoodbye},
       ""},
      {"the relay editor", true, "1\n5\n", env_pass, {}, 0, {"\n> \n────", kChoose + kGoodbye}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_dir());
    fs::remove(direct);
    if (c.with_profile) make_vault(profile, "pw");
    const Outcome r = menus(c.input, c.env, c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(in_order(masked(r.out), c.out));
    EXPECT_TRUE(masked(r.out).ends_with(c.out.back()));
  }
}

// The nickname questions take end of input as "no nickname": the rename
// clears the stored one.
TEST_F(Menus, EndOfInputAtTheNewNicknameClearsIt) {
  const std::string friend_address = make_vault(home / "friend.db", "x").first;
  const fs::path db = data_dir() / "mine.db";
  make_vault(db, "pw");
  const std::map<std::string, std::string> env = {{"QELVO_PASSPHRASE", "pw"}};
  const Outcome added = menus("1\n2\n" + friend_address + "\nBob\n0\n", env);
  EXPECT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(contacts(db, "pw"), "Bob\t" + friend_address + "\n");

  const Outcome renamed = menus("1\n3\n1\n", env);
  EXPECT_EQ(renamed.status, 0) << renamed.err;
  EXPECT_TRUE(in_order(renamed.out, {"新暱稱（留空＝清除）: 已更新。\n", kChoose + kGoodbye}));
  EXPECT_EQ(contacts(db, "pw"), "(no name)\t" + friend_address + "\n");
}

// Numbers pick profiles ("02" is the second, " 2 " too); only "0" itself
// leaves, and anything else shows the list again.
TEST_F(Menus, ProfileListReadsNumbers) {
  const std::string a = make_vault(data_dir() / "a.db", "pa").first;
  const std::string b = make_vault(data_dir() / "b.db", "pb").first;
  const std::string list =
      profile_list({"a  (" + short_address(a) + ")", "b  (" + short_address(b) + ")"});
  const Outcome r = menus("00\n+0\n5\n-1\n 02 \n\n 2 \npb\n6\n0\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(masked(r.out), kBanner + list + kInvalid + list + kInvalid + list + kInvalid + list +
                               kInvalid + list + kUnlock + kPass + list + kUnlock + kPass +
                               kPublishFailed + main_menu(b) + kLocked + list + kGoodbye);
}

// A listening socket on the built-in default relay's port, holding every
// connection it gets without a word (a relay of somebody else's, or one that
// hangs); -1 when the port is taken already.
class DefaultPortHolder {
 public:
  DefaultPortHolder() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(9001);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
                     ::listen(fd_, 16) != 0)) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~DefaultPortHolder() {
    if (fd_ >= 0) ::close(fd_);
  }
  DefaultPortHolder(const DefaultPortHolder&) = delete;
  DefaultPortHolder& operator=(const DefaultPortHolder&) = delete;

  bool holding() const { return fd_ >= 0; }
  // Whether anybody connected (a connection waits in the accept queue).
  bool reached() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

 private:
  int fd_ = -1;
};

// The guided program gives a new vault the test's relay, so whatever listens
// on the built-in default port of this machine changes nothing: the same
// output with and without a silent listener there, and no connection to it.
TEST_F(Menus, AListenerOnTheBuiltInRelayPortChangesNothing) {
  const std::string input = "1\n\nsecret\nsecret\n4\n5\n\n0\n";
  const auto run = [&](const std::string& name) {
    const TempDir place;
    const Outcome r = run_qelvo({{}, {{"HOME", place.path().string()}}, input});
    EXPECT_EQ(r.status, 0) << name << r.err;
    EXPECT_EQ(r.err, "") << name;
    // Addresses and words differ from run to run; the rest does not.
    std::string out = masked(r.out);
    out = mask_lines(out, "  qelvo1", "<address>\n");
    out = mask_lines(out, "我：qelvo1", "<me>\n");
    return mask_lines(out, "  " + line_after(r.out, "只顯示這一次：\n\n  ").substr(0, 3),
                      "<words>\n");
  };
  const std::string without = run("without a listener");
  EXPECT_NE(without.find("  [1] " + unreachable_relay_url() + "  ← 使用中\n"), std::string::npos)
      << without;
  DefaultPortHolder holder;
  if (!holder.holding()) GTEST_SKIP() << "port 9001 is taken here; nothing more to show";
  EXPECT_EQ(run("with a listener"), without);
  EXPECT_FALSE(holder.reached());
}

}  // namespace
}  // namespace qelvo::e2e
