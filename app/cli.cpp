/*
 * Turns the program's argument list into a ParseOutcome without running anything. The parser is
 * declared first, with options bound to local strings and command structs; the arguments are then
 * checked as UTF-8, parsed, and the subcommand that matched is packed into one Command value.
 * Checks the parser cannot make well, such as the prekey count, a bare `contacts` or an empty
 * message, come after the parse. Early returns leave `cli` unset and carry text and a status
 * instead, which is how the caller tells them from a command to run.
 */
#include "app/cli.h"

#include <CLI/CLI.hpp>
#include <charconv>
#include <sstream>

#include "base/utf8.h"
#include "client/limits.h"

namespace qelvo::app {
namespace {

constexpr const char* kRelayHelp = "Relay WebSocket URL (default: the vault's active relay)";

// A value given to an optional text option, or nothing.
std::optional<std::string> given(const CLI::Option* option, std::string value) {
  // The count, not the value, decides: `--relay ""` yields a set optional holding an empty string,
  // while leaving the option out yields nullopt and lets the caller fall back to its default.
  if (option->count() == 0) return std::nullopt;
  return value;
}

}  // namespace

ParseOutcome parse_cli(const std::vector<std::string>& args) {
  CLI::App app{"Qelvo encrypted-messaging CLI client", "qelvo"};
  app.footer("Without a subcommand, qelvo starts the guided program (full-screen on a terminal).");
  // Subcommands inherit this, so a global option such as --db is also
  // accepted after the subcommand name.
  app.fallthrough();
  // Zero is allowed so that a bare `qelvo` parses without error; the command then stays empty, and
  // run_cli takes that as the guided program.
  app.require_subcommand(0, 1);
  app.set_version_flag("--version", std::string("qelvo ") + QELVO_VERSION,
                       "Print the program's version and exit");

  // The parser keeps references to the variables bound here and below and fills them during
  // app.parse, so they must stay in scope until then and hold nothing from the user before it.
  std::string db;
  auto* db_opt =
      app.add_option("--db", db, "Path to the vault database. Defaults to `~/.qelvo/qelvo.db`")
          ->type_name("PATH");

  auto* init = app.add_subcommand(
      "init", "Generate a new identity + device and store them in a fresh vault");
  auto* import =
      app.add_subcommand("import", "Recover an identity from a BIP39 mnemonic into a fresh vault");
  auto* whoami = app.add_subcommand("whoami", "Print this vault's address");

  PublishCmd publish_cmd;
  // Bound as text rather than as a number, so the digits can be checked by hand after the parse.
  std::string one_time;
  std::string publish_relay;
  auto* publish = app.add_subcommand("publish", "Publish this device's prekey bundle to a relay");
  auto* publish_relay_opt = publish
                                ->add_option("--relay", publish_relay,
                                             "Relay WebSocket URL, e.g. `ws://127.0.0.1:9001` "
                                             "(default: the vault's active relay)")
                                ->type_name("RELAY");
  auto* one_time_opt = publish
                           ->add_option("--one-time", one_time,
                                        "Number of one-time prekeys to publish (default " +
                                            std::to_string(client::kDefaultOneTimePrekeys) + ")")
                           ->type_name("ONE_TIME");

  auto* contacts = app.add_subcommand("contacts", "Manage the local contact list");
  // Lets `contacts` alone get through the parser, so that the branch after the parse can answer it
  // with the group's help.
  contacts->require_subcommand(0, 1);
  ContactsAdd add_cmd;
  std::string name;
  auto* add = contacts->add_subcommand("add", "Add (or update) a contact by address");
  add->add_option("ADDRESS", add_cmd.address, "The contact's Qelvo address (`qelvo1...`)")
      ->required();
  auto* name_opt =
      add->add_option("--name", name, "Optional local-only nickname")->type_name("NAME");
  auto* list = contacts->add_subcommand("list", "List all stored contacts");

  SendCmd send_cmd;
  std::string send_relay;
  auto* send = app.add_subcommand("send", "Encrypt and send a message to an address via a relay");
  // Positionals are filled in the order they are added, so ADDRESS has to be declared before
  // MESSAGE.
  send->add_option("ADDRESS", send_cmd.address,
                   "Recipient Qelvo address (`qelvo1...`), or the nickname of exactly one contact")
      ->required();
  send->add_option("MESSAGE", send_cmd.message,
                   "The message body, or - to read it from standard input")
      ->required();
  auto* send_relay_opt = send->add_option("--relay", send_relay, kRelayHelp)->type_name("RELAY");

  ReceiveCmd receive_cmd;
  std::string receive_relay;
  auto* receive = app.add_subcommand(
      "receive", "Fetch, decrypt, and authenticate queued messages from a relay");
  auto* receive_relay_opt =
      receive->add_option("--relay", receive_relay, kRelayHelp)->type_name("RELAY");

  ChatCmd chat_cmd;
  std::string chat_relay;
  auto* chat = app.add_subcommand(
      "chat", "Interactive chat: send typed lines and auto-print incoming messages");
  chat->add_option("ADDRESS", chat_cmd.address,
                   "The peer's Qelvo address (`qelvo1...`), or the nickname of exactly one contact")
      ->required();
  auto* chat_relay_opt = chat->add_option("--relay", chat_relay, kRelayHelp)->type_name("RELAY");

  auto* complete_contacts = app.add_subcommand("__complete-contacts", "");
  complete_contacts->group("");  // for the shell's completion, not for people

  ParseOutcome outcome;
  // Arguments become addresses, nicknames and message text; bytes that are
  // not text are refused here rather than stored or sent half-readable.
  for (std::size_t i = 1; i < args.size(); ++i) {
    // Index 0, the program name, is skipped, so the number in the error counts from the first word
    // after it. This runs before the parse, so a bad argument ends in status 2 even beside
    // `--help`.
    if (!base::is_valid_utf8(args[i])) {
      outcome.exit_code = 2;
      outcome.err = "argument " + std::to_string(i) +
                    " is not valid UTF-8\nRun with --help for more information.\n";
      return outcome;
    }
  }
  std::ostringstream out, err;
  try {
    // CLI11 takes the arguments in reverse order, without the program name.
    std::vector<std::string> rev(args.rbegin(), args.rend());
    // After the reversal the program name is last: {"qelvo", "send", "A", "hi"} becomes {"hi",
    // "A", "send"}. The guard covers an empty argument list, where pop_back would be undefined.
    if (!rev.empty()) rev.pop_back();
    app.parse(rev);
  } catch (const CLI::ParseError& e) {
    // Writes the help, version or error text into the two streams; its own return code is dropped,
    // because the statuses here are only 0 and 2.
    app.exit(e, out, err);
    const bool help = dynamic_cast<const CLI::CallForHelp*>(&e) != nullptr ||
                      dynamic_cast<const CLI::CallForAllHelp*>(&e) != nullptr ||
                      dynamic_cast<const CLI::CallForVersion*>(&e) != nullptr;
    outcome.exit_code = help ? 0 : 2;
    outcome.out = out.str();
    outcome.err = err.str();
    return outcome;
  }

  Cli cli;
  if (db_opt->count() > 0) cli.db = std::filesystem::path(db);
  if (init->parsed()) {
    cli.command = InitCmd{};
  } else if (import->parsed()) {
    cli.command = ImportCmd{};
  } else if (whoami->parsed()) {
    cli.command = WhoamiCmd{};
  } else if (publish->parsed()) {
    if (one_time_opt->count() > 0) {
      // Parsed by hand: the parser's own integer conversion wraps "-1" around
      // to a huge count and saturates on overflow.
      std::size_t n = 0;
      const char* end = one_time.data() + one_time.size();
      const auto [ptr, ec] = std::from_chars(one_time.data(), end, n);
      // The conversion stops at the first character that does not fit, so "12x" leaves ptr short
      // of end; "-1" and "" convert nothing, and a number too large for size_t sets ec. "0"
      // passes.
      if (one_time.empty() || ec != std::errc() || ptr != end) {
        outcome.exit_code = 2;
        outcome.err = "--one-time: `" + one_time +
                      "` is not a non-negative integer\nRun with --help for more information.\n";
        return outcome;
      }
      // Set only when the option was given, so an explicit 0 stays distinct from the default that
      // run_publish fills in.
      publish_cmd.one_time = n;
    }
    publish_cmd.relay = given(publish_relay_opt, publish_relay);
    cli.command = publish_cmd;
  } else if (contacts->parsed()) {
    // The parent counts as parsed when its subcommand does, so the nested ones are told apart
    // here.
    if (add->parsed()) {
      if (name_opt->count() > 0) add_cmd.name = name;
      cli.command = ContactsCmd{add_cmd};
    } else if (list->parsed()) {
      cli.command = ContactsCmd{ContactsList{}};
    } else {
      // A bare `contacts` is a usage error that explains itself with the
      // group's own help rather than a one-line complaint.
      outcome.exit_code = 2;
      outcome.err = contacts->help();
      return outcome;
    }
  } else if (send->parsed()) {
    // Nobody means to send nothing; the peer would see an empty line.
    if (send_cmd.message.empty()) {
      // Only an empty argument is caught here; "-" passes, and run_send makes the same check on
      // what standard input held.
      outcome.exit_code = 2;
      outcome.err = "MESSAGE: the message is empty\nRun with --help for more information.\n";
      return outcome;
    }
    send_cmd.relay = given(send_relay_opt, send_relay);
    cli.command = send_cmd;
  } else if (receive->parsed()) {
    receive_cmd.relay = given(receive_relay_opt, receive_relay);
    cli.command = receive_cmd;
  } else if (chat->parsed()) {
    chat_cmd.relay = given(chat_relay_opt, chat_relay);
    cli.command = chat_cmd;
  } else if (complete_contacts->parsed()) {
    cli.command = CompleteContactsCmd{};
  }
  outcome.cli = std::move(cli);
  return outcome;
}

}  // namespace qelvo::app
