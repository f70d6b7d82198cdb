/*
 * Runs the commands that need only the vault file. run_vault_only picks the command out of the
 * parsed line and resolves the database path, then hands over to one of the run_ functions, whose
 * result the shown overloads turn into an Outcome. finish makes the exit status from that Outcome
 * and sends a failure through fail. The commands that unlock the vault share one order: ask for
 * the passphrase, make a single client call, clear the passphrase, and only then look at the
 * result.
 */
#include "app/vault_only.h"

#include <new>

#include "app/input.h"
#include "base/text.h"
#include "base/utf8.h"
#include "client/commands.h"
#include "client/profiles.h"
#include "proto/address.h"

namespace qelvo::app {
namespace {

using client::Result;
namespace fs = std::filesystem;

Result<void> run_whoami(const fs::path& path, Output& io) {
  auto pass = read_passphrase("Passphrase: ");
  if (!pass) return std::unexpected(pass.error());
  auto address = client::whoami(path, pass->view());
  // Cleared before the result is checked, so the error return below is covered as well.
  pass->clear();
  if (!address) return std::unexpected(address.error());
  put(io.out, proto::to_bech32(*address) + "\n");
  return {};
}

Result<void> run_contacts_add(const fs::path& path, const ContactsAdd& add, Output& io) {
  auto pass = read_passphrase("Passphrase: ");
  if (!pass) return std::unexpected(pass.error());
  std::optional<std::string_view> name;
  // Stays nullopt when no name was given, which keeps "no name" distinct from an empty one. The
  // view borrows from `add`, which outlives the call.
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
  // With no contacts the loop below does nothing, so this line is the whole output.
  if (contacts->empty()) put(io.out, "No contacts.\n");
  for (const auto& c : *contacts) {
    // One contact, one line, whatever the nickname holds.
    const std::string name =
        c.nickname ? base::neutralize(*c.nickname, base::Lines::Single) : "(no name)";
    put(io.out, name + "\t" + proto::to_bech32(c.address) + "\n");
  }
  return {};
}

// Read without the passphrase, and never waits: a line per nickname and per
// address, nothing at all when there is no vault. A nickname is written on
// one line whatever it holds; the shell takes each line as one word.
Result<void> run_complete_contacts(const fs::path& path, Output& io) {
  auto contacts = client::Vault::peek_contacts(path);
  if (!contacts) return std::unexpected(std::move(contacts.error()));
  for (const auto& c : *contacts) {
    // A nickname made only of spaces gets no line of its own, but its address is still written
    // below. A contact with the nickname " Bob " gives two lines, "Bob" and the address.
    if (c.nickname && !base::trim_unicode_space(*c.nickname).empty()) {
      put(io.out,
          base::neutralize(base::trim_unicode_space(*c.nickname), base::Lines::Single) + "\n");
    }
    put(io.out, proto::to_bech32(c.address) + "\n");
  }
  return {};
}

}  // namespace

void put(std::FILE* f, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), f);
}

std::string shown_path(const std::filesystem::path& path) {
  return base::neutralize(path.string(), base::Lines::Single);
}

Outcome shown(const Result<void>& result) {
  if (result) return 0;
  return std::unexpected(result.error().message());
}

// The value is already an exit status, so a queued message keeps its 3 instead of becoming 0.
Outcome shown(const Result<int>& result) {
  if (result) return *result;
  return std::unexpected(result.error().message());
}

int fail(Output& io, std::string_view message) {
  // Output written so far goes out first, so that on a shared terminal the error line comes after
  // it.
  std::fflush(io.out);
  std::string line = io.err_line_open ? "\n" : "";
  line += "error: " + base::neutralize(message, base::Lines::Single) + "\n";
  put(io.err, line);
  std::fflush(io.err);
  // The line just written ended in a newline, so the next error needs no fresh line before it.
  io.err_line_open = false;
  return 1;
}

// `failure` must hold an exception, since rethrowing a null pointer is undefined. std::bad_alloc
// derives from std::exception, so its handler has to come first.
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

int finish(const Outcome& outcome, Output& io) {
  std::fflush(io.out);
  if (!outcome) return fail(io, outcome.error());
  std::fflush(io.err);
  return *outcome;
}

int show_parse_outcome(const ParseOutcome& parsed, Output& io) {
  put(io.out, parsed.out);
  // The parser quotes the arguments back.
  put(io.err, base::neutralize(parsed.err, base::Lines::Multi));
  return parsed.exit_code;
}

// An empty optional means the command belongs to someone else. A command that was taken on and
// failed comes back as an Outcome holding the error text.
std::optional<Outcome> run_vault_only(const Cli& cli, Output& io) {
  if (!cli.command) return std::nullopt;
  const auto* contacts = std::get_if<ContactsCmd>(&*cli.command);
  const bool complete = std::holds_alternative<CompleteContactsCmd>(*cli.command);
  if (!contacts && !complete && !std::holds_alternative<WhoamiCmd>(*cli.command)) {
    return std::nullopt;
  }
  // Resolved before any secret is asked for, so a bad path costs no typing.
  auto path = client::resolve_db_path(cli.db);
  if (!path) return std::unexpected(path.error().message());
  // Must come before the next test: `contacts` is null for completion too, which would otherwise
  // run whoami and ask for a passphrase.
  if (complete) return shown(run_complete_contacts(*path, io));
  if (!contacts) return shown(run_whoami(*path, io));
  if (const auto* add = std::get_if<ContactsAdd>(&contacts->action)) {
    return shown(run_contacts_add(*path, *add, io));
  }
  // Any contacts action other than ContactsAdd ends here, so a new action needs its own test
  // above.
  return shown(run_contacts_list(*path, io));
}

}  // namespace qelvo::app
