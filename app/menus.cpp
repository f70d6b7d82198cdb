#include "app/menus.h"

#include <unistd.h>

#include <algorithm>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <exception>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/error_text.h"
#include "app/tui/event_loop.h"
#include "base/text.h"
#include "base/utf8.h"
#include "client/commands.h"
#include "client/display.h"
#include "client/profiles.h"
#include "client/relay_url.h"
#include "client/worker.h"
#include "core/mnemonic.h"

namespace qelvo::app {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using client::CliError;
using client::Result;

std::optional<std::uint64_t> parse_menu_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

namespace {

// One unlocked cycle: the vault and its key, derived once at the unlock and
// wiped when the cycle's value is released.
using client::Unlocked;

// Every answer is shown and compared as text; a stray invalid byte becomes
// U+FFFD instead of failing the dialogue.
std::string answer_text(const base::Secret& line) {
  return base::utf8_lossy(line.view());
}

using base::trimmed;

bool blank(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t n = base::white_space_length(bytes);
    if (n == 0) return false;
    bytes.remove_prefix(n);
  }
  return true;
}

// Text the program did not write itself (labels, nicknames, stored URLs,
// error texts carrying relay or file contents) stays on its own line.
std::string outside(std::string_view text) {
  return base::neutralize(text, base::Lines::Single);
}

const std::string kInvalidChoice = "無效選項。\n";
const std::string kChoose = "請選擇: ";
const std::string kGoodbye = "再見。\n";

class Guided {
 public:
  Guided(Console console, LineReader& lines, Network& network)
      : io_(console), lines_(lines), net_(network) {}

  asio::awaitable<Result<void>> run(const std::optional<fs::path>& db) {
    print("=== Qelvo 加密聊天 ===\n");
    for (;;) {
      auto who = co_await login(db);
      if (!who) co_return std::unexpected(std::move(who.error()));
      if (!*who) {
        print(kGoodbye);
        co_return Result<void>{};
      }
      Unlocked& me = **who;
      // Only a vault without any relay gets the built-in one; a failure here
      // shows up again in the publish step's own message.
      (void)co_await offload([&] { return client::ensure_default_relays(me); });
      co_await auto_publish(me);
      // A terminal gets the full-screen face; a pipe or file keeps the
      // numbered menu, which reads and prints whole lines.
      const int out_fd = ::fileno(io_.out);
      Result<bool> leave = false;
      if (out_fd >= 0 && ::isatty(out_fd) == 1) {
        leave = co_await tui::run(me, tui::TerminalOptions{STDIN_FILENO, out_fd, nullptr});
      } else {
        leave = co_await main_menu(me);
      }
      if (!leave) co_return std::unexpected(std::move(leave.error()));
      if (*leave) {
        print(kGoodbye);
        co_return Result<void>{};
      }
      print("\n已鎖定，回到起始畫面。\n\n");
    }
  }

 private:
  Console io_;
  LineReader& lines_;
  Network& net_;
  // Argon2id and SQLite never run on a thread that serves the dialogue.
  template <class F>
  asio::awaitable<std::invoke_result_t<F&>> offload(F f) {
    co_return co_await client::on_worker(std::move(f));
  }

  void print(std::string_view text) { std::fwrite(text.data(), 1, text.size(), io_.out); }
  void print_err(std::string_view text) {
    std::fflush(io_.out);
    std::fwrite(text.data(), 1, text.size(), io_.err);
    std::fflush(io_.err);
  }

  // The next raw line after the prompt; nothing at end of input.
  asio::awaitable<Result<Line>> ask_line(std::string_view text) {
    print(text);
    std::fflush(io_.out);
    auto line = co_await lines_.read_line();
    co_return line;
  }

  // The answer to a question, trimmed; nothing at end of input.
  asio::awaitable<Result<std::optional<std::string>>> ask(std::string_view text) {
    auto line = co_await ask_line(text);
    if (!line) co_return std::unexpected(std::move(line.error()));
    if (!*line) co_return std::optional<std::string>{};
    co_return std::optional<std::string>(trimmed(answer_text(**line)));
  }

  asio::awaitable<Result<base::Secret>> hidden(std::string_view prompt) {
    std::fflush(io_.out);
    auto pass = co_await lines_.read_hidden(prompt);
    co_return pass;
  }

  // Two entries that differ are a typing slip, not a reason to start over:
  // the pair is asked again until it matches or the input ends.
  asio::awaitable<Result<base::Secret>> new_passphrase() {
    for (;;) {
      std::fflush(io_.out);
      std::function<Result<base::Secret>(const HiddenReader&)> choose =
          [](const HiddenReader& reader) {
            return new_passphrase_with(reader, {"設定密碼: ", "再輸入一次密碼: "});
          };
      auto pass = co_await lines_.with_hidden(std::move(choose));
      if (pass || pass.error().kind() != CliError::Kind::PassphraseMismatch) co_return pass;
      print("兩次輸入的密碼不一致，請重新設定。\n");
    }
  }

  // The mnemonic from the environment or typed (echo on); nothing when the
  // input ended at its question.
  asio::awaitable<Result<std::optional<base::Secret>>> mnemonic() {
    if (auto env = secret_from_env(kMnemonicEnv)) co_return std::move(env);
    auto line = co_await ask_line("貼上你的 12/24 字助記詞: ");
    if (!line) co_return std::unexpected(std::move(line.error()));
    if (!*line) co_return std::optional<base::Secret>{};
    if (base::is_valid_utf8((*line)->view())) co_return std::move(*line);
    co_return base::Secret::adopt(answer_text(**line));
  }

  static bool mnemonic_from_env() { return std::getenv(kMnemonicEnv) != nullptr; }

  bool on_terminal() const {
    const int fd = ::fileno(io_.out);
    return fd >= 0 && ::isatty(fd) == 1;
  }

  // Clears the screen and the terminal's scrollback.
  Result<void> clear_terminal() {
    std::fflush(io_.out);
    return write_all(::fileno(io_.out), "\x1b[H\x1b[2J\x1b[3J");
  }

  // Names what to mend. The unknown word is close to a secret one, so every
  // copy of it is wiped once printed.
  void print_mnemonic_problem(const core::MnemonicProblem& problem) {
    using Kind = core::MnemonicProblem::Kind;
    switch (problem.kind) {
      case Kind::UnknownWord: {
        std::string lossy = base::utf8_lossy(problem.word.view());
        std::string shown = outside(lossy);
        print("第 " + std::to_string(problem.position) + " 個字「");
        // Past the stdio buffer, which would keep a copy nothing wipes.
        std::fflush(io_.out);
        (void)write_all(::fileno(io_.out), shown);
        base::wipe(lossy);
        base::wipe(shown);
        print("」不在助記詞字表中，請再輸入一次。\n");
        return;
      }
      case Kind::WordCount:
        print("助記詞應有 12、15、18、21 或 24 個字，這裡有 " + std::to_string(problem.words) +
              " 個，請再輸入一次。\n");
        return;
      case Kind::Checksum:
        print("助記詞的檢查碼不符（可能有字抄錯或順序不對），請再輸入一次。\n");
        return;
    }
  }

  // The new identity's address and the phrase that recovers it, shown once.
  Result<void> show_new_identity(client::InitOutcome& outcome) {
    print("\n已建立新身分。\n");
    print("你的地址（分享給朋友，讓他們加你）：\n");
    print("  " + proto::to_bech32(outcome.address) + "\n");
    print("\n⚠ 請把下面的助記詞「離線」抄寫保存。任何人拿到它都能冒充你，且只顯示這一次：\n\n");
    // Straight to the descriptor: a stdio buffer would keep a copy nothing wipes.
    std::fflush(io_.out);
    const int fd = ::fileno(io_.out);
    for (const std::string_view part :
         {std::string_view("  "), outcome.mnemonic.view(), std::string_view("\n")}) {
      if (auto w = write_all(fd, part); !w) {
        outcome.mnemonic.clear();
        return w;
      }
    }
    outcome.mnemonic.clear();
    return {};
  }

  asio::awaitable<Result<std::optional<Unlocked>>> login(const std::optional<fs::path>& db) {
    using Out = std::optional<Unlocked>;
    if (db) {
      const fs::path path = *db;
      auto has_vault = co_await offload([&] { return client::vault_is_initialized(path); });
      if (!has_vault) co_return std::unexpected(std::move(has_vault.error()));
      if (!*has_vault) {
        const Target file{path, false};  // named first (GCC 12; see client/worker.h)
        auto fresh = co_await first_identity(file);
        co_return fresh;
      }
      auto opened = co_await unlock(path);
      if (!opened) co_return std::unexpected(std::move(opened.error()));
      co_return std::move(*opened);
    }
    auto dir = client::profiles_dir();
    if (!dir) co_return std::unexpected(std::move(dir.error()));
    const Target profile{*dir, true};
    // Owner-only, since every identity's vault will live in it.
    (void)client::create_private_dirs(*dir);
    for (;;) {
      auto profiles = co_await offload([&] { return client::list_profiles_in(*dir); });
      if (!profiles) co_return std::unexpected(std::move(profiles.error()));
      if (profiles->empty()) {
        auto fresh = co_await first_identity(profile);
        co_return fresh;
      }
      const std::uint64_t n = profiles->size();
      print("\n選擇身分：\n");
      for (std::uint64_t i = 0; i < n; ++i) {
        print("  [" + std::to_string(i + 1) + "] " + profile_display((*profiles)[i]) + "\n");
      }
      print("  [" + std::to_string(n + 1) + "] 建立新身分\n");
      print("  [" + std::to_string(n + 2) + "] 用助記詞匯入（在別台機器恢復身分）\n");
      print("  [0] 離開\n");
      auto answer = co_await ask(kChoose);
      if (!answer) co_return std::unexpected(std::move(answer.error()));
      if (!*answer || **answer == "0") co_return Out{};
      const auto number = parse_menu_number(**answer);
      if (number && *number >= 1 && *number <= n) {
        const fs::path path = (*profiles)[*number - 1].path;
        auto opened = co_await unlock(path);
        if (!opened) co_return std::unexpected(std::move(opened.error()));
        if (*opened) co_return std::move(*opened);
      } else if (number && *number == n + 1) {
        auto made = co_await create_identity(profile);
        if (!made) co_return std::unexpected(std::move(made.error()));
        co_return Out(std::move(*made));
      } else if (number && *number == n + 2) {
        auto imported = co_await import_identity(profile);
        if (!imported) co_return std::unexpected(std::move(imported.error()));
        if (*imported) co_return std::move(*imported);
      } else {
        print(kInvalidChoice);
      }
    }
  }

  static std::string profile_display(const client::Profile& profile) {
    std::string name;
    if (profile.label) {
      name = outside(*profile.label);
    } else {
      const std::string stem = profile.path.stem().string();
      name = base::is_valid_utf8(stem) ? outside(stem) : "?";
    }
    if (!profile.address) return name;
    return name + "  (" + client::short_address(proto::to_bech32(*profile.address)) + ")";
  }

  // Where a new identity goes: the --db file, or a new profile in the data
  // directory, named after a label asked first. Only the --db file asks for
  // its relay at once; a profile gets the defaults when it is unlocked.
  struct Target {
    fs::path path;  // the file, or the profiles' directory
    bool profile = false;
  };

  // The choice offered where no identity exists yet.
  asio::awaitable<Result<std::optional<Unlocked>>> first_identity(const Target& to) {
    using Out = std::optional<Unlocked>;
    for (;;) {
      print(to.profile ? "\n尚未建立任何身分：\n" : "尚未建立身分：\n");
      print("  [1] 建立新身分\n");
      print(to.profile ? "  [2] 用助記詞匯入（在別台機器恢復身分）\n" : "  [2] 用助記詞匯入\n");
      print("  [0] 離開\n");
      auto answer = co_await ask(kChoose);
      if (!answer) co_return std::unexpected(std::move(answer.error()));
      if (!*answer || **answer == "0") co_return Out{};
      if (**answer == "1") {
        auto made = co_await create_identity(to);
        if (!made) co_return std::unexpected(std::move(made.error()));
        co_return Out(std::move(*made));
      }
      if (**answer == "2") {
        auto imported = co_await import_identity(to);
        if (!imported) co_return std::unexpected(std::move(imported.error()));
        if (*imported) co_return std::move(*imported);
        continue;
      }
      print(to.profile ? kInvalidChoice : kInvalidChoice + "\n");
    }
  }

  // The new vault's file and, for a profile, its label.
  struct Place {
    fs::path path;
    std::optional<std::string> label;
  };

  asio::awaitable<Result<Place>> place_for(const Target& to) {
    if (!to.profile) co_return Place{to.path, std::nullopt};
    auto label = co_await ask_label();
    if (!label) co_return std::unexpected(std::move(label.error()));
    co_return Place{client::new_profile_path(to.path, *label), std::move(*label)};
  }

  // Runs `make` (init or import), unlocks the new vault and labels it, all
  // in the same job.
  template <class T, class Make>
  static Result<std::pair<T, Unlocked>> made_and_labelled(const Place& place,
                                                          const base::Secret& pass, Make make) {
    auto made = make();
    if (!made) return std::unexpected(std::move(made.error()));
    auto opened = Unlocked::unlock(place.path, pass.view());
    if (!opened) return std::unexpected(std::move(opened.error()));
    if (place.label) {
      if (auto named = client::set_label(*opened, *place.label); !named) {
        return std::unexpected(std::move(named.error()));
      }
    }
    return std::pair<T, Unlocked>(std::move(*made), std::move(*opened));
  }

  asio::awaitable<Result<Unlocked>> create_identity(const Target& to) {
    auto place = co_await place_for(to);
    if (!place) co_return std::unexpected(std::move(place.error()));
    auto pass = co_await new_passphrase();
    if (!pass) co_return std::unexpected(std::move(pass.error()));
    auto outcome = co_await offload([&] {
      return made_and_labelled<client::InitOutcome>(
          *place, *pass, [&] { return client::init(place->path, pass->view()); });
    });
    pass->clear();
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    if (auto shown = show_new_identity(outcome->first); !shown) {
      co_return std::unexpected(shown.error());
    }
    if (on_terminal()) {
      // The words stay until the user has written them down; then neither
      // the screen nor its scrollback keeps them, and the full-screen view,
      // which restores this screen on lock or exit, cannot bring them back.
      auto copied = co_await ask_line("\n已抄寫，按 Enter 繼續");
      if (!copied) co_return std::unexpected(std::move(copied.error()));
      if (auto cleared = clear_terminal(); !cleared) co_return std::unexpected(cleared.error());
    }
    if (!to.profile) {
      if (auto saved = co_await ask_and_save_relay(outcome->second); !saved) {
        co_return std::unexpected(std::move(saved.error()));
      }
    }
    co_return std::move(outcome->second);
  }

  // Nothing when the input ends at the mnemonic's question of a profile;
  // for the --db file that is an error.
  asio::awaitable<Result<std::optional<Unlocked>>> import_identity(const Target& to) {
    using Out = std::optional<Unlocked>;
    auto place = co_await place_for(to);
    if (!place) co_return std::unexpected(std::move(place.error()));
    auto pass = co_await new_passphrase();
    if (!pass) co_return std::unexpected(std::move(pass.error()));
    std::optional<base::Secret> words;
    for (;;) {
      auto typed = co_await mnemonic();
      if (!typed) co_return std::unexpected(std::move(typed.error()));
      if (!*typed) {
        if (to.profile) co_return Out{};
        co_return std::unexpected(CliError::invalid_address("未輸入助記詞"));
      }
      // A typo is told and asked again, rather than ending the dialogue
      // after the name and the passphrase were given; a phrase from the
      // environment cannot be asked again and fails in the import below.
      const auto problem = core::Mnemonic::diagnose(base::trim_unicode_space((*typed)->view()));
      if (!problem || mnemonic_from_env()) {
        words = std::move(*typed);
        break;
      }
      print_mnemonic_problem(*problem);
    }
    auto address = co_await offload([&] {
      return made_and_labelled<proto::Address>(*place, *pass, [&] {
        return client::import(place->path, pass->view(), base::trim_unicode_space(words->view()));
      });
    });
    words.reset();
    pass->clear();
    if (!address) co_return std::unexpected(std::move(address.error()));
    // The phrase was typed in plain view; it leaves the screen as a new
    // identity's does.
    if (on_terminal() && !mnemonic_from_env()) {
      if (auto cleared = clear_terminal(); !cleared) co_return std::unexpected(cleared.error());
    }
    print("\n已匯入身分。你的地址：\n");
    print("  " + proto::to_bech32(address->first) + "\n");
    if (!to.profile) {
      if (auto saved = co_await ask_and_save_relay(address->second); !saved) {
        co_return std::unexpected(std::move(saved.error()));
      }
    }
    co_return Out(std::move(address->second));
  }

  asio::awaitable<Result<std::optional<std::string>>> ask_label() {
    auto answer = co_await ask("身分名稱（可留空，例如「工作」）: ");
    if (!answer) co_return answer;
    if (*answer && (*answer)->empty()) co_return std::optional<std::string>{};
    co_return answer;
  }

  asio::awaitable<Result<void>> ask_and_save_relay(const Unlocked& me) {
    auto answer = co_await ask("\nrelay 位址（例 ws://127.0.0.1:9001，可留空稍後設定）: ");
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    if (!*answer || (*answer)->empty()) co_return Result<void>{};
    const std::string& url = **answer;
    if (refused_relay(url)) co_return Result<void>{};
    const std::vector<std::string> only{url};
    auto saved = co_await offload([&] { return client::relay_urls_set(me, only); });
    if (!saved) co_return saved;
    print("已儲存 relay：" + outside(url) + "\n");
    co_return Result<void>{};
  }

  // A text that is no relay URL is refused where it is typed, with the
  // parser's reason, rather than stored and found out in a chat later.
  bool refused_relay(const std::string& url) {
    auto parsed = client::parse_relay_url(url);
    if (parsed) return false;
    print("relay 位址格式錯誤：" + outside(parsed.error()) + "\n");
    return true;
  }

  // The relay in use: the first of the stored list, nothing when it is empty.
  asio::awaitable<Result<std::optional<std::string>>> current_relay(const Unlocked& me) {
    auto urls = co_await offload([&] { return client::relay_urls_get(me); });
    if (!urls) co_return std::unexpected(std::move(urls.error()));
    if (urls->empty()) co_return std::optional<std::string>{};
    co_return std::optional<std::string>(std::move(urls->front()));
  }

  asio::awaitable<Result<std::optional<Unlocked>>> unlock(const fs::path& path) {
    using Out = std::optional<Unlocked>;
    print("此裝置已有身分。\n");
    // Read again on every unlock, so each cycle after a lock sees the
    // environment as it is.
    if (auto env = passphrase_from_env()) {
      auto opened = co_await offload([&] { return Unlocked::unlock(path, env->view()); });
      if (opened) co_return Out(std::move(*opened));
      if (opened.error().kind() == CliError::Kind::BadPassphrase) {
        print_err("密碼錯誤（來自 QELVO_PASSPHRASE）。\n");
        co_return Out{};
      }
      co_return std::unexpected(std::move(opened.error()));
    }
    for (int attempt = 0; attempt < 5; ++attempt) {
      auto pass = co_await hidden("密碼（直接按 Enter 離開）: ");
      if (!pass) co_return std::unexpected(std::move(pass.error()));
      if (blank(pass->view())) co_return Out{};
      auto opened = co_await offload([&] { return Unlocked::unlock(path, pass->view()); });
      if (opened) co_return Out(std::move(*opened));
      if (opened.error().kind() != CliError::Kind::BadPassphrase) {
        co_return std::unexpected(std::move(opened.error()));
      }
      print("密碼錯誤，請再試一次。\n");
    }
    print("嘗試次數過多，返回。\n");
    co_return Out{};
  }

  asio::awaitable<void> auto_publish(const Unlocked& me) {
    auto relay = co_await current_relay(me);
    if (!relay) {
      print("（讀取 relay 設定失敗：" + explained(relay.error()) + "）\n");
      co_return;
    }
    if (!*relay) {
      print("（尚未設定 relay，略過發布。用選單 [4] 可設定。）\n");
      co_return;
    }
    const std::string url = **relay;
    auto published = co_await net_.publish(me, url, client::kDefaultOneTimePrekeys);
    if (!published) {
      print("（發布預備金鑰失敗：" + explained(published.error()) + "，可稍後在選單重試。）\n");
    } else {
      print("已向 relay 發布預備金鑰。\n");
      if (published->replaced_other_device) {
        print("（另一台裝置先前為此身分發布了預備金鑰；現在改由本機接收訊息。）\n");
      }
    }
    co_await send_queued(me, url);
  }

  // Messages an earlier run kept in the outbox go out as soon as the identity
  // is unlocked again, not only with the next message typed.
  asio::awaitable<void> send_queued(const Unlocked& me, const std::string& url) {
    auto reports = co_await net_.flush_outbox(me, url);
    if (!reports) {
      print("（先前未送出的訊息稍後再試：" + explained(reports.error()) + "）\n");
      co_return;
    }
    std::size_t sent = 0;
    // Given up, counted by reason in the order met.
    std::vector<std::pair<std::string, std::size_t>> failed;
    std::optional<std::string> retry_because;
    for (const client::OutboxReport& r : *reports) {
      const std::string reason = r.error ? explained(*r.error) : std::string();
      if (r.delivery == client::Delivery::Sent) {
        ++sent;
      } else if (r.delivery == client::Delivery::Failed) {
        auto it = std::find_if(failed.begin(), failed.end(),
                               [&](const auto& f) { return f.first == reason; });
        if (it == failed.end()) {
          failed.emplace_back(reason, 1);
        } else {
          ++it->second;
        }
      } else if (!retry_because) {
        retry_because = reason;
      }
    }
    if (sent > 0) print("已送出 " + std::to_string(sent) + " 則先前未送出的訊息。\n");
    for (const auto& [reason, n] : failed) {
      print("有 " + std::to_string(n) + " 則先前的訊息無法送出：" + reason + "\n");
    }
    if (retry_because) print("（先前未送出的訊息稍後再試：" + *retry_because + "）\n");
  }

  // True: leave the program. False: lock and go back to the identity choice.
  asio::awaitable<Result<bool>> main_menu(const Unlocked& me) {
    auto address = co_await offload([&] { return client::whoami(me); });
    if (!address) co_return std::unexpected(std::move(address.error()));
    const std::string mine = proto::to_bech32(*address);
    for (;;) {
      print("\n────────────────────────────\n");
      print("我：" + client::short_address(mine) + "\n");
      print("  [1] 好友列表 / 開始聊天\n");
      print("  [2] 新增好友\n");
      print("  [3] 改好友暱稱\n");
      print("  [4] 我的地址（分享並重新發布）\n");
      print("  [5] relay 設定\n");
      print("  [6] 切換身分\n");
      print("  [0] 離開\n");
      auto answer = co_await ask(kChoose);
      if (!answer) co_return std::unexpected(std::move(answer.error()));
      if (!*answer) co_return true;
      const std::string& choice = **answer;
      if (choice.empty()) continue;
      Result<void> done;
      if (choice == "1") {
        auto leave = co_await friends_and_chat(me);
        if (!leave) co_return leave;
        if (*leave) co_return true;
      } else if (choice == "2") {
        done = co_await add_friend(me);
      } else if (choice == "3") {
        done = co_await rename_friend(me);
      } else if (choice == "4") {
        done = co_await my_address(me, mine);
      } else if (choice == "5") {
        done = co_await relay_editor(me);
      } else if (choice == "6") {
        co_return false;
      } else if (choice == "0") {
        co_return true;
      } else {
        print(kInvalidChoice);
      }
      if (!done) co_return std::unexpected(std::move(done.error()));
    }
  }

  void print_contact_rows(const std::vector<client::Contact>& contacts) {
    for (std::size_t i = 0; i < contacts.size(); ++i) {
      const client::Contact& c = contacts[i];
      const std::string number = "  [" + std::to_string(i + 1) + "] ";
      const std::string short_text = client::short_address(proto::to_bech32(c.address));
      if (c.nickname && !blank(*c.nickname)) {
        print(number + outside(*c.nickname) + "  (" + short_text + ")\n");
      } else {
        print(number + short_text + "\n");
      }
    }
  }

  // The contact an answer names, or nothing for a non-number or one out of range.
  static const client::Contact* chosen(const std::vector<client::Contact>& contacts,
                                       std::string_view answer) {
    const auto number = parse_menu_number(answer);
    if (!number || *number == 0 || *number > contacts.size()) return nullptr;
    return &contacts[*number - 1];
  }

  asio::awaitable<Result<bool>> friends_and_chat(const Unlocked& me) {
    auto contacts = co_await offload([&] { return client::contacts_list(me); });
    if (!contacts) co_return std::unexpected(std::move(contacts.error()));
    if (contacts->empty()) {
      print("目前沒有好友，請先用 [2] 新增好友。\n");
      co_return false;
    }
    print("\n好友列表：\n");
    print_contact_rows(*contacts);
    auto answer = co_await ask("選擇好友編號（Enter 取消）: ");
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    if (!*answer || (*answer)->empty()) co_return false;
    const client::Contact* peer = chosen(*contacts, **answer);
    if (peer == nullptr) {
      print("無效編號。\n");
      co_return false;
    }
    auto relay = co_await current_relay(me);
    if (!relay) co_return std::unexpected(std::move(relay.error()));
    if (!*relay) {
      print("尚未設定 relay，請先用 [4] 設定。\n");
      co_return false;
    }
    const std::string url = **relay;
    const proto::Address address = peer->address;
    std::fflush(io_.out);
    auto leave = co_await net_.chat(me, address, url, lines_);
    co_return leave;
  }

  asio::awaitable<Result<void>> add_friend(const Unlocked& me) {
    auto answer = co_await ask("對方的 qelvo1 地址（Enter 取消）: ");
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    if (!*answer || (*answer)->empty()) co_return Result<void>{};
    const std::string text = **answer;
    if (auto parsed = proto::parse_address(text); !parsed) {
      print("地址格式錯誤：" + outside(CliError(parsed.error()).message()) + "\n");
      co_return Result<void>{};
    }
    auto nick_answer = co_await ask("幫他取個暱稱（可留空）: ");
    if (!nick_answer) co_return std::unexpected(std::move(nick_answer.error()));
    std::optional<std::string> nickname;
    if (*nick_answer && !(*nick_answer)->empty()) nickname = **nick_answer;
    auto added = co_await offload([&] {
      return client::contacts_add(
          me, text, nickname ? std::optional<std::string_view>(*nickname) : std::nullopt);
    });
    if (!added) co_return std::unexpected(std::move(added.error()));
    print("已新增好友：" +
          outside(client::display_name(
              *added, nickname ? std::optional<std::string_view>(*nickname) : std::nullopt)) +
          "\n");
    co_return Result<void>{};
  }

  asio::awaitable<Result<void>> rename_friend(const Unlocked& me) {
    auto contacts = co_await offload([&] { return client::contacts_list(me); });
    if (!contacts) co_return std::unexpected(std::move(contacts.error()));
    if (contacts->empty()) {
      print("目前沒有好友。\n");
      co_return Result<void>{};
    }
    print("\n選擇要改暱稱的好友：\n");
    print_contact_rows(*contacts);
    auto answer = co_await ask("編號（Enter 取消）: ");
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    if (!*answer) co_return Result<void>{};
    const client::Contact* contact = chosen(*contacts, **answer);
    if (contact == nullptr) co_return Result<void>{};
    const proto::Address address = contact->address;
    auto nick_answer = co_await ask("新暱稱（留空＝清除）: ");
    if (!nick_answer) co_return std::unexpected(std::move(nick_answer.error()));
    const std::optional<std::string> nickname = *nick_answer;
    auto renamed = co_await offload([&] {
      return client::contacts_rename(
          me, address, nickname ? std::optional<std::string_view>(*nickname) : std::nullopt);
    });
    if (!renamed) co_return renamed;
    print("已更新。\n");
    co_return Result<void>{};
  }

  asio::awaitable<Result<void>> my_address(const Unlocked& me, const std::string& mine) {
    print("\n你的完整地址（分享給朋友）：\n");
    print("  " + mine + "\n");
    auto relay = co_await current_relay(me);
    if (!relay) co_return std::unexpected(std::move(relay.error()));
    if (!*relay) {
      print("（尚未設定 relay，略過發布。）\n");
      co_return Result<void>{};
    }
    const std::string url = **relay;
    auto published = co_await net_.publish(me, url, client::kDefaultOneTimePrekeys);
    if (published) {
      print("已重新發布 " + std::to_string(published->published) + " 個一次性金鑰到 " +
            outside(url) + "。\n");
      if (published->replaced_other_device) {
        print("（另一台裝置先前為此身分發布了預備金鑰；現在改由本機接收訊息。）\n");
      }
    } else {
      print("重新發布失敗：" + explained(published.error()) + "\n");
    }
    co_return Result<void>{};
  }

  asio::awaitable<Result<void>> relay_editor(const Unlocked& me) {
    auto urls = co_await offload([&] { return client::relay_urls_get(me); });
    if (!urls) co_return std::unexpected(std::move(urls.error()));
    print("\nrelay 清單（第一個為使用中）：\n");
    if (urls->empty()) print("  （尚未設定）\n");
    for (std::size_t i = 0; i < urls->size(); ++i) {
      print("  [" + std::to_string(i + 1) + "] " + outside((*urls)[i]) +
            (i == 0 ? "  ← 使用中" : "") + "\n");
    }
    print("輸入新的位址新增，或輸入編號設為使用中，Enter 返回。\n");
    auto answer = co_await ask("> ");
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    if (!*answer || (*answer)->empty()) co_return Result<void>{};
    const std::string& text = **answer;
    std::vector<std::string> next = *urls;
    const auto number = parse_menu_number(text);
    const bool pick = number && *number >= 1 && *number <= next.size();
    std::string url;
    if (pick) {
      url = next[*number - 1];
      next.erase(next.begin() + static_cast<std::ptrdiff_t>(*number - 1));
      next.insert(next.begin(), url);
    } else {
      if (refused_relay(text)) co_return Result<void>{};
      url = text;
      next.push_back(url);
    }
    auto stored = co_await offload([&] { return client::relay_urls_set(me, next); });
    if (!stored) co_return stored;
    print((pick ? "已設定使用中 relay：" : "已新增 relay：") + outside(url) + "\n");
    co_return Result<void>{};
  }
};

}  // namespace

asio::awaitable<Result<void>> interactive(const std::optional<fs::path>& db, Console console,
                                          LineReader& lines, Network& network) {
  Guided guided(console, lines, network);
  auto result = co_await guided.run(db);
  std::fflush(console.out);
  co_return result;
}

}  // namespace qelvo::app
