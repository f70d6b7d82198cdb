#include "app/dispatch.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <string_view>
#include <thread>

#include "app/input.h"
#include "base/fatal.h"
#include "base/utf8.h"
#include "client/commands.h"
#include "client/profiles.h"
#include "proto/address.h"

namespace qelvo::app {
namespace {

using client::CliError;
using client::Result;

void put(std::FILE* f, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), f);
}

// Operations that arrive with the relay client and the interactive faces;
// until then they say so instead of pretending to work.
std::optional<std::string_view> unavailable(const Cli& cli) {
  if (!cli.command) return "the guided program";
  if (std::holds_alternative<PublishCmd>(*cli.command)) return "`qelvo publish`";
  if (std::holds_alternative<SendCmd>(*cli.command)) return "`qelvo send`";
  if (std::holds_alternative<ReceiveCmd>(*cli.command)) return "`qelvo receive`";
  if (std::holds_alternative<ChatCmd>(*cli.command)) return "`qelvo chat`";
  return std::nullopt;
}

Result<void> run_init(const std::filesystem::path& path, Output io) {
  auto pass = new_passphrase();
  if (!pass) return std::unexpected(pass.error());
  auto outcome = client::init(path, pass->view());
  pass->clear();
  if (!outcome) return std::unexpected(outcome.error());
  put(io.out, "New identity created.\n\n");
  put(io.out, "Address: " + proto::to_bech32(outcome->address) + "\n");
  put(io.out, "\nRecovery mnemonic (WRITE THIS DOWN OFFLINE \xE2\x80\x94 it is shown only once,\n");
  put(io.out, "and anyone who has it controls your identity):\n\n");
  put(io.out, "    ");
  put(io.out, outcome->mnemonic.view());
  put(io.out, "\n");
  std::fflush(io.out);
  outcome->mnemonic.clear();
  put(io.out, "\nVault stored at: " + path.string() + "\n");
  return {};
}

Result<void> run_import(const std::filesystem::path& path, Output io) {
  auto pass = new_passphrase();
  if (!pass) return std::unexpected(pass.error());
  auto mnemonic = read_mnemonic();
  if (!mnemonic) return std::unexpected(mnemonic.error());
  const std::string_view trimmed = base::trim_unicode_space(mnemonic->view());
  auto address = client::import(path, pass->view(), trimmed);
  pass->clear();
  mnemonic->clear();
  if (!address) return std::unexpected(address.error());
  put(io.out, "Identity imported.\n");
  put(io.out, "Address: " + proto::to_bech32(*address) + "\n");
  put(io.out, "Vault stored at: " + path.string() + "\n");
  return {};
}

Result<void> run_whoami(const std::filesystem::path& path, Output io) {
  auto pass = read_passphrase("Passphrase: ");
  if (!pass) return std::unexpected(pass.error());
  auto address = client::whoami(path, pass->view());
  pass->clear();
  if (!address) return std::unexpected(address.error());
  put(io.out, proto::to_bech32(*address) + "\n");
  return {};
}

Result<void> run_contacts(const std::filesystem::path& path, const ContactsCmd& cmd, Output io) {
  auto pass = read_passphrase("Passphrase: ");
  if (!pass) return std::unexpected(pass.error());
  if (const auto* add = std::get_if<ContactsAdd>(&cmd.action)) {
    std::optional<std::string_view> name;
    if (add->name) name = *add->name;
    auto address = client::contacts_add(path, pass->view(), add->address, name);
    pass->clear();
    if (!address) return std::unexpected(address.error());
    if (add->name) {
      put(io.out, "Added contact " + proto::to_bech32(*address) + " as \"" + *add->name + "\".\n");
    } else {
      put(io.out, "Added contact " + proto::to_bech32(*address) + ".\n");
    }
    return {};
  }
  auto contacts = client::contacts_list(path, pass->view());
  pass->clear();
  if (!contacts) return std::unexpected(contacts.error());
  if (contacts->empty()) put(io.out, "No contacts.\n");
  for (const auto& c : *contacts) {
    put(io.out, (c.nickname ? *c.nickname : std::string("(no name)")) + "\t" +
                    proto::to_bech32(c.address) + "\n");
  }
  return {};
}

boost::asio::awaitable<Result<void>> run_cli(Cli cli, Output io) {
  // Resolved before any secret is asked for, so a bad path costs no typing.
  auto path = client::resolve_db_path(cli.db);
  if (!path) co_return std::unexpected(path.error());

  const Command& command = *cli.command;
  if (std::holds_alternative<InitCmd>(command)) co_return run_init(*path, io);
  if (std::holds_alternative<ImportCmd>(command)) co_return run_import(*path, io);
  if (std::holds_alternative<WhoamiCmd>(command)) co_return run_whoami(*path, io);
  co_return run_contacts(*path, std::get<ContactsCmd>(command), io);
}

}  // namespace

boost::asio::awaitable<int> top_level(std::vector<std::string> args, Output io) {
  // OpenSSL 3 needs no process-wide provider installation before TLS use.
  ParseOutcome parsed = parse_cli(args);
  if (!parsed.cli) {
    put(io.out, parsed.out);
    put(io.err, parsed.err);
    co_return parsed.exit_code;
  }
  if (auto what = unavailable(*parsed.cli)) {
    put(io.err, "error: " + std::string(*what) + " is not available in this build yet\n");
    co_return 1;
  }
  auto result = co_await run_cli(std::move(*parsed.cli), io);
  std::fflush(io.out);
  if (!result) {
    put(io.err, "error: " + result.error().message() + "\n");
    co_return 1;
  }
  co_return 0;
}

int run_program(std::vector<std::string> args) {
  const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  boost::asio::io_context io(static_cast<int>(workers));
  int status = 1;
  boost::asio::co_spawn(io, top_level(std::move(args), Output{}),
                        [&](std::exception_ptr failure, int code) {
                          if (failure) std::rethrow_exception(failure);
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
  return status;
}

}  // namespace qelvo::app
