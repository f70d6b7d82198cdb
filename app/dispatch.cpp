#include "app/dispatch.h"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <expected>
#include <new>
#include <optional>
#include <thread>

#include "app/input.h"
#include "app/line_reader.h"
#include "app/menus.h"
#include "app/process.h"
#include "base/fatal.h"
#include "base/text.h"
#include "base/utf8.h"
#include "client/commands.h"
#include "client/profiles.h"
#include "proto/address.h"

namespace qelvo::app {
namespace {

using client::Result;
namespace fs = std::filesystem;

// A failed command carries the display text of its error line.
using Outcome = std::expected<void, std::string>;

Outcome shown(const Result<void>& result) {
  if (result) return {};
  return std::unexpected(result.error().message());
}

template <class... F>
struct Overload : F... {
  using F::operator()...;
};

void put(std::FILE* f, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), f);
}

// The path comes from the command line or $HOME, so it is outside text.
std::string shown_path(const fs::path& path) {
  return base::neutralize(path.string(), base::Lines::Single);
}

// Operations that arrive with the relay client and the interactive faces;
// until then they say so instead of pretending to work.
Outcome unavailable(std::string_view what) {
  return std::unexpected(std::string(what) + " is not available in this build yet");
}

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

Result<void> run_whoami(const fs::path& path, Output& io) {
  auto pass = read_passphrase("Passphrase: ");
  if (!pass) return std::unexpected(pass.error());
  auto address = client::whoami(path, pass->view());
  pass->clear();
  if (!address) return std::unexpected(address.error());
  put(io.out, proto::to_bech32(*address) + "\n");
  return {};
}

Result<void> run_contacts_add(const fs::path& path, const ContactsAdd& add, Output& io) {
  auto pass = read_passphrase("Passphrase: ");
  if (!pass) return std::unexpected(pass.error());
  std::optional<std::string_view> name;
  if (add.name) name = *add.name;
  auto address = client::contacts_add(path, pass->view(), add.address, name);
  pass->clear();
  if (!address) return std::unexpected(address.error());
  if (add.name) {
    put(io.out, "Added contact " + proto::to_bech32(*address) + " as \"" +
                    base::neutralize(*add.name, base::Lines::Single) + "\".\n");
  } else {
    put(io.out, "Added contact " + proto::to_bech32(*address) + ".\n");
  }
  return {};
}

Result<void> run_contacts_list(const fs::path& path, Output& io) {
  auto pass = read_passphrase("Passphrase: ");
  if (!pass) return std::unexpected(pass.error());
  auto contacts = client::contacts_list(path, pass->view());
  pass->clear();
  if (!contacts) return std::unexpected(contacts.error());
  if (contacts->empty()) put(io.out, "No contacts.\n");
  for (const auto& c : *contacts) {
    // One contact, one line, whatever the nickname holds.
    const std::string name =
        c.nickname ? base::neutralize(*c.nickname, base::Lines::Single) : "(no name)";
    put(io.out, name + "\t" + proto::to_bech32(c.address) + "\n");
  }
  return {};
}

// One handler per command; a command without one does not compile.
boost::asio::awaitable<Outcome> run_cli(const Cli& cli, Output& io) {
  if (!cli.command) {
    LineReader lines(co_await boost::asio::this_coro::executor);
    UnavailableNetwork network;
    const Console console{io.out, io.err};
    auto guided = co_await interactive(cli.db, console, lines, network);
    co_return shown(guided);
  }
  // Resolved before any secret is asked for, so a bad path costs no typing.
  const auto with_path = [&](auto&& run) -> Outcome {
    auto path = client::resolve_db_path(cli.db);
    if (!path) return std::unexpected(path.error().message());
    return shown(run(*path));
  };
  co_return std::visit(Overload{
                           [&](const InitCmd&) {
                             return with_path([&](const fs::path& p) { return run_init(p, io); });
                           },
                           [&](const ImportCmd&) {
                             return with_path([&](const fs::path& p) { return run_import(p, io); });
                           },
                           [&](const WhoamiCmd&) {
                             return with_path([&](const fs::path& p) { return run_whoami(p, io); });
                           },
                           [&](const PublishCmd&) { return unavailable("`qelvo publish`"); },
                           [&](const ContactsCmd& cmd) {
                             return std::visit(Overload{
                                                   [&](const ContactsAdd& add) {
                                                     return with_path([&](const fs::path& p) {
                                                       return run_contacts_add(p, add, io);
                                                     });
                                                   },
                                                   [&](const ContactsList&) {
                                                     return with_path([&](const fs::path& p) {
                                                       return run_contacts_list(p, io);
                                                     });
                                                   },
                                               },
                                               cmd.action);
                           },
                           [&](const SendCmd&) { return unavailable("`qelvo send`"); },
                           [&](const ReceiveCmd&) { return unavailable("`qelvo receive`"); },
                           [&](const ChatCmd&) { return unavailable("`qelvo chat`"); },
                       },
                       *cli.command);
}

}  // namespace

int fail(Output& io, std::string_view message) {
  std::fflush(io.out);
  std::string line = io.err_line_open ? "\n" : "";
  line += "error: " + base::neutralize(message, base::Lines::Single) + "\n";
  put(io.err, line);
  std::fflush(io.err);
  io.err_line_open = false;
  return 1;
}

std::string exception_text(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::bad_alloc&) {
    return "out of memory";
  } catch (const std::exception& e) {
    return std::string("unexpected failure: ") + e.what();
  } catch (...) {
    return "unexpected failure";
  }
}

boost::asio::awaitable<int> top_level(std::vector<std::string> args, Output io) {
  // OpenSSL 3 needs no process-wide provider installation before TLS use.
  std::exception_ptr failure;
  try {
    ParseOutcome parsed = parse_cli(args);
    if (!parsed.cli) {
      put(io.out, parsed.out);
      // The parser quotes the arguments back.
      put(io.err, base::neutralize(parsed.err, base::Lines::Multi));
      co_return parsed.exit_code;
    }
    const Outcome result = co_await run_cli(*parsed.cli, io);
    std::fflush(io.out);
    if (!result) co_return fail(io, result.error());
    co_return 0;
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
  return status;
}

}  // namespace qelvo::app
