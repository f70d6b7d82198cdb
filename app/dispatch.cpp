#include "app/dispatch.h"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <cctype>
#include <expected>
#include <new>
#include <optional>
#include <thread>

#include "app/chat.h"
#include "app/error_text.h"
#include "app/input.h"
#include "app/line_reader.h"
#include "app/menus.h"
#include "app/network.h"
#include "app/process.h"
#include "base/fatal.h"
#include "base/text.h"
#include "base/utf8.h"
#include "client/commands.h"
#include "client/messaging.h"
#include "client/profiles.h"
#include "client/worker.h"
#include "proto/address.h"

namespace qelvo::app {
namespace {

using client::Result;
namespace fs = std::filesystem;

template <class... F>
struct Overload : F... {
  using F::operator()...;
};

Result<void> run_init(const fs::path& path, Output& io) {
  auto pass = new_passphrase();
  if (!pass) return std::unexpected(pass.error());
  auto outcome = client::init(path, pass->view());
  pass->clear();
  if (!outcome) return std::unexpected(outcome.error());
  put(io.out, "New identity created.\n\n");
  put(io.out, "Address: " + proto::to_bech32(outcome->address) + "\n");
  put(io.out, "\nRecovery mnemonic (WRITE THIS DOWN OFFLINE \xE2\x80\x94 it is shown only once,\n");
  put(io.out, "and anyone who has it controls your identity):\n\n");
  // The phrase goes straight to the descriptor: through stdio it would stay
  // behind in the stream's buffer, which nothing wipes.
  std::fflush(io.out);
  const int fd = ::fileno(io.out);
  for (const std::string_view part :
       {std::string_view("    "), outcome->mnemonic.view(), std::string_view("\n")}) {
    if (auto w = write_all(fd, part); !w) return w;
  }
  outcome->mnemonic.clear();
  put(io.out, "\nVault stored at: " + shown_path(path) + "\n");
  return {};
}

Result<void> run_import(const fs::path& path, Output& io) {
  auto pass = new_passphrase();
  if (!pass) return std::unexpected(pass.error());
  auto mnemonic = read_mnemonic(&io.err_line_open);
  if (!mnemonic) return std::unexpected(mnemonic.error());
  const std::string_view trimmed = base::trim_unicode_space(mnemonic->view());
  auto address = client::import(path, pass->view(), trimmed);
  pass->clear();
  mnemonic->clear();
  if (!address) return std::unexpected(address.error());
  put(io.out, "Identity imported.\n");
  put(io.out, "Address: " + proto::to_bech32(*address) + "\n");
  put(io.out, "Vault stored at: " + shown_path(path) + "\n");
  return {};
}

// Derived once: the relay list, the contacts and the operation all use the
// same key. The passphrase is wiped as soon as the key is derived.
boost::asio::awaitable<Result<client::Unlocked>> unlock_with(const fs::path& path,
                                                             base::Secret& pass) {
  auto unlocked =
      co_await client::on_worker([&] { return client::Unlocked::unlock(path, pass.view()); });
  pass.clear();
  co_return unlocked;
}

boost::asio::awaitable<Result<client::Unlocked>> unlock_vault(const fs::path& path) {
  auto pass = read_passphrase("Passphrase: ");
  if (!pass) co_return std::unexpected(pass.error());
  auto unlocked = co_await unlock_with(path, *pass);
  co_return unlocked;
}

// The relay typed, else the vault's active one. QELVO_RELAY and the built-in
// default stand in only for a vault without a list, and are not stored: the
// list stays the user's to set.
boost::asio::awaitable<Result<std::string>> relay_for(const std::optional<std::string>& typed,
                                                      const client::Unlocked& vault) {
  if (typed) co_return *typed;
  auto urls = co_await client::on_worker([&] { return client::relay_urls_get(vault); });
  if (!urls) co_return std::unexpected(std::move(urls.error()));
  if (!urls->empty()) co_return std::move(urls->front());
  co_return client::default_relay_urls().front();
}

boost::asio::awaitable<Result<void>> run_publish(const fs::path& path, const PublishCmd& cmd,
                                                 Output& io) {
  auto unlocked = co_await unlock_vault(path);
  if (!unlocked) co_return std::unexpected(std::move(unlocked.error()));
  auto relay = co_await relay_for(cmd.relay, *unlocked);
  if (!relay) co_return std::unexpected(std::move(relay.error()));
  const std::uint64_t count = cmd.one_time.value_or(client::kDefaultOneTimePrekeys);
  auto outcome = co_await client::publish(*unlocked, *relay, count);
  if (!outcome) co_return std::unexpected(outcome.error());
  put(io.out, "Published " + std::to_string(outcome->published) + " one-time prekey(s) for " +
                  proto::to_bech32(outcome->address) + " to " +
                  base::neutralize(*relay, base::Lines::Single) + ".\n");
  if (outcome->replaced_other_device) {
    put(io.out,
        "Another device had published for this identity; from now on this device receives "
        "its messages.\n");
  }
  co_return Result<void>{};
}

// "-" in place of the text reads it from standard input, where other users
// of the machine cannot see it (unlike the command line). One line end at the
// very end is the shell's, not the message's. A text longer than the limit
// is refused here, before any key derivation, proof of work or outbox row is
// spent on it.
Result<std::string> message_text(const SendCmd& cmd, Output& io) {
  if (cmd.message != "-") {
    if (cmd.message.size() > client::kMaxMessageBytes) {
      return std::unexpected(client::CliError::too_long(cmd.message.size()));
    }
    return cmd.message;
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, io.in);
    text.append(buffer, n);
    if (text.size() > client::kMaxMessageBytes + 2) break;
    if (n < sizeof buffer) break;
  }
  if (std::ferror(io.in)) {
    return std::unexpected(client::CliError(std::error_code(EIO, std::system_category())));
  }
  if (text.ends_with("\r\n")) {
    text.resize(text.size() - 2);
  } else if (text.ends_with('\n')) {
    text.pop_back();
  }
  if (text.size() > client::kMaxMessageBytes) {
    // Reading stopped at the limit; the whole length is not known.
    const bool whole = std::feof(io.in) != 0;
    return std::unexpected(
        client::CliError::too_long(whole ? std::optional(text.size()) : std::nullopt));
  }
  return text;
}

std::string envelope_part(const std::optional<proto::EnvelopeId>& id) {
  return id ? " (envelope " + base::hex(*id) + ")" : "";
}

// Older queued messages a run delivered or gave up on; stdout stays for what
// the command itself reports.
void report_outbox(const std::vector<client::OutboxReport>& reports, Output& io) {
  for (const auto& r : reports) {
    const std::string to = proto::to_bech32(r.peer);
    if (r.delivery == client::Delivery::Sent) {
      put(io.err, "note: sent a queued message to " + to + envelope_part(r.envelope_id) + ".\n");
    } else if (r.delivery == client::Delivery::Failed) {
      put(io.err, "warning: a queued message to " + to + " was refused for good: " +
                      base::neutralize(r.error ? r.error->message() : "", base::Lines::Single) +
                      "\n");
    }
  }
}

void report_notices(const std::vector<client::Notice>& notices, Output& io) {
  for (const auto& n : notices) {
    switch (n.kind) {
      case client::Notice::Kind::OtherDevice:
        put(io.err,
            "warning: this identity now receives on another device; messages written to it "
            "are read there, not here (publish again to receive here)\n");
        break;
      case client::Notice::Kind::Unverified:
        put(io.err, "warning: " + std::to_string(n.count) + " message(s) from " +
                        proto::to_bech32(*n.sender) +
                        " could not be verified because the sender's device changed; they "
                        "were dropped\n");
        break;
      case client::Notice::Kind::Unopenable:
        put(io.err, "warning: " + std::to_string(n.count) +
                        " message(s) could not be opened and were dropped\n");
        break;
    }
  }
}

// What a recipient text names: an address, or failing that the one contact
// with that nickname. A text that begins like an address is taken as a
// mistyped one, so its own error shows and no key is derived for it.
struct Recipient {
  std::optional<proto::Address> address;
  std::string nickname;  // looked up in the vault when there is no address
};

Result<Recipient> recipient_of(std::string_view text) {
  auto parsed = proto::parse_address(text);
  if (parsed) return Recipient{*parsed, {}};
  const std::string_view trimmed = base::trim_unicode_space(text);
  std::string head(trimmed.substr(0, 6));
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (head == "qelvo1") return std::unexpected(client::CliError(parsed.error()));
  return Recipient{std::nullopt, std::string(trimmed)};
}

// The contact whose nickname, trimmed, is `nickname`, when exactly one is; a
// usage error naming the problem otherwise.
std::expected<proto::Address, std::string> by_nickname(const std::vector<client::Contact>& contacts,
                                                       std::string_view nickname) {
  std::vector<proto::Address> found;
  for (const auto& c : contacts) {
    if (c.nickname && base::trim_unicode_space(*c.nickname) == nickname) found.push_back(c.address);
  }
  const std::string quoted = "\"" + base::neutralize(nickname, base::Lines::Single) + "\"";
  if (found.empty()) {
    return std::unexpected(quoted + " is neither an address nor the nickname of a contact");
  }
  if (found.size() > 1) {
    return std::unexpected(std::to_string(found.size()) + " contacts have the nickname " + quoted +
                           "; give the address instead");
  }
  return found.front();
}

// Fills in the address of a recipient given by nickname. 0 when there is
// one; 2 after a usage error naming the problem.
boost::asio::awaitable<Result<int>> look_up(Recipient& recipient, const client::Unlocked& unlocked,
                                            Output& io) {
  if (recipient.address) co_return 0;
  auto contacts = co_await client::on_worker([&] { return client::contacts_list(unlocked); });
  if (!contacts) co_return std::unexpected(std::move(contacts.error()));
  auto found = by_nickname(*contacts, recipient.nickname);
  if (!found) {
    put(io.err, "error: " + found.error() + "\n");
    co_return 2;
  }
  recipient.address = *found;
  co_return 0;
}

boost::asio::awaitable<Result<int>> run_send(const fs::path& path, const SendCmd& cmd, Output& io) {
  auto pass = read_passphrase("Passphrase: ");
  if (!pass) co_return std::unexpected(pass.error());
  auto text = message_text(cmd, io);
  if (!text) co_return std::unexpected(std::move(text.error()));
  if (text->empty()) {
    // As on the command line: a usage error, and nothing kept or sent.
    put(io.err, "error: the message is empty\n");
    co_return 2;
  }
  auto recipient = recipient_of(cmd.address);
  if (!recipient) co_return std::unexpected(std::move(recipient.error()));
  auto unlocked = co_await unlock_with(path, *pass);
  if (!unlocked) co_return std::unexpected(std::move(unlocked.error()));
  if (auto named = co_await look_up(*recipient, *unlocked, io); !named || *named != 0) {
    co_return named;
  }
  auto relay = co_await relay_for(cmd.relay, *unlocked);
  if (!relay) co_return std::unexpected(std::move(relay.error()));
  auto outcome = co_await client::send(*unlocked, proto::to_bech32(*recipient->address), *text,
                                       std::move(*relay));
  base::wipe(*text);
  if (!outcome) co_return std::unexpected(outcome.error());
  report_outbox(outcome->earlier, io);
  const std::string to = proto::to_bech32(outcome->recipient);
  if (outcome->delivery == client::Delivery::Sent) {
    put(io.out, "Sent to " + to + " (envelope " + base::hex(*outcome->envelope_id) + ").\n");
    co_return 0;
  }
  put(io.out, "Queued for " + to + envelope_part(outcome->envelope_id) +
                  "; it is sent again by the next send or receive through this relay.\n");
  if (outcome->queued_because) {
    put(io.err, "warning: not sent yet: " +
                    base::neutralize(outcome->queued_because->message(), base::Lines::Single) +
                    "\n");
  }
  co_return kExitQueued;
}

// A peer's body may hold anything: it is filtered, and each of its line feeds
// continues at the same indent, so no body can pass for a "From" line.
boost::asio::awaitable<Result<void>> run_receive(const fs::path& path, const ReceiveCmd& cmd,
                                                 Output& io) {
  auto unlocked = co_await unlock_vault(path);
  if (!unlocked) co_return std::unexpected(std::move(unlocked.error()));
  auto relay = co_await relay_for(cmd.relay, *unlocked);
  if (!relay) co_return std::unexpected(std::move(relay.error()));
  auto outcome = co_await client::receive(*unlocked, std::move(*relay));
  if (!outcome) co_return std::unexpected(outcome.error());
  report_outbox(outcome->outbox, io);
  report_notices(outcome->notices, io);
  if (outcome->messages.empty()) put(io.out, "No new messages.\n");
  constexpr std::string_view indent = "    ";
  std::vector<std::int64_t> shown;
  for (const auto& m : outcome->messages) {
    const std::string_view body(reinterpret_cast<const char*>(m.body.data()), m.body.size());
    put(io.out, "From " + proto::to_bech32(m.from) + ":\n");
    put(io.out, std::string(indent) + base::neutralize(body, base::Lines::Multi, indent) + "\n");
    shown.push_back(m.message_id);
  }
  // Shown means on the way out: a message is handed over before it is
  // marked, so a run that dies in between shows it again rather than never.
  std::fflush(io.out);
  auto marked = co_await client::on_worker([&] { return client::mark_shown(*unlocked, shown); });
  if (!marked) co_return std::unexpected(std::move(marked.error()));
  if (outcome->ack_error) co_return std::unexpected(std::move(*outcome->ack_error));
  co_return Result<void>{};
}

// The chat prints everything itself; "/exit" and "/quit" both end this
// process, which runs nothing after the chat.
boost::asio::awaitable<Result<int>> run_chat(const fs::path& path, const ChatCmd& cmd, Output& io) {
  auto pass = read_passphrase("Passphrase: ");
  if (!pass) co_return std::unexpected(pass.error());
  auto recipient = recipient_of(cmd.address);
  if (!recipient) co_return std::unexpected(std::move(recipient.error()));
  // Derived once here: the chat's every send and poll uses the held key.
  auto unlocked = co_await unlock_with(path, *pass);
  if (!unlocked) co_return std::unexpected(std::move(unlocked.error()));
  if (auto named = co_await look_up(*recipient, *unlocked, io); !named || *named != 0) {
    co_return named;
  }
  const proto::Address peer = *recipient->address;
  LineReader lines(co_await boost::asio::this_coro::executor);
  const ChatSettings settings{.console = Console{io.out, io.err}, .standalone = true};
  auto relay = co_await relay_for(cmd.relay, *unlocked);
  if (!relay) co_return std::unexpected(std::move(relay.error()));
  auto chatted = co_await chat_loop(*unlocked, peer, *relay, lines, settings);
  if (!chatted) co_return std::unexpected(std::move(chatted.error()));
  co_return 0;
}

// One handler per command; a command without one does not compile.
boost::asio::awaitable<Outcome> run_cli(const Cli& cli, Output& io) {
  if (!cli.command) {
    LineReader lines(co_await boost::asio::this_coro::executor);
    const Console console{io.out, io.err};
    RelayNetwork network(console);
    auto guided = co_await interactive(cli.db, console, lines, network);
    // The guided program speaks Chinese; its last error leads with a summary
    // in it and keeps the exact text after.
    if (!guided) co_return std::unexpected(explained(guided.error()));
    co_return 0;
  }
  // Resolved before any secret is asked for, so a bad path costs no typing.
  const auto with_path = [&](auto&& run) -> Outcome {
    auto path = client::resolve_db_path(cli.db);
    if (!path) return std::unexpected(path.error().message());
    return shown(run(*path));
  };
  // The operations that wait on the network are awaited here.
  if (std::holds_alternative<PublishCmd>(*cli.command) ||
      std::holds_alternative<SendCmd>(*cli.command) ||
      std::holds_alternative<ReceiveCmd>(*cli.command) ||
      std::holds_alternative<ChatCmd>(*cli.command)) {
    auto path = client::resolve_db_path(cli.db);
    if (!path) co_return std::unexpected(path.error().message());
    Result<void> done;
    if (const auto* c = std::get_if<PublishCmd>(&*cli.command)) {
      done = co_await run_publish(*path, *c, io);
    } else if (const auto* c = std::get_if<SendCmd>(&*cli.command)) {
      co_return shown(co_await run_send(*path, *c, io));
    } else if (const auto* c = std::get_if<ReceiveCmd>(&*cli.command)) {
      done = co_await run_receive(*path, *c, io);
    } else {
      co_return shown(co_await run_chat(*path, std::get<ChatCmd>(*cli.command), io));
    }
    co_return shown(done);
  }
  if (auto done = run_vault_only(cli, io)) co_return std::move(*done);
  co_return std::visit(Overload{
                           [&](const InitCmd&) {
                             return with_path([&](const fs::path& p) { return run_init(p, io); });
                           },
                           [&](const ImportCmd&) {
                             return with_path([&](const fs::path& p) { return run_import(p, io); });
                           },
                           // The rest ran above.
                           [&](const auto&) { return Outcome{0}; },
                       },
                       *cli.command);
}

}  // namespace

boost::asio::awaitable<int> top_level(std::vector<std::string> args, Output io) {
  // OpenSSL 3 needs no process-wide provider installation before TLS use.
  std::exception_ptr failure;
  try {
    ParseOutcome parsed = parse_cli(args);
    if (!parsed.cli) co_return show_parse_outcome(parsed, io);
    const Outcome result = co_await run_cli(*parsed.cli, io);
    co_return finish(result, io);
  } catch (...) {
    failure = std::current_exception();
  }
  co_return fail(io, exception_text(failure));
}

int run_program(std::vector<std::string> args) {
  protect_process_memory();
  const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  boost::asio::io_context io(static_cast<int>(workers));
  int status = 1;
  boost::asio::co_spawn(io, top_level(std::move(args), Output{}),
                        [&](std::exception_ptr failure, int code) {
                          if (failure) {
                            Output err;
                            code = fail(err, exception_text(failure));
                          }
                          status = code;
                          io.stop();
                        });
  std::vector<std::thread> pool;
  try {
    for (unsigned i = 1; i < workers; ++i) pool.emplace_back([&io] { io.run(); });
  } catch (const std::system_error&) {
    base::fatal("Failed building the Runtime");
  }
  io.run();
  for (auto& t : pool) t.join();
  // Vault work a left conversation or an aborted poll started may still be
  // running; it hands its result back to `io`, which must outlive that.
  client::wait_for_workers();
  client::stop_workers();
  return status;
}

}  // namespace qelvo::app
